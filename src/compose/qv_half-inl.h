// Vector binary16 helpers for the kernel files, compiled once per level (include after
// hwy/foreach_target.h). Levels with the processor's conversion instructions use them with a
// round-to-nearest-even immediate; SSE4 and SSSE3 use Highway's integer and float emulation, which
// rounds finite values and infinities exactly like the instructions.
#if defined(QV_COMPOSE_HALF_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QV_COMPOSE_HALF_INL_H_
#undef QV_COMPOSE_HALF_INL_H_
#else
#define QV_COMPOSE_HALF_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qv::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET < HWY_SSE4 && !defined(HWY_DISABLE_F16C)
#define QV_HALF_NATIVE 1
#else
#define QV_HALF_NATIVE 0
#endif

// Binary16 bits of every lane of v, as uint16_t lanes.
template <class DF>
HWY_INLINE hn::VFromD<hn::Rebind<uint16_t, DF>> ToHalfBits(DF df, hn::VFromD<DF> v) {
  const hn::Rebind<hwy::float16_t, DF> dh;
  const hn::Rebind<uint16_t, DF> du16;
  (void)df;
  return hn::BitCast(du16, hn::DemoteTo(dh, v));
}

// Float value of binary16 bits as the conversion kernel gives it: exact for finite values; on the
// emulated levels an exponent of 31 comes out as the finite 2^16 * (1 + f / 1024).
template <class DF>
HWY_INLINE hn::VFromD<DF> FromHalfBits(DF df, hn::VFromD<hn::Rebind<uint16_t, DF>> bits) {
  const hn::Rebind<hwy::float16_t, DF> dh;
  return hn::PromoteTo(df, hn::BitCast(dh, bits));
}

// Float value of binary16 bits, infinities and NaNs included, on every level.
template <class DF>
HWY_INLINE hn::VFromD<DF> FromHalfBitsExact(DF df, hn::VFromD<hn::Rebind<uint16_t, DF>> bits) {
#if QV_HALF_NATIVE
  return FromHalfBits(df, bits);
#else
  const hn::RebindToUnsigned<DF> du32;
  const auto b32 = hn::PromoteTo(du32, bits);
  const auto exp = hn::And(b32, hn::Set(du32, 0x7C00u));
  const auto special =
      hn::Or(hn::Or(hn::ShiftLeft<16>(hn::And(b32, hn::Set(du32, 0x8000u))), hn::Set(du32, 0x7F800000u)),
             hn::ShiftLeft<13>(hn::And(b32, hn::Set(du32, 0x3FFu))));
  return hn::IfThenElse(hn::RebindMask(df, hn::Eq(exp, hn::Set(du32, 0x7C00u))), hn::BitCast(df, special),
                        FromHalfBits(df, bits));
#endif
}

// h(v): every lane rounded to binary16 and back (an overflow gives infinity on every level).
template <class DF>
HWY_INLINE hn::VFromD<DF> RoundHalf(DF df, hn::VFromD<DF> v) {
  return FromHalfBitsExact(df, ToHalfBits(df, v));
}

#undef QV_HALF_NATIVE

}  // namespace qv::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
