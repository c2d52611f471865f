// Plain one-channel-at-a-time reference of the Lanczos paste row, in float with the kernel's order
// of additions, for byte-exact comparison with every level's copy.
#ifndef QV_TESTS_LEVELS_PASTE_REFERENCE_H
#define QV_TESTS_LEVELS_PASTE_REFERENCE_H

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qvtest {

// Coordinates are fixed point with 10 fraction bits: U >> 10 is the pixel and the top five
// fraction bits pick one of 32 weight sets. U = 1700 gives pixel 1, set 21; U = -100 gives pixel
// -1, set 28. colU and colV are indexed from x0, but dst by the absolute X.
inline void refPasteLanczos8Row(const float* rgbx, int32_t side, const uint8_t* mask, const float* lanczos,
                                const float* bilinear, const int32_t* colU, const int32_t* colV, int32_t rowU,
                                int32_t rowV, int32_t x0, int32_t x1, uint8_t* dst) {
  auto inside = [side](int32_t i) { return i >= 0 && i < side; };
  for (int32_t X = x0; X <= x1; ++X) {
    const int32_t U = colU[X - x0] + rowU, V = colV[X - x0] + rowV;
    const int32_t ix = U >> 10, iy = V >> 10;
    // Pixel -1 is kept because its second mask tap, at 0, is still inside; from -2 down, or from
    // side up, all the mask taps miss.
    if (U < -1024 || V < -1024 || ix >= side || iy >= side) continue;
    const float* wx = bilinear + 2 * ((U >> 5) & 31);
    const float* wy = bilinear + 2 * ((V >> 5) & 31);
    float m4[2][2];  // [row][column]
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c)
        m4[r][c] = inside(iy + r) && inside(ix + c) ? mask[(iy + r) * side + ix + c] : 0.0f;
    // Float addition is not associative, so regrouping these sums can change the last bit and
    // break the byte comparison.
    const float r0 = (wx[1] * m4[0][1] + wx[0] * m4[0][0]) * wy[0];
    const float m = (wx[1] * m4[1][1] + wx[0] * m4[1][0]) * wy[1] + r0;
    // Ties go to even in the default rounding mode: a mask value of 0.5 becomes 0 and leaves the
    // pixel untouched, while 1.5 becomes 2.
    const float alpha = std::nearbyint(m) / 255.0f;
    if (alpha <= 0.0f) continue;
    const float* lx = lanczos + 8 * ((U >> 5) & 31);
    const float* ly = lanczos + 8 * ((V >> 5) & 31);
    // The eight taps run from -3 to +4 around the pixel. Those outside the crop are dropped
    // without rescaling the remaining weights.
    for (int ch = 0; ch < 3; ++ch) {
      float acc = 0.0f;
      for (int r = 0; r < 8; ++r) {
        if (!inside(iy - 3 + r)) continue;
        float h = 0.0f;
        for (int j = 0; j < 8; ++j)
          if (inside(ix - 3 + j)) h = h + rgbx[(static_cast<size_t>(iy - 3 + r) * side + ix - 3 + j) * 4 + ch] * lx[j];
        acc = acc + h * ly[r];
      }
      uint8_t& byte = dst[3 * X + ch];
      const float out = (1.0f - alpha) * byte + alpha * acc;
      byte = out < 0.0f ? 0 : out > 255.0f ? 255 : static_cast<uint8_t>(std::trunc(out));
    }
  }
}

}  // namespace qvtest

#endif
