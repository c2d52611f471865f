// Load-time rewrites that put the engine's operators into a graph: the rewritten model, run on the
// runtime with the operators registered, gives what the original graph gives.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ort_run.h"
#include "qv/qv_model_rewrite.h"

namespace {

using qv::test::Input;
using qv::test::uniform;

const std::string kModels = QV_OP_MODELS;

// A file that cannot be opened gives an empty vector and no error, so a missing model shows up
// only when the bytes are used.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Both models get the same options, so the rewrite is the only difference between the two runs.
// The operators must be registered before the session is created, because the runtime resolves the
// node types while loading the model.
Ort::Session sessionFrom(const std::vector<uint8_t>& bytes) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(1);
  o.SetInterOpNumThreads(1);
  qv::registerGridSampleFast(o);
  return Ort::Session(qv::test::ortEnv(), bytes.data(), bytes.size(), o);
}

// The count is what the rewrite must return. Without that check, a rewrite that did nothing would
// pass by comparing the original model with itself.
struct Case {
  const char* model;
  size_t (*rewrite)(std::vector<uint8_t>&);
  size_t count;
  std::vector<int64_t> image;
  const char* imageName;
  float tolerance;
};

// Fits the two-argument rewrite to the function pointer in Case and checks that it reports no
// error text.
size_t warpRewrite(std::vector<uint8_t>& m) {
  std::string err;
  const size_t n = qv::rewriteWarpBlockToCustomOp(m, err);
  EXPECT_EQ(err, "");
  return n;
}

TEST(RewrittenModels, MatchTheirOriginals) {
  const Case cases[] = {
      {"gs_std.onnx", &qv::rewriteGridSampleToFast, 1, {2, 3, 21, 18}, "X", 2e-6f},
      // every node but the grid's producer: cone, sampler, recombination and the corrections
      {"warp_block_40.onnx", &warpRewrite, 58, {1, 3, 40, 40}, "P_rgb", 2e-6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::vector<uint8_t> original = readFile(kModels + "/" + c.model);
    std::vector<uint8_t> rewritten = original;
    ASSERT_EQ(c.rewrite(rewritten), c.count);
    Ort::Session a = sessionFrom(original), b = sessionFrom(rewritten);
    const int64_t N = c.image[0], H = c.image[2], W = c.image[3];
    const std::vector<float> X = uniform(static_cast<size_t>(N * c.image[1] * H * W), 0.0f, 1.0f, 1);
    // Grid coordinates are normalised to -1 to 1, so a range of 1.2 also places samples outside
    // the image and exercises the border handling. For the first case this is 2 * 21 * 18 * 2 =
    // 1512 values.
    const std::vector<float> grid = uniform(static_cast<size_t>(N * H * W * 2), -1.2f, 1.2f, 2);
    const std::vector<Input> in{{c.imageName, X.data(), c.image}, {"grid", grid.data(), {N, H, W, 2}}};
    const qv::test::Output want = qv::test::runOnce(a, in), got = qv::test::runOnce(b, in);
    ASSERT_EQ(got.shape, want.shape);
    float worst = 0;
    for (size_t i = 0; i < got.data.size(); ++i) worst = std::max(worst, std::abs(got.data[i] - want.data[i]));
    EXPECT_LE(worst, c.tolerance);
  }
}

}  // namespace
