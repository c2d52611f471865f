// The Lanczos paste row on every level, byte for byte against the plain reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/levels/level_registry.h"
#include "tests/levels/paste_reference.h"

namespace {

using namespace qvtest;

// The paste row kernel: random weights (so sums leave 0..255 both ways), masks that are full, random
// or near the rounding ties, and crop positions inside, around and far outside the crop. The rest of
// the row must keep its bytes.
TEST(SimdLevels, PasteLanczos8Row) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> weight(-0.3f, 1.2f), value(0.0f, 255.0f);
  forEachLevel("PasteLanczos8Row", [&](const Level& l) {
    for (int32_t side : {1, 2, 5, 8, 9, 16, 33})
      for (int trial = 0; trial < 12; ++trial) {
        std::vector<float> rgbx(static_cast<size_t>(side) * side * 4), lanczos(32 * 8), bilinear(32 * 2);
        for (size_t i = 0; i < rgbx.size(); ++i) rgbx[i] = i % 4 == 3 ? 0.0f : value(rng);
        for (float& w : lanczos) w = weight(rng);
        for (int p = 0; p < 32; ++p) bilinear[2 * p] = 1 - p / 32.0f, bilinear[2 * p + 1] = p / 32.0f;
        std::vector<uint8_t> mask(static_cast<size_t>(side) * side);
        for (uint8_t& m : mask) m = trial % 3 == 0 ? 255 : trial % 3 == 1 ? static_cast<uint8_t>(rng()) : rng() % 4;
        const int32_t x0 = static_cast<int32_t>(rng() % 6);
        const int32_t x1 = x0 - 1 + static_cast<int32_t>(rng() % 48);
        const int32_t rowU = static_cast<int32_t>(rng() % 4096) - 2048, rowV = static_cast<int32_t>(rng() % 4096) - 2048;
        std::vector<int32_t> colU(std::max(x1 - x0 + 1, 1)), colV(colU.size());
        const int32_t span = (side + 6) * 1024;
        for (size_t k = 0; k < colU.size(); ++k) {
          colU[k] = static_cast<int32_t>(rng() % span) - 3 * 1024 - rowU;
          colV[k] = static_cast<int32_t>(rng() % span) - 3 * 1024 - rowV;
        }
        const size_t bytes = 3 * static_cast<size_t>(x1 + 3);
        Guarded<uint8_t> row(bytes, trial % 3);
        for (size_t i = 0; i < bytes; ++i) row.data()[i] = static_cast<uint8_t>(rng());
        std::vector<uint8_t> want(row.data(), row.data() + bytes);
        qvtest::refPasteLanczos8Row(rgbx.data(), side, mask.data(), lanczos.data(), bilinear.data(), colU.data(),
                                    colV.data(), rowU, rowV, x0, x1, want.data());
        l.pasteRow(rgbx.data(), side, mask.data(), lanczos.data(), bilinear.data(), colU.data(), colV.data(), rowU, rowV,
              x0, x1, row.data());
        ASSERT_TRUE(row.guardsIntact()) << l.name << " side " << side;
        for (size_t i = 0; i < bytes; ++i)
          ASSERT_EQ(row.data()[i], want[i]) << l.name << " side " << side << " trial " << trial << " byte " << i;
      }
  });
}

}  // namespace
