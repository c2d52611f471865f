// 3x3 convolution, stride 1, zero border, float NCHW. Every output pixel sums its taps in the order
// kernel row, kernel column, input channel, with separate multiply and add, and adds the bias last,
// so all levels give the same bits.
#include <algorithm>
#include <cstring>
#include <vector>

#include "qv/qv_simd.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compose/qv_conv3x3_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qv::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

struct ConvShape {
  const float* padded;  // Cin planes of H rows of S columns; input column c sits at column c + 1
  size_t S;
  int Cin, H, W;
  const float* w;
  const float* bias;
  float* out;  // plane of output channel oc of the current sample
  size_t plane;
};

// Adds one kernel position's taps over every input channel to acc, from the input at p0 and the
// weights at wk. Masked taps leave the lanes outside keep unchanged.
template <bool kMasked, int NC, int NV, class DF, class V, class M>
HWY_INLINE void AddTaps(DF df, const ConvShape& s, const float* p0, const float* wk, const M* keep, V (&acc)[NC][NV]) {
  const size_t L = hn::Lanes(df);
  const size_t planeStride = static_cast<size_t>(s.H) * s.S;
  const size_t wChannel = static_cast<size_t>(s.Cin) * 9;
  for (int ic = 0; ic < s.Cin; ++ic) {
    const float* p = p0 + ic * planeStride;
    V v[NV];
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) v[j] = hn::LoadU(df, p + j * L);
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
      const V wv = hn::Set(df, wk[c * wChannel + ic * 9]);
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) {
        const V sum = hn::Add(acc[c][j], hn::Mul(wv, v[j]));
        if constexpr (kMasked)
          acc[c][j] = hn::IfThenElse(keep[j], sum, acc[c][j]);
        else
          acc[c][j] = sum;
      }
    }
  }
}

// NC output planes from channel oc on, NV vectors of row y from column x on. Taps outside the plane
// are skipped: missing rows by the loop bounds, the border columns by keeping the lane unchanged.
template <int NC, int NV, class DF>
HWY_INLINE void Block(DF df, const ConvShape& s, int oc, int y, size_t x) {
  using V = hn::VFromD<DF>;
  using M = hn::MFromD<DF>;
  const size_t L = hn::Lanes(df);
  // The loops over NC and NV are unrolled in full so that the accumulator and load arrays stay in
  // registers; left rolled, g++ keeps them on the stack and the kernel runs two to seven times slower.
  V acc[NC][NV];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) acc[c][j] = hn::Zero(df);
  }

  const int ky0 = y == 0 ? 1 : 0;
  const int ky1 = y == s.H - 1 ? 1 : 2;
  const bool left = x == 0;
  const bool right = x + NV * L >= static_cast<size_t>(s.W);
  const size_t wChannel = static_cast<size_t>(s.Cin) * 9;

  for (int ky = ky0; ky <= ky1; ++ky) {
    const float* row = s.padded + static_cast<size_t>(y + ky - 1) * s.S + x;
    for (int kx = 0; kx < 3; ++kx) {
      const float* wk = s.w + static_cast<size_t>(oc) * wChannel + ky * 3 + kx;
      const bool masked = (kx == 0 && left) || (kx == 2 && right);
      if (!masked) {
        AddTaps<false, NC, NV>(df, s, row + kx, wk, static_cast<const M*>(nullptr), acc);
      } else {
        M keep[NV];
#pragma GCC unroll 8
        for (int j = 0; j < NV; ++j) {
          if (kx == 0) {
            keep[j] = j == 0 ? hn::Not(hn::FirstN(df, 1)) : hn::FirstN(df, L);
          } else {
            // Lanes whose column x + 1 lies inside the row.
            const ptrdiff_t inside = static_cast<ptrdiff_t>(s.W) - 1 - static_cast<ptrdiff_t>(x + j * L);
            keep[j] = hn::FirstN(df, static_cast<size_t>(std::clamp<ptrdiff_t>(inside, 0, L)));
          }
        }
        AddTaps<true, NC, NV>(df, s, row + kx, wk, keep, acc);
      }
    }
  }

#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) {
    const V bv = hn::Set(df, s.bias[oc + c]);
    float* o = s.out + c * s.plane + static_cast<size_t>(y) * s.W;
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      const size_t col = x + j * L;
      if (col >= static_cast<size_t>(s.W)) break;
      const size_t count = std::min(L, static_cast<size_t>(s.W) - col);
      const V r = hn::Add(acc[c][j], bv);
      if (count == L) {
        hn::StoreU(r, df, o + col);
      } else {
        hn::StoreN(r, df, o + col, count);
      }
    }
  }
}

template <int NC, int NV, class DF>
HWY_INLINE void Planes(DF df, const ConvShape& s, int oc) {
  const size_t width = NV * hn::Lanes(df);
  for (int y = 0; y < s.H; ++y)
    for (size_t x = 0; x < static_cast<size_t>(s.W); x += width) Block<NC, NV>(df, s, oc, y, x);
}

}  // namespace

void Conv3x3Range(const float* in, int N, int Cin, int H, int W, const float* w, const float* b, int Cout,
                  float* out, int begin, int end) {
  (void)N;
  if (Cout < 1 || Cin < 0 || H < 1 || W < 1 || begin >= end) return;
  const hn::ScalableTag<float> df;
  const size_t L = hn::Lanes(df);
  const size_t S = 4 * L * ((static_cast<size_t>(W) + 4 * L - 1) / (4 * L)) + 2;
  const size_t plane = static_cast<size_t>(H) * W;
  // One padded sample per thread and level; it keeps its capacity between calls.
  static thread_local std::vector<float> padded;

  ConvShape s{nullptr, S, Cin, H, W, w, b, nullptr, plane};
  int64_t sample = -1;
  for (int idx = begin; idx < end;) {
    const int n = idx / Cout;
    const int oc = idx % Cout;
    if (n != sample) {
      padded.assign(static_cast<size_t>(Cin) * H * S, 0.0f);
      const float* src = in + static_cast<size_t>(n) * Cin * plane;
      for (size_t r = 0; r < static_cast<size_t>(Cin) * H; ++r)
        std::memcpy(padded.data() + r * S + 1, src + r * W, sizeof(float) * W);
      s.padded = padded.data();
      sample = n;
    }
    s.out = out + static_cast<size_t>(idx) * plane;
    if (std::min(Cout - oc, end - idx) >= 4) {
      Planes<4, 2>(df, s, oc);
      idx += 4;
    } else {
      Planes<1, 4>(df, s, oc);
      idx += 1;
    }
  }
}

}  // namespace qv::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qv::simd {

HWY_EXPORT(Conv3x3Range);

void conv3x3Range(const float* in, int N, int Cin, int H, int W, const float* w, const float* b, int Cout,
                  float* out, int begin, int end) {
  HWY_DYNAMIC_DISPATCH(Conv3x3Range)(in, N, Cin, H, W, w, b, Cout, out, begin, end);
}

}  // namespace qv::simd
#endif  // HWY_ONCE
