// WarpDirector: the one-pass and two-pass forms give the same bits, interior pixels are Catmull-Rom
// samples (a numpy reference), and the operator equals the director's warp block it stands for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "error_of.h"
#include "ort_run.h"
#include "qv/qv_custom_ops.h"

namespace {

using qv::test::Input;
using qv::test::uniform;

// Random images and grids go through qv::warpDirector, and the result is held against the two band
// passes, a reference file and two ONNX graphs. Runs of the same kernel are compared byte by byte,
// while the reference file and the graph block get a small tolerance. Images are planar, three
// planes of W * H floats, and grids interleave x and y for each pixel. The operator tests open a
// session from kModels and feed it the same buffers as the plain function.
const std::string kModels = QV_OP_MODELS;

std::vector<float> twoPass(const std::vector<float>& X, const std::vector<float>& grid, int W, int H) {
  std::vector<float> planes(static_cast<size_t>(W) * H * 12), out(X.size());
  // Bands of uneven height: the gather must see the planes of every row.
  for (int r = 0; r < H; r += 5) qv::warpDirectorPlanesBand(X.data(), planes.data(), W, H, r, std::min(H, r + 5));
  // The gather starts only after the loop above has filled planes for the whole image, since a
  // grid value can point an output row at a distant source row. With H = 13 its bands end at 3, 6,
  // 9, 12 and 13, while the first pass ends at 5, 10 and 13, so the passes are cut at different
  // rows.
  for (int r = 0; r < H; r += 3) qv::warpDirectorGatherBand(planes.data(), grid.data(), out.data(), W, H, r, std::min(H, r + 3));
  return out;
}

TEST(WarpDirector, OnePassEqualsTwoPassBitForBit) {
  struct Case {
    const char* name;
    int W, H;
    // A range wider than -1 to 1 sends samples outside the image, which brings in the border
    // handling.
    float lo, hi;  // grid range
  };
  const Case cases[] = {
      {"inside", 17, 13, -0.9f, 0.9f},
      {"past the borders", 9, 20, -1.6f, 1.6f},
      {"far outside", 6, 5, -40.0f, 40.0f},
      {"a 1 x 1 image", 1, 1, -1.5f, 1.5f},
      {"one row", 23, 1, -1.1f, 1.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> X = uniform(3 * static_cast<size_t>(c.W) * c.H, 0.0f, 1.0f, 1);
    std::vector<float> grid = uniform(2 * static_cast<size_t>(c.W) * c.H, c.lo, c.hi, 2);
    grid[0] = NAN;  // must stay inside the image, whatever it gives
    // Entry 3 is the y of the second pixel. The 1 x 1 image has a grid of just two floats, so the
    // guard keeps this write inside the vector.
    if (grid.size() > 3) grid[3] = INFINITY;
    const std::vector<float> two = twoPass(X, grid, c.W, c.H);
    std::vector<float> one(X.size());
    qv::warpDirector(X.data(), grid.data(), one.data(), c.W, c.H);
    // Bytes are compared because a NaN in both results would be unequal to itself as a float, and
    // 0 and -0 would pass as equal.
    EXPECT_EQ(std::memcmp(one.data(), two.data(), one.size() * 4), 0);
  }
}

TEST(WarpDirector, InteriorPixelsAreCatmullRom) {
  std::ifstream f(kModels + "/warp_ref.bin", std::ios::binary);
  // The file starts with height then width as 32-bit integers, followed by the image, the grid and
  // the expected output as floats.
  int32_t hw[2];
  f.read(reinterpret_cast<char*>(hw), 8);
  const int H = hw[0], W = hw[1];
  const size_t px = static_cast<size_t>(W) * H;
  std::vector<float> X(3 * px), grid(2 * px), ref(3 * px), out(3 * px);
  f.read(reinterpret_cast<char*>(X.data()), static_cast<std::streamsize>(X.size() * 4));
  f.read(reinterpret_cast<char*>(grid.data()), static_cast<std::streamsize>(grid.size() * 4));
  f.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(ref.size() * 4));
  // A float block that comes up short fails here, before leftover zeros are taken for reference
  // values.
  ASSERT_TRUE(f.good());
  qv::warpDirector(X.data(), grid.data(), out.data(), W, H);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], ref[i], 2e-6) << i;
}

TEST(WarpDirector, EdgeCases) {
  const int W = 7, H = 4;
  const std::vector<float> X = uniform(3 * W * H, 0.0f, 1.0f, 3);
  // Planar index: at(2, 1, 0) reads element (2 * 4 + 1) * 7 + 0 = 63.
  auto at = [&](int c, int y, int x) { return X[(static_cast<size_t>(c) * H + y) * W + x]; };
  // Points every output pixel at the same grid position, so the first pixel of plane c is as good
  // as any other.
  auto sample = [&](float gx, float gy, int c) {
    std::vector<float> grid(2 * W * H), out(3 * W * H);
    for (size_t i = 0; i < grid.size(); i += 2) grid[i] = gx, grid[i + 1] = gy;
    qv::warpDirector(X.data(), grid.data(), out.data(), W, H);
    return out[static_cast<size_t>(c) * W * H];
  };
  // A pixel centre: every correction is 0.
  EXPECT_EQ(sample((2 * 3 + 1.0f) / W - 1, (2 * 2 + 1.0f) / H - 1, 1), at(1, 2, 3));
  // gx = -1: column 0 only, kx = 1/8 on Dx of column 0, which is its right neighbour less itself.
  const float gy = (2 * 1 + 1.0f) / H - 1;
  // gy is 3 / 4 - 1 = -0.25, the centre of row 1, so no vertical correction enters. gx = -1 is the
  // image's left edge, half a pixel from the centre of column 0.
  EXPECT_FLOAT_EQ(sample(-1.0f, gy, 2), at(2, 1, 0) - 0.125f * (at(2, 1, 1) - at(2, 1, 0)));
  // A 1 x 1 image: every tap is the pixel and the second differences are 0.
  const float one[3] = {0.25f, 0.5f, 0.75f}, grid[2] = {0.6f, -0.3f};
  float out[3];
  qv::warpDirector(one, grid, out, 1, 1);
  for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(out[c], one[c]);
}

TEST(WarpDirector, OperatorEqualsTheWarpBlock) {
  // The size is fixed by the two 40 x 40 models loaded below.
  const int64_t S = 40;
  Ort::Session node = qv::test::opSession(kModels + "/warp_node_40.onnx");
  Ort::Session block = qv::test::opSession(kModels + "/warp_block_40.onnx");
  // The grid reaches past the borders, so the two graphs must agree on edge handling as well as on
  // interior pixels.
  const std::vector<float> P = uniform(3 * S * S, 0.0f, 1.0f, 4), grid = uniform(2 * S * S, -1.3f, 1.3f, 5);
  const std::vector<Input> in{{"P_rgb", P.data(), {1, 3, S, S}}, {"grid", grid.data(), {1, S, S, 2}}};
  const qv::test::Output a = qv::test::runOnce(node, in), b = qv::test::runOnce(block, in);
  // The loop below indexes b by the size of a, so differing shapes must stop the test first.
  ASSERT_EQ(a.shape, b.shape);
  for (size_t i = 0; i < a.data.size(); ++i) ASSERT_NEAR(a.data[i], b.data[i], 1e-5) << i;

  std::vector<float> plain(P.size());
  qv::warpDirector(P.data(), grid.data(), plain.data(), S, S);
  // The node must give the plain function's exact bits; only the block graph, which computes the
  // warp by other operations, is allowed rounding differences.
  EXPECT_EQ(std::memcmp(plain.data(), a.data.data(), plain.size() * 4), 0);
}

TEST(WarpDirector, OneKernelServesImagesOfTwoSizes) {
  Ort::Session s = qv::test::opSession(kModels + "/warp_open.onnx");
  // One session sees a large image, then a small one, then a middle one, so anything kept at the
  // size of an earlier run would show up as a wrong result.
  for (int size : {40, 7, 19}) {
    const size_t px = static_cast<size_t>(size) * size;
    const std::vector<float> X = uniform(2 * 3 * px, 0.0f, 1.0f, size), grid = uniform(2 * 2 * px, -1.1f, 1.1f, size + 1);
    const qv::test::Output o =
        qv::test::runOnce(s, {{"X", X.data(), {2, 3, size, size}}, {"grid", grid.data(), {2, size, size, 2}}});
    for (int n = 0; n < 2; ++n) {
      std::vector<float> want(3 * px);
      // Each batch item is warped alone with its own image and grid. At size 7, px is 49, so item
      // 1 starts at float 147 of X and float 98 of grid.
      qv::warpDirector(X.data() + n * 3 * px, grid.data() + n * 2 * px, want.data(), size, size);
      EXPECT_EQ(std::memcmp(want.data(), o.data.data() + n * 3 * px, want.size() * 4), 0) << size << " item " << n;
    }
  }
}

TEST(WarpDirector, OperatorRefusals) {
  Ort::Session s = qv::test::opSession(kModels + "/warp_open.onnx");
  // The buffers fit the largest shapes below: 4 * 5 * 6 = 120 image floats and 5 * 6 * 2 = 60 grid
  // floats. The second case declares smaller shapes over the same memory.
  const std::vector<float> X(4 * 5 * 6, 0.5f), grid(5 * 6 * 2, 0.0f);
  struct Case {
    std::vector<int64_t> x, grid;
    const char* text;
  };
  const Case cases[] = {
      {{1, 4, 5, 6}, {1, 5, 6, 2},
       "com.corvatel::WarpDirector: this node warps the director's 3-channel source and the graph handed it C=4. "
       "REFUSING rather than writing a frame nobody asked for."},
      {{1, 3, 5, 6}, {1, 5, 3, 2}, "com.corvatel::WarpDirector: grid [1, 5, 3, 2] does not match image [1, 3, 5, 6] as [N, H, W, 2]"},
  };
  for (const Case& c : cases) {
    const std::string err = qv::test::errorOf(
        [&] { qv::test::runOnce(s, {{"X", X.data(), c.x}, {"grid", grid.data(), c.grid}}); });
    // The message is searched for inside the error, which leaves room for text put around it by
    // the runtime.
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }
}

}  // namespace
