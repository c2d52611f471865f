// The "com.corvatel.int8" domain: Int8ConvVNNI, a 2-D convolution with int8 weights and an input
// quantised per call to unsigned 8-bit with one scale and zero point. Integer sums are exact on every
// path, so the output does not depend on the processor. Loops run on the calling thread's worker pool.
#include "render/int8conv_vnni.h"

#include <cpuid.h>
#include <immintrin.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "qv/qv_custom_ops.h"
#include "qv/qv_pool.h"
#include "render/int8conv_tile.h"

namespace qv::int8conv {

namespace {

const std::string kRefusal = "com.corvatel.int8::Int8ConvVNNI: ";

std::runtime_error refusal(const std::string& why) { return std::runtime_error(kRefusal + why); }

// Division rounding towards minus infinity: a window that starts or ends outside the image must not
// round into it.
int32_t floorDiv(int32_t a, int32_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// NaN is skipped: the comparison keeps the running value.
__attribute__((target("avx2"))) void minmax_avx2(const float* x, size_t n, float& lo, float& hi) {
  __m256 vlo = _mm256_setzero_ps(), vhi = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    vlo = _mm256_min_ps(v, vlo);
    vhi = _mm256_max_ps(v, vhi);
  }
  float l[8], h[8];
  _mm256_storeu_ps(l, vlo);
  _mm256_storeu_ps(h, vhi);
  lo = 0.0f;
  hi = 0.0f;
  for (int k = 0; k < 8; ++k) {
    lo = std::min(l[k], lo);
    hi = std::max(h[k], hi);
  }
  for (; i < n; ++i) {
    if (x[i] < lo) lo = x[i];
    if (x[i] > hi) hi = x[i];
  }
}

void minmax_par(const float* x, size_t n, float& lo, float& hi) {
  const int32_t parts = pool::parts(n, 4096);
  if (parts < 2) {
    minmax_avx2(x, n, lo, hi);
    return;
  }
  std::vector<float> los(static_cast<size_t>(parts), 0.0f), his(static_cast<size_t>(parts), 0.0f);
  const size_t chunk = (n + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts);
  pool::parallelRange(n, 4096, [&](size_t b, size_t e) { minmax_avx2(x + b, e - b, los[b / chunk], his[b / chunk]); });
  lo = 0.0f;
  hi = 0.0f;
  for (int32_t p = 0; p < parts; ++p) {
    lo = std::min(los[static_cast<size_t>(p)], lo);
    hi = std::max(his[static_cast<size_t>(p)], hi);
  }
}

// The exact sum of n products of unsigned and signed bytes (n a multiple of 4): 16 at a time widened
// to 16 bits, whose pairwise sums fit in 32.
__attribute__((target("avx2"))) int32_t dotU8S8(const uint8_t* a, const int8_t* b, int n) {
  __m256i acc = _mm256_setzero_si256();
  int c = 0;
  for (; c + 16 <= n; c += 16) {
    const __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c)));
    const __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(x, w));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  int32_t sum = _mm_cvtsi128_si32(s);
  for (; c < n; ++c) sum += static_cast<int32_t>(a[c]) * b[c];
  return sum;
}

// round-half-even(v) + zp limited to 0..255; NaN gives 0.
inline uint8_t quantise(float v, float xscale, int32_t zp) {
  const float q = std::nearbyint(v / xscale) + static_cast<float>(zp);
  return static_cast<uint8_t>(q >= 0.0f ? (q <= 255.0f ? q : 255.0f) : 0.0f);
}

int32_t atLeast(const std::vector<int64_t>& v, size_t i, int64_t lo, const char* what) {
  if (v[i] < lo || v[i] > 1 << 20) throw refusal(std::string(what) + " " + std::to_string(v[i]) + " is out of range");
  return static_cast<int32_t>(v[i]);
}

}  // namespace

void interiorTileEmulated(const TileArgs& a, int oh, int ow) { interiorTile<DotEmulated>(a, oh, ow); }

// AVX-VNNI is CPUID leaf 7, sub-leaf 1, EAX bit 4; asked directly, since not every compiler's
// feature test knows its name.
bool hasVnni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __builtin_cpu_supports("avx2") && __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0;
}

Conv::Conv(std::vector<int64_t> strides, std::vector<int64_t> pads, std::vector<int64_t> dilations, Tile tile)
    : tile_(tile) {
  if (strides.size() < 2) strides = {1, 1};
  if (dilations.size() < 2) dilations = {1, 1};
  if (pads.size() < 4) pads = {0, 0, 0, 0};
  sH_ = atLeast(strides, 0, 1, "stride");
  sW_ = atLeast(strides, 1, 1, "stride");
  dH_ = atLeast(dilations, 0, 1, "dilation");
  dW_ = atLeast(dilations, 1, 1, "dilation");
  padT_ = atLeast(pads, 0, 0, "pad");
  padL_ = atLeast(pads, 1, 0, "pad");
  padB_ = atLeast(pads, 2, 0, "pad");
  padR_ = atLeast(pads, 3, 0, "pad");
}

Dims Conv::dims(const std::vector<int64_t>& x, const std::vector<int64_t>& k, int64_t scaleCount,
                int64_t biasCount) const {
  auto text = [](const std::vector<int64_t>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
  };
  auto fits = [](const std::vector<int64_t>& v) {
    return std::all_of(v.begin(), v.end(), [](int64_t d) { return d >= 1 && d <= 1 << 20; });
  };
  if (x.size() != 4 || k.size() != 4 || !fits(x) || !fits(k) || x[1] != k[1])
    throw refusal("input " + text(x) + " and weights " + text(k) + " are not [N, C, H, W] and [M, C, kH, kW]");
  if (scaleCount != k[0] || biasCount != k[0])
    throw refusal("scale and bias hold " + std::to_string(scaleCount) + " and " + std::to_string(biasCount) +
                  " values for " + std::to_string(k[0]) + " output channels");
  Dims d{};
  d.N = static_cast<int32_t>(x[0]);
  d.C = static_cast<int32_t>(x[1]);
  d.H = static_cast<int32_t>(x[2]);
  d.W = static_cast<int32_t>(x[3]);
  d.M = static_cast<int32_t>(k[0]);
  d.kH = static_cast<int32_t>(k[2]);
  d.kW = static_cast<int32_t>(k[3]);
  const int64_t oh = (static_cast<int64_t>(padT_) + d.H + padB_ - static_cast<int64_t>(d.kH - 1) * dH_ - 1) / sH_ + 1;
  const int64_t ow = (static_cast<int64_t>(d.W) + padL_ + padR_ - static_cast<int64_t>(d.kW - 1) * dW_ - 1) / sW_ + 1;
  // A window wider than the padded input would give no output (or one from truncation towards zero).
  if (static_cast<int64_t>(padT_) + d.H + padB_ < static_cast<int64_t>(d.kH - 1) * dH_ + 1 ||
      static_cast<int64_t>(d.W) + padL_ + padR_ < static_cast<int64_t>(d.kW - 1) * dW_ + 1)
    throw refusal("the window does not fit the padded input " + text(x));
  if (static_cast<int64_t>(d.C) * d.kH * d.kW * 255 * 128 >= INT32_MAX)
    throw refusal("weights " + text(k) + " are too deep for 32-bit sums");
  d.OH = static_cast<int32_t>(oh);
  d.OW = static_cast<int32_t>(ow);
  return d;
}

void Conv::prepare(const Dims& d, const int8_t* K) {
  const int T = d.kH * d.kW;
  Cpad_ = (d.C + 3) & ~3;
  C4_ = Cpad_ / 4;
  M16_ = (d.M + 15) & ~15;
  tapSums_.assign(static_cast<size_t>(T) * d.M, 0);
  totals_.assign(static_cast<size_t>(d.M), 0);
  weights_.assign(static_cast<size_t>(T) * d.M * Cpad_, 0);
  for (int m = 0; m < d.M; ++m)
    for (int c = 0; c < d.C; ++c)
      for (int t = 0; t < T; ++t) {
        const int8_t w = K[(static_cast<size_t>(m) * d.C + c) * T + t];
        tapSums_[static_cast<size_t>(t) * d.M + m] += w;
        totals_[static_cast<size_t>(m)] += w;
        weights_[(static_cast<size_t>(t) * d.M + m) * Cpad_ + c] = w;
      }
  if (tile_ == Tile::None) return;
  packed_.assign(static_cast<size_t>(C4_) * M16_ * T * 4, 0);
  for (int t = 0; t < T; ++t)
    for (int g = 0; g < C4_; ++g)
      for (int m = 0; m < d.M; ++m)
        for (int j = 0; j < 4 && 4 * g + j < d.C; ++j)
          packed_[((static_cast<size_t>(t) * C4_ + g) * M16_ + m) * 4 + j] =
              K[(static_cast<size_t>(m) * d.C + 4 * g + j) * T + t];
}

void Conv::run(const Dims& d, const float* X, const int8_t* K, const float* scale, const float* bias, float* out) {
  std::call_once(prepared_, [&] { prepare(d, K); });

  const size_t n = static_cast<size_t>(d.N) * d.C * d.H * d.W;
  float lo = 0.0f, hi = 0.0f;
  minmax_par(X, n, lo, hi);
  float xscale = (hi - lo) / 255.0f;
  if (!(xscale > 0.0f)) xscale = 1.0f;
  const float zf = std::nearbyint(-lo / xscale);
  const int32_t zp = zf >= 0.0f ? (zf <= 255.0f ? static_cast<int32_t>(zf) : 255) : 0;

  const size_t pixels = static_cast<size_t>(d.H) * d.W;
  std::vector<uint8_t> q(static_cast<size_t>(d.N) * pixels * Cpad_, static_cast<uint8_t>(zp));
  pool::parallelRange(static_cast<size_t>(d.N) * pixels, 1, [&](size_t b, size_t e) {
    for (size_t p = b; p < e; ++p) {
      const float* x = X + (p / pixels) * d.C * pixels + p % pixels;
      uint8_t* dst = q.data() + p * Cpad_;
      for (int c = 0; c < d.C; ++c) dst[c] = quantise(x[c * pixels], xscale, zp);
    }
  });

  const int32_t ohLo = std::max(0, (padT_ + sH_ - 1) / sH_);
  const int32_t ohHi = std::max(ohLo, std::min(d.OH, floorDiv(d.H - 1 - (d.kH - 1) * dH_ + padT_, sH_) + 1));
  const int32_t owLo = std::max(0, (padL_ + sW_ - 1) / sW_);
  const int32_t owHi = std::max(owLo, std::min(d.OW, floorDiv(d.W - 1 - (d.kW - 1) * dW_ + padL_, sW_) + 1));
  const bool tiles = tile_ != Tile::None;
  const int32_t Mx = tiles ? M16_ : d.M;
  const size_t M = static_cast<size_t>(d.M);
  const size_t outPlane = static_cast<size_t>(d.OH) * d.OW;

  pool::parallelRange(static_cast<size_t>(d.N) * d.OH, 1, [&](size_t b, size_t e) {
    std::vector<int32_t> acc(static_cast<size_t>(Mx) * ((d.OW + 3) & ~3));
    std::vector<int32_t> sums(M);
    for (size_t r = b; r < e; ++r) {
      const int32_t item = static_cast<int32_t>(r / d.OH), oh = static_cast<int32_t>(r % d.OH);
      const uint8_t* qi = q.data() + static_cast<size_t>(item) * pixels * Cpad_;
      const bool interiorRow = oh >= ohLo && oh < ohHi;
      auto inBounds = [&](int kh, int kw, int ow, int& ih, int& iw) {
        ih = oh * sH_ - padT_ + kh * dH_;
        iw = ow * sW_ - padL_ + kw * dW_;
        return ih >= 0 && ih < d.H && iw >= 0 && iw < d.W;
      };
      auto columnStep = [&](int ow) {
        int32_t* a = acc.data() + static_cast<size_t>(ow) * Mx;
        std::fill(a, a + M, 0);
        for (int kh = 0; kh < d.kH; ++kh)
          for (int kw = 0; kw < d.kW; ++kw) {
            int ih, iw;
            if (!inBounds(kh, kw, ow, ih, iw)) continue;
            const uint8_t* px = qi + (static_cast<size_t>(ih) * d.W + iw) * Cpad_;
            // Padding channels hold the zero point against zero weights.
            const int8_t* w = weights_.data() + static_cast<size_t>(kh * d.kW + kw) * M * Cpad_;
            for (size_t m = 0; m < M; ++m, w += Cpad_) a[m] += dotU8S8(px, w, Cpad_);
          }
      };
      int ow = 0;
      if (tiles && interiorRow) {
        const TileArgs t{qi, packed_.data(), C4_, Cpad_, M16_, d.kH, d.kW, sH_, sW_, dH_, dW_, padT_, padL_, d.W,
                         acc.data(), Mx};
        for (; ow < owLo; ++ow) columnStep(ow);
        for (; ow + 3 < owHi; ow += 4) {
          if (tile_ == Tile::Vnni) interiorTileVnni(t, oh, ow);
          else interiorTileEmulated(t, oh, ow);
        }
      }
      for (; ow < d.OW; ++ow) columnStep(ow);

      float* o = out + static_cast<size_t>(item) * M * outPlane + static_cast<size_t>(oh) * d.OW;
      for (ow = 0; ow < d.OW; ++ow) {
        const int32_t* a = acc.data() + static_cast<size_t>(ow) * Mx;
        const int32_t* s = totals_.data();
        if (!interiorRow || ow < owLo || ow >= owHi) {
          std::fill(sums.begin(), sums.end(), 0);
          for (int kh = 0; kh < d.kH; ++kh)
            for (int kw = 0; kw < d.kW; ++kw) {
              int ih, iw;
              if (!inBounds(kh, kw, ow, ih, iw)) continue;
              const int32_t* ts = tapSums_.data() + static_cast<size_t>(kh * d.kW + kw) * M;
              for (size_t m = 0; m < M; ++m) sums[m] += ts[m];
            }
          s = sums.data();
        }
        for (size_t m = 0; m < M; ++m) {
          const float dq = static_cast<float>(a[m] - zp * s[m]);
          const float k = xscale * scale[m];
          o[m * outPlane + ow] = dq * k + bias[m];
        }
      }
    }
  });
}

}  // namespace qv::int8conv

namespace qv {

namespace {

struct Int8ConvKernel {
  int8conv::Conv conv;

  static std::vector<int64_t> ints(const Ort::ConstKernelInfo& info, const char* name) {
    try {
      return info.GetAttributes<int64_t>(name);
    } catch (const Ort::Exception&) {
      return {};
    }
  }

  explicit Int8ConvKernel(const OrtKernelInfo* kinfo)
      : conv(ints(Ort::ConstKernelInfo(kinfo), "strides"), ints(Ort::ConstKernelInfo(kinfo), "pads"),
             ints(Ort::ConstKernelInfo(kinfo), "dilations"),
             int8conv::hasVnni() ? int8conv::Tile::Vnni : int8conv::Tile::None) {
    const Ort::ConstKernelInfo info(kinfo);
    // Every output channel convolves all input channels: a grouped node would come out wrong.
    int64_t group = 1;
    try {
      group = info.GetAttribute<int64_t>("group");
    } catch (const Ort::Exception&) {
    }
    if (group != 1) throw std::runtime_error("com.corvatel.int8::Int8ConvVNNI: group " + std::to_string(group) +
                                             " is not served; every output channel reads all input channels");
    // The weights are packed once per node: weights that change between runs would be ignored.
    int constant = 0;
    info.GetTensorConstantInput(1, &constant);
    if (!constant)
      throw std::runtime_error("com.corvatel.int8::Int8ConvVNNI: the weights are not a constant initializer; "
                               "they are packed once per node");
  }

  void Compute(OrtKernelContext* context) {
    Ort::KernelContext ctx(context);
    Ort::ConstValue X = ctx.GetInput(0), K = ctx.GetInput(1), scale = ctx.GetInput(2), bias = ctx.GetInput(3);
    const int8conv::Dims d = conv.dims(X.GetTensorTypeAndShapeInfo().GetShape(), K.GetTensorTypeAndShapeInfo().GetShape(),
                                       static_cast<int64_t>(scale.GetTensorTypeAndShapeInfo().GetElementCount()),
                                       static_cast<int64_t>(bias.GetTensorTypeAndShapeInfo().GetElementCount()));
    Ort::UnownedValue out = ctx.GetOutput(0, {d.N, d.M, d.OH, d.OW});
    conv.run(d, X.GetTensorData<float>(), K.GetTensorData<int8_t>(), scale.GetTensorData<float>(),
             bias.GetTensorData<float>(), out.GetTensorMutableData<float>());
  }
};

struct Int8ConvOp : Ort::CustomOpBase<Int8ConvOp, Int8ConvKernel> {
  void* CreateKernel(const OrtApi&, const OrtKernelInfo* info) const { return new Int8ConvKernel(info); }
  const char* GetName() const { return "Int8ConvVNNI"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 4; }
  ONNXTensorElementDataType GetInputType(size_t i) const {
    return i == 1 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

}  // namespace

void registerInt8ConvVNNI(Ort::SessionOptions& o) {
  // A throwing initialiser leaves the static unset, so the next registration tries again.
  static Ort::CustomOpDomain domain = [] {
    static const Int8ConvOp op;
    Ort::CustomOpDomain d("com.corvatel.int8");
    d.Add(&op);
    return d;
  }();
  o.Add(domain);
}

}  // namespace qv
