// Features are kept at binary16 precision, stored as floats.
#ifndef QV_MOTION_F16_ROUND_H
#define QV_MOTION_F16_ROUND_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qv/qv_simd.h"

namespace qv::a2x {

// dst[i] = src[i] rounded to the nearest binary16 value (ties to even) and widened back.
inline void roundToF16(const float* src, float* dst, size_t n) {
  uint16_t half[1024];
  for (size_t i = 0; i < n; i += 1024) {
    const size_t k = std::min<size_t>(1024, n - i);
    qv::simd::f32ToF16(src + i, half, k);
    qv::simd::f16ToF32(half, dst + i, k);
  }
}

}  // namespace qv::a2x

#endif
