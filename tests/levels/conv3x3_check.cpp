// The 3x3 convolution on every level: every border case of small planes, whole ranges, ranges that
// start inside a sample, and item by item.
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

TEST(SimdLevels, Conv3x3Range) {
  // The generator runs on across levels and shapes, so each combination draws fresh data, while
  // the fixed seed makes the sequence repeatable.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> val(-2.0f, 2.0f);
  forEachLevel("Conv3x3Range", [&](const Level& l) {
    const int L = static_cast<int>(l.lanes);
    // Widths sit around multiples of the lane count to reach both full vectors and leftovers: 8
    // lanes give 1, 2, 7, 8, 9, 17 and 33 besides the fixed 17 and 37.
    const int widths[] = {1, 2, L - 1, L, L + 1, 2 * L + 1, 4 * L + 1, 17, 37};
    for (int W : widths)
      for (int H : {1, 2, 5})
        for (int Cin : {1, 3})
          for (int Cout : {1, 3, 5, 9}) {
            // Two samples give the item index a sample boundary to cross: with Cout = 3 the items
            // run from 0 to 5.
            const int N = 2;
            const size_t plane = static_cast<size_t>(H) * W;
            std::vector<float> in(N * Cin * plane), w(Cout * Cin * 9), b(Cout);
            for (auto& v : in) v = val(rng);
            for (auto& v : w) v = val(rng);
            for (auto& v : b) v = val(rng);
            std::vector<float> want(N * Cout * plane);
            for (int idx = 0; idx < N * Cout; ++idx)
              refConv3x3Item(in.data(), Cin, H, W, w.data(), b.data(), Cout, idx, want.data() + idx * plane);
            // Whole range, a range from mid-sample into the next, and item by item.
            const int total = N * Cout;
            // The range is never empty and end is exclusive: with total = 6, begin = 2 and a
            // second draw of 1, end is 4 and items 2 and 3 are computed.
            const int begin = static_cast<int>(rng() % total);
            const int end = begin + 1 + static_cast<int>(rng() % (total - begin));
            for (int pass = 0; pass < 3; ++pass) {
              Guarded<float> out(total * plane, 1);
              // Taken before the call, so items outside [lo, hi) can be shown to keep their old
              // contents.
              std::vector<float> before(out.data(), out.data() + total * plane);
              int lo = 0, hi = total;
              if (pass == 0) {
                l.conv3x3(in.data() + 0, N, Cin, H, W, w.data(), b.data(), Cout, out.data(), 0, total);
              } else if (pass == 1) {
                lo = begin, hi = end;
                l.conv3x3(in.data(), N, Cin, H, W, w.data(), b.data(), Cout, out.data(), begin, end);
              } else {
                // lo and hi stay at the whole range here, because the single-item calls together
                // fill every item.
                for (int idx = 0; idx < total; ++idx)
                  l.conv3x3(in.data(), N, Cin, H, W, w.data(), b.data(), Cout, out.data(), idx, idx + 1);
              }
              ASSERT_TRUE(out.guardsIntact()) << l.name << " W=" << W << " H=" << H;
              for (int idx = 0; idx < total; ++idx)
                for (size_t p = 0; p < plane; ++p) {
                  const float got = out.data()[idx * plane + p];
                  const float exp = (idx >= lo && idx < hi) ? want[idx * plane + p] : before[idx * plane + p];
                  // Comparing bits makes a single rounding difference, or a zero of the wrong
                  // sign, a failure.
                  ASSERT_EQ(bitsOf(got), bitsOf(exp)) << l.name << " pass " << pass << " W=" << W << " H=" << H
                                                      << " Cin=" << Cin << " Cout=" << Cout << " idx=" << idx
                                                      << " p=" << p;
                }
            }
          }
  });
}

}  // namespace
