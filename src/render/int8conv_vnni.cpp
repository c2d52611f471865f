// The "com.corvatel.int8" domain: Int8ConvVNNI, a 2-D convolution with int8 weights and an input
// quantised per call to unsigned 8-bit with one scale and zero point. Integer sums are exact on every
// path, so the output does not depend on the processor. Loops run on the calling thread's worker pool.
#include "render/int8conv_vnni.h"

#include <cpuid.h>
#include <immintrin.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "qv/qv_custom_ops.h"
#include "qv/qv_pool.h"
#include "render/int8conv_tile.h"

namespace qv::int8conv {

namespace {

const std::string kRefusal = "com.corvatel.int8::Int8ConvVNNI: ";

std::runtime_error refusal(const std::string& why) { return std::runtime_error(kRefusal + why); }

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

// round-half-even(v / xscale) + zp limited to 0..255, eight at a time; NaN gives 0 (the maximum
// takes its second operand when the first is NaN).
__attribute__((target("avx2"))) inline __m256i quantise8(__m256 v, __m256 xscale, __m256 zp) {
  const __m256 q = _mm256_add_ps(_mm256_round_ps(_mm256_div_ps(v, xscale), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), zp);
  return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(q, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

// quantiseRows' scratch: eight groups of a row's pixels, [group][pixel], 32-bit words as floats.
size_t wordsFloats(int W) { return static_cast<size_t>(8) * ((W + 7) & ~7); }

// Image rows y0 .. y1 - 1 of one item (x: [C][H][W]) into dst, pixel-major: Cpad values of `bytes`
// bytes per pixel, 4 / bytes channels to a 4-byte group as the tiles read them, the padding channels
// holding the zero point. Eight groups at a time: their channel rows are read one after the other
// into words (channel planes lie a multiple of the cache's set stride apart, so reading them side
// by side would evict each other), then written eight pixels at a time. words holds wordsFloats(d.W).
__attribute__((target("avx2"))) void quantiseRows(const float* x, const Dims& d, int y0, int y1, int Cpad, int bytes,
                                                  float xscale, int32_t zp, float* words, uint8_t* dst) {
  const __m256 vs = _mm256_set1_ps(xscale), vz = _mm256_set1_ps(static_cast<float>(zp));
  const __m256i zpv = _mm256_set1_epi32(zp), lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const int per = 4 / bytes, G = Cpad / per, W8 = (d.W + 7) & ~7;
  const size_t plane = static_cast<size_t>(d.H) * d.W, pixelBytes = static_cast<size_t>(Cpad) * bytes;
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = dst + static_cast<size_t>(y - y0) * d.W * pixelBytes;
    const float* src = x + static_cast<size_t>(y) * d.W;
    for (int g0 = 0; g0 < G; g0 += 8) {
      const int groups = std::min(8, G - g0);
      for (int gi = 0; gi < groups; ++gi)
        for (int x0 = 0; x0 < d.W; x0 += 8) {
          const __m256i pixels = _mm256_cmpgt_epi32(_mm256_set1_epi32(d.W - x0), lane);
          __m256i word = _mm256_setzero_si256();
          for (int j = 0; j < per; ++j) {
            const int c = (g0 + gi) * per + j;
            __m256i q = zpv;
            if (c < d.C) {
              const float* v = src + c * plane + x0;
              q = quantise8(x0 + 8 <= d.W ? _mm256_loadu_ps(v) : _mm256_maskload_ps(v, pixels), vs, vz);
            }
            word = _mm256_or_si256(word, _mm256_sllv_epi32(q, _mm256_set1_epi32(8 * bytes * j)));
          }
          _mm256_storeu_ps(words + static_cast<size_t>(gi) * W8 + x0, _mm256_castsi256_ps(word));
        }
      const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(groups), lane);
      for (int x0 = 0; x0 < d.W; x0 += 8) {
        // w[g] holds group g0 + g of eight pixels; transposed, w[i] holds pixel i's groups.
        __m256 w[8];
        for (int gi = 0; gi < 8; ++gi)
          w[gi] = gi < groups ? _mm256_loadu_ps(words + static_cast<size_t>(gi) * W8 + x0) : _mm256_setzero_ps();
        transpose8x8(w);
        for (int i = 0; i < 8 && x0 + i < d.W; ++i) {
          float* o = reinterpret_cast<float*>(row + static_cast<size_t>(x0 + i) * pixelBytes + 4 * g0);
          if (groups == 8) _mm256_storeu_ps(o, w[i]);
          else _mm256_maskstore_ps(o, keep, w[i]);
        }
      }
    }
  }
}

int32_t atLeast(const std::vector<int64_t>& v, size_t i, int64_t lo, const char* what) {
  if (v[i] < lo || v[i] > 1 << 20) throw refusal(std::string(what) + " " + std::to_string(v[i]) + " is out of range");
  return static_cast<int32_t>(v[i]);
}

// What a dot-product step runs and reads: its row, the pixels of its tiles and the bytes of one value.
struct Path {
  void (*row)(const RowArgs&, const uint8_t* const*, float*);
  int pixels, bytes;
};

Path pathOf(Tile t) {
  switch (t) {
    case Tile::Avx2: return {rowMadd, kYmmPixels, 2};
    case Tile::Avx512: return {rowMadd512, kZmmPixels, 2};
    case Tile::Vnni: return {rowVnni, kYmmPixels, 1};
    case Tile::Avx512Vnni: return {rowVnni512, kZmmPixels, 1};
    case Tile::Emulated: break;
  }
  return {rowEmulated, kYmmPixels, 1};
}

}  // namespace

// AVX-VNNI is CPUID leaf 7, sub-leaf 1, EAX bit 4; asked directly, since not every compiler's
// feature test knows its name.
bool hasVnni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __builtin_cpu_supports("avx2") && __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0;
}

bool hasAvx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }

bool hasAvx512Vnni() { return hasAvx512() && __builtin_cpu_supports("avx512vnni"); }

// The 4-byte dot product wherever the processor has one, else the exact 16-bit multiply-adds.
Tile tileForThisProcessor() {
  return hasVnni() ? Tile::Vnni : hasAvx512Vnni() ? Tile::Avx512Vnni : hasAvx512() ? Tile::Avx512 : Tile::Avx2;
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
  const int bytes = pathOf(tile_).bytes, perGroup = 4 / bytes;
  G_ = Cpad_ * bytes / 4;
  M16_ = (d.M + 15) & ~15;
  totals_.assign(static_cast<size_t>(d.M), 0);
  packed_.assign(static_cast<size_t>(T) * G_ * M16_ * 4, 0);
  for (int m = 0; m < d.M; ++m)
    for (int c = 0; c < d.C; ++c)
      for (int t = 0; t < T; ++t) {
        const int8_t w = K[(static_cast<size_t>(m) * d.C + c) * T + t];
        totals_[static_cast<size_t>(m)] += w;
        int8_t* dst = packed_.data() + ((static_cast<size_t>(t) * G_ + c / perGroup) * M16_ + m) * 4 + c % perGroup * bytes;
        const int16_t wide = w;
        __builtin_memcpy(dst, bytes == 1 ? static_cast<const void*>(&w) : &wide, static_cast<size_t>(bytes));
      }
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

  const Path path = pathOf(tile_);
  // Taps outside the image read zero points: their weights then cancel in zp x totals, which leaves
  // exactly the sum over the taps inside.
  std::vector<uint8_t> zpRow(static_cast<size_t>(Cpad_) * path.bytes);
  for (size_t i = 0; i < zpRow.size(); i += static_cast<size_t>(path.bytes)) {
    const uint16_t z = static_cast<uint16_t>(zp);
    __builtin_memcpy(zpRow.data() + i, &z, static_cast<size_t>(path.bytes));
  }
  std::vector<int32_t> zpTotals(static_cast<size_t>(M16_), 0);
  std::vector<float> k(static_cast<size_t>(M16_), 0.0f), b(static_cast<size_t>(M16_), 0.0f);
  for (int m = 0; m < d.M; ++m) {
    zpTotals[static_cast<size_t>(m)] = zp * totals_[static_cast<size_t>(m)];
    k[static_cast<size_t>(m)] = xscale * scale[m];
    b[static_cast<size_t>(m)] = bias[m];
  }
  const int T = d.kH * d.kW;
  const RowArgs args{packed_.data(), T, G_, d.M, M16_, zpTotals.data(), k.data(), b.data(), d.OW,
                     static_cast<size_t>(d.OH) * d.OW};
  const int P = path.pixels;
  const int tiles = (d.OW + P - 1) / P;
  const size_t pixelBytes = static_cast<size_t>(Cpad_) * path.bytes, rowBytes = pixelBytes * d.W;
  const size_t plane = static_cast<size_t>(d.H) * d.W;

  // Each part quantises the input rows its own output rows read (neighbouring parts share a few),
  // a slab of output rows at a time, so that the quantised rows are still in cache when the tiles
  // read them; a slab's rows stay near 256 KiB. Rows the previous slab of the item also read move to
  // the front instead of being quantised again.
  const int64_t extent = static_cast<int64_t>(d.kH - 1) * dH_ + 1;
  const int64_t slab = std::max<int64_t>(1, (static_cast<int64_t>((size_t{256} << 10) / rowBytes) - extent) / sH_ + 1);
  pool::parallelRange(static_cast<size_t>(d.N) * d.OH, 1, [&](size_t first, size_t end) {
    const int64_t slabRows = std::min<int64_t>(slab, static_cast<int64_t>(end - first));
    const std::unique_ptr<uint8_t[]> rows(new uint8_t[static_cast<size_t>(std::min<int64_t>((slabRows - 1) * sH_ + extent, d.H)) * rowBytes]);
    std::vector<const uint8_t*> taps(static_cast<size_t>(tiles) * T * P);
    std::vector<float> words(wordsFloats(d.W));
    int32_t heldItem = -1, held0 = 0, held1 = 0;  // the item and input rows [held0, held1) in rows
    for (size_t r = first; r < end;) {
      const int32_t item = static_cast<int32_t>(r / d.OH), oh0 = static_cast<int32_t>(r % d.OH);
      const int32_t oh1 = static_cast<int32_t>(std::min({end - static_cast<size_t>(item) * d.OH, static_cast<size_t>(d.OH),
                                                         static_cast<size_t>(oh0 + slabRows)}));
      const int32_t y0 = std::clamp(oh0 * sH_ - padT_, 0, d.H);
      const int32_t y1 = std::clamp((oh1 - 1) * sH_ - padT_ + (d.kH - 1) * dH_ + 1, y0, d.H);
      int32_t kept = y0;
      if (item == heldItem && y0 >= held0 && y0 < held1) {
        kept = std::min(held1, y1);
        std::memmove(rows.get(), rows.get() + static_cast<size_t>(y0 - held0) * rowBytes, static_cast<size_t>(kept - y0) * rowBytes);
      }
      quantiseRows(X + static_cast<size_t>(item) * d.C * plane, d, kept, y1, Cpad_, path.bytes, xscale, zp, words.data(),
                   rows.get() + static_cast<size_t>(kept - y0) * rowBytes);
      heldItem = item, held0 = y0, held1 = y1;
      for (int32_t oh = oh0; oh < oh1; ++oh) {
        const uint8_t** p = taps.data();
        for (int tile = 0; tile < tiles; ++tile)
          for (int kh = 0; kh < d.kH; ++kh)
            for (int kw = 0; kw < d.kW; ++kw)
              for (int i = 0; i < P; ++i) {
                const int ow = tile * P + i;
                const int ih = oh * sH_ - padT_ + kh * dH_, iw = ow * sW_ - padL_ + kw * dW_;
                *p++ = ow < d.OW && ih >= 0 && ih < d.H && iw >= 0 && iw < d.W
                           ? rows.get() + static_cast<size_t>(ih - y0) * rowBytes + static_cast<size_t>(iw) * pixelBytes
                           : zpRow.data();
              }
        path.row(args, taps.data(), out + (static_cast<size_t>(item) * d.M * d.OH + oh) * d.OW);
      }
      r = static_cast<size_t>(item) * d.OH + oh1;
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
             int8conv::tileForThisProcessor()) {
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
