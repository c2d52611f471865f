/*
 * Tests how the warp part of a graph is found and replaced. qv::findWarpBlock starts at the Concat
 * that reads P_rgb, goes to the GridSample on its output and follows the recombination to a single
 * exit value; qv::rewriteWarpBlockToCustomOp then replaces the block, together with the nodes that
 * prepare its source, by one WarpDirector node. Most cases vary one synthetic graph from
 * warpModel, and the last test repeats both calls on a fixture file. Both functions return a node
 * count, where 0 means refusal and the error text gives the reason.
 */
#include <gtest/gtest.h>

#include "model_bytes.h"
#include "qv/qv_model_rewrite.h"

namespace {

using namespace qv::test;

const std::string kDir = QV_REWRITE_FIXTURES;

// Leaves out align_corners, whose ONNX default is 0, the value the search demands.
Bytes bilinearBorder() { return concat({attrS("mode", "bilinear"), attrS("padding_mode", "border")}); }

// The defaults give the accepted sampler; a case overrides just the op, attributes, inputs or
// output name it is about.
Bytes sampler(const std::string& op = "GridSample", const Bytes& attrs = bilinearBorder(),
              std::vector<std::string> in = {"tip", "grid"}, std::string out = "smp") {
  return node(op, in, {out}, attrs);
}

// P_rgb -> [Mul] -> Concat (tip) -> sampler -> Slice a, Slice b -> r = a - b * q -> tail.
Bytes warpModel(const Bytes& samplerNode, const Bytes& tail = node("Conv", {"r", "w"}, {"out"}),
                const Bytes& gridProducer = node("Add", {"g0", "flow"}, {"grid"}), const Bytes& extra = {}) {
  // The graph is searched and rewritten but not run, so slice bounds and weights can all be 0.
  // Nodes passed in extra come after the tail, and an empty gridProducer leaves 'grid' without a
  // producer.
  return model(concat({node("Mul", {"P_rgb", "half"}, {"ph"}), node("Concat", {"P_rgb", "ph"}, {"tip"}), gridProducer,
                       samplerNode, node("Slice", {"smp", "s0", "s3", "ax"}, {"a"}),
                       node("Slice", {"smp", "s3", "s6", "ax"}, {"b"}), node("Mul", {"b", "q"}, {"bq"}),
                       node("Sub", {"a", "bq"}, {"r"}), tail, input("P_rgb", {1, 3, 8, 8}), input("flow", {1, 8, 8, 2}),
                       input("mask", {1, 1, 8, 8}), output("out", {1, 3, 8, 8}), valueInfo(13, "tip", {1, 6, 8, 8}),
                       floatInit("half", {}, {0.5f}), floatInit("q", {}, {0.25f}), floatInit("g0", {1}, {0}),
                       floatInit("s0", {1}, {0}), floatInit("s3", {1}, {0}), floatInit("s6", {1}, {0}),
                       floatInit("ax", {1}, {0}), floatInit("w", {1}, {0}), extra}));
}

// A factor computed from the grid and from the source (its tip, or P_rgb itself) scaling the
// recombination: the warp node would drop it.
Bytes sourceAndGridFactor(const std::string& source) {
  // k depends on the grid, like the factor that may join the block, but through sm also on the
  // source. It is therefore no function of the grid alone, and the block has to end at r.
  return concat({node("ReduceMean", {source}, {"sm"}), node("Mul", {"grid", "sm"}, {"k"}), node("Mul", {"r", "k"}, {"rk"}),
                 node("Conv", {"rk", "w"}, {"out"})});
}

TEST(WarpBlock, SearchFindsTheSamplerAndItsRecombination) {
  const Bytes conv = node("Conv", {"r", "w"}, {"out"});
  const struct {
    const char* what;
    Bytes model;
    std::string err;
    std::string exit;
    // The plain count of 5 is the sampler, two Slices, the Mul by q and the Sub; the Concat and
    // the Mul before it are not included. When the factor k = grid * q joins, the Mul writing rk
    // makes it 6, while the Mul that computes k is not counted.
    size_t nodes;
  } cases[] = {
      {"standard GridSample", warpModel(sampler()), "", "r", 5},
      {"baked GridSampleFast, attributes not tested", warpModel(sampler("GridSampleFast", {})), "", "r", 5},
      {"mask multiply stays outside",
       warpModel(sampler(), concat({node("Mul", {"r", "mask"}, {"rm"}), node("Conv", {"rm", "w"}, {"out"})})), "", "r", 5},
      {"grid-derived factor joins",
       warpModel(sampler(), concat({node("Mul", {"grid", "q"}, {"k"}), node("Mul", {"r", "k"}, {"rk"}),
                                    node("Conv", {"rk", "w"}, {"out"})})), "", "rk", 6},
      {"factor of the grid and the tip stays outside", warpModel(sampler(), sourceAndGridFactor("tip")), "", "r", 5},
      {"factor of the grid and P_rgb stays outside", warpModel(sampler(), sourceAndGridFactor("P_rgb")), "", "r", 5},
      {"Div ends the block", warpModel(sampler(), concat({node("Div", {"r", "q"}, {"rd"}), node("Conv", {"rd", "w"}, {"out"})})),
       "", "r", 5},
      {"consumed and a graph output is one exit", warpModel(sampler(), concat({conv, output("r", {1})})), "", "r", 5},
      {"two exits", warpModel(sampler(), concat({conv, node("Relu", {"a"}, {"x"})})), "the recombination has 2 exits, not 1", "", 0},
      {"align_corners 1", warpModel(sampler("GridSample", concat({bilinearBorder(), attrI("align_corners", 1)}))),
       "the fused GridSample is not bilinear/border/align_corners=0", "", 0},
      {"zeros padding", warpModel(sampler("GridSample", concat({attrS("mode", "bilinear"), attrS("padding_mode", "zeros")}))),
       "the fused GridSample is not bilinear/border/align_corners=0", "", 0},
      {"sampler with one input", warpModel(sampler("GridSample", bilinearBorder(), {"tip"})),
       "no GridSample consuming 'tip'", "", 0},
      {"two samplers", warpModel(sampler(), conv, node("Add", {"g0", "flow"}, {"grid"}), sampler("GridSample", bilinearBorder(), {"tip", "grid"}, "smp2")),
       "two GridSamples on the cone's tip", "", 0},
      {"unnamed sampler output", warpModel(sampler("GridSample", bilinearBorder(), {"tip", "grid"}, "")),
       "the fused GridSample has no output", "", 0},
      {"grid without producer", warpModel(sampler(), conv, {}), "the grid has no producer", "", 0},
      {"no Concat", model(concat({node("Relu", {"P_rgb"}, {"x"})})), "not one Concat consuming P_rgb", "", 0},
      {"no graph", Bytes{0x08, 0x08}, "no graph", "", 0},
  };
  for (const auto& c : cases) {
    qv::WarpBlock wb;
    // A value no case expects, so a count that was not written shows up in the comparison below.
    wb.nodes = 99;
    std::string err = "stale";
    EXPECT_EQ(qv::findWarpBlock(c.model, &wb, err), c.nodes) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    // After a refusal only the return value and the error text are compared; the contents of wb
    // are left open.
    if (!c.err.empty()) continue;
    EXPECT_EQ(wb.exit, c.exit) << c.what;
    EXPECT_EQ(wb.tip, "tip") << c.what;
    EXPECT_EQ(wb.grid, "grid") << c.what;
    EXPECT_EQ(wb.nodes, c.nodes) << c.what;
  }
  std::string err;
  EXPECT_EQ(qv::findWarpBlock(warpModel(sampler()), nullptr, err), 0u);
  EXPECT_EQ(err, "no out param");
}

TEST(WarpBlock, RewriteLeavesOneWarpDirectorNode) {
  const struct {
    const char* what;
    Bytes model;
    std::string err;
    // Counts the nodes taken out, without the one put in. This includes the source side and nodes
    // left dead, so it is larger than the count from findWarpBlock: 7 against 5 for the plain
    // graph.
    size_t removed;
  } cases[] = {
      // Mul, Concat, the sampler, two Slices, Mul, Sub.
      {"plain", warpModel(sampler()), "", 7},
      // The Shape only feeds the Slice bounds, so it goes as dead.
      {"dead Shape of the sample",
       warpModel(sampler(), node("Conv", {"r", "w"}, {"out"}), node("Add", {"g0", "flow"}, {"grid"}),
                 node("Shape", {"smp"}, {"shp"})), "", 8},
      {"live reader of the sample",
       warpModel(sampler(), concat({node("Conv", {"r", "w"}, {"out"}), node("Relu", {"smp"}, {"side"}), output("side", {1})})),
       "'smp' is still read after the warp block is removed", 0},
      {"reader of the tip",
       warpModel(sampler(), concat({node("Conv", {"r", "w"}, {"out"}), node("Relu", {"tip"}, {"side"}), output("side", {1})})),
       "'tip' is still read after the warp block is removed", 0},
      {"factor of the grid and the tip", warpModel(sampler(), sourceAndGridFactor("tip")),
       "'tip' is still read after the warp block is removed", 0},
      {"factor of the grid and P_rgb", warpModel(sampler(), sourceAndGridFactor("P_rgb")),
       "P_rgb is also read outside the cone by ReduceMean", 0},
      {"cone reads a keypoint input",
       model(concat({node("Add", {"P_rgb", "mask"}, {"ph"}), node("Concat", {"P_rgb", "ph"}, {"tip"}),
                     node("Add", {"g0", "flow"}, {"grid"}), sampler(), node("Slice", {"smp", "s0"}, {"r"}),
                     node("Conv", {"r", "w"}, {"out"}), input("P_rgb", {1}), input("mask", {1}), input("flow", {1}),
                     output("out", {1}), floatInit("g0", {1}, {0}), floatInit("s0", {1}, {0}), floatInit("w", {1}, {0})})),
       "cone reads graph input 'mask'", 0},
  };
  // A block that the search accepts can still be refused here. With the factor of the grid and the
  // tip the search ends at r, but removing the block would leave ReduceMean reading 'tip' without
  // a producer.
  for (const auto& c : cases) {
    Bytes m = c.model;
    std::string err;
    EXPECT_EQ(qv::rewriteWarpBlockToCustomOp(m, err), c.removed) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    if (c.removed == 0) {
      // The rewrite works in place, so a refusal must not leave a half-edited model behind.
      EXPECT_EQ(m, c.model) << c.what;
      continue;
    }
    const auto nodes = nodesOf(m);
    // The plain graph has 9 nodes, and 9 - 7 + 1 = 3; with the dead Shape it is 10 - 8 + 1 = 3.
    ASSERT_EQ(nodes.size(), 3u) << c.what;  // the grid's Add, the WarpDirector, the Conv
    EXPECT_EQ(nodes[1].raw.n, node("WarpDirector", {"P_rgb", "grid"}, {"r"}, {}, "qv_warp_director", "com.corvatel").size());
    // Compared byte for byte: the node reads P_rgb directly instead of the tip, and it writes the
    // exit name r, so the Conv needs no change. It sits after the grid's Add because it reads that
    // result.
    EXPECT_EQ(Bytes(nodes[1].raw.p, nodes[1].raw.p + nodes[1].raw.n),
              node("WarpDirector", {"P_rgb", "grid"}, {"r"}, {}, "qv_warp_director", "com.corvatel"));
    // Field 13 holds the shape notes of inner values. The only one described 'tip', which no
    // longer exists.
    EXPECT_TRUE(valueNames(m, 13).empty()) << c.what;
    // A node from a custom domain needs an import of that domain in the model; it is expected as
    // the very last bytes.
    const Bytes tailImport = opset("com.corvatel", 1);
    EXPECT_TRUE(std::equal(tailImport.begin(), tailImport.end(), m.end() - tailImport.size())) << c.what;
  }

  Bytes imported = warpModel(sampler());
  // Version 2 differs from the version 1 that the rewrite adds by itself. If it appended a second
  // import or changed this one, the last bytes would no longer match.
  const Bytes already = opset("com.corvatel", 2);
  imported.insert(imported.end(), already.begin(), already.end());
  std::string err;
  ASSERT_EQ(qv::rewriteWarpBlockToCustomOp(imported, err), 7u);
  EXPECT_TRUE(std::equal(already.begin(), already.end(), imported.end() - already.size()));
}

TEST(WarpBlock, GeneratedDirectorIsFoundWithItsMaskOutside) {
  const Bytes m = readFile(kDir + "/warp.onnx");
  qv::WarpBlock wb;
  std::string err;
  // The counts must equal those of the plain synthetic graph, 5 found and 7 removed, which ties
  // the hand-built cases to a real model file.
  ASSERT_EQ(qv::findWarpBlock(m, &wb, err), 5u) << err;
  EXPECT_EQ(wb.exit, "r");
  Bytes rewritten = m;
  EXPECT_EQ(qv::rewriteWarpBlockToCustomOp(rewritten, err), 7u) << err;
}

}  // namespace
