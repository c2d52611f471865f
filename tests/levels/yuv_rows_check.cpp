// The 4:2:0 row kernel on every level this processor runs, against the scalar definition, with every
// input and the output ending at an unreadable page.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "qv/qv_driver.h"
#include "tests/levels/level_registry.h"

namespace {

using namespace qvtest;

// Integer conversion with 8 fraction bits, where the 128 in c rounds to nearest. For (81, 90,
// 240), c is 19498; red is 65306 >> 8 = 255, green 2 >> 8 = 0, and blue -110 >> 8 = -1, which
// clamps to 0. Clamping must follow the shift, since sums leave 0..255 on both sides.
std::array<uint8_t, 3> reference(int y, int u, int v) {
  auto clamp = [](int x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); };
  const int c = 298 * (y - 16) + 128;
  return {clamp((c + 409 * (v - 128)) >> 8), clamp((c - 100 * (u - 128) - 208 * (v - 128)) >> 8),
          clamp((c + 516 * (u - 128)) >> 8)};
}

TEST(Yuv420RowToRgb24, EveryLevelMatchesTheScalarDefinitionAndStaysInsideTheRow) {
  std::mt19937 rng(4);
  forEachDispatchedLevel("Yuv420RowToRgb24 random", [&](const Level& level) {
    // Step is the distance in bytes between chroma samples, one for each two pixels. Step 0 makes
    // the whole row share a single sample.
    for (int step : {0, 1, 2, 3, 4}) {
      for (int width = 1; width <= 100; ++width) {
        // Ends exactly at the last sample used: width 5 with step 2 reads indices 0, 2 and 4, so 5
        // bytes. A kernel that loads even one byte more runs into the protected page.
        const size_t chromaBytes = static_cast<size_t>(((width - 1) >> 1) * step + 1);
        Guarded<uint8_t> y(width, kAtPageEnd), u(chromaBytes, kAtPageEnd), v(chromaBytes, kAtPageEnd),
            out(static_cast<size_t>(width) * 3, kAtPageEnd);
        for (int i = 0; i < width; ++i) y.data()[i] = static_cast<uint8_t>(rng());
        for (size_t i = 0; i < chromaBytes; ++i) u.data()[i] = static_cast<uint8_t>(rng());
        for (size_t i = 0; i < chromaBytes; ++i) v.data()[i] = static_cast<uint8_t>(rng());
        qv::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, step, out.data());
        for (int x = 0; x < width; ++x) {
          const auto want = reference(y.data()[x], u.data()[(x >> 1) * step], v.data()[(x >> 1) * step]);
          // A failed ASSERT returns from the lambda only, so the level is still reported and the
          // dispatch released.
          ASSERT_EQ(0, std::memcmp(out.data() + 3 * x, want.data(), 3))
              << level.name << " step " << step << " width " << width << " pixel " << x;
        }
      }
    }
  });
}

TEST(Yuv420RowToRgb24, EveryLevelMatchesTheScalarDefinitionForEverySampleTriple) {
  // One row per chroma pair, luma 0..255 along it: all 2^24 (Y, U, V) once per level.
  std::vector<uint8_t> y(256), u(128), v(128), out(256 * 3);
  for (int i = 0; i < 256; ++i) y[i] = static_cast<uint8_t>(i);
  forEachDispatchedLevel("Yuv420RowToRgb24 triples", [&](const Level& level) {
    for (int cu = 0; cu < 256; ++cu) {
      for (int cv = 0; cv < 256; ++cv) {
        // All 128 chroma samples are equal, so every pixel of the row sees the same pair and only
        // luma varies along it.
        std::fill(u.begin(), u.end(), static_cast<uint8_t>(cu));
        std::fill(v.begin(), v.end(), static_cast<uint8_t>(cv));
        qv::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), 256, 1, out.data());
        for (int x = 0; x < 256; ++x) {
          const auto want = reference(x, cu, cv);
          if (std::memcmp(out.data() + 3 * x, want.data(), 3) != 0)
            FAIL() << level.name << " Y=" << x << " U=" << cu << " V=" << cv;
        }
      }
    }
  });
}

TEST(Yuv420RowToRgb24, KnownColoursAndClamping) {
  struct Case {
    uint8_t y, u, v;
    std::array<uint8_t, 3> rgb;
  };
  // The expected colours are literals, not results of reference(), so they check the formula
  // itself. For (255, 255, 128), c is 71350: red is 278 before clamping to 255, and green is 58650
  // >> 8 = 229. Luma 0 gives -19 and clamps to 0.
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0}},      {235, 128, 128, {255, 255, 255}}, {128, 128, 128, {130, 130, 130}},
      {81, 90, 240, {255, 0, 0}},     {41, 240, 110, {0, 0, 255}},      {255, 255, 128, {255, 229, 255}},
      {0, 128, 128, {0, 0, 0}},
  };
  forEachDispatchedLevel("Yuv420RowToRgb24 colours", [&](const Level& level) {
    for (const Case& c : cases) {
      // 40 equal pixels run through the vector groups and the scalar tail of every level.
      std::vector<uint8_t> y(40, c.y), u(20, c.u), v(20, c.v), out(120);
      qv::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), 40, 1, out.data());
      for (int x = 0; x < 40; ++x)
        ASSERT_EQ(0, std::memcmp(out.data() + 3 * x, c.rgb.data(), 3))
            << level.name << " Y=" << int(c.y) << " U=" << int(c.u) << " V=" << int(c.v) << " pixel " << x;
    }
  });
}

}  // namespace
