// Rounding, clamping and number texts shared by the compose geometry, the lip contour and the teeth stage.
#ifndef QV_TESSERA_NUMBERS_H
#define QV_TESSERA_NUMBERS_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qv::tessera::detail {

// Round half to even: floor, add one when the fraction is above one half, at exactly one half take
// the even neighbour. Exact for the magnitudes the callers pass (|v| < 2^23 for floats).
inline float roundHalfEven(float v) {
  float f = std::floor(v);
  const float fr = v - f;
  if (fr > 0.5f || (fr == 0.5f && std::fmod(f, 2.f) != 0.f)) f += 1.f;
  return f;
}
inline double roundHalfEven(double v) {
  double f = std::floor(v);
  const double fr = v - f;
  if (fr > 0.5 || (fr == 0.5 && std::fmod(f, 2.0) != 0.0)) f += 1.0;
  return f;
}

// A mask value 0..1 as a byte (the caller has made v finite and non-negative).
inline uint8_t unitToByte(float v) {
  if (!(v > 0.f)) return 0;
  if (v > 1.f) v = 1.f;
  return static_cast<uint8_t>(roundHalfEven(v * 255.f));
}

// lo when v is below lo or NaN, hi when v is above hi, else v.
inline double clampD(double v, double lo, double hi) {
  if (!(v > lo)) return lo;
  if (!(v < hi)) return hi;
  return v;
}

// A JSON number truncated to an integer, as a decimal text (non-finite values print as such).
inline std::string truncText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const double t = std::trunc(v);
  if (std::fabs(t) < 9.0e18) return std::to_string(static_cast<long long>(t));
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", t);
  return buf;
}

// True when v truncated to an integer equals n (false for NaN and infinities).
inline bool truncEquals(double v, int32_t n) {
  return std::isfinite(v) && std::trunc(v) == static_cast<double>(n);
}

inline std::string fmt2(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace qv::tessera::detail

#endif
