/*
 * Checks the rewrite that replaces a cubic 2x Resize in front of a Conv by a chain containing a
 * DepthToSpace. A table of small graphs fixes which ones qualify, a second test compares the
 * inserted weights with the cubic taps, and the last one runs fixtures before and after the
 * rewrite. The first two tests only inspect bytes and never run a model, which is why their Conv
 * weights can be declared with a shape but no values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "model_bytes.h"
#include "qv/qv_model_rewrite.h"

namespace {

using namespace qv::test;

const std::string kDir = QV_REWRITE_FIXTURES;

// The smallest set of attributes that is accepted. The cubic coefficient is left out and so has
// its ONNX default of -0.75.
Bytes cubicAttrs() {
  return concat({attrS("mode", "cubic"), attrS("coordinate_transformation_mode", "half_pixel")});
}

// One factor for each of batch, channels, height and width, so only the last two are doubled.
Bytes scalesInit(const std::vector<float>& v = {1, 1, 2, 2}) { return floatInit("scales", {4}, v); }

// x -> [Add bias] -> Resize -> Conv(W [co, ci, 3, 3]).
Bytes headGraph(const Bytes& resizeNode, int64_t co = 64, int64_t ci = 64, const Bytes& convAttrs = {},
                const Bytes& extra = {}) {
  // extra takes further nodes or initializers. The Conv sees ci times group channels, so the
  // "group 4" case passes ci = 16 for 4 * 16 = 64.
  return concat({resizeNode, node("Conv", {"Y", "W"}, {"Z"}, convAttrs), scalesInit(),
                 floatInit("W", {co, ci, 3, 3}, {}), input("X", {1, 64, 8, 8}), extra});
}

// The empty second name is the unused roi input. It must be kept, because scales is recognised by
// its place as the third input.
Bytes resizeNode(const Bytes& attrs, std::vector<std::string> in = {"X", "", "scales"}, const char* domain = nullptr) {
  return node("Resize", in, {"Y"}, attrs, "", domain);
}

// Searches the graph's initializers (field 5) by tensor name (field 8). An unknown name gives an
// empty vector, which the caller's size check catches.
std::vector<float> initFloats(const Bytes& m, const std::string& name) {
  qv::GsReader r{qv::gsGraphOf(m)};
  std::vector<float> v;
  for (qv::GsField f; r.next(f);)
    if (f.field == 5 && f.wire == 2 && qv::gsFirstStr({f.data, f.len}, 8) == name) qv::hcTensorFloats({f.data, f.len}, v);
  return v;
}

TEST(HeadCubicResize, RewritesOnlyTheOneCubicResizeFeedingAFloatConv) {
  const Bytes plain = resizeNode(cubicAttrs());
  const Bytes bias64 = node("Add", {"X0", "bias"}, {"X"});
  // hcInit() takes the ONNX element type as a number: 10 is half precision, and 11 below is
  // double. Both are used for cases that must be rejected.
  Bytes halfW;
  qv::hcInit(halfW, "W", 10, {64, 64, 3, 3}, nullptr, 0);
  Bytes doubleScales;
  qv::hcInit(doubleScales, "scales", 11, {4}, nullptr, 0);
  Bytes constScales = node("Constant", {}, {"scales"}, [] {
    Bytes t;
    const float v[] = {1, 1, 2, 2};
    qv::hcInit(t, "", 1, {4}, v, 16);
    Bytes a;
    a.insert(a.end(), {0x0A, 0x05, 'v', 'a', 'l', 'u', 'e', 0x2A});  // name "value", then t (field 5)
    // Two bytes are enough because the tensor holds 16 bytes of data and a short header, so its
    // length stays below 128 and fits in one varint byte.
    const Bytes payload(t.begin() + 2, t.end());  // strip the graph field's tag and length
    qv::gsPutVarint(a, payload.size());
    a.insert(a.end(), payload.begin(), payload.end());
    Bytes attr;
    qv::gsPutBytes(attr, 5, a.data(), a.size());
    return attr;
  }());
  // Each rejected case departs from an accepted graph in one respect. The bias case fails because
  // 64 bias values contradict the 32 channels of the Conv, and "name in use" because the graph
  // already has a tensor called rz0_padout. Unlike the GridSample and MatMul rewrites, this one
  // also rejects a node whose domain is written out as ai.onnx.
  const struct {
    const char* what;
    Bytes graph;
    size_t count;
    int64_t channels;
  } cases[] = {
      {"plain", headGraph(plain), 1, 64},
      {"scales from a Constant", concat({constScales, plain, node("Conv", {"Y", "W"}, {"Z"}),
                                         floatInit("W", {64, 64, 3, 3}, {})}), 1, 64},
      {"group 4", headGraph(plain, 64, 16, attrI("group", 4)), 1, 64},
      {"per-channel bias agrees", headGraph(plain, 64, 64, {}, concat({bias64, floatInit("bias", {64, 1, 1}, {})})), 1, 64},
      {"per-channel bias disagrees", headGraph(plain, 32, 32, {}, concat({bias64, floatInit("bias", {64, 1, 1}, {})})), 0, 0},
      {"domain ai.onnx", headGraph(resizeNode(cubicAttrs(), {"X", "", "scales"}, "ai.onnx")), 0, 0},
      {"sizes input", headGraph(resizeNode(cubicAttrs(), {"X", "", "scales", "sizes"})), 0, 0},
      {"roi named", headGraph(resizeNode(cubicAttrs(), {"X", "roi", "scales"})), 0, 0},
      {"axes", headGraph(resizeNode(concat({cubicAttrs(), attrIs("axes", {2, 3})}))), 0, 0},
      {"antialias", headGraph(resizeNode(concat({cubicAttrs(), attrI("antialias", 1)}))), 0, 0},
      {"exclude_outside", headGraph(resizeNode(concat({cubicAttrs(), attrI("exclude_outside", 1)}))), 0, 0},
      {"keep_aspect_ratio_policy", headGraph(resizeNode(concat({cubicAttrs(), attrS("keep_aspect_ratio_policy", "not_larger")}))), 0, 0},
      {"linear", headGraph(resizeNode(concat({attrS("mode", "linear"), attrS("coordinate_transformation_mode", "half_pixel")}))), 0, 0},
      {"asymmetric", headGraph(resizeNode(concat({attrS("mode", "cubic"), attrS("coordinate_transformation_mode", "asymmetric")}))), 0, 0},
      {"two Resizes", headGraph(plain, 64, 64, {}, node("Resize", {"X", "", "scales"}, {"Y2"}, cubicAttrs())), 0, 0},
      {"read by a Mul", concat({plain, node("Mul", {"Y", "W"}, {"Z"}), scalesInit(), floatInit("W", {64, 64, 3, 3}, {})}), 0, 0},
      {"read twice", headGraph(plain, 64, 64, {}, node("Relu", {"Y"}, {"Y3"})), 0, 0},
      {"group 0", headGraph(plain, 64, 64, attrI("group", 0)), 0, 0},
      {"name in use", headGraph(plain, 64, 64, {}, node("Relu", {"X"}, {"rz0_padout"})), 0, 0},
      {"double scales", concat({plain, node("Conv", {"Y", "W"}, {"Z"}), doubleScales, floatInit("W", {64, 64, 3, 3}, {})}), 0, 0},
      {"half-precision weights", concat({plain, node("Conv", {"Y", "W"}, {"Z"}), scalesInit(), halfW}), 0, 0},
  };
  for (const auto& c : cases) {
    const Bytes original = model(c.graph);
    Bytes m = original;
    ASSERT_EQ(qv::rewriteHeadCubicResize(m), c.count) << c.what;
    if (c.count == 0) {
      EXPECT_EQ(m, original) << c.what;
      continue;
    }
    std::vector<std::string> ops;
    for (const auto& n : nodesOf(m)) ops.push_back(n.op);
    EXPECT_NE(std::find(ops.begin(), ops.end(), "DepthToSpace"), ops.end()) << c.what;
    const Bytes once = m;
    EXPECT_EQ(qv::rewriteHeadCubicResize(m), 0u) << c.what;
    EXPECT_EQ(m, once) << c.what;
  }
}

TEST(HeadCubicResize, WeightsAreTheCubicTapsPerPhase) {
  for (float a : {-0.75f, -0.5f}) {
    // The default coefficient is tested by omitting the attribute, and -0.5 by appending it.
    const Bytes attrs = a == -0.75f ? cubicAttrs() : concat({cubicAttrs(), [] {
      Bytes at{0x0A, 0x0D, 'c', 'u', 'b', 'i', 'c', '_', 'c', 'o', 'e', 'f', 'f', '_', 'a', 0x15, 0, 0, 0, 0xBF};
      Bytes f;
      qv::gsPutBytes(f, 5, at.data(), at.size());
      return f;
    }()});
    Bytes m = model(headGraph(resizeNode(attrs)));
    ASSERT_EQ(qv::rewriteHeadCubicResize(m), 1u);
    const std::vector<float> w = initFloats(m, "rz0_dw_w");
    // 64 channels with 4 phases each and 5 * 5 weights per phase make 6400 values.
    ASSERT_EQ(w.size(), 64u * 4 * 25);
    // Output pixel 0 lies at (0 + 0.5) / 2 - 0.5 = -0.25 in the source, so source pixels -2 to 1
    // are at distances 1.75, 0.75, 0.25 and 1.25, and the taps stand in that order. Each row sums
    // to 1, which keeps flat areas unchanged.
    const double t75[2][4] = {{-0.03515625, 0.26171875, 0.87890625, -0.10546875},
                              {-0.0234375, 0.2265625, 0.8671875, -0.0703125}};
    const double* t = t75[a == -0.75f ? 0 : 1];
    // The kernel spans offsets -2 to 2, but an even output pixel reaches only from -2 to 1, so the
    // fifth weight is 0.
    const double v[5] = {t[0], t[1], t[2], t[3], 0};
    for (int ch : {0, 63})
      for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
          EXPECT_EQ(w[((ch * 4 + 0) * 5 + i) * 5 + j], float(v[i] * v[j])) << a;
          // Phase 3 is odd in both directions. Its position is +0.25 instead of -0.25, so it uses
          // the same taps mirrored along both axes. The last weight of channel 63 has index ((63 *
          // 4 + 3) * 5 + 4) * 5 + 4 = 6399, the end of the array.
          EXPECT_EQ(w[((ch * 4 + 3) * 5 + (4 - i)) * 5 + (4 - j)], float(v[i] * v[j])) << a;
        }
  }
}

TEST(HeadCubicResize, ChainMatchesTheRuntimesCubicResize) {
  // The operator test's own cubic upsampling, and a 4-channel head of our own.
  const Bytes patched = readFile(kDir + "/resize_cubic.onnx");
  Bytes m = patched;
  ASSERT_EQ(qv::rewriteHeadCubicResize(m), 1u);
  const std::vector<Tensor> in{readTensor(kDir + "/resize_cubic.in0.pb", "X")};
  const Tensor ref = readTensor(kDir + "/resize_cubic.out.pb");
  const std::vector<float> got = run(m, in), orig = run(patched, in);
  ASSERT_EQ(got.size(), ref.data.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(orig[i], ref.data[i], 1e-5f);
    // The tolerance grows with the size of the value but never drops below 1e-5, so results near
    // zero are not held to an unreachable limit.
    EXPECT_NEAR(got[i], orig[i], 1e-5f * std::max(1.0f, std::fabs(orig[i])));
  }

  const Bytes head = readFile(kDir + "/head.onnx");
  Bytes rewritten = head;
  ASSERT_EQ(qv::rewriteHeadCubicResize(rewritten), 1u);
  Tensor x{"x", {1, 4, 6, 6}, {}};
  // Fills all 4 * 6 * 6 = 144 inputs with values of both signs that are the same on every run.
  for (int i = 0; i < 144; ++i) x.data.push_back(std::sin(0.37f * i));
  const std::vector<float> want = run(head, {x}), chain = run(rewritten, {x});
  ASSERT_EQ(chain.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(chain[i], want[i], 1e-5f);

  // A half-precision head is left alone, as in the table above, here with a model read from a
  // file.
  Bytes half = readFile(kDir + "/head_fp16.onnx");
  EXPECT_EQ(qv::rewriteHeadCubicResize(half), 0u);
}

}  // namespace
