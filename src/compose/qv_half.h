// Scalar binary16 rules shared by the kernels' remainders and the engine's scalar conversions:
// IEEE round to nearest, ties to even, computed on the bits so no rounding mode is consulted.
#ifndef QV_COMPOSE_HALF_H
#define QV_COMPOSE_HALF_H

#include <cstdint>
#include <cstring>

namespace qv::half {

namespace detail {
inline uint16_t roundFinite(uint32_t u) {
  const uint16_t s = static_cast<uint16_t>((u >> 16) & 0x8000u);
  const int32_t e = static_cast<int32_t>((u >> 23) & 0xFFu) - 112;
  const uint32_t f = u & 0x7FFFFFu;
  if (e >= 31) return s | 0x7C00u;
  if (e >= 1) {
    uint32_t h = (static_cast<uint32_t>(e) << 10) | (f >> 13);
    const uint32_t r = f & 0x1FFFu;
    if (r > 0x1000u || (r == 0x1000u && (h & 1u))) ++h;  // a carry may reach 0x7C00, infinity
    return static_cast<uint16_t>(s | h);
  }
  if (e >= -10) {
    const uint32_t m = f | 0x800000u;
    const uint32_t k = static_cast<uint32_t>(14 - e);
    uint32_t h = m >> k;
    const uint32_t r = m & ((1u << k) - 1u);
    const uint32_t halfway = 1u << (k - 1);
    if (r > halfway || (r == halfway && (h & 1u))) ++h;  // may reach 0x400, the smallest normal
    return static_cast<uint16_t>(s | h);
  }
  return s;
}
inline uint32_t bitsOf(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
}  // namespace detail

// Binary16 bits of x; a NaN becomes the quiet NaN keeping the top ten fraction bits.
inline uint16_t fromFloat(float x) {
  const uint32_t u = detail::bitsOf(x);
  if (((u >> 23) & 0xFFu) == 0xFFu) {
    const uint16_t s = static_cast<uint16_t>((u >> 16) & 0x8000u);
    const uint32_t f = u & 0x7FFFFFu;
    return f == 0 ? static_cast<uint16_t>(s | 0x7C00u) : static_cast<uint16_t>(s | 0x7E00u | (f >> 13));
  }
  return detail::roundFinite(u);
}

// The same rounding, but a NaN becomes an infinity of its sign.
inline uint16_t fromFloatNoNaN(float x) {
  const uint32_t u = detail::bitsOf(x);
  if (((u >> 23) & 0xFFu) == 0xFFu) return static_cast<uint16_t>(((u >> 16) & 0x8000u) | 0x7C00u);
  return detail::roundFinite(u);
}

// Exact float value of binary16 bits h.
inline float toFloat(uint16_t h) {
  const uint32_t s = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1Fu;
  const uint32_t f = h & 0x3FFu;
  uint32_t u;
  if (e == 0) {
    // f * 2^-24 is exact in float; the sign is or-ed in afterwards so zeros keep it.
    const float v = static_cast<float>(f) * (1.0f / 16777216.0f);
    u = detail::bitsOf(v) | s;
  } else if (e == 31) {
    u = s | 0x7F800000u | (f << 13);
  } else {
    u = s | ((e + 112u) << 23) | (f << 13);
  }
  float v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// x rounded to binary16 and back.
inline float round(float x) { return toFloat(fromFloat(x)); }

}  // namespace qv::half

#endif
