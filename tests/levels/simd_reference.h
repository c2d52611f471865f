// Plain scalar references for the kernel checks, written from the rounding rules with double
// arithmetic instead of bit manipulation, so they do not share code with the kernels.
#ifndef QV_TESTS_LEVELS_SIMD_REFERENCE_H
#define QV_TESTS_LEVELS_SIMD_REFERENCE_H

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qvtest {

inline uint32_t bitsOf(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  return u;
}
inline float floatOf(uint32_t u) {
  float x;
  std::memcpy(&x, &u, 4);
  return x;
}

// IEEE binary16 rounding, nearest even; NaN -> quiet NaN with the top ten fraction bits.
inline uint16_t refF32ToF16(float x) {
  const uint32_t u = bitsOf(x);
  const uint16_t s = (u >> 16) & 0x8000;
  if (std::isnan(x)) return s | 0x7E00 | ((u & 0x7FFFFF) >> 13);
  if (std::isinf(x)) return s | 0x7C00;
  const double a = std::fabs(static_cast<double>(x));
  if (a == 0) return s;
  int e;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  const int unbiased = e - 1;
  const double quantum = std::ldexp(1.0, unbiased < -14 ? -24 : unbiased - 10);
  const double r = std::nearbyint(a / quantum) * quantum;  // a / quantum is exact
  if (r > 65504.0) return s | 0x7C00;
  if (r < std::ldexp(1.0, -14)) return s | static_cast<uint16_t>(std::ldexp(r, 24));
  std::frexp(r, &e);
  const int re = e - 1;
  const uint16_t mant = static_cast<uint16_t>((std::ldexp(r, -re) - 1.0) * 1024.0);
  return s | static_cast<uint16_t>((re + 15) << 10) | mant;
}

// Exact float value of binary16 h.
inline float refF16ToF32(uint16_t h) {
  const int e = (h >> 10) & 31;
  const int f = h & 1023;
  const bool neg = h & 0x8000;
  if (e == 31) return floatOf((neg ? 0x80000000u : 0u) | 0x7F800000u | (static_cast<uint32_t>(f) << 13));
  const double v = e == 0 ? std::ldexp(static_cast<double>(f), -24) : std::ldexp(1024.0 + f, e - 25);
  return static_cast<float>(neg ? -v : v);
}

// h(x): x rounded to binary16 and back.
inline float refH(float x) { return refF16ToF32(refF32ToF16(x)); }

inline float refMean(const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  float s = 0.0f;
  for (size_t c = 0; c < 3; ++c) {
    const float d = refF16ToF32(a[c * n + i]) - refF16ToF32(b[c * n + i]);
    s = s + std::fabs(refH(d));
  }
  return refH(s / 3.0f);
}

inline float refPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w16, size_t n) {
  float acc = 0.0f;
  for (size_t i = 0; i < n; ++i) acc = acc + refH(refMean(a, b, n, i) * refF16ToF32(w16[i]));
  return acc;
}

inline float refExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t begin,
                           size_t end) {
  float acc = 0.0f;
  for (size_t i = begin; i < end; ++i) {
    if (w[i] == 0.0f) continue;
    acc = acc + w[i] * refMean(a, b, n, i);
  }
  return acc;
}

// One output plane item idx of the 3x3 convolution, pixel by pixel in the defined order.
inline void refConv3x3Item(const float* in, int Cin, int H, int W, const float* w, const float* b, int Cout,
                           int idx, float* outPlane) {
  const int n = idx / Cout, oc = idx % Cout;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      float acc = 0.0f;
      for (int ky = 0; ky < 3; ++ky)
        for (int kx = 0; kx < 3; ++kx)
          for (int ic = 0; ic < Cin; ++ic) {
            const int yy = y + ky - 1, xx = x + kx - 1;
            if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
            const float p = w[((static_cast<size_t>(oc) * Cin + ic) * 3 + ky) * 3 + kx] *
                            in[((static_cast<size_t>(n) * Cin + ic) * H + yy) * W + xx];
            acc = acc + p;
          }
      outPlane[static_cast<size_t>(y) * W + x] = acc + b[oc];
    }
}

}  // namespace qvtest

#endif
