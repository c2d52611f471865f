// The 4:2:0 row kernel on every level this processor runs, against the scalar definition, with every
// input and the output ending at an unreadable page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <hwy/targets.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "qv/qv_driver.h"

namespace {

std::array<uint8_t, 3> reference(int y, int u, int v) {
  auto clamp = [](int x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); };
  const int c = 298 * (y - 16) + 128;
  return {clamp((c + 409 * (v - 128)) >> 8), clamp((c - 100 * (u - 128) - 208 * (v - 128)) >> 8),
          clamp((c + 516 * (u - 128)) >> 8)};
}

// n bytes placed so that the byte after the last one lies on a PROT_NONE page.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t n) : n(n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span = ((n + page - 1) / page + 1) * page;
    base = static_cast<uint8_t*>(mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base, MAP_FAILED);
    mprotect(base + span - page, page, PROT_NONE);
  }
  ~GuardedBytes() { munmap(base, span); }
  uint8_t* data() { return base + span - sysconf(_SC_PAGESIZE) - n; }

 private:
  size_t n, span;
  uint8_t* base;
};

struct Level {
  int64_t target;
  std::string name;
};

std::vector<Level> levels() {
  std::vector<Level> out;
  for (int64_t t : hwy::SupportedAndGeneratedTargets()) out.push_back({t, hwy::TargetName(t)});
  return out;
}

TEST(Yuv420RowToRgb24, EveryLevelMatchesTheScalarDefinitionAndStaysInsideTheRow) {
  std::mt19937 rng(4);
  for (const Level& level : levels()) {
    hwy::SetSupportedTargetsForTest(level.target);
    for (int step : {0, 1, 2, 3, 4}) {
      for (int width = 1; width <= 100; ++width) {
        const size_t chromaBytes = static_cast<size_t>(((width - 1) >> 1) * step + 1);
        GuardedBytes y(width), u(chromaBytes), v(chromaBytes), out(static_cast<size_t>(width) * 3);
        for (int i = 0; i < width; ++i) y.data()[i] = static_cast<uint8_t>(rng());
        for (size_t i = 0; i < chromaBytes; ++i) u.data()[i] = static_cast<uint8_t>(rng());
        for (size_t i = 0; i < chromaBytes; ++i) v.data()[i] = static_cast<uint8_t>(rng());
        qv::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, step, out.data());
        for (int x = 0; x < width; ++x) {
          const auto want = reference(y.data()[x], u.data()[(x >> 1) * step], v.data()[(x >> 1) * step]);
          ASSERT_EQ(0, std::memcmp(out.data() + 3 * x, want.data(), 3))
              << level.name << " step " << step << " width " << width << " pixel " << x;
        }
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(Yuv420RowToRgb24, EveryLevelMatchesTheScalarDefinitionForEverySampleTriple) {
  // One row per chroma pair, luma 0..255 along it: all 2^24 (Y, U, V) once per level.
  std::vector<uint8_t> y(256), u(128), v(128), out(256 * 3);
  for (int i = 0; i < 256; ++i) y[i] = static_cast<uint8_t>(i);
  for (const Level& level : levels()) {
    hwy::SetSupportedTargetsForTest(level.target);
    for (int cu = 0; cu < 256; ++cu) {
      for (int cv = 0; cv < 256; ++cv) {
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
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(Yuv420RowToRgb24, KnownColoursAndClamping) {
  struct Case {
    uint8_t y, u, v;
    std::array<uint8_t, 3> rgb;
  };
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0}},      {235, 128, 128, {255, 255, 255}}, {128, 128, 128, {130, 130, 130}},
      {81, 90, 240, {255, 0, 0}},     {41, 240, 110, {0, 0, 255}},      {255, 255, 128, {255, 229, 255}},
      {0, 128, 128, {0, 0, 0}},
  };
  for (const Level& level : levels()) {
    hwy::SetSupportedTargetsForTest(level.target);
    for (const Case& c : cases) {
      // 40 equal pixels run through the vector groups and the scalar tail of every level.
      std::vector<uint8_t> y(40, c.y), u(20, c.u), v(20, c.v), out(120);
      qv::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), 40, 1, out.data());
      for (int x = 0; x < 40; ++x)
        ASSERT_EQ(0, std::memcmp(out.data() + 3 * x, c.rgb.data(), 3))
            << level.name << " Y=" << int(c.y) << " U=" << int(c.u) << " V=" << int(c.v) << " pixel " << x;
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

TEST(Yuv420RowToRgb24, InterleavedChromaEqualsPlanarAndEmptyRowsWriteNothing) {
  std::mt19937 rng(7);
  const int width = 77;
  std::vector<uint8_t> y(width), u(39), v(39), uv(78);
  for (auto& b : y) b = static_cast<uint8_t>(rng());
  for (int i = 0; i < 39; ++i) {
    u[i] = uv[2 * i] = static_cast<uint8_t>(rng());
    v[i] = uv[2 * i + 1] = static_cast<uint8_t>(rng());
  }
  std::vector<uint8_t> planar(width * 3), interleaved(width * 3);
  qv::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, 1, planar.data());
  qv::simd::yuv420RowToRgb24(y.data(), uv.data(), uv.data() + 1, width, 2, interleaved.data());
  EXPECT_EQ(planar, interleaved);

  std::vector<uint8_t> untouched(8, 0xAB);
  for (int width : {0, -1, -100}) qv::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, 1, untouched.data());
  EXPECT_EQ(untouched, std::vector<uint8_t>(8, 0xAB));
}

}  // namespace
