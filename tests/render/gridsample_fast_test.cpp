// GridSampleFast: the plain and fused forms on their edge cases, the operator against the runtime's own
// GridSample (and the operator project's border-padding case), and the domain's registration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "error_of.h"
#include "ort_run.h"
#include "qv/qv_custom_ops.h"
#include "render/gridsample_fast_internal.h"

namespace {

using qv::test::Input;

// Directory of the operator models, fixed at compile time by a macro; file names are appended with
// their own leading slash.
const std::string kModels = QV_OP_MODELS;

using BandFn = void (*)(const float*, const float*, float*, int, int, int, int, int, int, int);

// A named implementation under test. The calls below pass image, grid and output, then C, H, W,
// then H and W again, then the first row and the row after the last.
struct Form {
  const char* name;
  BandFn band;
};

// The fused form joins only when the processor can run it, since calling it elsewhere would hit
// illegal instructions. On such a machine the tests still pass on the plain form alone, and the
// printed line is the only sign of that.
std::vector<Form> forms() {
  std::vector<Form> f{{"plain", &qv::gsf::bandPlain}};
  if (qv::gsf::hasFused()) f.push_back({"fused", &qv::gsf::bandFused});
  else std::printf("  fused form skipped (no AVX2 and FMA on this processor)\n");
  return f;
}

// Bilinear sampling with border behaviour in double precision, one pixel of one channel.
double reference(const std::vector<float>& X, int c, int H, int W, float gx, float gy) {
  // Maps -1..1 to the outer edges of the image, not to the centres of its end pixels. With W = 16,
  // the centre of column 5 is gx = 11/16 - 1 = -0.3125, and 0.34375 * 16 - 0.5 gives back 5.
  // Clamping the position to 0..W-1 is what repeats the border.
  const double ix = std::clamp(((gx + 1.0) * 0.5) * W - 0.5, 0.0, W - 1.0);
  const double iy = std::clamp(((gy + 1.0) * 0.5) * H - 0.5, 0.0, H - 1.0);
  const int x0 = static_cast<int>(std::floor(ix)), y0 = static_cast<int>(std::floor(iy));
  // On the last column x0 is already W - 1, so the right neighbour is held there to keep the read
  // inside. Its weight fx is 0 in that case. A 1 x 1 image reads its single pixel four times.
  const int x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
  const double fx = ix - x0, fy = iy - y0;
  auto at = [&](int y, int x) { return static_cast<double>(X[(static_cast<size_t>(c) * H + y) * W + x]); };
  return (at(y0, x0) * (1 - fx) + at(y0, x1) * fx) * (1 - fy) + (at(y1, x0) * (1 - fx) + at(y1, x1) * fx) * fy;
}

// Planes lie one after another, each row by row. Tests also use this for grids by doubling W, as a
// grid holds two numbers per output pixel. The cast comes first so that the whole product is
// computed in size_t.
std::vector<float> randomImage(int C, int H, int W, unsigned seed) {
  return qv::test::uniform(static_cast<size_t>(C) * H * W, -1.0f, 2.0f, seed);
}

// Grid coordinates: a pixel centre, the outer edges, far outside.
float centre(int i, int n) { return (2.0f * i + 1.0f) / n - 1.0f; }

TEST(GridSampleFast, KernelCasesAgainstReference) {
  struct Case {
    const char* name;
    int C, H, W;
    float gx, gy;  // NaN: a random coordinate in [-1.2, 1.2] per pixel
  };
  // NaN marks a coordinate to be drawn at random. It has to be found with isnan, because NaN does
  // not compare equal even to itself.
  const float kRandom = NAN;
  // Widths 13, 16 and 7 give one group of eight columns with five left over, two whole groups, and
  // no whole group. The fixed coordinates cover both ends of the clamp and an image where all
  // neighbours coincide.
  const Case cases[] = {
      {"left and top edges", 2, 5, 9, -1.0f, -1.0f},
      {"right and bottom edges", 2, 5, 9, 1.0f, 1.0f},
      {"far outside", 3, 6, 8, 40.0f, -55.0f},
      {"a pixel centre", 1, 4, 16, centre(5, 16), centre(2, 4)},
      {"a 1 x 1 image", 3, 1, 1, 0.3f, -0.7f},
      {"fused and plain columns, two bands", 3, 17, 13, kRandom, kRandom},
      {"width of a multiple of 8", 2, 9, 16, kRandom, kRandom},
      {"width below 8", 2, 3, 7, kRandom, kRandom},
  };
  for (const Form& form : forms())
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ": " + c.name);
      const std::vector<float> X = randomImage(c.C, c.H, c.W, 3);
      std::vector<float> grid(static_cast<size_t>(c.H) * c.W * 2);
      // Seeded anew for each case, so both forms see the same grid and a failure repeats on the
      // next run.
      std::mt19937 rng(11);
      std::uniform_real_distribution<float> u(-1.2f, 1.2f);
      for (size_t i = 0; i < grid.size(); i += 2) {
        grid[i] = std::isnan(c.gx) ? u(rng) : c.gx;
        grid[i + 1] = std::isnan(c.gy) ? u(rng) : c.gy;
      }
      // A pixel that the band fails to write keeps -7, which lies outside the -1 to 2 asked for in
      // randomImage and so cannot pass as a blend of image values.
      std::vector<float> out(X.size(), -7.0f);
      form.band(X.data(), grid.data(), out.data(), c.C, c.H, c.W, c.H, c.W, 0, c.H);
      for (int ch = 0; ch < c.C; ++ch)
        for (int p = 0; p < c.H * c.W; ++p) {
          const double want = reference(X, ch, c.H, c.W, grid[2 * p], grid[2 * p + 1]);
          // The forms work on floats while the reference uses doubles, so a small absolute
          // difference is allowed.
          ASSERT_NEAR(out[static_cast<size_t>(ch) * c.H * c.W + p], want, 2e-6) << "channel " << ch << " pixel " << p;
        }
    }
}

TEST(GridSampleFast, PixelCentresAreExact) {
  for (const Form& form : forms()) {
    const int H = 4, W = 16;  // powers of 2: the centres' coordinates come back exactly
    const std::vector<float> X = randomImage(2, H, W, 5);
    std::vector<float> grid, out(X.size());
    // The grid mirrors each row, so a plain copy of the image would not pass. Output column 0 asks
    // for column 15: centre(15, 16) is 0.9375, and 0.96875 * 16 - 0.5 is exactly 15. With no
    // fraction left, the sample must equal the source pixel bit for bit.
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) grid.insert(grid.end(), {centre(W - 1 - x, W), centre(y, H)});
    form.band(X.data(), grid.data(), out.data(), 2, H, W, H, W, 0, H);
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          ASSERT_EQ(out[(static_cast<size_t>(c) * H + y) * W + x], X[(static_cast<size_t>(c) * H + y) * W + W - 1 - x])
              << form.name;
  }
}

TEST(GridSampleFast, NonFiniteCoordinatesStayInside) {
  const float kInf = INFINITY;
  // Eight x, y pairs for an image of one row and eight columns. 3e38 is finite, but scaling it by
  // half the width passes the largest float and gives infinity. Just the last pair has its value
  // checked; the others need only be sampled without reading outside the image.
  const float grid[] = {NAN, 0.0f, 0.0f, NAN, kInf, -kInf, 3e38f, -3e38f, NAN, NAN, -kInf, 1e30f, 0.1f, 0.2f, 1e9f, 0.0f};
  const std::vector<float> X = randomImage(1, 1, 8, 2);
  for (const Form& form : forms()) {
    std::vector<float> out(8);
    form.band(X.data(), grid, out.data(), 1, 1, 8, 1, 8, 0, 1);
    EXPECT_EQ(out[7], X[7]) << form.name;  // 1e9 is far right: the last pixel
  }
}

TEST(GridSampleFast, BandWritesOnlyItsRows) {
  struct Case {
    int r0, r1, first, last;  // rows written: [first, last)
  };
  // Row ranges are cut to the image: -3..5 writes rows 0 to 4, and 16..40 writes row 16 alone. An
  // empty range such as 4..4 and a reversed one such as 9..2 write nothing.
  const Case cases[] = {{-3, 5, 0, 5}, {16, 40, 16, 17}, {4, 4, 0, 0}, {9, 2, 0, 0}, {0, 17, 0, 17}};
  const int C = 2, H = 17, W = 9;
  const std::vector<float> X = randomImage(C, H, W, 1);
  const std::vector<float> grid = randomImage(1, H, W * 2, 8);
  std::vector<float> all(X.size());
  // The whole image in one call is the expected result. Bands are compared with it exactly, so
  // splitting the rows must not change a single bit.
  qv::gridsample_fast(X.data(), grid.data(), all.data(), C, H, W);
  for (const Case& c : cases) {
    // Rows outside the band must still hold this -9 afterwards, since bands of one image share an
    // output buffer.
    std::vector<float> out(X.size(), -9.0f);
    qv::gridsample_fast_band(X.data(), grid.data(), out.data(), C, H, W, c.r0, c.r1);
    for (int ch = 0; ch < C; ++ch)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const size_t i = (static_cast<size_t>(ch) * H + y) * W + x;
          EXPECT_EQ(out[i], y >= c.first && y < c.last ? all[i] : -9.0f) << c.r0 << ".." << c.r1 << " row " << y;
        }
  }
}

// One array from a reference file, with its dimensions and its values in row-major order.
struct Blob {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// Each array is stored as an int32 rank, that many int32 dimensions, then the floats, with nothing
// between arrays. The file carries no count, so the caller must know it. Rank 0 leaves n at 1, a
// single value.
std::vector<Blob> readBlobs(const std::string& path, int count) {
  std::ifstream f(path, std::ios::binary);
  std::vector<Blob> blobs(static_cast<size_t>(count));
  for (Blob& b : blobs) {
    int32_t rank = 0;
    f.read(reinterpret_cast<char*>(&rank), 4);
    size_t n = 1;
    for (int32_t i = 0; i < rank; ++i) {
      int32_t d = 0;
      f.read(reinterpret_cast<char*>(&d), 4);
      b.shape.push_back(d);
      n *= static_cast<size_t>(d);
    }
    b.data.resize(n);
    f.read(reinterpret_cast<char*>(b.data.data()), static_cast<std::streamsize>(n * 4));
  }
  // A short read sets a failure state that stays set, so one check after the loop covers every
  // read. EXPECT records the failure but still returns the blobs.
  EXPECT_TRUE(f.good()) << path;
  return blobs;
}

TEST(GridSampleFast, OperatorMatchesStandardGridSample) {
  struct Case {
    const char* name;
    int64_t N, C, H, W, Ho, Wo;
  };
  const Case cases[] = {
      {"renderer-like, two bands", 1, 3, 17, 13, 17, 13},
      {"batch of two", 2, 4, 33, 40, 33, 40},
      {"grid smaller than the image", 1, 2, 9, 12, 3, 5},
      {"grid larger than the image", 1, 1, 4, 3, 20, 18},
  };
  Ort::Session fast = qv::test::opSession(kModels + "/gs_fast.onnx");
  Ort::Session std_ = qv::test::opSession(kModels + "/gs_std.onnx");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The batch is folded into the channels here and into the rows of the grid below, because the
    // memory layout is the same: [2, 4, 33, 40] is eight planes of 33 x 40.
    const std::vector<float> X = randomImage(static_cast<int>(c.N * c.C), static_cast<int>(c.H), static_cast<int>(c.W), 6);
    const std::vector<float> grid = randomImage(1, static_cast<int>(c.N * c.Ho), static_cast<int>(c.Wo * 2), 7);
    const std::vector<Input> in{{"X", X.data(), {c.N, c.C, c.H, c.W}}, {"grid", grid.data(), {c.N, c.Ho, c.Wo, 2}}};
    const qv::test::Output a = qv::test::runOnce(fast, in), b = qv::test::runOnce(std_, in);
    // Equal shapes have to be settled first, as the loop indexes both outputs by the size of one.
    ASSERT_EQ(a.shape, b.shape);
    for (size_t i = 0; i < a.data.size(); ++i) ASSERT_NEAR(a.data[i], b.data[i], 2e-6) << i;
  }

  // The three arrays are the image, the grid and the expected output, in that order.
  const std::vector<Blob> border = readBlobs(kModels + "/gs_border.bin", 3);
  const qv::test::Output o =
      qv::test::runOnce(fast, {{"X", border[0].data.data(), border[0].shape}, {"grid", border[1].data.data(), border[1].shape}});
  ASSERT_EQ(o.shape, border[2].shape);
  for (size_t i = 0; i < o.data.size(); ++i) EXPECT_NEAR(o.data[i], border[2].data[i], 1e-6) << "border case " << i;
}

TEST(GridSampleFast, OperatorRefusesGridsThatDoNotFit) {
  Ort::Session fast = qv::test::opSession(kModels + "/gs_fast.onnx");
  // The grid has 64 values, exactly what two batches of 4 x 4 points need, but is shaped [1, 8, 4,
  // 2]. A check of element counts would let it through, so the refusal has to come from the
  // shapes.
  const std::vector<float> X(2 * 4 * 4, 0.5f), grid(4 * 4 * 2 * 2, 0.0f);
  const std::string err = qv::test::errorOf(
      [&] { qv::test::runOnce(fast, {{"X", X.data(), {2, 1, 4, 4}}, {"grid", grid.data(), {1, 8, 4, 2}}}); });
  EXPECT_NE(err.find("com.corvatel::GridSampleFast: image [2, 1, 4, 4] and grid [1, 8, 4, 2] do not make "
                     "[N, C, H, W] and [N, Ho, Wo, 2]"),
            std::string::npos)
      << err;
}

TEST(GridSampleFast, EitherRegistrationServesBothOperators) {
  // Fresh options for each function show that either one alone is enough to load both models. An
  // empty error text means that the session was built.
  for (auto reg : {&qv::registerGridSampleFast, &qv::registerWarpDirector}) {
    Ort::SessionOptions o;
    o.SetIntraOpNumThreads(1);
    o.SetInterOpNumThreads(1);
    reg(o);
    EXPECT_EQ(qv::test::errorOf([&] { Ort::Session(qv::test::ortEnv(), (kModels + "/gs_fast.onnx").c_str(), o); }), "");
    EXPECT_EQ(qv::test::errorOf([&] { Ort::Session(qv::test::ortEnv(), (kModels + "/warp_open.onnx").c_str(), o); }),
              "");
  }
  // Repeated calls must hand out the same domain object, not a new one each time.
  EXPECT_EQ(&qv::corvatelDomain(), &qv::corvatelDomain());
}

}  // namespace
