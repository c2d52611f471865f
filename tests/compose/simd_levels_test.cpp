// Level checker: every kernel's copy for every level the processor runs is compared bit for bit with
// the plain reference, on random inputs of awkward lengths, from unaligned pointers, with guard
// bytes around every output. Levels the processor lacks are reported as skipped.
#include <gtest/gtest.h>
#include <hwy/highway.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compose/paste_reference.h"
#include "compose/simd_reference.h"
#include "qv/qv_paste.h"
#include "qv/qv_simd.h"

namespace {

using namespace qvtest;

// One row per level, with plain pointers to that level's copies, so a test can call a copy
// directly and not only the one the dispatcher picks. The fields are filled by position in
// QV_LEVEL_ENTRY, so both must keep the same order.
struct Level {
  const char* name;
  int64_t bit;
  // Floats per vector. The expectations use it to tell which items of a call go through vector
  // lanes and which are left to the remainder.
  size_t lanes;
  bool emulatedHalf;  // binary16 conversion emulated (no conversion instructions)
  void (*f32ToF16)(const float*, uint16_t*, size_t);
  void (*f16ToF32)(const uint16_t*, float*, size_t);
  void (*roundF16Mul)(const float*, const float*, float*, size_t);
  void (*rgb8ToPlanarF16)(const uint8_t*, uint16_t*, size_t, size_t);
  float (*retrievePooled)(const uint16_t*, const uint16_t*, const uint16_t*, size_t);
  float (*retrieveExact)(const uint16_t*, const uint16_t*, const float*, size_t);
  float (*retrieveExactRange)(const uint16_t*, const uint16_t*, const float*, size_t, size_t, size_t);
  void (*conv3x3)(const float*, int, int, int, int, const float*, const float*, int, float*, int, int);
};

// Levels not named here count as 16 lanes. A level of another width needs its own case, or the
// expectations would put the border between vector lanes and remainder in the wrong place.
constexpr size_t lanesOf(int64_t bit) { return bit == HWY_AVX2 ? 8 : (bit == HWY_SSE4 || bit == HWY_SSSE3) ? 4 : 16; }

// Expands to one Level initializer. The stringized L is also compared with qv::simd::target()
// further down, so it has to be the name Highway uses for that target.
#define QV_LEVEL_ENTRY(L, _)                                                                          \
  Level{#L, HWY_##L, lanesOf(HWY_##L), HWY_##L == HWY_SSE4 || HWY_##L == HWY_SSSE3,                 \
        &qv::simd::N_##L::F32ToF16, &qv::simd::N_##L::F16ToF32, &qv::simd::N_##L::RoundF16Mul,       \
        &qv::simd::N_##L::Rgb8ToPlanarF16, &qv::simd::N_##L::RetrieveTermPooled,                      \
        &qv::simd::N_##L::RetrieveTermExact, &qv::simd::N_##L::RetrieveTermExactRange,               \
        &qv::simd::N_##L::Conv3x3Range},
// kPasteRowCopies is built from the same list and indexed by position in this array, so the two
// must stay in step.
const Level kLevels[] = {QV_SIMD_LEVELS(QV_LEVEL_ENTRY, _)};
#undef QV_LEVEL_ENTRY

// Highway lists the targets that are both compiled in and supported by the processor. A copy must
// not be called before this check passes, since its instructions could be illegal here.
bool runs(const Level& l) {
  for (int64_t t : hwy::SupportedAndGeneratedTargets())
    if (t == l.bit) return true;
  return false;
}

// The checker's table: one line per kernel and level.
void report(const char* kernel, const Level& l, bool ok) {
  std::printf("  %-24s %-10s %s\n", kernel, l.name, ok ? "OK" : "FAILED");
}
void reportSkipped(const char* kernel, const Level& l) {
  std::printf("  %-24s %-10s skipped (not on this processor)\n", kernel, l.name);
}

// Runs check once for each level the processor has and prints its line of the table. A failed
// ASSERT inside check returns from that lambda only, so the following levels still get their turn.
template <class F>
void forEachLevel(const char* kernel, F&& check) {
  int ran = 0;
  for (const Level& l : kLevels) {
    if (!runs(l)) {
      reportSkipped(kernel, l);
      continue;
    }
    // GoogleTest records a part for each failed assertion, so a count that is the same before and
    // after check means that this level passed, even when an earlier level of the same test
    // failed.
    const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    check(l);
    const int after = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    report(kernel, l, after == before);
    ++ran;
  }
  // Without this a test in which every level was skipped would pass without having compared
  // anything.
  EXPECT_GE(ran, 1);
}

// A buffer of n T with guard bytes before and after; data() is misaligned by `shift` elements.
template <class T>
class Guarded {
 public:
  static constexpr size_t kGuard = 64;
  // The extra 64 bytes pay for the rounding below. It moves base_ by at most 63 bytes, so more
  // than kGuard bytes are still left after the last element.
  Guarded(size_t n, size_t shift) : n_(n), shift_(shift), bytes_(2 * kGuard + (n + shift) * sizeof(T) + 64) {
    std::fill(bytes_.begin(), bytes_.end(), kFill);
    base_ = bytes_.data() + kGuard;
    // Round base up to 64 bytes within the slack, then shift.
    const uintptr_t p = reinterpret_cast<uintptr_t>(base_);
    // With p % 64 = 16 this adds 48. The outer remainder turns 64 into 0 when the address is
    // already a multiple of 64.
    base_ += (64 - p % 64) % 64;
  }
  // The start lies `shift` elements past a 64-byte boundary: aligned for T, but with shift 1 or 3
  // not for a whole vector.
  T* data() { return reinterpret_cast<T*>(base_) + shift_; }
  // Checks every byte outside the n elements, including the rounding slack and the elements
  // skipped by the shift. With n = 0 that is the whole buffer, so a kernel called with no items
  // may not write at all.
  bool guardsIntact() const {
    const uint8_t* lo = reinterpret_cast<const uint8_t*>(reinterpret_cast<const T*>(base_) + shift_);
    const uint8_t* hi = lo + n_ * sizeof(T);
    for (const uint8_t* p = bytes_.data(); p < lo; ++p)
      if (*p != kFill) return false;
    for (const uint8_t* p = hi; p < bytes_.data() + bytes_.size(); ++p)
      if (*p != kFill) return false;
    return true;
  }

 private:
  // Also the initial content of the elements themselves, so an output that a kernel leaves alone
  // still holds this pattern.
  static constexpr uint8_t kFill = 0xA5;
  size_t n_, shift_;
  std::vector<uint8_t> bytes_;
  // Points into the storage of bytes_, which therefore must not be resized after construction.
  uint8_t* base_;
};

// Lengths on both sides of a full vector. For 4 lanes they are 0, 1, 3, 4, 5, 11 and 257: nothing,
// remainder only, exactly one vector, one item more, two vectors and three items, and a long run
// that leaves one item at every width.
std::vector<size_t> lengthsFor(const Level& l) {
  const size_t L = l.lanes;
  return {0, 1, L - 1, L, L + 1, 2 * L + 3, 257};
}

const size_t kShifts[] = {0, 1, 3};

// Floats that exercise binary16 rounding: ties, overflow boundary, subnormals, specials.
float interestingFloat(std::mt19937& rng) {
  // With no bounds given the distribution covers all 32-bit patterns.
  std::uniform_int_distribution<uint32_t> bits;
  switch (rng() % 6) {
    case 0:
      return floatOf(bits(rng));  // anything, NaNs included
    case 1: {  // halfway between two binary16 values
      // The mask clears the sign, the lowest exponent bit and the lowest mantissa bit. The
      // exponent is then at most 30, so h + 1 is finite too (0x7BFE gives 0x7BFF), and h is even,
      // so h is the side the tie must go to.
      const uint16_t h = static_cast<uint16_t>(bits(rng) & 0x7BFE);
      const float lo = refF16ToF32(h), hi = refF16ToF32(static_cast<uint16_t>(h + 1));
      // The sum is exact in double, and the midpoint of two neighbouring binary16 values needs
      // only one bit more than they have, so the cast back to float keeps the exact tie.
      const float mid = static_cast<float>((static_cast<double>(lo) + hi) / 2);
      return (rng() & 1) ? -mid : mid;
    }
    case 2:
      return std::uniform_real_distribution<float>(-70000.0f, 70000.0f)(rng);
    case 3:
      // Scaling by 2^0 down to 2^-29 reaches the binary16 subnormals below 2^-14 and values that
      // round to zero.
      return std::ldexp(std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng), -(int)(rng() % 30));
    case 4: {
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
  // The full vectors come first and the rest is done one by one: with n = 11 and 4 lanes, items 0
  // to 7 are vector lanes and 8 to 10 the remainder.
  const bool vectorLane = i < n - n % l.lanes;
  if (std::isnan(x) && vectorLane && l.emulatedHalf) return ((bitsOf(x) >> 16) & 0x8000) | 0x7FFF;
  return refF32ToF16(x);
}

// The vector lanes of the emulated levels give 2^16 * (1 + f / 1024) for exponent 31; the conversion
// instructions quiet a signalling NaN.
uint32_t expectF16ToF32(const Level& l, uint16_t h, size_t i, size_t n) {
  const bool vectorLane = i < n - n % l.lanes;
  const bool exp31 = ((h >> 10) & 31) == 31;
  if (vectorLane && exp31 && l.emulatedHalf) {
    // An emulated lane treats exponent 31 as an ordinary exponent: 0x7C00 gives 65536 and 0x7E00,
    // with f = 512, gives 98304.
    const float v = std::ldexp(1.0f + (h & 1023) / 1024.0f, 16);
    return bitsOf((h & 0x8000) ? -v : v);
  }
  uint32_t r = bitsOf(refF16ToF32(h));
  // Bit 22 is the quiet bit of a float NaN. Infinities have a zero mantissa and are left out; the
  // remainder keeps the bits of the reference as they are.
  if (vectorLane && exp31 && (h & 1023) && !l.emulatedHalf) r |= 0x00400000u;
  return r;
}

// Equal bits, so that +0.0f and -0.0f differ, or two NaNs of any payload, because the payload an
// operation passes on can depend on the order of its operands.
bool sameFloat(float a, float b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

TEST(SimdLevels, EveryLevelCopyAndDispatcherIsLinked) {
  int count = 0;
  for (const Level& l : kLevels) {
    // Taking the address of each copy makes the linker resolve it. The paste row copies are not in
    // Level and so not in the count below; a kernel or level added to the table changes that
    // count.
    const void* fns[] = {(void*)l.f32ToF16,        (void*)l.f16ToF32,       (void*)l.roundF16Mul,
                         (void*)l.rgb8ToPlanarF16, (void*)l.retrievePooled, (void*)l.retrieveExact,
                         (void*)l.retrieveExactRange, (void*)l.conv3x3};
    for (const void* f : fns) {
      EXPECT_NE(f, nullptr) << l.name;
      ++count;
    }
  }
  const void* dispatchers[] = {(void*)&qv::simd::f32ToF16,           (void*)&qv::simd::f16ToF32,
                               (void*)&qv::simd::roundF16Mul,        (void*)&qv::simd::rgb8ToPlanarF16,
                               (void*)&qv::simd::retrieveTermPooled, (void*)&qv::simd::retrieveTermExact,
                               (void*)&qv::simd::retrieveTermExactRange, (void*)&qv::simd::conv3x3Range};
  for (const void* f : dispatchers) {
    EXPECT_NE(f, nullptr);
    ++count;
  }
  EXPECT_EQ(count, 72);  // 8 kernels on 8 levels, and their 8 dispatchers
  EXPECT_NE(qv::simd::target(), nullptr);
}

TEST(SimdLevels, F32ToF16) {
  // The fixed seed repeats the same inputs on each run. The generator carries on from level to
  // level, so the levels see different values, and a skipped level shifts those of the next.
  std::mt19937 rng(1);
  forEachLevel("F32ToF16", [&](const Level& l) {
    for (size_t n : lengthsFor(l))
      for (size_t shift : kShifts) {
        Guarded<float> src(n, shift);
        Guarded<uint16_t> dst(n, shift);
        for (size_t i = 0; i < n; ++i) src.data()[i] = interestingFloat(rng);
        l.f32ToF16(src.data(), dst.data(), n);
        EXPECT_TRUE(dst.guardsIntact()) << l.name << " n=" << n;
        for (size_t i = 0; i < n; ++i) {
          const float x = src.data()[i];
          // The position i and the length n matter as much as x, because a NaN has a different
          // expected result in an emulated vector lane than in the remainder.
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
        // Any 16-bit pattern will do as input; about one in 32 has exponent 31 and takes the
        // special branches of expectF16ToF32.
        for (size_t i = 0; i < n; ++i) src.data()[i] = static_cast<uint16_t>(rng());
        l.f16ToF32(src.data(), dst.data(), n);
        EXPECT_TRUE(dst.guardsIntact()) << l.name << " n=" << n;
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
        // b gets another shift than a and out, so a kernel cannot rely on its pointers sharing one
        // alignment.
        Guarded<float> a(n, shift), b(n, shift + 1), out(n, shift);
        for (size_t i = 0; i < n; ++i) {
          a.data()[i] = interestingFloat(rng);
          b.data()[i] = std::uniform_real_distribution<float>(-3.0f, 3.0f)(rng);
        }
        l.roundF16Mul(a.data(), b.data(), out.data(), n);
        EXPECT_TRUE(out.guardsIntact()) << l.name << " n=" << n;
        for (size_t i = 0; i < n; ++i) {
          // Only a is rounded to binary16; the product is a plain float. Since a may be NaN or
          // infinite, the comparison goes through sameFloat.
          const float want = refH(a.data()[i]) * b.data()[i];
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
          const size_t stride = n + extra;
          Guarded<uint8_t> rgb(3 * n, shift);
          Guarded<uint16_t> dst(3 * stride, shift);
          for (size_t i = 0; i < 3 * n; ++i) rgb.data()[i] = static_cast<uint8_t>(rng());
          // Taken before the call, as the gaps lie inside the guarded elements and guardsIntact
          // does not look at them.
          std::vector<uint16_t> gapBefore(dst.data(), dst.data() + 3 * stride);
          l.rgb8ToPlanarF16(rgb.data(), dst.data(), stride, n);
          EXPECT_TRUE(dst.guardsIntact()) << l.name << " n=" << n;
          for (size_t c = 0; c < 3; ++c)
            for (size_t i = 0; i < stride; ++i) {
              const uint16_t got = dst.data()[c * stride + i];
              if (i < n) {
                ASSERT_EQ(got, refF32ToF16(static_cast<float>(rgb.data()[3 * i + c]) / 255.0f))
                    << l.name << " n=" << n << " c=" << c << " i=" << i;
              } else {
                ASSERT_EQ(got, gapBefore[c * stride + i]) << l.name << " wrote the gap at " << i;
              }
            }
        }
  });
}

// A finite binary16 value; wide ones make differences that overflow binary16.
uint16_t windowValue(std::mt19937& rng, bool wide) {
  // Draws until the exponent is not 31, which rejects about one pattern in 32. Two such values can
  // differ by up to 131008, twice the largest finite binary16 value.
  if (wide) {
    uint16_t h;
    do h = static_cast<uint16_t>(rng());
    while (((h >> 10) & 31) == 31);
    return h;
  }
  return refF32ToF16(std::uniform_real_distribution<float>(-1.5f, 1.5f)(rng));
}

// An item whose mean s / 3 is exactly halfway between two binary16 values, so that the division
// (not a multiplication by a rounded reciprocal) decides the rounding: a = (q, 2q, 1.5 ulp(q)), b = 0.
void makeTieItem(uint16_t* a, uint16_t* b, size_t n, size_t i, std::mt19937& rng) {
  // q runs from 0x1800 to 0x6BFF. The sum is 3q + 1.5 ulp, so the mean is q + 0.5 ulp. With q =
  // 0x3C00, which is 1.0, a is (1, 2, 1.5 * 2^-10) and the mean 1 + 2^-11 lies halfway between
  // 0x3C00 and 0x3C01.
  const uint16_t q = static_cast<uint16_t>(0x1800 + rng() % 0x5400);  // normal, 2q finite
  const float fq = refF16ToF32(q);
  const float ulp = refF16ToF32(static_cast<uint16_t>(q + 1)) - fq;
  a[i] = q;
  a[n + i] = refF32ToF16(2 * fq);
  // Exact even for the smallest q: 2^-9 has an ulp of 2^-19, and 1.5 of that is 48 * 2^-24, a
  // binary16 subnormal.
  a[2 * n + i] = refF32ToF16(1.5f * ulp);
  for (size_t c = 0; c < 3; ++c) b[c * n + i] = 0;
}

TEST(SimdLevels, RetrieveTermPooled) {
  std::mt19937 rng(5);
  forEachLevel("RetrieveTermPooled", [&](const Level& l) {
    for (size_t n : lengthsFor(l))
      for (size_t shift : kShifts)
        for (bool wide : {false, true}) {
          // Each window holds three planes of n values, with item i of plane c at c * n + i; the
          // weights have one value per item.
          Guarded<uint16_t> a(3 * n, shift), b(3 * n, shift + 1), w(n, shift);
          for (size_t i = 0; i < 3 * n; ++i) {
            a.data()[i] = windowValue(rng, wide);
            b.data()[i] = windowValue(rng, wide);
          }
          // The weights stay narrow, so that overflow comes from the windows alone.
          for (size_t i = 0; i < n; ++i) w.data()[i] = windowValue(rng, false);
          for (size_t i = 0; i < n; ++i)
            if (rng() % 3 == 0) makeTieItem(a.data(), b.data(), n, i, rng);
          const float got = l.retrievePooled(a.data(), b.data(), w.data(), n);
          const float want = refPooled(a.data(), b.data(), w.data(), n);
          ASSERT_TRUE(sameFloat(got, want)) << l.name << " n=" << n << " wide=" << wide << " got " << got
                                            << " want " << want;
        }
  });
}

TEST(SimdLevels, RetrieveTermExactAndRange) {
  std::mt19937 rng(6);
  forEachLevel("RetrieveTermExact(Range)", [&](const Level& l) {
    for (size_t n : lengthsFor(l))
      for (size_t shift : kShifts)
        for (bool wide : {false, true}) {
          Guarded<uint16_t> a(3 * n, shift), b(3 * n, shift + 1);
          Guarded<float> w(n, shift);
          for (size_t i = 0; i < 3 * n; ++i) {
            a.data()[i] = windowValue(rng, wide);
            b.data()[i] = windowValue(rng, wide);
          }
          for (size_t i = 0; i < n; ++i) {
            // About one item in five gets a zero weight of either sign and is to be skipped.
            switch (rng() % 5) {
              case 0:
                w.data()[i] = (rng() & 1) ? 0.0f : -0.0f;
                // A skipped item may hold anything, even infinities and NaNs.
                a.data()[i] = 0x7C00;
                // This is item i of the second plane of b. Both specials belong to the skipped
                // item itself.
                b.data()[(i + n) % (3 * n)] = 0x7E01;
                break;
              default:
                w.data()[i] = std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
            }
          }
          for (size_t i = 0; i < n; ++i)
            if (w.data()[i] != 0.0f && rng() % 3 == 0) makeTieItem(a.data(), b.data(), n, i, rng);
          // Skipped items must not reach other items: keep the specials on skipped items only.
          for (size_t i = 0; i < n; ++i) {
            if (w.data()[i] != 0.0f) {
              for (size_t c = 0; c < 3; ++c) {
                // Exponent 31 marks infinities and NaNs; they are replaced by 1.0 here and by 0.5
                // in b.
                if (((a.data()[c * n + i] >> 10) & 31) == 31) a.data()[c * n + i] = 0x3C00;
                if (((b.data()[c * n + i] >> 10) & 31) == 31) b.data()[c * n + i] = 0x3800;
              }
            }
          }
          const float got = l.retrieveExact(a.data(), b.data(), w.data(), n);
          const float want = refExactRange(a.data(), b.data(), w.data(), n, 0, n);
          ASSERT_TRUE(sameFloat(got, want)) << l.name << " n=" << n << " got " << got << " want " << want;
          for (int k = 0; k < 4 && n > 0; ++k) {
            // begin may be n and may lie above end, so empty and reversed ranges are tried as
            // well. end is drawn up to n + 1 and cut to n in both calls.
            const size_t begin = rng() % (n + 1), end = rng() % (n + 2);
            const float gr = l.retrieveExactRange(a.data(), b.data(), w.data(), n, begin, std::min(end, n));
            const float wr = refExactRange(a.data(), b.data(), w.data(), n, begin, std::min(end, n));
            ASSERT_TRUE(sameFloat(gr, wr)) << l.name << " n=" << n << " [" << begin << "," << end << ")";
          }
        }
  });
}

TEST(SimdLevels, Conv3x3Range) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> val(-2.0f, 2.0f);
  forEachLevel("Conv3x3Range", [&](const Level& l) {
    const int L = static_cast<int>(l.lanes);
    // Widths around one, two and four vectors, since the border columns lack some taps and the
    // columns between them may not fill whole vectors.
    const int widths[] = {1, 2, L - 1, L, L + 1, 2 * L + 1, 4 * L + 1, 17, 37};
    for (int W : widths)
      for (int H : {1, 2, 5})
        for (int Cin : {1, 3})
          for (int Cout : {1, 3, 5, 9}) {
            const int N = 2;
            const size_t plane = static_cast<size_t>(H) * W;
            std::vector<float> in(N * Cin * plane), w(Cout * Cin * 9), b(Cout);
            for (auto& v : in) v = val(rng);
            for (auto& v : w) v = val(rng);
            for (auto& v : b) v = val(rng);
            // One plane per item, where idx counts the output channels of the first sample and
            // then those of the second.
            std::vector<float> want(N * Cout * plane);
            for (int idx = 0; idx < N * Cout; ++idx)
              refConv3x3Item(in.data(), Cin, H, W, w.data(), b.data(), Cout, idx, want.data() + idx * plane);
            // Whole range, a range from mid-sample into the next, and item by item.
            const int total = N * Cout;
            const int begin = static_cast<int>(rng() % total);
            // The range is never empty and ends at total at the latest. With Cout = 3 total is 6;
            // begin = 2 and end = 5 take the last channel of the first sample and two of the
            // second.
            const int end = begin + 1 + static_cast<int>(rng() % (total - begin));
            for (int pass = 0; pass < 3; ++pass) {
              // A fresh buffer for each pass, so that results of an earlier pass cannot stand in
              // for planes this one failed to write.
              Guarded<float> out(total * plane, 1);
              std::vector<float> before(out.data(), out.data() + total * plane);
              int lo = 0, hi = total;
              if (pass == 0) {
                l.conv3x3(in.data() + 0, N, Cin, H, W, w.data(), b.data(), Cout, out.data(), 0, total);
              } else if (pass == 1) {
                lo = begin, hi = end;
                l.conv3x3(in.data(), N, Cin, H, W, w.data(), b.data(), Cout, out.data(), begin, end);
              } else {
                // out.data() is passed unshifted each time: the kernel places plane idx itself,
                // and the result may not depend on how the range was cut.
                for (int idx = 0; idx < total; ++idx)
                  l.conv3x3(in.data(), N, Cin, H, W, w.data(), b.data(), Cout, out.data(), idx, idx + 1);
              }
              ASSERT_TRUE(out.guardsIntact()) << l.name << " W=" << W << " H=" << H;
              for (int idx = 0; idx < total; ++idx)
                for (size_t p = 0; p < plane; ++p) {
                  const float got = out.data()[idx * plane + p];
                  // Planes outside [lo, hi) must still hold what they held before the call.
                  const float exp = (idx >= lo && idx < hi) ? want[idx * plane + p] : before[idx * plane + p];
                  ASSERT_EQ(bitsOf(got), bitsOf(exp)) << l.name << " pass " << pass << " W=" << W << " H=" << H
                                                      << " Cin=" << Cin << " Cout=" << Cout << " idx=" << idx
                                                      << " p=" << p;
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
    // With n = 1 expectF16ToF32 sees no vector lane, so it wants the reference bits for exponent
    // 31 too, on emulated levels as well.
    for (uint32_t i = 0; i < 65536; ++i) {  // and in the one-at-a-time remainder
      float one;
      l.f16ToF32(&all[i], &one, 1);
      ASSERT_EQ(bitsOf(one), expectF16ToF32(l, all[i], 0, 1)) << l.name << " h=" << std::hex << i;
    }
  });
}

// Every exponent with both signs, and mantissas around every rounding boundary.
std::vector<float> stratifiedFloats() {
  std::vector<uint32_t> mantissas = {0,       1,        2,        0xFFF,    0x1000,   0x1001,  0x1FFF,
                                     0x2000,  0x2FFF,   0x3000,   0x3001,   0x7FFFFF, 0x7FE000, 0x7FF000,
                                     0x7FEFFF, 0x7FF001, 0x400000, 0x400001, 0x3FFFFF, 0x200000};
  // Ties and their neighbours for every possible subnormal shift.
  for (int k = 13; k <= 24; ++k) {
    // k is the number of low bits dropped: 13 for normal results, up to 24 for a float near 2^-25.
    // Half of the dropped range is the tie, and d steps just below it, onto it and just above it.
    const uint32_t half = 1u << (k - 1);
    for (uint32_t base : {0u, 1u << k, 3u << k, 0x7FFFFFu & ~((1u << k) - 1)})
      for (int d = -1; d <= 1; ++d) mantissas.push_back((base + half + d) & 0x7FFFFF);
  }
  std::mt19937 rng(8);
  std::vector<float> v;
  // Exponent 0 brings zeros and float subnormals, 255 infinities and NaNs.
  for (uint32_t s = 0; s < 2; ++s)
    for (uint32_t e = 0; e < 256; ++e) {
      for (uint32_t m : mantissas) v.push_back(floatOf((s << 31) | (e << 23) | m));
      for (int r = 0; r < 32; ++r) v.push_back(floatOf((s << 31) | (e << 23) | (rng() & 0x7FFFFF)));
    }
  while (v.size() % 16) v.push_back(0.0f);
  return v;
}

TEST(SimdLevels, F32ToF16StratifiedOnEveryLevel) {
  const std::vector<float> src = stratifiedFloats();
  forEachLevel("F32ToF16 stratified", [&](const Level& l) {
    std::vector<uint16_t> out(src.size());
    l.f32ToF16(src.data(), out.data(), src.size());
    for (size_t i = 0; i < src.size(); ++i)
      ASSERT_EQ(out[i], expectF32ToF16(l, src[i], i, src.size())) << l.name << " x=" << std::hex << bitsOf(src[i]);
    for (size_t i = 0; i < src.size(); ++i) {
      uint16_t one;
      // Called with one item, the remainder has to agree with the reference even for NaNs, so no
      // level-specific expectation is needed.
      l.f32ToF16(&src[i], &one, 1);
      ASSERT_EQ(one, refF32ToF16(src[i])) << l.name << " x=" << std::hex << bitsOf(src[i]);
    }
  });
}

// The dispatchers call the copy of the level Highway grants, and target() names it.
TEST(SimdLevels, DispatchersFollowTheChosenLevel) {
  // NaN is the input on which the levels visibly differ: 0x7FFF from emulated lanes, 0x7E00 from
  // the conversion instructions. Sixteen of them fill at least one vector at every width.
  const float nanIn[16] = {NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN};
  for (const Level& l : kLevels) {
    if (!runs(l)) continue;
    hwy::SetSupportedTargetsForTest(l.bit);
    EXPECT_STREQ(qv::simd::target(), l.name);
    uint16_t viaDispatch[16], viaLevel[16];
    qv::simd::f32ToF16(nanIn, viaDispatch, 16);
    l.f32ToF16(nanIn, viaLevel, 16);
    EXPECT_EQ(0, std::memcmp(viaDispatch, viaLevel, sizeof viaLevel)) << l.name;
    EXPECT_EQ(viaDispatch[0], l.emulatedHalf ? 0x7FFF : 0x7E00) << l.name;
  }
  // The override holds for the whole process; 0 lifts it, or later tests would run on the last
  // level set.
  hwy::SetSupportedTargetsForTest(0);
}

TEST(SimdLevels, TargetIsTheSameBeforeAndAfterTheFirstKernel) {
  const std::string before = qv::simd::target();
  const float x = 1.0f;
  uint16_t h;
  qv::simd::f32ToF16(&x, &h, 1);
  EXPECT_EQ(before, qv::simd::target());
  // bits & -bits keeps the lowest set bit (12 & -12 is 4). Highway gives better targets lower
  // bits, so this is the best one supported.
  const int64_t bits = hwy::SupportedTargets();
  EXPECT_EQ(before, hwy::TargetName(bits & -bits));
}


// The paste row kernel: random weights (so sums leave 0..255 both ways), masks that are full, random
// or near the rounding ties, and crop positions inside, around and far outside the crop. The rest of
// the row must keep its bytes.
using PasteRowFn = void (*)(const float*, int32_t, const uint8_t*, const float*, const float*, const int32_t*,
                            const int32_t*, int32_t, int32_t, int32_t, int32_t, uint8_t*);
#define QV_PASTE_ENTRY(L, _) &qv::simd::N_##L::PasteLanczos8Row,
const PasteRowFn kPasteRowCopies[] = {QV_SIMD_LEVELS(QV_PASTE_ENTRY, _)};
#undef QV_PASTE_ENTRY

TEST(SimdLevels, PasteLanczos8Row) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> weight(-0.3f, 1.2f), value(0.0f, 255.0f);
  forEachLevel("PasteLanczos8Row", [&](const Level& l) {
    // The index is the position of l in kLevels, which works because forEachLevel passes a
    // reference to the array element and not a copy.
    const PasteRowFn paste = kPasteRowCopies[&l - kLevels];
    for (int32_t side : {1, 2, 5, 8, 9, 16, 33})
      for (int trial = 0; trial < 12; ++trial) {
        std::vector<float> rgbx(static_cast<size_t>(side) * side * 4), lanczos(32 * 8), bilinear(32 * 2);
        for (size_t i = 0; i < rgbx.size(); ++i) rgbx[i] = i % 4 == 3 ? 0.0f : value(rng);
        for (float& w : lanczos) w = weight(rng);
        // The two weights of a pair add up to 1: p = 8 gives 0.75 and 0.25.
        for (int p = 0; p < 32; ++p) bilinear[2 * p] = 1 - p / 32.0f, bilinear[2 * p + 1] = p / 32.0f;
        std::vector<uint8_t> mask(static_cast<size_t>(side) * side);
        for (uint8_t& m : mask) m = trial % 3 == 0 ? 255 : trial % 3 == 1 ? static_cast<uint8_t>(rng()) : rng() % 4;
        const int32_t x0 = static_cast<int32_t>(rng() % 6);
        // x1 is the last column, inclusive. It may be x0 - 1, which is an empty range.
        const int32_t x1 = x0 - 1 + static_cast<int32_t>(rng() % 48);
        const int32_t rowU = static_cast<int32_t>(rng() % 4096) - 2048, rowV = static_cast<int32_t>(rng() % 4096) - 2048;
        std::vector<int32_t> colU(std::max(x1 - x0 + 1, 1)), colV(colU.size());
        const int32_t span = (side + 6) * 1024;
        for (size_t k = 0; k < colU.size(); ++k) {
          // Taking rowU off here puts colU + rowU between -3072 and (side + 3) * 1024 - 1,
          // whatever rowU is; for side 8 the upper end is 11263.
          colU[k] = static_cast<int32_t>(rng() % span) - 3 * 1024 - rowU;
          colV[k] = static_cast<int32_t>(rng() % span) - 3 * 1024 - rowV;
        }
        // The row runs two pixels past x1, so there are bytes on the right that must not change:
        // x0 = 2 and x1 = 4 give 7 pixels, of which 0, 1, 5 and 6 stay as they were.
        const size_t bytes = 3 * static_cast<size_t>(x1 + 3);
        Guarded<uint8_t> row(bytes, trial % 3);
        for (size_t i = 0; i < bytes; ++i) row.data()[i] = static_cast<uint8_t>(rng());
        // Copied before either call, because both paste in place and start from the same
        // background.
        std::vector<uint8_t> want(row.data(), row.data() + bytes);
        qvtest::refPasteLanczos8Row(rgbx.data(), side, mask.data(), lanczos.data(), bilinear.data(), colU.data(),
                                    colV.data(), rowU, rowV, x0, x1, want.data());
        paste(rgbx.data(), side, mask.data(), lanczos.data(), bilinear.data(), colU.data(), colV.data(), rowU, rowV,
              x0, x1, row.data());
        ASSERT_TRUE(row.guardsIntact()) << l.name << " side " << side;
        for (size_t i = 0; i < bytes; ++i)
          ASSERT_EQ(row.data()[i], want[i]) << l.name << " side " << side << " trial " << trial << " byte " << i;
      }
  });
}

}  // namespace
