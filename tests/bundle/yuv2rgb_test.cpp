// The 4:2:0 row kernel through its dispatcher: interleaved chroma and empty rows (its level checks are
// in tests/levels).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "qv/qv_driver.h"

namespace {

TEST(Yuv420RowToRgb24, InterleavedChromaEqualsPlanarAndEmptyRowsWriteNothing) {
  std::mt19937 rng(7);
  // An odd width needs 39 chroma samples, and the last one serves a single pixel.
  const int width = 77;
  std::vector<uint8_t> y(width), u(39), v(39), uv(78);
  for (auto& b : y) b = static_cast<uint8_t>(rng());
  for (int i = 0; i < 39; ++i) {
    u[i] = uv[2 * i] = static_cast<uint8_t>(rng());
    v[i] = uv[2 * i + 1] = static_cast<uint8_t>(rng());
  }
  std::vector<uint8_t> planar(width * 3), interleaved(width * 3);
  qv::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, 1, planar.data());
  // The step of 2 walks the pairs; V starts one byte after U.
  qv::simd::yuv420RowToRgb24(y.data(), uv.data(), uv.data() + 1, width, 2, interleaved.data());
  EXPECT_EQ(planar, interleaved);

  // The fill value reveals any write, and eight bytes suffice because nothing may be written.
  std::vector<uint8_t> untouched(8, 0xAB);
  // Negative widths must count as empty, not turn into huge unsigned lengths.
  for (int width : {0, -1, -100}) qv::simd::yuv420RowToRgb24(y.data(), u.data(), v.data(), width, 1, untouched.data());
  EXPECT_EQ(untouched, std::vector<uint8_t>(8, 0xAB));
}

}  // namespace
