/*
 * Exercises qv::rewriteBindLipContour, which adds the graph input lip_delivery and puts a Min
 * behind the node that produces the compose alpha, so that the alpha's two readers take the
 * limited value. The first test builds small graphs in memory: Tail holds a working graph in
 * pieces, a case replaces some of them, and one loop compares the results with the table. Those
 * graphs are rewritten but not run. The second test runs a fixture model before and after the
 * rewrite and compares the pixels. A refused rewrite must leave the model bytes as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "model_bytes.h"
#include "qv/qv_model_rewrite.h"

namespace {

using namespace qv::test;

const std::string kDir = QV_REWRITE_FIXTURES;

// Empty dims make a rank-0 scalar, while {1} and {2} make vectors; the cases for the constant one
// depend on that difference.
Bytes scalarInit(const std::string& name, std::vector<int64_t> dims, std::vector<float> v) {
  return floatInit(name, dims, v);
}

// a = Mul(ell, g); rgb = Add(Mul(a, X), Mul(Sub(one, a), Clip(Y))), with the given pieces swapped in.
struct Tail {
  Bytes alphaMul = node("Mul", {"a", "X"}, {"ax"});
  Bytes blendMul = node("Mul", {"na", "Yc"}, {"ny"});
  Bytes add = node("Add", {"ax", "ny"}, {"rgb"});
  Bytes one = scalarInit("one", {}, {1.0f});
  Bytes clip = node("Clip", {"Y"}, {"Yc"});
  Bytes alphaProducer = node("Mul", {"ell", "g"}, {"a"});
  Bytes after;                                  // nodes between the tail and the output
  Bytes inputs = input("P_rgb", {1, 3, 16, 16});
  std::string out = "rgb";

  // The pieces are listed in execution order, so a replacement must write the value names its
  // successors read. The call is qualified because this member hides the helper of the same name.
  Bytes model() const {
    return qv::test::model(concat({one, alphaProducer, clip, alphaMul, node("Sub", {"one", "a"}, {"na"}), blendMul, add,
                                   after, floatInit("ell", {1, 1, 16, 16}, {}), inputs, output(out, {1})}));
  }
};

TEST(LipBinding, FindsTheComposeTailAndItsCanvas) {
  Tail plain;
  Tail swapped;
  // Only Mul and Add are swapped, since they commute. The Sub keeps its order, as a - one would be
  // another formula.
  swapped.alphaMul = node("Mul", {"X", "a"}, {"ax"});
  swapped.blendMul = node("Mul", {"Yc", "na"}, {"ny"});
  swapped.add = node("Add", {"ny", "ax"}, {"rgb"});
  Tail casts;
  casts.add = node("Add", {"ax", "ny"}, {"t0"});
  casts.after = concat({node("Cast", {"t0"}, {"t1"}, attrI("to", 1)), node("Identity", {"t1"}, {"t2"}),
                        node("Cast", {"t2"}, {"rgb"}, attrI("to", 1))});
  // Copied from casts so that the Add still writes t0; only the chain from t0 to rgb differs.
  Tail fiveDeep = casts;
  fiveDeep.after = concat({node("Identity", {"t0"}, {"t1"}), node("Identity", {"t1"}, {"t2"}), node("Identity", {"t2"}, {"t3"}),
                           node("Identity", {"t3"}, {"t4"}), node("Identity", {"t4"}, {"rgb"})});
  Tail constOne;
  constOne.one = node("Constant", {}, {"one"}, [] {
    Bytes t, a{0x0A, 0x05, 'v', 'a', 'l', 'u', 'e'};
    const float v = 1.0f;
    // Type 1 is a 4-byte float. The result starts with a one-byte field tag, which is cut off
    // below; 0x2A replaces it (field 5, wire type 2: 5 * 8 + 2 = 42) and the tensor's own length
    // prefix stays in use.
    qv::hcInit(t, "", 1, {}, &v, 4);
    a.push_back(0x2A);
    a.insert(a.end(), t.begin() + 1, t.end());  // the tensor as field 5 of the attribute
    Bytes attr;
    qv::gsPutBytes(attr, 5, a.data(), a.size());
    return attr;
  }());
  Tail vectorOne;
  vectorOne.one = scalarInit("one", {1}, {1.0f});
  Tail almostOne;
  almostOne.one = scalarInit("one", {}, {0.999f});
  Tail twoOnes;
  // Each element equals 1, but there are two of them, so the element count matters as well as the
  // value.
  twoOnes.one = scalarInit("one", {2}, {1.0f, 1.0f});
  Tail doubleOne;
  doubleOne.one = [] {
    Bytes t;
    const double v = 1.0;
    // Type 11 is double, with 8 bytes of payload. The value is exactly 1, so only the element type
    // can cause the refusal.
    qv::hcInit(t, "one", 11, {}, &v, 8);
    return t;
  }();
  Tail noClip;
  noClip.clip = node("Relu", {"Y"}, {"Yc"});
  // Both operands are the alpha, which leaves no other operand to be the image it weighs.
  Tail squared;
  squared.alphaMul = node("Mul", {"a", "a"}, {"ax"});
  // The tail itself still matches here, so the expected error is the one about the producer and
  // not the one about a missing tail.
  Tail alphaInput;
  alphaInput.alphaProducer = {};
  alphaInput.inputs = concat({input("a", {1}), input("P_rgb", {1, 3, 16, 16})});
  Tail fromPrgb;
  // The alpha no longer depends on ell, which stays in the graph at 16x16. The expected canvas of
  // 512 therefore has to come from P_rgb.
  fromPrgb.alphaProducer = node("Mul", {"kp", "g"}, {"a"});
  fromPrgb.inputs = concat({input("P_rgb", {1, 3, 512, 512}), input("pooled64", {4, 64, 32, 32})});
  Tail symbolic = fromPrgb;
  symbolic.inputs = input("P_rgb", {1, 3, 0, 0});
  Tail kpBatch = fromPrgb;
  // A first dimension of 0 in pooled64 gives no batch, so the 2 of kp_driving is expected instead.
  kpBatch.inputs = concat({input("P_rgb", {1, 3, 512, 512}), input("pooled64", {0, 64}), input("kp_driving", {2, 21, 3})});
  // The tail behind a chain of Relus: the search expands the first 63 nodes it visits, so the Add is
  // still taken behind 63 of them and never behind 64.
  auto behindRelus = [](int count) {
    Tail t;
    t.add = node("Add", {"ax", "ny"}, {"relu0"});
    // For a count of 3 the chain is relu0, relu1, relu2, rgb: the last Relu must write the graph
    // output, or the tail would not be reachable from it.
    for (int i = 1; i <= count; ++i)
      t.after = concat({t.after, node("Relu", {"relu" + std::to_string(i - 1)}, {i == count ? "rgb" : "relu" + std::to_string(i)})});
    return t;
  };
  Tail collision;
  // This Relu feeds nothing, so the name has to be looked for in the whole graph and not just
  // along the tail. Two producers of one name would make the graph invalid.
  collision.after = node("Relu", {"X"}, {"tessera_lipdel_alpha"});

  const char* noTail = "the graph does not carry the unified compose tail";
  const struct {
    const char* what;
    Bytes model;
    std::string err;
    int canvas, batch;
  } cases[] = {
      {"plain", plain.model(), "", 16, 0},
      {"every operand swapped", swapped.model(), "", 16, 0},
      {"behind Cast, Identity, Cast", casts.model(), "", 16, 0},
      {"behind five Identities", fiveDeep.model(), "", 16, 0},
      {"behind 63 Relus", behindRelus(63).model(), "", 16, 0},
      {"behind 64 Relus", behindRelus(64).model(), noTail, 0, 0},
      {"one from a Constant", constOne.model(), "", 16, 0},
      {"one as a [1] tensor", vectorOne.model(), "", 16, 0},
      {"0.999", almostOne.model(), noTail, 0, 0},
      {"two ones", twoOnes.model(), noTail, 0, 0},
      {"double one", doubleOne.model(), noTail, 0, 0},
      {"no Clip", noClip.model(), noTail, 0, 0},
      {"a * a", squared.model(), noTail, 0, 0},
      {"alpha without producer", alphaInput.model(), "the compose alpha 'a' has no producer node", 0, 0},
      {"canvas from P_rgb, batch from pooled64", fromPrgb.model(), "", 512, 4},
      {"batch from kp_driving", kpBatch.model(), "", 512, 2},
      {"symbolic canvas", symbolic.model(), "cannot read the compose canvas off the graph", 0, 0},
      {"new name already a value", collision.model(), "the graph already carries a value named tessera_lipdel_alpha", 0, 0},
      {"no graph", Bytes{0x08, 0x08}, "no graph", 0, 0},
  };
  for (const auto& c : cases) {
    Bytes m = c.model;
    // The stale text and the -1 values show that the call writes its outputs on both paths:
    // success clears the error, and a refusal sets canvas and batch to 0.
    std::string err = "stale";
    int canvas = -1, batch = -1;
    EXPECT_EQ(qv::rewriteBindLipContour(m, err, &canvas, &batch), c.err.empty()) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_EQ(canvas, c.canvas) << c.what;
    EXPECT_EQ(batch, c.batch) << c.what;
    if (!c.err.empty()) {
      EXPECT_EQ(m, c.model) << c.what;
      continue;
    }
    // Field 11 holds the graph inputs; the new one is expected behind those already there.
    const auto names = valueNames(m, 11);
    EXPECT_EQ(names.back(), "lip_delivery") << c.what;
    const auto nodes = nodesOf(m);
    size_t readers = 0;
    for (const auto& n : nodes) readers += std::count(n.inputs.begin(), n.inputs.end(), "tessera_lipdel_alpha");
    // The two readers are the Mul with X and the Sub from one. If just one of them moved to the
    // limited alpha, the two blend weights would no longer add up to 1.
    EXPECT_EQ(readers, 2u) << c.what;
    for (size_t i = 0; i + 1 < nodes.size(); ++i)  // right after the alpha's producer
      if (nodes[i].outputs == std::vector<std::string>{"a"}) EXPECT_EQ(nodes[i + 1].op, "Min") << c.what;
    std::string again;
    // A second rewrite of the same model must be refused by the input's name. The null pointers
    // show that canvas and batch are optional.
    EXPECT_FALSE(qv::rewriteBindLipContour(m, again, nullptr, nullptr));
    EXPECT_EQ(again, "the graph already carries an input named lip_delivery") << c.what;
  }

  // The alpha's producer after the Sub: the rebuilt graph would read the Min before it runs.
  Bytes late = model(concat({node("Clip", {"Y"}, {"Yc"}), node("Sub", {"one", "a"}, {"na"}), node("Mul", {"na", "Yc"}, {"ny"}),
                             node("Mul", {"ell", "g"}, {"a"}), node("Mul", {"a", "X"}, {"ax"}), node("Add", {"ax", "ny"}, {"rgb"}),
                             scalarInit("one", {}, {1.0f}), floatInit("ell", {1, 1, 16, 16}, {}), output("rgb", {1})}));
  const Bytes before = late;
  std::string err;
  EXPECT_FALSE(qv::rewriteBindLipContour(late, err, nullptr, nullptr));
  // The nodes are Clip 0, Sub 1, Mul 2 and the alpha's Mul 3, so the Min lands at 4 while the Sub
  // at 1 already reads its result.
  EXPECT_EQ(err, "self-check: node 1 reads 'tessera_lipdel_alpha' produced at 4 \xE2\x80\x94 the rewritten graph is not topologically ordered");
  EXPECT_EQ(late, before);
}

TEST(LipBinding, OnesChangeNothingAndZerosGiveTheClippedImage) {
  const Bytes original = readFile(kDir + "/lip.onnx");
  Bytes m = original;
  std::string err;
  int canvas = 0, batch = 0;
  ASSERT_TRUE(qv::rewriteBindLipContour(m, err, &canvas, &batch)) << err;
  EXPECT_EQ(canvas, 16);
  EXPECT_EQ(batch, 1);
  Tensor p{"P_rgb", {1, 3, 16, 16}, {}}, kp{"kp", {1, 3, 16, 16}, {}}, gain{"kgain", {1, 1, 1, 1}, {0.9f}},
      pooled{"pooled64", {1, 64, 4, 4}, std::vector<float>(1024, 0.0f)};
  // Values run from -0.5 to 1.5 here and from -0.5 to 0.5 for kp, so their sums can fall on both
  // sides of the clip range 0 to 1. 768 is 3 * 16 * 16.
  for (int i = 0; i < 768; ++i) p.data.push_back(float((i * 29) % 23) / 11.0f - 0.5f);
  for (int i = 0; i < 768; ++i) kp.data.push_back(float((i * 7) % 5) / 4.0f - 0.5f);
  const std::vector<float> want = run(original, {p, kp, gain, pooled});
  Tensor lip{"lip_delivery", {1, 1, 16, 16}, std::vector<float>(256, 1.0f)};
  // The minimum of the alpha and 1 is the alpha itself as long as it does not exceed 1, so the
  // outputs must agree exactly, without a tolerance.
  EXPECT_EQ(run(m, {p, kp, gain, pooled, lip}), want);
  // With zeros the alpha becomes 0, and rgb = 0 * X + (1 - 0) * Clip(Y) leaves only the clipped
  // image, which in this fixture is P_rgb + kp.
  lip.data.assign(256, 0.0f);
  const std::vector<float> clipped = run(m, {p, kp, gain, pooled, lip});
  // Stops the test on a size mismatch, since the loop below indexes the inputs by the output's
  // length.
  ASSERT_EQ(clipped.size(), p.data.size());
  for (size_t i = 0; i < clipped.size(); ++i) EXPECT_EQ(clipped[i], std::clamp(p.data[i] + kp.data[i], 0.0f, 1.0f));
}

}  // namespace
