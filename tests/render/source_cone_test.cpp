/*
 * Tests cutting a model in two at the Concat that reads P_rgb. qv::findSourceConeBoundary names
 * the cut, qv::gsSourceCone marks the nodes that lead to it and refuses a cone that is not
 * self-contained, and the two build functions write a prep model (P_rgb to the boundary value) and
 * a per-frame model that takes this value as an input. Running prep and feeding its result to the
 * per-frame model must give the whole graph's output exactly. The last test hands the split models
 * to the onnx Python package.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "model_bytes.h"
#include "qv/qv_model_rewrite.h"
#include "render/qv_rewrite_internal.h"
#include "scratch_dir.h"

namespace {

using namespace qv::test;

const std::string kDir = QV_REWRITE_FIXTURES;

TEST(SourceCone, BoundaryIsTheOneNamedConcatReadingPrgb) {
  const Bytes concatA = node("Concat", {"x", "P_rgb"}, {"tipA"});
  const Bytes concatB = node("Concat", {"P_rgb"}, {"tipB"});
  const struct {
    const char* what;
    Bytes graph;
    size_t count;
    std::string boundary;
  } cases[] = {
      {"none", node("Relu", {"P_rgb"}, {"r"}), 0, ""},
      {"one among several inputs", concatA, 1, "tipA"},
      {"two", concat({concatA, concatB}), 2, ""},
      {"unnamed output", node("Concat", {"P_rgb"}, {""}), 0, ""},
  };
  for (const auto& c : cases) {
    // The name must be cleared unless exactly one Concat qualifies: with two of them the count is
    // 2 and the boundary stays empty, so a caller cannot pick one by accident.
    std::string b = "stale";
    EXPECT_EQ(qv::findSourceConeBoundary(model(c.graph), b), c.count) << c.what;
    EXPECT_EQ(b, c.boundary) << c.what;
  }
  std::string b;
  EXPECT_EQ(qv::findSourceConeBoundary(Bytes{0x08, 0x08}, b), 0u);
}

TEST(SourceCone, ConeRefusesWhatIsNotSelfContained) {
  const Bytes kpIn = input("kp", {1});
  const struct {
    const char* what;
    Bytes graph;
    std::string err;
    // One mark per node in graph order, 1 for nodes in the cone. In the accepted case only the Add
    // and the Concat are marked: 'w' comes from its initializer, which leaves out the Relu of the
    // same name, and the Constant is not marked although the Add reads it.
    std::vector<char> cone;
  } cases[] = {
      {"reads a keypoint input", concat({node("Add", {"P_rgb", "kp"}, {"s"}), node("Concat", {"P_rgb", "s"}, {"tip"}), kpIn}),
       "cone reads graph input 'kp'", {}},
      {"leaf without producer", concat({node("Add", {"P_rgb", "ghost"}, {"s"}), node("Concat", {"s"}, {"tip"})}),
       "cone leaf 'ghost' has no producer", {}},
      {"Prgb read outside", concat({node("Concat", {"P_rgb"}, {"tip"}), node("Shape", {"P_rgb"}, {"sh"})}),
       "P_rgb is also read outside the cone by Shape", {}},
      {"value escapes", concat({node("Relu", {"P_rgb"}, {"r"}), node("Concat", {"r", "P_rgb"}, {"tip"}),
                                node("Mul", {"r", "kp"}, {"m"}), kpIn}),
       "cone value 'r' escapes to Mul", {}},
      {"boundary read outside, initializer wins, Constant unmarked",
       concat({node("Relu", {"k"}, {"w"}), node("Constant", {}, {"k"}), node("Add", {"P_rgb", "k"}, {"s"}),
               node("Concat", {"s", "w"}, {"tip"}), node("Mul", {"tip", "kp"}, {"m"}), kpIn,
               floatInit("w", {1}, {1.0f})}),
       "", {0, 0, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    // P_rgb is declared for each case here, because without it the prep builder stops with 'no
    // P_rgb input' before it looks at the cone.
    const Bytes m = model(concat({c.graph, input("P_rgb", {1})}));
    std::vector<qv::GsNodeInfo> nodes;
    std::unordered_set<std::string> inits, inputs;
    qv::gsReadGraph(qv::gsGraphOf(m), nodes, inits, inputs);
    std::vector<char> cone;
    std::string err;
    EXPECT_EQ(qv::gsSourceCone(nodes, inits, inputs, "tip", cone, err), c.err.empty()) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    if (c.err.empty()) EXPECT_EQ(cone, c.cone) << c.what;
    // A marker byte: a refused build must not touch the output buffer.
    Bytes out{7};
    EXPECT_EQ(qv::buildSourceConePrep(m, "tip", out, err), c.err.empty()) << c.what;
    if (!c.err.empty()) EXPECT_EQ(out, Bytes{7}) << c.what;
  }
  std::string err;
  Bytes out;
  EXPECT_FALSE(qv::buildSourceConePrep(model(node("Concat", {"x"}, {"tip"})), "tip", out, err));
  EXPECT_EQ(err, "no P_rgb input");
  EXPECT_FALSE(qv::buildSourceConePerFrame(Bytes{0x08, 0x08}, "tip", nullptr, 0, out, err));
  EXPECT_EQ(err, "no graph");
  // The boundary is itself a graph input, so no node produces it and the cone has nothing in it.
  EXPECT_FALSE(qv::buildSourceConePrep(model(concat({input("P_rgb", {1}), node("Relu", {"x"}, {"y"})})), "P_rgb", out, err));
  EXPECT_EQ(err, "empty cone");
}

TEST(SourceCone, PrepThenPerFrameEqualsTheWholeGraphExactly) {
  const Bytes m = readFile(kDir + "/cone.onnx");
  std::string boundary, err;
  ASSERT_EQ(qv::findSourceConeBoundary(m, boundary), 1u);
  ASSERT_EQ(boundary, "tip");
  Bytes prep, frame;
  ASSERT_TRUE(qv::buildSourceConePrep(m, boundary, prep, err)) << err;
  // The shape to declare for the new input 'tip' of the per-frame model.
  const int64_t dims[] = {1, 6, 8, 8};
  ASSERT_TRUE(qv::buildSourceConePerFrame(m, boundary, dims, 4, frame, err)) << err;

  EXPECT_EQ(valueNames(prep, 11), std::vector<std::string>{"P_rgb"});
  EXPECT_EQ(valueNames(prep, 12), std::vector<std::string>{"tip"});
  // kp keeps its place and the boundary value is added last; P_rgb is gone because only the cone
  // read it.
  EXPECT_EQ(valueNames(frame, 11), std::vector<std::string>({"kp", "tip"}));
  EXPECT_TRUE(valueNames(prep, 13).empty());
  EXPECT_TRUE(valueNames(frame, 13).empty());
  int64_t first, last;
  size_t rank;
  qv::ldInputDims(qv::gsGraphOf(frame), "tip", &first, &last, &rank);
  // The values are the first dimension, the last dimension and the rank of {1, 6, 8, 8}.
  EXPECT_EQ(std::vector<int64_t>({first, last, int64_t(rank)}), std::vector<int64_t>({1, 8, 4}));
  // A 0 marks a dimension as open. It gets a symbolic name made from its index, here 2. This call
  // overwrites frame, so the run at the end uses the model with the open height.
  const int64_t open[] = {1, 6, 0, 8};
  ASSERT_TRUE(qv::buildSourceConePerFrame(m, boundary, open, 4, frame, err));
  EXPECT_NE(std::string(frame.begin(), frame.end()).find("qv_hoist_d2"), std::string::npos);

  Tensor p{"P_rgb", {1, 3, 8, 8}, {}}, kp{"kp", {1, 6, 8, 8}, {}};
  // The inputs are multiples of 1/8 and 1/4, which floats hold exactly; 192 is 3 * 8 * 8 and 384
  // is 6 * 8 * 8.
  for (int i = 0; i < 192; ++i) p.data.push_back(float((i * 37) % 17) / 8.0f - 1.0f);
  for (int i = 0; i < 384; ++i) kp.data.push_back(float((i * 11) % 13) / 4.0f);
  const std::vector<float> whole = run(m, {p, kp});
  Tensor tip{"tip", {1, 6, 8, 8}, run(prep, {p})};
  // Equality without a tolerance: the split may move nodes between models but must not change a
  // computed value.
  EXPECT_EQ(run(frame, {kp, tip}), whole);
}

TEST(SourceCone, InitializersListedAsInputsFollowTheirInitializer) {
  // Before IR version 4 an initializer is also a graph input: the split model that reads it keeps the
  // input, the other drops it with the initializer.
  const Bytes m = model(concat({node("Mul", {"P_rgb", "w"}, {"s"}), node("Concat", {"P_rgb", "s"}, {"tip"}),
                                node("Mul", {"tip", "u"}, {"out"}), input("P_rgb", {1}), input("w", {1}),
                                input("u", {1}), input("kp", {1}), floatInit("w", {1}, {2.0f}),
                                floatInit("u", {1}, {3.0f})}));
  std::string err;
  Bytes prep, frame;
  ASSERT_TRUE(qv::buildSourceConePrep(m, "tip", prep, err)) << err;
  const int64_t dims[] = {2};
  ASSERT_TRUE(qv::buildSourceConePerFrame(m, "tip", dims, 1, frame, err)) << err;
  EXPECT_EQ(valueNames(prep, 11), std::vector<std::string>({"P_rgb", "w"}));
  // 'w' goes with its initializer to the prep model and 'u' stays here. kp has no reader at all,
  // but it is a true input without an initializer, so the per-frame model keeps it.
  EXPECT_EQ(valueNames(frame, 11), std::vector<std::string>({"u", "kp", "tip"}));
}

// The onnx package reads the split models on its own: each is a valid model, and no initializer or
// Constant node in it is left unread (the runtime warns about every such initializer on each load).
TEST(SourceCone, SplitModelsCarryNothingUnread) {
  const std::string dir = scratchDir();
  std::string paths;
  for (const char* name : {"cone", "warp"}) {
    const Bytes m = readFile(kDir + "/" + name + ".onnx");
    std::string boundary, err;
    ASSERT_EQ(qv::findSourceConeBoundary(m, boundary), 1u) << name;
    Bytes prep, frame;
    ASSERT_TRUE(qv::buildSourceConePrep(m, boundary, prep, err)) << err;
    const int64_t dims[] = {1, 6, 8, 8};
    ASSERT_TRUE(qv::buildSourceConePerFrame(m, boundary, dims, 4, frame, err)) << err;
    // The pairs hold pointers, so the models are not copied.
    for (const auto& [kind, bytes] : {std::pair{"prep", &prep}, std::pair{"frame", &frame}}) {
      const std::string path = dir + "/" + name + "." + kind + ".onnx";
      writeText(path, std::string(bytes->begin(), bytes->end()));
      // Each path brings its own leading space, so the list can follow the script name directly in
      // the command.
      paths += " " + path;
    }
  }
  // Graph outputs count as reads too, since an initializer or Constant may be an output without
  // any node reading it. An invalid model makes check_model raise, which ends the script with a
  // nonzero status.
  const std::string script =
      "import onnx, sys\n"
      "for p in sys.argv[1:]:\n"
      "    m = onnx.load(p)\n"
      "    onnx.checker.check_model(m)\n"
      "    g = m.graph\n"
      "    reads = {i for n in g.node for i in n.input} | {o.name for o in g.output}\n"
      "    for t in g.initializer:\n"
      "        if t.name not in reads: print(p, 'initializer', t.name)\n"
      "    for n in g.node:\n"
      "        if n.op_type == 'Constant' and not set(n.output) & reads: print(p, 'Constant', n.output[0])\n";
  writeText(dir + "/unread.py", script);
  // Error output is merged into the pipe, so a Python traceback appears in the failure message.
  FILE* p = popen(("/usr/bin/python3 " + dir + "/unread.py" + paths + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  // The buffer has no terminating zero, so the number of bytes read is passed along.
  for (size_t got; (got = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
  // The exit status covers load and validity errors; the empty output checked next means that
  // nothing unread was reported.
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "");
}

}  // namespace
