// Retrieval terms on every level: the pooled and the exact weighted distances, with ties that only a
// true division rounds right and skipped items that hold anything.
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

bool sameFloat(float a, float b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

// A finite binary16 value; wide ones make differences that overflow binary16.
uint16_t windowValue(std::mt19937& rng, bool wide) {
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
  const uint16_t q = static_cast<uint16_t>(0x1800 + rng() % 0x5400);  // normal, 2q finite
  const float fq = refF16ToF32(q);
  const float ulp = refF16ToF32(static_cast<uint16_t>(q + 1)) - fq;
  a[i] = q;
  a[n + i] = refF32ToF16(2 * fq);
  a[2 * n + i] = refF32ToF16(1.5f * ulp);
  for (size_t c = 0; c < 3; ++c) b[c * n + i] = 0;
}

TEST(SimdLevels, RetrieveTermPooled) {
  std::mt19937 rng(5);
  forEachLevel("RetrieveTermPooled", [&](const Level& l) {
    for (size_t n : lengthsFor(l))
      for (size_t shift : kShifts)
        for (bool wide : {false, true}) {
          Guarded<uint16_t> a(3 * n, shift), b(3 * n, shift + 1), w(n, shift);
          for (size_t i = 0; i < 3 * n; ++i) {
            a.data()[i] = windowValue(rng, wide);
            b.data()[i] = windowValue(rng, wide);
          }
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
            switch (rng() % 5) {
              case 0:
                w.data()[i] = (rng() & 1) ? 0.0f : -0.0f;
                // A skipped item may hold anything, even infinities and NaNs.
                a.data()[i] = 0x7C00;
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
                if (((a.data()[c * n + i] >> 10) & 31) == 31) a.data()[c * n + i] = 0x3C00;
                if (((b.data()[c * n + i] >> 10) & 31) == 31) b.data()[c * n + i] = 0x3800;
              }
            }
          }
          const float got = l.retrieveExact(a.data(), b.data(), w.data(), n);
          const float want = refExactRange(a.data(), b.data(), w.data(), n, 0, n);
          ASSERT_TRUE(sameFloat(got, want)) << l.name << " n=" << n << " got " << got << " want " << want;
          for (int k = 0; k < 4 && n > 0; ++k) {
            const size_t begin = rng() % (n + 1), end = rng() % (n + 2);
            const float gr = l.retrieveExactRange(a.data(), b.data(), w.data(), n, begin, std::min(end, n));
            const float wr = refExactRange(a.data(), b.data(), w.data(), n, begin, std::min(end, n));
            ASSERT_TRUE(sameFloat(gr, wr)) << l.name << " n=" << n << " [" << begin << "," << end << ")";
          }
        }
  });
}

}  // namespace
