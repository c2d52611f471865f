// Retrieval term kernels: items are computed a vector at a time, and the weighted items are added
// to one float sum strictly in item order, so the result does not depend on the vector width.
#include "qv/qv_simd.h"

#include "compose/qv_half.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compose/qv_retrieve_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "compose/qv_half-inl.h"

#ifndef QV_COMPOSE_RETRIEVE_SCALAR_
#define QV_COMPOSE_RETRIEVE_SCALAR_
namespace qv::simd::detail {
// m of item i: the binary16 mean of the three binary16 absolute differences.
inline float retrieveMean(const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  float s = 0.0f;
  for (size_t c = 0; c < 3; ++c) {
    const float d = half::toFloat(a[c * n + i]) - half::toFloat(b[c * n + i]);
    s = s + __builtin_fabsf(half::round(d));
  }
  return half::round(s / 3.0f);
}
}  // namespace qv::simd::detail
#endif

HWY_BEFORE_NAMESPACE();
namespace qv::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_AVX10_2
float RetrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w16, size_t n) {
  return N_AVX3_SPR::RetrieveTermPooled(a, b, w16, n);
}
float RetrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t begin,
                             size_t end) {
  return N_AVX3_SPR::RetrieveTermExactRange(a, b, w, n, begin, end);
}
#else

template <class DF>
HWY_INLINE hn::VFromD<DF> MeanVec(DF df, const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  const hn::Rebind<uint16_t, DF> du16;
  auto s = hn::Zero(df);
  for (size_t c = 0; c < 3; ++c) {
    const auto fa = FromHalfBitsExact(df, hn::LoadU(du16, a + c * n + i));
    const auto fb = FromHalfBitsExact(df, hn::LoadU(du16, b + c * n + i));
    s = hn::Add(s, hn::Abs(RoundHalf(df, hn::Sub(fa, fb))));
  }
  return RoundHalf(df, hn::Div(s, hn::Set(df, 3.0f)));
}

float RetrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w16, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<uint16_t, decltype(df)> du16;
  const size_t L = hn::Lanes(df);
  HWY_ALIGN float t[hn::MaxLanes(df)];
  float acc = 0.0f;
  size_t i = 0;
  for (; i + L <= n; i += L) {
    const auto m = MeanVec(df, a, b, n, i);
    hn::Store(RoundHalf(df, hn::Mul(m, FromHalfBitsExact(df, hn::LoadU(du16, w16 + i)))), df, t);
    for (size_t j = 0; j < L; ++j) acc = acc + t[j];
  }
  for (; i < n; ++i) acc = acc + half::round(detail::retrieveMean(a, b, n, i) * half::toFloat(w16[i]));
  return acc;
}

float RetrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t begin,
                             size_t end) {
  const hn::ScalableTag<float> df;
  const size_t L = hn::Lanes(df);
  HWY_ALIGN float t[hn::MaxLanes(df)];
  float acc = 0.0f;
  size_t i = begin;
  // A zero-weight lane stores +0.0, and adding +0.0 leaves the sum as it is: the sum starts at +0.0
  // and so is never -0.0.
  for (; i < end && end - i >= L; i += L) {
    const auto wv = hn::LoadU(df, w + i);
    const auto m = MeanVec(df, a, b, n, i);
    hn::Store(hn::IfThenElseZero(hn::Ne(wv, hn::Zero(df)), hn::Mul(wv, m)), df, t);
    for (size_t j = 0; j < L; ++j) acc = acc + t[j];
  }
  for (; i < end; ++i) {
    if (w[i] == 0.0f) continue;
    acc = acc + w[i] * detail::retrieveMean(a, b, n, i);
  }
  return acc;
}

#endif  // HWY_TARGET == HWY_AVX10_2

float RetrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n) {
  return RetrieveTermExactRange(a, b, w, n, 0, n);
}

}  // namespace qv::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qv::simd {

HWY_EXPORT(RetrieveTermPooled);
HWY_EXPORT(RetrieveTermExact);
HWY_EXPORT(RetrieveTermExactRange);

float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w16, size_t n) {
  return HWY_DYNAMIC_DISPATCH(RetrieveTermPooled)(a, b, w16, n);
}
float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n) {
  return HWY_DYNAMIC_DISPATCH(RetrieveTermExact)(a, b, w, n);
}
float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n, size_t begin,
                             size_t end) {
  return HWY_DYNAMIC_DISPATCH(RetrieveTermExactRange)(a, b, w, n, begin, end);
}

}  // namespace qv::simd
#endif  // HWY_ONCE
