// Binary16 kernels on every level: conversions both ways, the rounded multiply and the RGB planes,
// against the plain reference, with each level's known NaN and exponent-31 behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/levels/level_registry.h"
#include "tests/levels/simd_reference.h"

namespace {

using namespace qvtest;

// Floats that exercise binary16 rounding: ties, overflow boundary, subnormals, specials.
float interestingFloat(std::mt19937& rng) {
  // With no bounds given, the distribution covers all 32-bit patterns.
  std::uniform_int_distribution<uint32_t> bits;
  switch (rng() % 6) {
    case 0:
      return floatOf(bits(rng));  // anything, NaNs included
    case 1: {  // halfway between two binary16 values
      // The mask clears the sign and the lowest bit and keeps h + 1 at or below 0x7BFF, the
      // largest finite value. For h = 0x3800 the neighbours are 0.5 and 0.50048828125, and their
      // midpoint is 0.500244140625. As h is even, ties-to-even must return h; ties that round up
      // come from the specials below.
      const uint16_t h = static_cast<uint16_t>(bits(rng) & 0x7BFE);
      const float lo = refF16ToF32(h), hi = refF16ToF32(static_cast<uint16_t>(h + 1));
      const float mid = static_cast<float>((static_cast<double>(lo) + hi) / 2);
      return (rng() & 1) ? -mid : mid;
    }
    case 2:
      return std::uniform_real_distribution<float>(-70000.0f, 70000.0f)(rng);
    case 3:
      // Scaling by 2^0 down to 2^-29 reaches binary16 subnormals, which start below 2^-14, and
      // values that round to zero.
      return std::ldexp(std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng), -(int)(rng() % 30));
    case 4: {
      // The largest finite value is 65504: 65519 still rounds to it, while 65520 is the tie that
      // goes to infinity. At the small end 2^-25 ties to zero, and the next float above it rounds
      // up to 2^-24.
      static const float specials[] = {65504.0f, 65519.0f, 65520.0f, -65520.0f, 65536.0f, 1e30f, -0.0f,
                                       0.0f, std::ldexp(1.0f, -25), std::nextafter(std::ldexp(1.0f, -25), 1.0f),
                                       std::ldexp(1.0f, -24), std::ldexp(1.0f, -14), 0.1f, INFINITY, -INFINITY,
                                       NAN, 0.500244140625f, 0.500732421875f, 1.0009765625f};
      return specials[rng() % (sizeof specials / sizeof *specials)];
    }
    default:
      return std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
  }
}

// What a level gives for lane i of a call over n items: the vector lanes of the emulated levels
// turn a NaN into s | 0x7FFF.
uint16_t expectF32ToF16(const Level& l, float x, size_t i, size_t n) {
  // Items past the last full vector are the remainder: with n = 19 and 8 lanes, items 0 to 15 are
  // vector lanes and 16 to 18 are not.
  const bool vectorLane = i < n - n % l.lanes;
  // The sign moves from bit 31 to bit 15, so a negative NaN is expected as 0xFFFF. In the
  // remainder, and on levels without emulation, the reference result applies.
  if (std::isnan(x) && vectorLane && l.emulatedHalf) return ((bitsOf(x) >> 16) & 0x8000) | 0x7FFF;
  return refF32ToF16(x);
}

// The vector lanes of the emulated levels give 2^16 * (1 + f / 1024) for exponent 31; the conversion
// instructions quiet a signalling NaN.
uint32_t expectF16ToF32(const Level& l, uint16_t h, size_t i, size_t n) {
  const bool vectorLane = i < n - n % l.lanes;
  const bool exp31 = ((h >> 10) & 31) == 31;
  // Infinity is included: 0x7C00 is expected as 65536, and 0xFE00 as -(1 + 512 / 1024) * 65536 =
  // -98304.
  if (vectorLane && exp31 && l.emulatedHalf) {
    const float v = std::ldexp(1.0f + (h & 1023) / 1024.0f, 16);
    return bitsOf((h & 0x8000) ? -v : v);
  }
  uint32_t r = bitsOf(refF16ToF32(h));
  // Bit 22 is the quiet bit of a binary32 NaN. The mantissa test keeps infinities unchanged, and a
  // NaN that is already quiet is not altered.
  if (vectorLane && exp31 && (h & 1023) && !l.emulatedHalf) r |= 0x00400000u;
  return r;
}

// Any two NaNs match, whatever their sign or payload, but +0 and -0 differ.
bool sameFloat(float a, float b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

TEST(SimdLevels, F32ToF16) {
  std::mt19937 rng(1);
  forEachLevel("F32ToF16", [&](const Level& l) {
    for (size_t n : lengthsFor(l))
      for (size_t shift : kShifts) {
        Guarded<float> src(n, shift);
        Guarded<uint16_t> dst(n, shift);
        for (size_t i = 0; i < n; ++i) src.data()[i] = interestingFloat(rng);
        l.f32ToF16(src.data(), dst.data(), n);
        // The guards are checked first and without stopping, so a write outside the buffer is
        // reported even if a value below then fails.
        EXPECT_TRUE(dst.guardsIntact()) << l.name << " n=" << n;
        for (size_t i = 0; i < n; ++i) {
          const float x = src.data()[i];
          ASSERT_EQ(dst.data()[i], expectF32ToF16(l, x, i, n))
              << l.name << " n=" << n << " i=" << i << " x bits " << std::hex << bitsOf(x);
        }
      }
  });
}

TEST(SimdLevels, F16ToF32) {
  std::mt19937 rng(2);
  forEachLevel("F16ToF32", [&](const Level& l) {
    for (size_t n : lengthsFor(l))
      for (size_t shift : kShifts) {
        Guarded<uint16_t> src(n, shift);
        Guarded<float> dst(n, shift);
        for (size_t i = 0; i < n; ++i) src.data()[i] = static_cast<uint16_t>(rng());
        l.f16ToF32(src.data(), dst.data(), n);
        EXPECT_TRUE(dst.guardsIntact()) << l.name << " n=" << n;
        // Bits are compared, NaN payloads included, so expectF16ToF32 has to model each level's
        // NaN result exactly.
        for (size_t i = 0; i < n; ++i)
          ASSERT_EQ(bitsOf(dst.data()[i]), expectF16ToF32(l, src.data()[i], i, n))
              << l.name << " n=" << n << " i=" << i << " h=" << std::hex << src.data()[i];
      }
  });
}

TEST(SimdLevels, RoundF16Mul) {
  std::mt19937 rng(3);
  forEachLevel("RoundF16Mul", [&](const Level& l) {
    for (size_t n : lengthsFor(l))
      for (size_t shift : kShifts) {
        // b gets a different shift from a and out, so the kernel cannot rely on its two inputs
        // sharing one.
        Guarded<float> a(n, shift), b(n, shift + 1), out(n, shift);
        for (size_t i = 0; i < n; ++i) {
          a.data()[i] = interestingFloat(rng);
          b.data()[i] = std::uniform_real_distribution<float>(-3.0f, 3.0f)(rng);
        }
        l.roundF16Mul(a.data(), b.data(), out.data(), n);
        EXPECT_TRUE(out.guardsIntact()) << l.name << " n=" << n;
        for (size_t i = 0; i < n; ++i) {
          // Only a goes through refH; b and the product stay in binary32.
          const float want = refH(a.data()[i]) * b.data()[i];
          // NaN can arise from a NaN in a or from infinity times zero, and its payload is not part
          // of the check.
          ASSERT_TRUE(sameFloat(out.data()[i], want))
              << l.name << " n=" << n << " i=" << i << " a=" << a.data()[i] << " got " << out.data()[i]
              << " want " << want;
        }
      }
  });
}

TEST(SimdLevels, Rgb8ToPlanarF16) {
  std::mt19937 rng(4);
  forEachLevel("Rgb8ToPlanarF16", [&](const Level& l) {
    for (size_t n : lengthsFor(l))
      for (size_t shift : kShifts)
        for (size_t extra : {size_t{0}, size_t{5}}) {
          // Planes start stride items apart: n = 3 with extra = 5 puts them at 0, 8 and 16,
          // leaving items 3 to 7 of the first as a gap.
          const size_t stride = n + extra;
          Guarded<uint8_t> rgb(3 * n, shift);
          Guarded<uint16_t> dst(3 * stride, shift);
          for (size_t i = 0; i < 3 * n; ++i) rgb.data()[i] = static_cast<uint8_t>(rng());
          // The gap's contents before the call are the expected values after it, for all three
          // planes.
          std::vector<uint16_t> gapBefore(dst.data(), dst.data() + 3 * stride);
          l.rgb8ToPlanarF16(rgb.data(), dst.data(), stride, n);
          EXPECT_TRUE(dst.guardsIntact()) << l.name << " n=" << n;
          for (size_t c = 0; c < 3; ++c)
            for (size_t i = 0; i < stride; ++i) {
              const uint16_t got = dst.data()[c * stride + i];
              if (i < n) {
                // The reference divides in binary32 and then rounds to binary16, so a kernel must
                // match that double rounding bit for bit.
                ASSERT_EQ(got, refF32ToF16(static_cast<float>(rgb.data()[3 * i + c]) / 255.0f))
                    << l.name << " n=" << n << " c=" << c << " i=" << i;
              } else {
                ASSERT_EQ(got, gapBefore[c * stride + i]) << l.name << " wrote the gap at " << i;
              }
            }
        }
  });
}

TEST(SimdLevels, F16ToF32ExhaustiveOnEveryLevel) {
  std::vector<uint16_t> all(65536);
  for (uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>(i);
  forEachLevel("F16ToF32 exhaustive", [&](const Level& l) {
    std::vector<float> out(65536);
    l.f16ToF32(all.data(), out.data(), all.size());  // every value in a vector lane
    for (uint32_t i = 0; i < 65536; ++i)
      ASSERT_EQ(bitsOf(out[i]), expectF16ToF32(l, all[i], i, all.size())) << l.name << " h=" << std::hex << i;
    for (uint32_t i = 0; i < 65536; ++i) {  // and in the one-at-a-time remainder
      float one;
      l.f16ToF32(&all[i], &one, 1);
      // Index 0 of a one-item call is in the remainder on any level with more than one lane, so
      // the plain reference value is expected there.
      ASSERT_EQ(bitsOf(one), expectF16ToF32(l, all[i], 0, 1)) << l.name << " h=" << std::hex << i;
    }
  });
}

// Every exponent with both signs, and mantissas around every rounding boundary.
std::vector<float> stratifiedFloats() {
  // A normal result drops 13 mantissa bits, so 0x1000 is a tie with an even kept part and 0x3000
  // one with an odd kept part; each appears with both neighbours. Mantissas near 0x7FFFFF test the
  // carry into the exponent.
  std::vector<uint32_t> mantissas = {0,       1,        2,        0xFFF,    0x1000,   0x1001,  0x1FFF,
                                     0x2000,  0x2FFF,   0x3000,   0x3001,   0x7FFFFF, 0x7FE000, 0x7FF000,
                                     0x7FEFFF, 0x7FF001, 0x400000, 0x400001, 0x3FFFFF, 0x200000};
  // Ties and their neighbours for every possible subnormal shift.
  for (int k = 13; k <= 24; ++k) {
    // k is the number of bits dropped, and half is the tie point within them: k = 14 gives 0x2000,
    // so base 0 yields 0x1FFF, 0x2000 and 0x2001.
    const uint32_t half = 1u << (k - 1);
    // The bases vary the kept bits, from none set to all set, since a tie's direction depends on
    // the lowest kept bit. The mask stops a sum from spilling into the exponent field.
    for (uint32_t base : {0u, 1u << k, 3u << k, 0x7FFFFFu & ~((1u << k) - 1)})
      for (int d = -1; d <= 1; ++d) mantissas.push_back((base + half + d) & 0x7FFFFF);
  }
  std::mt19937 rng(8);
  std::vector<float> v;
  for (uint32_t s = 0; s < 2; ++s)
    for (uint32_t e = 0; e < 256; ++e) {
      for (uint32_t m : mantissas) v.push_back(floatOf((s << 31) | (e << 23) | m));
      // Random mantissas add 32 values for each sign and exponent beside the chosen ones.
      for (int r = 0; r < 32; ++r) v.push_back(floatOf((s << 31) | (e << 23) | (rng() & 0x7FFFFF)));
    }
  while (v.size() % 16) v.push_back(0.0f);
  // A length divisible by 16 leaves no remainder on levels whose lane count divides 16, so the
  // whole-array call tests vector lanes alone.
  return v;
}

TEST(SimdLevels, F32ToF16StratifiedOnEveryLevel) {
  const std::vector<float> src = stratifiedFloats();
  forEachLevel("F32ToF16 stratified", [&](const Level& l) {
    std::vector<uint16_t> out(src.size());
    l.f32ToF16(src.data(), out.data(), src.size());
    for (size_t i = 0; i < src.size(); ++i)
      ASSERT_EQ(out[i], expectF32ToF16(l, src[i], i, src.size())) << l.name << " x=" << std::hex << bitsOf(src[i]);
    // The same values again, one per call, now reach the remainder code, where NaN too must match
    // the plain reference even on emulated levels.
    for (size_t i = 0; i < src.size(); ++i) {
      uint16_t one;
      l.f32ToF16(&src[i], &one, 1);
      ASSERT_EQ(one, refF32ToF16(src[i])) << l.name << " x=" << std::hex << bitsOf(src[i]);
    }
  });
}

}  // namespace
