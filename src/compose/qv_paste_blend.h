// Mask alpha and blend of one pasted pixel, shared by the Lanczos row kernel and the portable modes
// so that every mode treats the mask and the frame bytes alike.
#ifndef QV_COMPOSE_PASTE_BLEND_H
#define QV_COMPOSE_PASTE_BLEND_H

#include <cstddef>
#include <cstdint>

namespace qv::paste_blend {

// Mask byte at (row, col); 0 outside the crop.
inline float maskAt(const uint8_t* mask, int32_t side, int32_t row, int32_t col) {
  if (row < 0 || row >= side || col < 0 || col >= side) return 0.0f;
  return mask[static_cast<size_t>(row) * side + col];
}

// The bilinear mask sample at (ix + t, iy + s), wx and wy the bilinear weights of t and s, rounded to
// an integer (ties to even); alpha is that integer / 255. Testing the sample rather than alpha for
// zero keeps the division off the skip decision.
inline float maskSample(const uint8_t* mask, int32_t side, int32_t ix, int32_t iy, const float* wx,
                        const float* wy) {
  const float r0 = (wx[1] * maskAt(mask, side, iy, ix + 1) + wx[0] * maskAt(mask, side, iy, ix)) * wy[0];
  const float m = (wx[1] * maskAt(mask, side, iy + 1, ix + 1) + wx[0] * maskAt(mask, side, iy + 1, ix)) * wy[1] + r0;
  // 0 <= m <= 255: adding and removing 2^23 rounds to an integer in the default (nearest even) mode,
  // without a library call per pixel.
  constexpr float kRound = 8388608.0f;
  return (m + kRound) - kRound;
}

// (1 - alpha) dst + alpha value, clamped to 0..255 and truncated.
inline uint8_t blendByte(float alpha, uint8_t dst, float value) {
  const float out = (1.0f - alpha) * dst + alpha * value;
  if (out < 0.0f) return 0;
  if (out > 255.0f) return 255;
  return static_cast<uint8_t>(out);
}

}  // namespace qv::paste_blend

#endif
