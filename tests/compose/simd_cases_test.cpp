// The kernels' documented cases, through the dispatchers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "compose/qv_half.h"
#include "tests/levels/simd_reference.h"
#include "qv/qv_simd.h"

namespace {

using qvtest::bitsOf;
using qvtest::floatOf;

// Converts one value through the dispatcher. A single item fills no vector of 4, 8 or 16 lanes.
uint16_t toHalf(float x) {
  uint16_t h;
  qv::simd::f32ToF16(&x, &h, 1);
  return h;
}

// Each value alone (scalar remainder) and as every lane of a 64-item call (vector lanes).
void expectHalf(float x, uint16_t want) {
  EXPECT_EQ(toHalf(x), want) << "x=" << x;
  // 64 is a multiple of 4, 8 and 16, so no item of this call is left for the remainder.
  std::vector<float> xs(64, x);
  std::vector<uint16_t> hs(64);
  qv::simd::f32ToF16(xs.data(), hs.data(), xs.size());
  for (uint16_t h : hs) ASSERT_EQ(h, want) << "x=" << x;
}

TEST(SimdCases, F32ToF16RoundsToNearestEven) {
  // At the top binary16 steps by 32: 65520 is halfway between 65504 and 65536 and the tie goes to
  // infinity, while 65519 rounds down. At the bottom, 2^-25 is halfway between 0 and 2^-24 and
  // goes to 0. From 0.5 the step is 2^-11, so 0.5 + 2^-12 ties down to 0x3800 and 0.5 + 3 * 2^-12
  // ties up to 0x3802.
  const struct {
    float x;
    uint16_t h;
  } cases[] = {
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},
      {-65520.0f, 0xFC00},
      {1e20f, 0x7C00},
      {-0.0f, 0x8000},
      {std::ldexp(1.0f, -25), 0x0000},
      {std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001},
      {std::ldexp(1.0f, -24), 0x0001},
      {0.1f, 0x2E66},
      {0.500244140625f, 0x3800},
      {0.500732421875f, 0x3802},
      {INFINITY, 0x7C00},
      {-INFINITY, 0xFC00},
  };
  for (const auto& c : cases) expectHalf(c.x, c.h);
}

TEST(SimdCases, F16ToF32IsExact) {
  const struct {
    uint16_t h;
    float x;
  } cases[] = {{0x0001, std::ldexp(1.0f, -24)}, {0x7BFF, 65504.0f}, {0x8000, -0.0f}, {0x3C00, 1.0f}};
  for (const auto& c : cases) {
    float x;
    qv::simd::f16ToF32(&c.h, &x, 1);
    // Bits are compared because == takes -0.0f and 0.0f as equal and would hide a lost sign.
    EXPECT_EQ(bitsOf(x), bitsOf(c.x));
  }
  const uint16_t inf[2] = {0x7C00, 0xFC00};
  float out[2];
  qv::simd::f16ToF32(inf, out, 2);
  EXPECT_EQ(out[0], INFINITY);
  EXPECT_EQ(out[1], -INFINITY);
}

TEST(SimdCases, ScalarRuleTurnsNaNIntoInfinityOnlyWithoutNaNCase) {
  EXPECT_EQ(qv::half::fromFloatNoNaN(NAN), 0x7C00);
  EXPECT_EQ(qv::half::fromFloatNoNaN(-NAN), 0xFC00);
  EXPECT_EQ(qv::half::fromFloat(NAN), 0x7E00);
  // Mantissa 0x200000 shifted right by 13 is 0x100; with the quiet bit 0x200 the result is 0x7C00
  // | 0x300.
  EXPECT_EQ(toHalf(floatOf(0x7FA00000u)), 0x7F00);  // a signalling NaN comes out quiet
}

TEST(SimdCases, Rgb8ToPlanarF16Values) {
  // Each byte is divided by 255 and rounded: 1 / 255 is 2^-8 * 1.00392, and 0.00392 * 1024 rounds
  // to 4, hence 0x1C04.
  const struct {
    uint8_t byte;
    uint16_t h;
  } cases[] = {{0, 0x0000}, {1, 0x1C04}, {2, 0x2004}, {128, 0x3804}, {254, 0x3BF8}, {255, 0x3C00}};
  for (const auto& c : cases) {
    std::vector<uint8_t> rgb(3 * 40, c.byte);
    std::vector<uint16_t> dst(3 * 40);
    qv::simd::rgb8ToPlanarF16(rgb.data(), dst.data(), 40, 40);
    for (uint16_t h : dst) ASSERT_EQ(h, c.h) << int(c.byte);
  }
}

TEST(SimdCases, Rgb8ToPlanarF16LeavesTheStrideGapsAlone) {
  const uint8_t rgb[9] = {0, 1, 2, 128, 254, 255, 255, 0, 1};
  uint16_t dst[15];
  for (auto& v : dst) v = 0xBEEF;
  qv::simd::rgb8ToPlanarF16(rgb, dst, 5, 3);
  // Item i of channel c goes from rgb[3 * i + c] to dst[5 * c + i]: the 128 at rgb[3] lands in
  // dst[1] as 0x3804.
  const uint16_t want[15] = {0x0000, 0x3804, 0x3C00, 0xBEEF, 0xBEEF, 0x1C04, 0x3BF8,
                             0x0000, 0xBEEF, 0xBEEF, 0x2004, 0x3C00, 0x1C04, 0xBEEF, 0xBEEF};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(dst[i], want[i]) << i;
}

TEST(SimdCases, RoundF16MulRoundsOnlyTheFirstFactor) {
  // 1 + 2^-10 is exact in binary16 but three times it is not, so the expected 3.0029296875 shows
  // that the product stays unrounded.
  const float a[2] = {1.0009765625f, 0.1f}, b[2] = {3.0f, 1.0f};
  float out[2];
  qv::simd::roundF16Mul(a, b, out, 2);
  EXPECT_EQ(out[0], 3.0029296875f);
  EXPECT_EQ(out[1], 0.0999755859375f);
  // An overflowing first factor is infinity on every level, in vector lanes as well.
  std::vector<float> big(64, 70000.0f), one(64, 1.0f), res(64);
  qv::simd::roundF16Mul(big.data(), one.data(), res.data(), 64);
  for (float r : res) ASSERT_EQ(r, INFINITY);
}

TEST(SimdCases, RoundF16MulSameLastItemForOddCounts) {
  // 17 is one more than a multiple of 4, 8 and 16, so the last item falls to the remainder and
  // must match the vector lanes.
  std::vector<float> a(17), b(17, 2.0f), out(17);
  for (int i = 0; i < 17; ++i) a[i] = 0.3f;
  qv::simd::roundF16Mul(a.data(), b.data(), out.data(), 17);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(bitsOf(out[i]), bitsOf(out[0]));
}

uint16_t h(float x) { return qvtest::refF32ToF16(x); }

TEST(SimdCases, RetrievalTermsOfOneItem) {
  {
    // The term is the mean of the three absolute differences, rounded to binary16, times the
    // weight: 1.75 / 3 = 0.58333 is nearest to 1195 / 2048 = 0.58349609375.
    const uint16_t a[3] = {h(1.0f), h(0.5f), h(0.25f)}, b[3] = {0, 0, 0}, w16[1] = {h(1.0f)};
    EXPECT_EQ(qv::simd::retrieveTermPooled(a, b, w16, 1), 0.58349609375f);
  }
  {
    const uint16_t a[3] = {h(1.0f), 0, 0}, b[3] = {0, 0, 0}, w16[1] = {h(1.0f)};
    const float w[1] = {1.0f};
    EXPECT_EQ(qv::simd::retrieveTermPooled(a, b, w16, 1), 0.333251953125f);
    EXPECT_EQ(qv::simd::retrieveTermExact(a, b, w, 1), 0.333251953125f);
    EXPECT_EQ(qv::simd::retrieveTermPooled(b, a, w16, 1), 0.333251953125f);  // order of windows
    const float neg[1] = {-1.0f};
    EXPECT_EQ(qv::simd::retrieveTermExact(a, b, neg, 1), -0.333251953125f);
  }
}

TEST(SimdCases, RetrievalOfIdenticalWindowsIsPositiveZero) {
  std::vector<uint16_t> a(3 * 33), w16(33, h(2.0f));
  // Zero times -3 is -0.0f, but a sum that starts at +0.0f stays +0.0f when -0.0f is added.
  std::vector<float> w(33, -3.0f);
  for (size_t i = 0; i < a.size(); ++i) a[i] = h(0.01f * static_cast<float>(i));
  const float p = qv::simd::retrieveTermPooled(a.data(), a.data(), w16.data(), 33);
  const float e = qv::simd::retrieveTermExact(a.data(), a.data(), w.data(), 33);
  EXPECT_EQ(bitsOf(p), 0u);
  EXPECT_EQ(bitsOf(e), 0u);
}

TEST(SimdCases, ExactTermSkipsZeroWeightsWhateverTheWindowsHold) {
  const size_t n = 33;
  std::vector<uint16_t> a(3 * n, h(0.5f)), b(3 * n, h(0.25f));
  std::vector<float> w(n, 1.0f);
  // The zero weights fall on the first lane, inside or at the end of a vector, and on the
  // remainder (32). Infinity times zero is NaN, so such items must be left out, not multiplied.
  for (size_t i : {size_t{0}, size_t{7}, size_t{16}, size_t{32}}) {
    w[i] = (i % 2) ? -0.0f : 0.0f;
    a[i] = 0x7C00;          // infinity
    b[n + i] = 0x7E00;      // NaN
    a[2 * n + i] = 0xFC00;  // minus infinity
  }
  const float got = qv::simd::retrieveTermExact(a.data(), b.data(), w.data(), n);
  EXPECT_TRUE(std::isfinite(got));
  EXPECT_EQ(got, qvtest::refExactRange(a.data(), b.data(), w.data(), n, 0, n));
  EXPECT_EQ(qv::simd::retrieveTermExactRange(a.data(), b.data(), w.data(), n, 5, 5), 0.0f);
  EXPECT_EQ(qv::simd::retrieveTermExactRange(a.data(), b.data(), w.data(), n, 9, 3), 0.0f);
  EXPECT_EQ(qv::simd::retrieveTermPooled(a.data(), b.data(), nullptr, 0), 0.0f);
}

TEST(SimdCases, Conv3x3OfOnesCountsTheTapsInside) {
  const float in[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1}, w[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1}, b[1] = {0};
  float out[9];
  qv::simd::conv3x3Range(in, 1, 1, 3, 3, w, b, 1, out, 0, 1);
  const float want[9] = {4, 6, 4, 6, 9, 6, 4, 6, 4};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST(SimdCases, Conv3x3OneColumnAndOneRow) {
  // W = 1: only the middle kernel column counts; H = 1: only the middle kernel row.
  float w[9];
  // Powers of two tell the taps apart: the middle column holds 2, 16 and 128, the middle row 8, 16
  // and 32.
  for (int i = 0; i < 9; ++i) w[i] = static_cast<float>(1 << i);
  const float b[1] = {0.5f};
  const float col[4] = {1, 2, 3, 4};
  float out[4];
  qv::simd::conv3x3Range(col, 1, 1, 4, 1, w, b, 1, out, 0, 1);
  EXPECT_EQ(out[0], 16 * 1 + 128 * 2 + 0.5f);
  EXPECT_EQ(out[1], 2 * 1 + 16 * 2 + 128 * 3 + 0.5f);
  qv::simd::conv3x3Range(col, 1, 1, 1, 4, w, b, 1, out, 0, 1);
  EXPECT_EQ(out[0], 16 * 1 + 32 * 2 + 0.5f);
  EXPECT_EQ(out[3], 8 * 3 + 16 * 4 + 0.5f);
}

TEST(SimdCases, Conv3x3BorderTapsAreSkippedNotMultipliedByZero) {
  // An infinite weight on a border tap would turn the zero border into NaN.
  float w[9] = {INFINITY, 1, 1, 1, 1, 1, 1, 1, 1};
  const float b[1] = {0};
  std::vector<float> in(5 * 5, 1.0f), out(25);
  qv::simd::conv3x3Range(in.data(), 1, 1, 5, 5, w, b, 1, out.data(), 0, 1);
  EXPECT_EQ(out[0], 4.0f);                       // no tap of weight 0 lies inside at (0, 0)
  EXPECT_EQ(out[4], 4.0f);
  EXPECT_EQ(out[6], INFINITY);                   // inside, the infinite tap counts
}

TEST(SimdCases, Conv3x3RefusesNothingButWritesNothingWithoutChannels) {
  const float in[4] = {1, 2, 3, 4}, w[9] = {}, b[1] = {};
  // Weights and biases are zero, so a written item would turn its 7 into 0.
  float out[4] = {7, 7, 7, 7};
  qv::simd::conv3x3Range(in, 1, 1, 2, 2, w, b, 0, out, 0, 1);  // Cout 0: nothing to divide by
  qv::simd::conv3x3Range(in, 1, 1, 2, 2, w, b, 1, out, 1, 1);  // empty range
  for (float v : out) EXPECT_EQ(v, 7.0f);
}

}  // namespace
