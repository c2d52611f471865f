// 4:2:0 row to RGB24, BT.601 limited range in 8-bit fixed point, one copy per instruction-set level.
// Every copy computes the same 32-bit integers per pixel, so the bytes never depend on the processor.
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

// n chroma samples of one kind from sample j on, as 32-bit lanes. With step 2 each sample is the low
// byte of a 16-bit pair; the pair loads stop at the row's last sample.
template <class D32>
HWY_INLINE hn::Vec<D32> Chroma(D32 d32, const uint8_t* c, int j, int step, int lastSample) {
  const int n = static_cast<int>(hn::Lanes(d32));
  if (step == 1) return hn::PromoteTo(d32, hn::LoadU(hn::Rebind<uint8_t, D32>(), c + j));
  const hn::Rebind<uint16_t, D32> d16;
  const hn::Repartition<uint8_t, decltype(d16)> dPairs;
  const uint8_t* p = c + 2 * j;
  const auto bytes = j + n - 1 < lastSample ? hn::LoadU(dPairs, p) : hn::LoadN(dPairs, p, 2 * static_cast<size_t>(n) - 1);
  return hn::PromoteTo(d32, hn::And(hn::BitCast(d16, bytes), hn::Set(d16, 0xFF)));
}

// One channel of the 2n pixels from x, shifted but not clamped: even pixels and odd pixels apart, so
// that lane j of both holds a pixel of chroma sample j and the chroma needs no spreading.
template <class D32>
struct Block {
  hn::Vec<D32> r[2], g[2], b[2];  // [0] even pixels, [1] odd pixels
};

template <class D32>
HWY_INLINE Block<D32> Pixels(D32 d32, const uint8_t* y, const uint8_t* u, const uint8_t* v, int x, int step,
                             int lastSample) {
  const hn::Rebind<uint16_t, D32> d16;
  const hn::Repartition<uint8_t, decltype(d16)> dPairs;
  const auto k128 = hn::Set(d32, 128);
  const auto cb = hn::Sub(Chroma(d32, u, x >> 1, step, lastSample), k128);
  const auto cr = hn::Sub(Chroma(d32, v, x >> 1, step, lastSample), k128);
  const auto termR = hn::Mul(cr, hn::Set(d32, 409));
  const auto termG = hn::Add(hn::Mul(cb, hn::Set(d32, 100)), hn::Mul(cr, hn::Set(d32, 208)));
  const auto termB = hn::Mul(cb, hn::Set(d32, 516));
  const auto lumaPairs = hn::BitCast(d16, hn::LoadU(dPairs, y + x));
  const hn::Vec<D32> luma[2] = {hn::PromoteTo(d32, hn::And(lumaPairs, hn::Set(d16, 0xFF))),
                                hn::PromoteTo(d32, hn::ShiftRight<8>(lumaPairs))};
  Block<D32> out;
  for (int k = 0; k < 2; ++k) {
    // 298 * (Y - 16) + 128 = 298 * Y - 4640
    const auto c = hn::Add(hn::Mul(luma[k], hn::Set(d32, 298)), hn::Set(d32, -4640));
    out.r[k] = hn::ShiftRight<8>(hn::Add(c, termR));
    out.g[k] = hn::ShiftRight<8>(hn::Sub(c, termG));
    out.b[k] = hn::ShiftRight<8>(hn::Add(c, termB));
  }
  return out;
}

// Clamped even and odd 16-bit values woven into bytes in pixel order (little-endian pairs).
template <class D16>
HWY_INLINE hn::Vec<hn::Repartition<uint8_t, D16>> Weave(D16 d16, hn::Vec<D16> even, hn::Vec<D16> odd) {
  const auto lo = hn::Zero(d16), hi = hn::Set(d16, 255);
  even = hn::Min(hn::Max(even, lo), hi);
  odd = hn::Min(hn::Max(odd, lo), hi);
  return hn::BitCast(hn::Repartition<uint8_t, D16>(), hn::Or(even, hn::ShiftLeft<8>(odd)));
}

QV_API void Yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int step,
                             uint8_t* out) {
  using D32 = hn::ScalableTag<int32_t>;
  const D32 d32;
  const hn::Repartition<int16_t, D32> d16;
  const hn::Rebind<int16_t, D32> dHalf16;
  const int n = static_cast<int>(hn::Lanes(d32));
  if (width < 2 * n) {
    scalarPixels(y, u, v, 0, width, step, out);
    return;
  }
  const int lastSample = (width - 1) >> 1;
  int x = 0;
  // Two blocks narrow to one whole vector of bytes per channel.
  for (; x + 4 * n <= width; x += 4 * n) {
    const Block<D32> a = Pixels(d32, y, u, v, x, step, lastSample);
    const Block<D32> b = Pixels(d32, y, u, v, x + 2 * n, step, lastSample);
    auto channel = [&](const hn::Vec<D32>* ca, const hn::Vec<D32>* cb) {
      return Weave(d16, hn::OrderedDemote2To(d16, ca[0], cb[0]), hn::OrderedDemote2To(d16, ca[1], cb[1]));
    };
    hn::StoreInterleaved3(channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b),
                          hn::Repartition<uint8_t, decltype(d16)>(), out + 3 * x);
  }
  for (; x + 2 * n <= width; x += 2 * n) {
    const Block<D32> a = Pixels(d32, y, u, v, x, step, lastSample);
    auto channel = [&](const hn::Vec<D32>* c) {
      return Weave(dHalf16, hn::DemoteTo(dHalf16, c[0]), hn::DemoteTo(dHalf16, c[1]));
    };
    hn::StoreInterleaved3(channel(a.r), channel(a.g), channel(a.b), hn::Repartition<uint8_t, decltype(dHalf16)>(),
                          out + 3 * x);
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
