/*
 * Runs the graph rewrites on serialized models and checks both the returned count and the bytes
 * left behind. Models are assembled in memory or read from fixtures, and each rewrite works in
 * place on a copy, so the untouched original stays available for comparison. A rejected model must
 * come back byte for byte, and an accepted one from the case tables is rewritten a second time to
 * show that nothing more changes. Some fixtures are also executed before and after the rewrite and
 * compared with stored reference tensors. The last test covers the path on which a rewrite throws.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "error_of.h"

#include "model_bytes.h"
#include "qv/qv_custom_ops.h"
#include "qv/qv_model_rewrite.h"

namespace {

using namespace qv::test;

const std::string kDir = QV_REWRITE_FIXTURES;

// One GridSample node that samples a 4x4 image at a 2x2 grid. The tail goes to model() and lets a
// test add model-level fields such as a further opset import.
Bytes gridSampleModel(const Bytes& attrs, const char* domain = nullptr, const Bytes& tail = {}) {
  return model(concat({node("GridSample", {"X", "G"}, {"Y"}, attrs, "gs", domain), input("X", {1, 1, 4, 4}),
                       input("G", {1, 2, 2, 2}), output("Y", {1, 1, 2, 2})}),
               17, tail);
}

TEST(GridSampleRewrite, OnlyBilinearBorderWithoutCornersIsRewritten) {
  // Base attributes of an accepted node. align_corners is absent and counts as 0, its default in
  // ONNX.
  const Bytes bb = concat({attrS("mode", "bilinear"), attrS("padding_mode", "border")});
  // Both attributes must be spelled out: a node without a mode is left alone even though its
  // padding is border. When mode occurs twice, bilinear and then nearest, the later one counts and
  // the node is not rewritten.
  const struct {
    const char* what;
    Bytes model;
    size_t count;
  } cases[] = {
      {"bilinear, border", gridSampleModel(bb), 1},
      {"linear, border, align_corners 0", gridSampleModel(concat({attrS("mode", "linear"), attrS("padding_mode", "border"),
                                                                 attrI("align_corners", 0)})), 1},
      {"domain ai.onnx", gridSampleModel(bb, "ai.onnx"), 1},
      {"align_corners 1", gridSampleModel(concat({bb, attrI("align_corners", 1)})), 0},
      {"zeros padding", gridSampleModel(concat({attrS("mode", "bilinear"), attrS("padding_mode", "zeros")})), 0},
      {"bicubic", gridSampleModel(concat({attrS("mode", "bicubic"), attrS("padding_mode", "border")})), 0},
      {"no mode", gridSampleModel(attrS("padding_mode", "border")), 0},
      {"last mode decides", gridSampleModel(concat({bb, attrS("mode", "nearest")})), 0},
      {"other domain", gridSampleModel(bb, "com.other"), 0},
      {"no graph", Bytes{0x08, 0x08}, 0},
  };
  for (const auto& c : cases) {
    Bytes m = c.model;
    EXPECT_EQ(qv::rewriteGridSampleToFast(m), c.count) << c.what;
    EXPECT_EQ(qv::graphHasBakedGridSampleFast(m), c.count > 0) << c.what;
    if (c.count == 0) {
      EXPECT_EQ(m, c.model) << c.what;
      continue;
    }
    const auto nodes = nodesOf(m);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].op, "GridSampleFast");
    EXPECT_EQ(nodes[0].inputs, std::vector<std::string>({"X", "G"}));
    EXPECT_EQ(nodes[0].outputs, std::vector<std::string>{"Y"});
    // Inputs, output and name stay; the op type and domain trail; no attribute survives.
    const Bytes want = node("GridSampleFast", {"X", "G"}, {"Y"}, {}, "gs", "com.corvatel");
    EXPECT_EQ(Bytes(nodes[0].raw.p, nodes[0].raw.p + nodes[0].raw.n), want) << c.what;
    const Bytes tailImport = opset("com.corvatel", 1);
    // Keeps the iterator arithmetic on the next line inside the buffer if the model turned out
    // shorter than the import.
    ASSERT_GE(m.size(), tailImport.size());
    EXPECT_TRUE(std::equal(tailImport.begin(), tailImport.end(), m.end() - tailImport.size())) << c.what;
    // The new node no longer matches the pattern, so a second pass must find nothing and must not
    // append another import.
    const Bytes once = m;
    EXPECT_EQ(qv::rewriteGridSampleToFast(m), 0u);
    EXPECT_EQ(m, once);
  }

  // This model already imports the domain at version 3. The rewrite has to keep that entry and not
  // add its own, so exactly one import is expected.
  Bytes imported = gridSampleModel(bb, nullptr, opset("com.corvatel", 3));
  ASSERT_EQ(qv::rewriteGridSampleToFast(imported), 1u);
  size_t imports = 0;
  // The reader walks the top-level fields of the model. Field 8 is the opset import, and field 1
  // inside it is the domain name.
  qv::GsReader r{qv::GsSlice{imported.data(), imported.size()}};
  for (qv::GsField f; r.next(f);)
    if (f.field == 8 && f.wire == 2 && qv::gsFirstStr({f.data, f.len}, 1) == "com.corvatel") ++imports;
  EXPECT_EQ(imports, 1u);
}

// The operator tests as shipped are the negative tables: no GridSample test asks for border
// padding with its mode spelled out, no cubic Resize test feeds a Conv.
TEST(Rewrites, OperatorTestModelsAsShippedAreLeftAlone) {
  namespace fs = std::filesystem;
  // An empty contains matches every name, since find("") returns 0. atLeast keeps the test from
  // passing when the directory holds too few matching models to prove anything.
  const struct {
    const char* prefix;
    const char* contains;
    size_t (*rewrite)(Bytes&);
    size_t atLeast;
  } kinds[] = {
      {"test_gridsample", "", &qv::rewriteGridSampleToFast, 7},
      {"test_resize", "cubic", &qv::rewriteHeadCubicResize, 8},
  };
  for (const auto& k : kinds) {
    size_t seen = 0;
    for (const auto& dir : fs::directory_iterator("/usr/share/libonnx-testdata/data/node")) {
      const std::string name = dir.path().filename();
      if (!name.starts_with(k.prefix) || name.find(k.contains) == std::string::npos) continue;
      Bytes m = readFile(dir.path() / "model.onnx");
      const Bytes before = m;
      EXPECT_EQ(k.rewrite(m), 0u) << name;
      EXPECT_EQ(m, before) << name;
      ++seen;
    }
    EXPECT_GE(seen, k.atLeast) << k.prefix;
  }
}

TEST(GridSampleRewrite, PatchedOperatorTestGivesTheReferenceOutput) {
  // The border-padding test with its mode spelled out: GridSampleFast on the reference input.
  const Bytes original = readFile(kDir + "/gs_border.onnx");
  Bytes m = original;
  ASSERT_EQ(qv::rewriteGridSampleToFast(m), 1u);
  const std::vector<Tensor> in{readTensor(kDir + "/gs_border.in0.pb", "X"), readTensor(kDir + "/gs_border.in1.pb", "Grid")};
  const Tensor ref = readTensor(kDir + "/gs_border.out.pb");
  // Only the rewritten model needs the registration function, because the original consists of
  // operators the runtime already has.
  const std::vector<float> want = run(original, in), got = run(m, in, &qv::registerGridSampleFast);
  ASSERT_EQ(got.size(), ref.data.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The original is held to the reference as well, so a failure of got alone points to the
    // rewrite, while a failure of both points to the fixture or the runtime.
    EXPECT_NEAR(want[i], ref.data[i], 1e-6f);
    EXPECT_NEAR(got[i], ref.data[i], 1e-6f);
  }
}

// Multiplies a 3x4 by a 4x3 matrix into a 3x3 result. The inputs are a list so that a case can
// name b twice and give the node three inputs.
Bytes blendModel(std::vector<std::string> inputs, const Bytes& attrs, const char* domain, const std::string& name,
                 uint64_t opsetVersion = 17) {
  return model(concat({node("MatMul", inputs, {"c"}, attrs, name, domain), input("a", {3, 4}), input("b", {4, 3}),
                       output("c", {3, 3})}),
               opsetVersion);
}

TEST(StudentBlend, OnlyThePlainTwoInputRankTwoBlendBecomesGemm) {
  // The node name has to match in full, so "/s2/blend2" is rejected. The rank-3 case is rejected
  // because Gemm takes only matrices, whereas MatMul also multiplies stacks of them.
  const struct {
    const char* what;
    Bytes model;
    size_t count;
  } cases[] = {
      {"plain", blendModel({"a", "b"}, {}, nullptr, "/s2/blend"), 1},
      {"ai.onnx", blendModel({"a", "b"}, {}, "ai.onnx", "/s2/blend"), 1},
      {"three inputs", blendModel({"a", "b", "b"}, {}, nullptr, "/s2/blend"), 0},
      {"an attribute", blendModel({"a", "b"}, attrI("x", 1), nullptr, "/s2/blend"), 0},
      {"other domain", blendModel({"a", "b"}, {}, "com.x", "/s2/blend"), 0},
      {"other name", blendModel({"a", "b"}, {}, nullptr, "/s2/blend2"), 0},
      {"opset 9", blendModel({"a", "b"}, {}, nullptr, "/s2/blend", 9), 0},
      {"rank-3 operand", readFile(kDir + "/blend_3d.onnx"), 0},
  };
  for (const auto& c : cases) {
    Bytes m = c.model;
    EXPECT_EQ(qv::normaliseStudentBlend(m), c.count) << c.what;
    if (c.count == 0) {
      EXPECT_EQ(m, c.model) << c.what;
      continue;
    }
    EXPECT_EQ(nodesOf(m)[0].op, "Gemm") << c.what;
    const Bytes once = m;
    EXPECT_EQ(qv::normaliseStudentBlend(m), 0u);
    EXPECT_EQ(m, once);
  }
}

TEST(StudentBlend, GemmGivesTheMatMulResultExactly) {
  const Bytes original = readFile(kDir + "/blend_2d.onnx");
  Bytes m = original;
  ASSERT_EQ(qv::normaliseStudentBlend(m), 1u);
  const std::vector<Tensor> in{readTensor(kDir + "/blend_2d.in0.pb", "a"), readTensor(kDir + "/blend_2d.in1.pb", "b")};
  const std::vector<float> want = run(original, in);
  // The two runs are compared without tolerance, since the rewrite may not change a single value.
  // Only the comparison with the stored reference allows 1e-5.
  EXPECT_EQ(run(m, in), want);
  const Tensor ref = readTensor(kDir + "/blend_2d.out.pb");
  ASSERT_EQ(ref.data.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(want[i], ref.data[i], 1e-5f);
}

}  // namespace

namespace {

// A model each rewrite would take, with a malformed field after its graph: the rewrite throws the
// reader's text and the caller's bytes stay as they were.
TEST(Rewrites, ThrowingLeavesTheBytesUntouched) {
  using Rewrite = std::function<void(Bytes&)>;
  std::string err;
  const struct {
    const char* file;
    Rewrite rewrite;
  } cases[] = {
      {"gs_border.onnx", [](Bytes& m) { qv::rewriteGridSampleToFast(m); }},
      {"blend_2d.onnx", [](Bytes& m) { qv::normaliseStudentBlend(m); }},
      {"head.onnx", [](Bytes& m) { qv::rewriteHeadCubicResize(m); }},
      {"lip.onnx", [&](Bytes& m) { qv::rewriteBindLipContour(m, err, nullptr, nullptr); }},
      {"warp.onnx", [&](Bytes& m) { qv::rewriteWarpBlockToCustomOp(m, err); }},
      {"cone.onnx", [&](Bytes& m) {
         // The output starts with a marker byte, which shows that a throw leaves the caller's
         // output alone too. The exception is passed on so that errorOf() below can still read its
         // text.
         Bytes out{9};
         try {
           qv::buildSourceConePrep(m, "tip", out, err);
         } catch (...) {
           EXPECT_EQ(out, Bytes{9});
           throw;
         }
       }},
  };
  for (const auto& c : cases) {
    Bytes m = readFile(kDir + "/" + c.file);
    // With an empty file the stray byte alone could produce the expected error, and the case would
    // pass without any graph having been read.
    ASSERT_FALSE(m.empty()) << c.file;
    // 0x0B is 1 << 3 | 3, which means field 1 with wire type 3.
    m.push_back(0x0B);  // a group start, which the reader refuses
    const Bytes before = m;
    EXPECT_EQ(qv::test::errorOf([&] { c.rewrite(m); }), "onnx: bad wire type") << c.file;
    EXPECT_EQ(m, before) << c.file;
  }
}

}  // namespace
