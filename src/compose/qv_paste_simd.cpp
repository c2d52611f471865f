// Lanczos-4 paste of one frame row. Interior pixels run the three channels through one 4-lane vector,
// border pixels run them one at a time and drop the taps outside the crop; both add in the same
// order with separate multiplies and adds, so every pixel gets the same bytes on every level.
#include <cstddef>
#include <cstdint>

#include "compose/qv_paste_blend.h"
#include "qv/qv_paste.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compose/qv_paste_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qv::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

// Interior: all 8 x 8 taps inside the crop.
HWY_INLINE void InteriorPixel(const float* rgbx, int32_t side, int32_t ix, int32_t iy, const float* lx,
                              const float* ly, float alpha, uint8_t* p) {
  const hn::FixedTag<float, 4> d;
  const hn::RebindToSigned<decltype(d)> di;
  using V = hn::Vec<decltype(d)>;
  const V w0 = hn::Set(d, lx[0]), w1 = hn::Set(d, lx[1]), w2 = hn::Set(d, lx[2]), w3 = hn::Set(d, lx[3]);
  const V w4 = hn::Set(d, lx[4]), w5 = hn::Set(d, lx[5]), w6 = hn::Set(d, lx[6]), w7 = hn::Set(d, lx[7]);
  V acc = hn::Zero(d);
  for (int r = 0; r < 8; ++r) {
    const float* s = rgbx + (static_cast<size_t>(iy - 3 + r) * side + (ix - 3)) * 4;
    V h = hn::Zero(d);
    h = hn::Add(h, hn::Mul(hn::LoadU(d, s + 0), w0));
    h = hn::Add(h, hn::Mul(hn::LoadU(d, s + 4), w1));
    h = hn::Add(h, hn::Mul(hn::LoadU(d, s + 8), w2));
    h = hn::Add(h, hn::Mul(hn::LoadU(d, s + 12), w3));
    h = hn::Add(h, hn::Mul(hn::LoadU(d, s + 16), w4));
    h = hn::Add(h, hn::Mul(hn::LoadU(d, s + 20), w5));
    h = hn::Add(h, hn::Mul(hn::LoadU(d, s + 24), w6));
    h = hn::Add(h, hn::Mul(hn::LoadU(d, s + 28), w7));
    acc = hn::Add(acc, hn::Mul(h, hn::Set(d, ly[r])));
  }
  alignas(16) const float frame[4] = {static_cast<float>(p[0]), static_cast<float>(p[1]),
                                      static_cast<float>(p[2]), 0.0f};
  const V out = hn::Add(hn::Mul(hn::Set(d, 1.0f - alpha), hn::Load(d, frame)), hn::Mul(hn::Set(d, alpha), acc));
  // Clamping first keeps the truncating conversion in range; within 0..255 it equals the byte rule.
  const V clamped = hn::Min(hn::Max(out, hn::Zero(d)), hn::Set(d, 255.0f));
  alignas(16) int32_t bytes[4];
  hn::Store(hn::ConvertTo(di, clamped), di, bytes);
  p[0] = static_cast<uint8_t>(bytes[0]);
  p[1] = static_cast<uint8_t>(bytes[1]);
  p[2] = static_cast<uint8_t>(bytes[2]);
}

// Border: taps outside the crop are left out, the rest keep their weights.
HWY_INLINE void BorderPixel(const float* rgbx, int32_t side, int32_t ix, int32_t iy, const float* lx,
                            const float* ly, float alpha, uint8_t* p) {
  for (int c = 0; c < 3; ++c) {
    float acc = 0.0f;
    for (int r = 0; r < 8; ++r) {
      const int32_t row = iy - 3 + r;
      if (row < 0 || row >= side) continue;
      float h = 0.0f;
      for (int j = 0; j < 8; ++j) {
        const int32_t col = ix - 3 + j;
        if (col < 0 || col >= side) continue;
        h = h + rgbx[(static_cast<size_t>(row) * side + col) * 4 + c] * lx[j];
      }
      acc = acc + h * ly[r];
    }
    p[c] = paste_blend::blendByte(alpha, p[c], acc);
  }
}

}  // namespace

void PasteLanczos8Row(const float* rgbx, int32_t side, const uint8_t* mask, const float* lanczosPhases,
                      const float* bilinearPhases, const int32_t* colU, const int32_t* colV, int32_t rowU,
                      int32_t rowV, int32_t x0, int32_t x1, uint8_t* dst) {
  for (int32_t X = x0; X <= x1; ++X) {
    const int32_t U = colU[X - x0] + rowU;
    const int32_t V = colV[X - x0] + rowV;
    if (U < -1024 || V < -1024) continue;
    const int32_t ix = U >> 10, iy = V >> 10;
    if (ix >= side || iy >= side) continue;
    const int32_t px = (U >> 5) & 31, py = (V >> 5) & 31;
    const float sample =
        paste_blend::maskSample(mask, side, ix, iy, bilinearPhases + 2 * px, bilinearPhases + 2 * py);
    if (sample <= 0.0f) continue;
    const float alpha = sample / 255.0f;
    const float* lx = lanczosPhases + 8 * px;
    const float* ly = lanczosPhases + 8 * py;
    uint8_t* p = dst + 3 * static_cast<size_t>(X);
    if (ix - 3 >= 0 && ix + 4 < side && iy - 3 >= 0 && iy + 4 < side) {
      InteriorPixel(rgbx, side, ix, iy, lx, ly, alpha, p);
    } else {
      BorderPixel(rgbx, side, ix, iy, lx, ly, alpha, p);
    }
  }
}

}  // namespace qv::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qv::simd {

HWY_EXPORT(PasteLanczos8Row);

void pasteLanczos8Row(const float* rgbx, int32_t side, const uint8_t* mask, const float* lanczosPhases,
                      const float* bilinearPhases, const int32_t* colU, const int32_t* colV, int32_t rowU,
                      int32_t rowV, int32_t x0, int32_t x1, uint8_t* dst) {
  HWY_DYNAMIC_DISPATCH(PasteLanczos8Row)(rgbx, side, mask, lanczosPhases, bilinearPhases, colU, colV, rowU, rowV,
                                         x0, x1, dst);
}

}  // namespace qv::simd
#endif  // HWY_ONCE
