// 4:2:0 row to RGB24, BT.601 limited range in 8-bit fixed point, one copy per instruction-set level.
// Every copy computes the integers of the 32-bit definition (the vectors by an exact 16-bit split), so
// the bytes never depend on the processor.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "bundle/qv_yuv2rgb_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "qv/qv_driver.h"

HWY_BEFORE_NAMESPACE();
namespace qv {
namespace simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

inline uint8_t clampByte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void scalarPixels(const uint8_t* y, const uint8_t* u, const uint8_t* v, int from, int to, int step, uint8_t* out) {
  for (int x = from; x < to; ++x) {
    const int32_t c = 298 * (int32_t{y[x]} - 16) + 128;
    const int32_t cb = int32_t{u[(x >> 1) * step]} - 128;
    const int32_t cr = int32_t{v[(x >> 1) * step]} - 128;
    out[3 * x + 0] = clampByte((c + 409 * cr) >> 8);
    out[3 * x + 1] = clampByte((c - 100 * cb - 208 * cr) >> 8);
    out[3 * x + 2] = clampByte((c + 516 * cb) >> 8);
  }
}

}  // namespace

// GCC turns a vector multiplication by a known constant into a chain of shifts and adds that costs
// more than the multiply; an empty asm hides the value so the single multiply stays.
template <class V>
HWY_INLINE V Opaque(V v) {
  __asm__("" : "+v"(v.raw));
  return v;
}

// Converts and stores the 2 n pixels from x, n = Lanes(d16). Even and odd pixels go in separate
// vectors, so lane j of both belongs to chroma sample j, and clamped 16-bit lanes even | odd << 8 are
// the bytes in pixel order. With 298 Y - 4640 = 256 Y + (42 Y - 4640) and the chroma products split
// alike, every partial sum fits 16 bits and the result equals the 32-bit definition:
//   R = Y + 2 V' + ((42 Y - 4640 - 103 V') >> 8)
//   G = Y - V' + ((42 Y - 4640 - 100 U' + 48 V') >> 8)
//   B = Y + 2 U' + ((42 Y - 4640 + 4 U') >> 8)
template <class D16>
HWY_INLINE void PixelBlock(D16 d16, const uint8_t* y, const uint8_t* u, const uint8_t* v, int x, int step,
                           int lastByte, uint8_t* out) {
  const int n = static_cast<int>(hn::Lanes(d16));
  const hn::RebindToUnsigned<D16> du16;
  const hn::Repartition<uint8_t, D16> dBytes;
  const auto lowByte = hn::Set(d16, 0xFF);
  // Sample j of the block; with step 2 the low byte of a pair, and the pair loads stop at the row's end.
  auto chroma = [&](const uint8_t* c) {
    hn::Vec<D16> samples;
    if (step == 1) {
      samples = hn::PromoteTo(d16, hn::LoadU(hn::Rebind<uint8_t, D16>(), c + (x >> 1)));
    } else {
      const auto pairs = x + 2 * n - 1 <= lastByte ? hn::LoadU(dBytes, c + x)
                                                   : hn::LoadN(dBytes, c + x, 2 * static_cast<size_t>(n) - 1);
      samples = hn::And(hn::BitCast(d16, pairs), lowByte);
    }
    return hn::Sub(samples, hn::Set(d16, 128));
  };
  const auto cb = chroma(u), cr = chroma(v);
  const auto termR = hn::Mul(cr, Opaque(hn::Set(d16, 103)));
  const auto termG = hn::Sub(hn::Mul(cr, Opaque(hn::Set(d16, 48))), hn::Mul(cb, Opaque(hn::Set(d16, 100))));
  const auto termB = hn::ShiftLeft<2>(cb);
  const auto twiceR = hn::Add(cr, cr), twiceB = hn::Add(cb, cb);

  const auto lumaPairs = hn::BitCast(du16, hn::LoadU(dBytes, y + x));
  const hn::Vec<D16> luma[2] = {hn::BitCast(d16, hn::And(lumaPairs, hn::Set(du16, 0xFF))),
                                hn::BitCast(d16, hn::ShiftRight<8>(lumaPairs))};
  hn::Vec<D16> r[2], g[2], b[2];
  const auto zero = hn::Zero(d16);
  for (int k = 0; k < 2; ++k) {
    const auto y42 = hn::Add(hn::Mul(luma[k], Opaque(hn::Set(d16, 42))), hn::Set(d16, -4640));
    r[k] = hn::Add(hn::Add(luma[k], twiceR), hn::ShiftRight<8>(hn::Sub(y42, termR)));
    g[k] = hn::Add(hn::Sub(luma[k], cr), hn::ShiftRight<8>(hn::Add(y42, termG)));
    b[k] = hn::Add(hn::Add(luma[k], twiceB), hn::ShiftRight<8>(hn::Add(y42, termB)));
  }
  auto bytes = [&](const hn::Vec<D16>* c) {
    const auto even = hn::Min(hn::Max(c[0], zero), lowByte), odd = hn::Min(hn::Max(c[1], zero), lowByte);
    return hn::BitCast(dBytes, hn::Or(even, hn::ShiftLeft<8>(odd)));
  };
  hn::StoreInterleaved3(bytes(r), bytes(g), bytes(b), dBytes, out + 3 * x);
}

QV_API void Yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int step,
                             uint8_t* out) {
  // The vectors gather planar (step 1) and interleaved (step 2) chroma; any other step goes the plain way.
  if (step != 1 && step != 2) return scalarPixels(y, u, v, 0, width, step, out);
  const hn::ScalableTag<int16_t> d16;
  const int n = static_cast<int>(hn::Lanes(d16));
  const int lastByte = width > 0 ? ((width - 1) >> 1) * step : 0;
  int x = 0;
  for (; x + 2 * n <= width; x += 2 * n) PixelBlock(d16, y, u, v, x, step, lastByte, out);
  if (x + n <= width) {
    PixelBlock(hn::Half<decltype(d16)>(), y, u, v, x, step, lastByte, out);
    x += n;
  }
  scalarPixels(y, u, v, x, width, step, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace qv
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qv {
namespace simd {

HWY_EXPORT(Yuv420RowToRgb24);

void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int step, uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(Yuv420RowToRgb24)(y, u, v, width, step, out);
}

}  // namespace simd
}  // namespace qv
#endif
