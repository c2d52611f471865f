// Level dispatch and the binary16 conversion kernels.
#include "qv/qv_simd.h"

#include "compose/qv_half.h"

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes the path named here again for each further target, so the
// string must follow this file when it is moved or renamed.
#define HWY_TARGET_INCLUDE "compose/qv_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "compose/qv_half-inl.h"

// Everything from here to HWY_AFTER_NAMESPACE is compiled once per target, each pass into its own
// HWY_NAMESPACE, so the same kernel names do not clash.
HWY_BEFORE_NAMESPACE();
namespace qv::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_AVX10_2
// The same code as the AVX3_SPR copies, which such processors run as well.
void F32ToF16(const float* src, uint16_t* dst, size_t n) { N_AVX3_SPR::F32ToF16(src, dst, n); }
void F16ToF32(const uint16_t* src, float* dst, size_t n) { N_AVX3_SPR::F16ToF32(src, dst, n); }
void RoundF16Mul(const float* a, const float* b, float* out, size_t n) {
  N_AVX3_SPR::RoundF16Mul(a, b, out, n);
}
void Rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t stride, size_t n) {
  N_AVX3_SPR::Rgb8ToPlanarF16(rgb, dst, stride, n);
}
#else

// Whole vectors go first and a scalar loop takes the rest: with L = 8 and n = 10, items 0 to 7 are
// converted as a vector and 8 and 9 by half::fromFloat. The two paths have to round alike, or an
// item's result would depend on the vector width.
void F32ToF16(const float* src, uint16_t* dst, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<uint16_t, decltype(df)> du16;
  const size_t L = hn::Lanes(df);
  size_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(ToHalfBits(df, hn::LoadU(df, src + i)), du16, dst + i);
  for (; i < n; ++i) dst[i] = half::fromFloat(src[i]);
}

void F16ToF32(const uint16_t* src, float* dst, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<uint16_t, decltype(df)> du16;
  const size_t L = hn::Lanes(df);
  size_t i = 0;
  for (; i + L <= n; i += L) hn::StoreU(FromHalfBits(df, hn::LoadU(du16, src + i)), df, dst + i);
  for (; i < n; ++i) dst[i] = half::toFloat(src[i]);
}

// Only a is rounded to binary16; b and the product stay in float32.
void RoundF16Mul(const float* a, const float* b, float* out, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t L = hn::Lanes(df);
  size_t i = 0;
  for (; i + L <= n; i += L) {
    hn::StoreU(hn::Mul(RoundHalf(df, hn::LoadU(df, a + i)), hn::LoadU(df, b + i)), df, out + i);
  }
  for (; i < n; ++i) out[i] = half::round(a[i]) * b[i];
}

// Splits n interleaved pixels (3 * n bytes) into three planes. stride counts uint16_t elements
// between plane starts and must be at least n, or the planes overlap.
void Rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t stride, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di32;
  const hn::RebindToUnsigned<decltype(df)> du32;
  const hn::Rebind<uint8_t, decltype(df)> du8;
  const hn::Rebind<uint16_t, decltype(df)> du16;
  const size_t L = hn::Lanes(df);
  const auto k255 = hn::Set(df, 255.0f);
  // Bytes widen to 0..255, so viewing them as signed changes nothing and the conversion to float
  // is exact. Dividing by 255, as the scalar tail does, keeps both paths equal; multiplying by a
  // rounded reciprocal could differ in the last bit.
  auto toPlane = [&](hn::VFromD<decltype(du8)> bytes) {
    const auto f = hn::ConvertTo(df, hn::BitCast(di32, hn::PromoteTo(du32, bytes)));
    return ToHalfBits(df, hn::Div(f, k255));
  };
  uint16_t* const p0 = dst;
  uint16_t* const p1 = dst + stride;
  uint16_t* const p2 = dst + 2 * stride;
  size_t i = 0;
  for (; i + L <= n; i += L) {
    hn::VFromD<decltype(du8)> r, g, b;
    hn::LoadInterleaved3(du8, rgb + 3 * i, r, g, b);
    hn::StoreU(toPlane(r), du16, p0 + i);
    hn::StoreU(toPlane(g), du16, p1 + i);
    hn::StoreU(toPlane(b), du16, p2 + i);
  }
  for (; i < n; ++i) {
    p0[i] = half::fromFloat(static_cast<float>(rgb[3 * i + 0]) / 255.0f);
    p1[i] = half::fromFloat(static_cast<float>(rgb[3 * i + 1]) / 255.0f);
    p2[i] = half::fromFloat(static_cast<float>(rgb[3 * i + 2]) / 255.0f);
  }
}

#endif  // HWY_TARGET == HWY_AVX10_2

}  // namespace qv::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qv::simd {

// Exactly the eight levels the engine exports: a Highway or compiler change that drops or adds one
// must fail the build, not silently change the exported interface.
static_assert(HWY_TARGETS == (HWY_AVX10_2 | HWY_AVX3_SPR | HWY_AVX3_ZEN4 | HWY_AVX3_DL | HWY_AVX3 |
                              HWY_AVX2 | HWY_SSE4 | HWY_SSSE3),
              "kernels must be compiled for exactly AVX10_2, AVX3_SPR, AVX3_ZEN4, AVX3_DL, AVX3, AVX2, "
              "SSE4 and SSSE3");
static_assert(HWY_STATIC_TARGET == HWY_SSSE3, "kernel sources need the -mssse3 baseline");

// The dispatch tables must be defined once, so they sit under HWY_ONCE and not in the part
// repeated per target.
HWY_EXPORT(F32ToF16);
HWY_EXPORT(F16ToF32);
HWY_EXPORT(RoundF16Mul);
HWY_EXPORT(Rgb8ToPlanarF16);

const char* target() {
  // Highway gives better targets lower bits, so the lowest set bit is the best supported level:
  // 0b1100 & -0b1100 is 0b0100.
  const int64_t bits = hwy::SupportedTargets();
  return hwy::TargetName(bits & -bits);
}

void f32ToF16(const float* src, uint16_t* dst, size_t n) { HWY_DYNAMIC_DISPATCH(F32ToF16)(src, dst, n); }
void f16ToF32(const uint16_t* src, float* dst, size_t n) { HWY_DYNAMIC_DISPATCH(F16ToF32)(src, dst, n); }
void roundF16Mul(const float* a, const float* b, float* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(RoundF16Mul)(a, b, out, n);
}
void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t stride, size_t n) {
  HWY_DYNAMIC_DISPATCH(Rgb8ToPlanarF16)(rgb, dst, stride, n);
}

}  // namespace qv::simd
#endif  // HWY_ONCE
