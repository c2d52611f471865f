// The warp block (source cone, the grid sampler on its tip, the Slice/Mul/Sub/Add recombination of
// the sampled planes) -> one com.corvatel::WarpDirector node reading "P_rgb" and the grid.
#include <unordered_map>

#include "qv/qv_model_rewrite.h"
#include "render/qv_rewrite_internal.h"

namespace qv {
namespace {

constexpr const char* kDom = "com.corvatel";
constexpr const char* kSource = "P_rgb";

bool isSampler(const GsNodeInfo& n) { return n.op == "GridSample" || n.op == "GridSampleFast"; }
bool isArithmetic(const GsNodeInfo& n) { return n.op == "Mul" || n.op == "Sub" || n.op == "Add"; }

struct Graph {
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  std::vector<std::string> outputs;  // graph output names, in order
};

Graph readGraph(GsSlice graph) {
  Graph g;
  gsReadGraph(graph, g.nodes, g.inits, g.inputs);
  GsReader r{graph};
  for (GsField f; r.next(f);)
    if (f.field == 12 && f.wire == 2) g.outputs.push_back(gsLastStr({f.data, f.len}, 1));
  return g;
}

// Values the recombination may combine with the sampled planes besides its own: initializers,
// Constant outputs, and values computed from the grid without the source image (the bicubic
// correction factors). Anything else (a mask, the compose tail's other image) is not part of the warp.
std::unordered_set<std::string> recombinationOperands(const Graph& g, const std::string& grid) {
  std::unordered_set<std::string> fromSource{kSource}, ok = g.inits, fromGrid{grid};
  for (const GsNodeInfo& n : g.nodes) {
    bool source = false, gridIn = false;
    for (const std::string& in : n.inputs) source |= fromSource.count(in) > 0, gridIn |= fromGrid.count(in) > 0;
    for (const std::string& o : n.outputs) {
      if (source) fromSource.insert(o);
      if (gridIn && !source) fromGrid.insert(o);
      if (n.op == "Constant") ok.insert(o);
    }
  }
  ok.insert(fromGrid.begin(), fromGrid.end());
  return ok;
}

// Grows the block (mask) from the sampler's output: Slices reading it, then, to a fixed point,
// Mul/Sub/Add nodes reading the reach set whose other operands are recombination operands.
void growBlock(const Graph& g, const std::string& sample, const std::string& grid, std::vector<char>& mask,
               std::unordered_set<std::string>& reach) {
  const std::unordered_set<std::string> operands = recombinationOperands(g, grid);
  reach = {sample};
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < g.nodes.size(); ++i) {
      const GsNodeInfo& n = g.nodes[i];
      if (mask[i]) continue;
      bool reads = false, readsSample = false, foreign = false;
      for (const std::string& in : n.inputs) {
        const bool r = reach.count(in) > 0;
        reads |= r;
        readsSample |= in == sample;
        foreign |= !r && !operands.count(in);
      }
      if (!(n.op == "Slice" && readsSample) && !(isArithmetic(n) && reads && !foreign)) continue;
      mask[i] = 1;
      reach.insert(n.outputs.begin(), n.outputs.end());
      grew = true;
    }
  }
}

}  // namespace

size_t findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* out, std::string& err) {
  err.clear();
  if (!out) {
    err = "no out param";
    return 0;
  }
  *out = WarpBlock{};
  const GsSlice graph = gsGraphOf(model);
  if (!graph.p) {
    err = "no graph";
    return 0;
  }
  std::string tip;
  if (findSourceConeBoundary(model, tip) != 1 || tip.empty()) {
    err = std::string("not one Concat consuming ") + kSource;
    return 0;
  }
  const Graph g = readGraph(graph);

  size_t gs = g.nodes.size();
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    const GsNodeInfo& n = g.nodes[i];
    if (!isSampler(n) || n.inputs.size() < 2 || n.inputs[0] != tip) continue;
    if (gs != g.nodes.size()) {
      err = "two GridSamples on the cone's tip";
      return 0;
    }
    gs = i;
  }
  if (gs == g.nodes.size()) {
    err = "no GridSample consuming '" + tip + "'";
    return 0;
  }
  const GsNodeInfo& sampler = g.nodes[gs];
  if (sampler.op == "GridSample" && !gsIsRewritableGridSample(hcPayload(sampler.raw))) {
    err = "the fused GridSample is not bilinear/border/align_corners=0";
    return 0;
  }
  if (sampler.outputs.empty() || sampler.outputs[0].empty()) {
    err = "the fused GridSample has no output";
    return 0;
  }
  const std::string& sample = sampler.outputs[0];
  const std::string& grid = sampler.inputs[1];

  std::vector<char> block(g.nodes.size(), 0);
  block[gs] = 1;
  std::unordered_set<std::string> reach;
  growBlock(g, sample, grid, block, reach);

  std::unordered_set<std::string> produced;
  for (const GsNodeInfo& n : g.nodes)
    for (const std::string& o : n.outputs)
      if (!o.empty()) produced.insert(o);
  std::unordered_set<std::string> exits;
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    if (block[i]) continue;
    for (const std::string& in : g.nodes[i].inputs)
      if (in != sample && reach.count(in)) exits.insert(in);
  }
  for (const std::string& o : g.outputs)
    if (reach.count(o)) exits.insert(o);
  if (exits.size() != 1) {
    err = "the recombination has " + std::to_string(exits.size()) + " exits, not 1";
    return 0;
  }
  out->exit = *exits.begin();
  out->grid = grid;
  out->tip = tip;
  if (!produced.count(grid)) {
    err = "the grid has no producer";
    return 0;
  }
  size_t count = 0;
  for (char b : block) count += b != 0;
  out->nodes = count;
  return count;
}

size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& err) {
  WarpBlock wb;
  if (findWarpBlock(model, &wb, err) == 0) return 0;
  const GsSlice graph = gsGraphOf(model);
  const Graph g = readGraph(graph);
  std::vector<char> removed;
  if (!gsSourceCone(g.nodes, g.inits, g.inputs, wb.tip, removed, err)) return 0;

  size_t gs = g.nodes.size();
  for (size_t i = 0; i < g.nodes.size(); ++i)
    if (isSampler(g.nodes[i]) && !g.nodes[i].inputs.empty() && g.nodes[i].inputs[0] == wb.tip) gs = i;
  if (gs == g.nodes.size() || g.nodes[gs].outputs.empty()) {
    err = "the GridSample moved between passes";
    return 0;
  }
  removed[gs] = 1;
  std::unordered_set<std::string> reach;
  growBlock(g, g.nodes[gs].outputs[0], wb.grid, removed, reach);

  // What the kept nodes (their subgraphs too) and the graph's outputs read; once nothing more drops,
  // the initializers it leaves out go with the cone (the runtime warns about every one nothing reads).
  std::unordered_set<std::string> live;
  for (bool dropped = true; dropped;) {
    dropped = false;
    live = {g.outputs.begin(), g.outputs.end()};
    live.insert(wb.grid);
    for (size_t i = 0; i < g.nodes.size(); ++i)
      if (!removed[i]) gsNodeReads(hcPayload(g.nodes[i].raw), live);
    for (size_t i = 0; i < g.nodes.size(); ++i) {
      if (removed[i]) continue;
      bool used = false;
      for (const std::string& o : g.nodes[i].outputs) used |= live.count(o) > 0;
      if (!used) removed[i] = 1, dropped = true;
    }
  }

  // A value of the removed nodes that something kept still reads would be left without a producer.
  std::unordered_set<std::string> kept = g.inits;
  kept.insert(g.inputs.begin(), g.inputs.end());
  kept.insert(wb.exit);
  std::unordered_set<std::string> gone;
  for (size_t i = 0; i < g.nodes.size(); ++i)
    for (const std::string& o : g.nodes[i].outputs) (removed[i] ? gone : kept).insert(o);
  std::vector<std::string> reads = g.outputs;
  for (size_t i = 0; i < g.nodes.size(); ++i)
    if (!removed[i]) reads.insert(reads.end(), g.nodes[i].inputs.begin(), g.nodes[i].inputs.end());
  for (const std::string& name : reads) {
    if (!name.empty() && gone.count(name) && !kept.count(name)) {
      err = "'" + name + "' is still read after the warp block is removed";
      return 0;
    }
  }

  auto unreadInit = [&](const std::string& name) { return g.inits.count(name) && !live.count(name); };

  size_t count = 0;
  for (char r : removed) count += r != 0;
  const bool imported = gsImportsDomain(model, kDom);

  std::vector<uint8_t> out;
  out.reserve(model.size() + 128);
  GsReader top{GsSlice{model.data(), model.size()}};
  for (GsField f; top.next(f);) {
    if (!(f.field == 7 && f.wire == 2)) {
      gsPutRaw(out, {f.raw, f.rawLen});
      continue;
    }
    std::vector<uint8_t> gb;
    gb.reserve(f.len + 128);
    size_t index = 0;
    GsReader r{{f.data, f.len}};
    for (GsField h; r.next(h);) {
      if (h.wire == 2 && h.field == 1) {
        const size_t i = index++;
        if (i == gs) {
          std::vector<uint8_t> n;
          const std::string fields[] = {kSource, wb.grid, wb.exit, "qv_warp_director", "WarpDirector", kDom};
          const uint32_t numbers[] = {1, 1, 2, 3, 4, 7};
          for (int k = 0; k < 6; ++k) gsPutBytes(n, numbers[k], fields[k].data(), fields[k].size());
          gsPutBytes(gb, 1, n.data(), n.size());
        } else if (!removed[i]) {
          gsPutRaw(gb, {h.raw, h.rawLen});
        }
        continue;
      }
      if (h.wire == 2 && h.field == 13 && gsLastStr({h.data, h.len}, 1) == wb.tip) continue;
      // Before IR version 4 an initializer is declared as a graph input too.
      if (h.wire == 2 && h.field == 5 && unreadInit(gsLastStr({h.data, h.len}, 8))) continue;
      if (h.wire == 2 && h.field == 11 && unreadInit(gsLastStr({h.data, h.len}, 1))) continue;
      gsPutRaw(gb, {h.raw, h.rawLen});
    }
    gsPutBytes(out, 7, gb.data(), gb.size());
  }
  if (!imported) gsPutDomainImport(out, kDom);
  model.swap(out);
  return count;
}

}  // namespace qv
