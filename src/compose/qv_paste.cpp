// Paste stage: unsharp mask, inverse affine resampling in 10-bit fixed point, mask blend.
#include "qv/qv_paste.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "compose/qv_paste_blend.h"
#include "qv/qv_pool.h"

namespace qv {

namespace {

constexpr size_t kGrain = 64;
constexpr int32_t kPhases = 32;
// The vertical blur keeps one output row on the stack.
constexpr int32_t kMaxSide = 1024;
// Fixed-point terms beyond this would overflow int32 once a column and a row term are added.
constexpr double kFixedLimit = 1073741824.0;  // 2^30

double sinc(double x) {
  const double px = M_PI * x;
  return std::sin(px) / px;
}

std::vector<float> lanczosTable() {
  std::vector<float> w(kPhases * 8, 0.0f);
  for (int p = 0; p < kPhases; ++p) {
    const double t = p / 32.0;
    if (t < 1e-7) {
      w[p * 8 + 3] = 1.0f;
      continue;
    }
    double raw[8], sum = 0.0;
    for (int j = 0; j < 8; ++j) {
      const double x = t + 3 - j;
      raw[j] = sinc(x) * sinc(x / 4);
      sum += raw[j];
    }
    for (int j = 0; j < 8; ++j) w[p * 8 + j] = static_cast<float>(raw[j] / sum);
  }
  return w;
}

std::vector<float> bilinearTable() {
  std::vector<float> w(kPhases * 2);
  for (int p = 0; p < kPhases; ++p) {
    const double t = p / 32.0;
    w[p * 2] = static_cast<float>(1 - t);
    w[p * 2 + 1] = static_cast<float>(t);
  }
  return w;
}

// Keys cubic, a = -0.75; the last tap makes the float row sum to 1.
std::vector<float> bicubicTable() {
  std::vector<float> w(kPhases * 4);
  for (int p = 0; p < kPhases; ++p) {
    const double t = p / 32.0, u = t + 1, s = 1 - t;
    const float w0 = static_cast<float>(((-0.75 * u + 3.75) * u - 6) * u + 3);
    const float w1 = static_cast<float>((1.25 * t - 2.25) * t * t + 1);
    const float w2 = static_cast<float>((1.25 * s - 2.25) * s * s + 1);
    w[p * 4] = w0;
    w[p * 4 + 1] = w1;
    w[p * 4 + 2] = w2;
    w[p * 4 + 3] = static_cast<float>(1.0 - w0 - w1 - w2);
  }
  return w;
}

std::vector<float> gaussTaps(int32_t ksize, float sigma) {
  std::vector<float> g(ksize);
  std::vector<double> raw(ksize);
  const double centre = (ksize - 1) / 2.0, twoSigma2 = 2.0 * sigma * sigma;
  double sum = 0.0;
  for (int32_t i = 0; i < ksize; ++i) {
    raw[i] = std::exp(-(i - centre) * (i - centre) / twoSigma2);
    sum += raw[i];
  }
  for (int32_t i = 0; i < ksize; ++i) g[i] = static_cast<float>(raw[i] / sum);
  return g;
}

// Mirror about the edge pixel, once: valid for -(side - 1) <= i <= 2 side - 2.
int32_t reflect(int32_t i, int32_t side) {
  if (i < 0) return -i;
  if (i < side) return i;
  return 2 * side - 2 - i;
}

// NaN (from a non-finite crop value or an overflowing sharpen) becomes 0, so no NaN reaches a byte.
float clampByteRange(float v) {
  if (v > 255.0f) return 255.0f;
  if (v > 0.0f) return v;
  return 0.0f;
}

// out[i] = the sum over k = 0..taps-1, in this order, of g[k] x in[i + k stride], for i in [0, n): the
// row and the column blur. Eight outputs at a time stay in registers across the taps.
void convolve(const float* __restrict in, size_t stride, const float* __restrict g, int32_t taps,
              float* __restrict out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    float a[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int32_t k = 0; k < taps; ++k) {
      const float w = g[k];
      const float* p = in + i + k * stride;
      for (int l = 0; l < 8; ++l) a[l] += w * p[l];
    }
    for (int l = 0; l < 8; ++l) out[i + l] = a[l];
  }
  for (; i < n; ++i) {
    float a = 0.0f;
    for (int32_t k = 0; k < taps; ++k) a += g[k] * in[i + k * stride];
    out[i] = a;
  }
}

int32_t toFixed(double v) { return static_cast<int32_t>(std::nearbyint(v)); }

// 4 x 4 taps from (ix - 1, iy - 1) in each of the three planes; taps outside the crop are dropped,
// the rest keep their weights. The channels run side by side only for speed.
void bicubicSample(const float* const (&planes)[3], int32_t side, int32_t ix, int32_t iy, const float* wx,
                   const float* wy, float (&acc)[3]) {
  const int32_t j0 = std::max(0, 1 - ix), j1 = std::min(4, side + 1 - ix);
  const int32_t k0 = std::max(0, 1 - iy), k1 = std::min(4, side + 1 - iy);
  float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f;
  for (int32_t k = k0; k < k1; ++k) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(iy - 1 + k) * side + ix - 1;
    float h0 = 0.0f, h1 = 0.0f, h2 = 0.0f;
    for (int32_t j = j0; j < j1; ++j) {
      h0 = h0 + planes[0][row + j] * wx[j];
      h1 = h1 + planes[1][row + j] * wx[j];
      h2 = h2 + planes[2][row + j] * wx[j];
    }
    a0 = a0 + h0 * wy[k];
    a1 = a1 + h1 * wy[k];
    a2 = a2 + h2 * wy[k];
  }
  acc[0] = a0, acc[1] = a1, acc[2] = a2;
}

// The 2 x 2 neighbours from (ix, iy) in each plane, 0 outside the crop.
void bilinearSample(const float* const (&planes)[3], int32_t side, int32_t ix, int32_t iy, const float* wx,
                    const float* wy, float (&acc)[3]) {
  const bool left = ix >= 0, right = ix + 1 < side, top = iy >= 0, bottom = iy + 1 < side;
  const ptrdiff_t at = static_cast<ptrdiff_t>(iy) * side + ix;
  for (int ch = 0; ch < 3; ++ch) {
    const float* p = planes[ch];
    const float c00 = top && left ? p[at] : 0.0f, c10 = top && right ? p[at + 1] : 0.0f;
    const float c01 = bottom && left ? p[at + side] : 0.0f, c11 = bottom && right ? p[at + side + 1] : 0.0f;
    acc[ch] = (wx[0] * c00 + wx[1] * c10) * wy[0] + (wx[0] * c01 + wx[1] * c11) * wy[1];
  }
}

}  // namespace

Paste::Paste(std::vector<uint8_t> mask_, int32_t side_, const Unsharp& unsharp)
    : side(side_),
      ksize(unsharp.ksize),
      paddedSide(0),
      amount(unsharp.amount),
      fast(0),
      mask(std::move(mask_)) {
  if (static_cast<int64_t>(mask.size()) != static_cast<int64_t>(side) * side) throw std::runtime_error("paste: mask size");
  if (ksize % 2 == 0) throw std::runtime_error("paste: ksize must be odd");
  // A zero or NaN sigma gives NaN taps, a non-finite amount a NaN sharpen: the crop would turn black.
  if (unsharp.sigma == 0.0f || std::isnan(unsharp.sigma)) throw std::runtime_error("paste: sigma must be non-zero");
  if (!std::isfinite(amount)) throw std::runtime_error("paste: amount must be finite");

  if (const char* env = std::getenv("QV_PASTE_FAST")) {
    const long v = std::strtol(env, nullptr, 10);
    fast = static_cast<unsigned long>(v) <= 2 ? static_cast<int32_t>(v) : 0;
  }
  if (const char* env = std::getenv("QV_PASTE_KSIZE")) {
    const long v = std::strtol(env, nullptr, 10);
    if (v >= 3 && v % 2 == 1 && v <= unsharp.ksize) {
      ksize = static_cast<int32_t>(v);
    }
  }
  // The padding mirrors once about the edge pixel, so half the kernel must fit inside the crop; the
  // test comes before the padded side is formed, which a huge kernel would overflow.
  if (ksize / 2 > side - 1) throw std::runtime_error("paste: ksize too large for the crop");
  paddedSide = side + ksize - 1;

  gauss = gaussTaps(ksize, unsharp.sigma);
  lanczosPhases = lanczosTable();
  bilinearPhases = bilinearTable();
  bicubicPhases = bicubicTable();
  const size_t plane = static_cast<size_t>(side) * side;
  for (auto& p : planes) p.assign(plane, 0.0f);
  rgbx.assign(4 * plane, 0.0f);
  padded.assign(static_cast<size_t>(paddedSide) * paddedSide, 0.0f);
  blurRows.assign(static_cast<size_t>(paddedSide) * paddedSide, 0.0f);
}

Paste::~Paste() = default;

void Paste::composite(const float* crop, float scale, const float* M, uint8_t* rgb, int32_t W, int32_t H) {
  const float a = M[0], b = M[1], c = M[2], d = M[3], e = M[4], f = M[5];
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(M[i])) return;  // no inverse to speak of, as for a singular map
  const double det = static_cast<double>(e) * a - static_cast<double>(b) * d;
  if (det == 0.0) return;

  // Frame box of the crop grown by four pixels on every side.
  float minX = 1e30f, maxX = -1e30f, minY = 1e30f, maxY = -1e30f;
  const float corners[4][2] = {{-4.0f, -4.0f},
                               {side + 3.0f, -4.0f},
                               {-4.0f, side + 3.0f},
                               {side + 3.0f, side + 3.0f}};
  for (const auto& p : corners) {
    const float X = (p[0] * a + p[1] * b) + c, Y = (p[0] * d + p[1] * e) + f;
    minX = std::min(minX, X);
    maxX = std::max(maxX, X);
    minY = std::min(minY, Y);
    maxY = std::max(maxY, Y);
  }
  // Compared as floats first: the corners may lie far beyond the int32 range.
  const float fx0 = std::floor(minX), fx1 = std::ceil(maxX), fy0 = std::floor(minY), fy1 = std::ceil(maxY);
  if (!(fx1 >= 0.0f && fy1 >= 0.0f && fx0 <= W - 1.0f && fy0 <= H - 1.0f)) return;
  const int32_t x0 = fx0 < 0.0f ? 0 : static_cast<int32_t>(fx0);
  const int32_t x1 = fx1 > W - 1.0f ? W - 1 : static_cast<int32_t>(fx1);
  const int32_t y0 = fy0 < 0.0f ? 0 : static_cast<int32_t>(fy0);
  const int32_t y1 = fy1 > H - 1.0f ? H - 1 : static_cast<int32_t>(fy1);
  if (x1 < x0 || y1 < y0) return;

  const double inv = 1.0 / det;
  const double uStep = inv * -b, vStep = inv * a;
  const double uBase = -(c * (inv * e) + f * (inv * -b)), vBase = -(c * (inv * -d) + f * (inv * a));
  // A nearly singular map sends the box's far pixels astronomically far from the crop; such a map
  // pastes at most a sliver and its fixed-point terms would overflow, so it is treated as singular.
  auto reach = [](double atLo, double atHi) { return std::max(std::fabs(atLo), std::fabs(atHi)); };
  const double uReach = reach(x0 * (inv * e), x1 * (inv * e)) + reach(y0 * uStep + uBase, y1 * uStep + uBase);
  const double vReach = reach(x0 * (inv * -d), x1 * (inv * -d)) + reach(y0 * vStep + vBase, y1 * vStep + vBase);
  if (!(uReach * 1024 < kFixedLimit && vReach * 1024 < kFixedLimit)) return;

  const size_t width = static_cast<size_t>(x1 - x0) + 1;
  if (colU.size() < width) {
    colU.resize(width);
    colV.resize(width);
  }
  for (int32_t X = x0; X <= x1; ++X) {
    colU[X - x0] = toFixed(X * (inv * e) * 1024);
    colV[X - x0] = toFixed(X * (inv * -d) * 1024);
  }

  static std::once_flag paste_said;
  std::call_once(paste_said, [&] {
    std::fprintf(stderr, "[qv-paste] executor=%s (side=%d, ksize=%d, threads=%d) \xE2\x80\x94 1080p frame\n", "cpu",
                 side, ksize, qv::pool::threads());
  });

  fillPlanes(crop, scale);
  for (auto& p : planes) unsharpPlane(p);
  compositeTail(rgb, W, x0, x1, y0, y1, uStep, vStep, uBase, vBase);
}

void Paste::fillPlanes(const float* crop, float scale) {
  const size_t plane = static_cast<size_t>(side) * side;
  for (size_t ch = 0; ch < 3; ++ch) {
    const float* src = crop + ch * plane;
    float* dst = planes[ch].data();
    for (size_t i = 0; i < plane; ++i) dst[i] = scale * src[i];
  }
}

void Paste::unsharpPlane(std::vector<float>& plane) {
  if (side > kMaxSide) throw std::runtime_error("paste: side > 1024");
  const int32_t h = ksize / 2, P = paddedSide, S = side;
  const size_t Pz = static_cast<size_t>(P);
  const float* src = plane.data();

  qv::pool::parallelRange(Pz, kGrain, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const float* row = src + static_cast<size_t>(reflect(static_cast<int32_t>(r) - h, S)) * S;
      float* out = padded.data() + r * Pz;
      for (int32_t q = 0; q < h; ++q) out[q] = row[reflect(q - h, S)];
      std::copy(row, row + S, out + h);
      for (int32_t q = h + S; q < P; ++q) out[q] = row[reflect(q - h, S)];
    }
  });

  const size_t count = Pz * Pz - ksize + 1;
  qv::pool::parallelRange(count, kGrain, [&](size_t begin, size_t end) {
    convolve(padded.data() + begin, 1, gauss.data(), ksize, blurRows.data() + begin, end - begin);
  });

  const float keep = 1.0f + amount;
  qv::pool::parallelRange(static_cast<size_t>(S), kGrain, [&](size_t begin, size_t end) {
    float acc[kMaxSide];
    for (size_t y = begin; y < end; ++y) {
      convolve(blurRows.data() + y * Pz, Pz, gauss.data(), ksize, acc, S);
      float* __restrict row = plane.data() + y * S;
      for (int32_t x = 0; x < S; ++x) row[x] = clampByteRange(row[x] * keep - acc[x] * amount);
    }
  });
}

void Paste::compositeTail(uint8_t* rgb, int32_t W, int32_t x0, int32_t x1, int32_t y0, int32_t y1, double uStep,
                          double vStep, double uBase, double vBase) {
  const size_t rows = static_cast<size_t>(y1 - y0) + 1;
  const size_t stride = static_cast<size_t>(W) * 3;
  auto rowTerm = [](int32_t Y, double step, double base) { return toFixed((Y * step + base) * 1024) + 16; };

  if (fast == 0) {
    qv::pool::parallelRange(static_cast<size_t>(side), kGrain, [&](size_t begin, size_t end) {
      for (size_t i = begin * side; i < end * side; ++i) {
        rgbx[4 * i] = planes[0][i];
        rgbx[4 * i + 1] = planes[1][i];
        rgbx[4 * i + 2] = planes[2][i];
        rgbx[4 * i + 3] = 0.0f;
      }
    });
    qv::pool::parallelRange(rows, kGrain, [&](size_t begin, size_t end) {
      for (size_t r = begin; r < end; ++r) {
        const int32_t Y = y0 + static_cast<int32_t>(r);
        qv::simd::pasteLanczos8Row(rgbx.data(), side, mask.data(), lanczosPhases.data(), bilinearPhases.data(),
                                   colU.data(), colV.data(), rowTerm(Y, uStep, uBase), rowTerm(Y, vStep, vBase), x0,
                                   x1, rgb + Y * stride);
      }
    });
    return;
  }

  const float* const plane[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
  qv::pool::parallelRange(rows, kGrain, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const int32_t Y = y0 + static_cast<int32_t>(r);
      const int32_t rowU = rowTerm(Y, uStep, uBase), rowV = rowTerm(Y, vStep, vBase);
      uint8_t* line = rgb + Y * stride;
      for (int32_t X = x0; X <= x1; ++X) {
        const int32_t U = colU[X - x0] + rowU, V = colV[X - x0] + rowV;
        if (U < -1024 || V < -1024) continue;
        const int32_t ix = U >> 10, iy = V >> 10;
        if (ix >= side || iy >= side) continue;
        const int32_t px = (U >> 5) & 31, py = (V >> 5) & 31;
        const float* bx = bilinearPhases.data() + 2 * px;
        const float* by = bilinearPhases.data() + 2 * py;
        const float sample = paste_blend::maskSample(mask.data(), side, ix, iy, bx, by);
        if (sample <= 0.0f) continue;
        const float alpha = sample / 255.0f;
        float value[3];
        if (fast == 1) {
          bicubicSample(plane, side, ix, iy, bicubicPhases.data() + 4 * px, bicubicPhases.data() + 4 * py, value);
        } else {
          bilinearSample(plane, side, ix, iy, bx, by, value);
        }
        uint8_t* p = line + 3 * static_cast<size_t>(X);
        for (int ch = 0; ch < 3; ++ch) p[ch] = paste_blend::blendByte(alpha, p[ch], value[ch]);
      }
    }
  });
}

}  // namespace qv
