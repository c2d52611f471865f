// Source-cone hoisting: the part of the director graph that depends only on "P_rgb" moves into a prep
// model run once per source frame; the per-frame model reads its result as an input.
#include <unordered_map>

#include "qv/qv_model_rewrite.h"
#include "render/qv_rewrite_internal.h"

namespace qv {
namespace {

// Cuts a model in two at one tensor, the boundary. findSourceConeBoundary proposes its name,
// gsSourceCone walks back from it to P_rgb and marks the nodes on the way, and the two builders
// each turn those marks into a graph edit. The builders share no state, so both must be given the
// same model and boundary for the halves to fit. A builder that fails returns false with err set
// and leaves out untouched.
constexpr const char* kHoistSource = "P_rgb";

struct ConeGraph {
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  std::vector<char> inCone;
};

// Steps shared by both builders: graph, "P_rgb" input, self-contained cone.
bool readCone(const std::vector<uint8_t>& model, const std::string& boundary, ConeGraph& g, std::string& err) {
  const GsSlice graph = gsGraphOf(model);
  if (!graph.p) {
    err = "no graph";
    return false;
  }
  gsReadGraph(graph, g.nodes, g.inits, g.inputs);
  if (!g.inputs.count(kHoistSource)) {
    err = "no P_rgb input";
    return false;
  }
  return gsSourceCone(g.nodes, g.inits, g.inputs, boundary, g.inCone, err);
}

// out changes only once the rebuild is complete.
void rebuildInto(const std::vector<uint8_t>& model, const GsGraphEdit& e, std::vector<uint8_t>& out) {
  std::vector<uint8_t> built;
  gsRebuild(model, e, built);
  out.swap(built);
}

}  // namespace

size_t findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& boundary) {
  boundary.clear();
  const GsSlice graph = gsGraphOf(model);
  if (!graph.p) return 0;
  size_t count = 0;
  GsReader r{graph};
  for (GsField f; r.next(f);) {
    if (f.field != 1 || f.wire != 2) continue;
    const GsSlice node{f.data, f.len};
    if (gsLastStr(node, 4) != "Concat") continue;
    std::vector<std::string> inputs;
    gsAllStr(node, 1, inputs);
    bool readsSource = false;
    for (const std::string& in : inputs) readsSource |= in == kHoistSource;
    if (!readsSource) continue;
    std::string out = gsFirstStr(node, 2);
    if (out.empty()) continue;
    ++count;
    boundary = std::move(out);
  }
  // With two matches boundary holds the later one's output, so an ambiguous cut is reported by the
  // count alone.
  if (count != 1) boundary.clear();
  return count;
}

// Walks backwards from boundary, then checks that no other value crosses the cut. With Conv(P_rgb)
// giving c, Concat(P_rgb, c) giving b and Add(b, m), boundary b marks Conv and Concat and leaves
// Add. On failure inCone may be partly filled.
bool gsSourceCone(const std::vector<GsNodeInfo>& nodes, const std::unordered_set<std::string>& initializers,
                  const std::unordered_set<std::string>& graphInputs, const std::string& boundary,
                  std::vector<char>& inCone, std::string& err) {
  std::unordered_map<std::string, size_t> producer;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const std::string& o : nodes[i].outputs)
      if (!o.empty()) producer[o] = i;
  inCone.assign(nodes.size(), 0);

  std::vector<std::string> stack{boundary};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    const std::string name = std::move(stack.back());
    stack.pop_back();
    // These end a path without needing a producer: an omitted optional input, the source itself,
    // and initializers. Initializers are tested before graph inputs, so a name listed as both
    // passes.
    if (name.empty() || name == kHoistSource || initializers.count(name)) continue;
    if (!visited.insert(name).second) continue;
    const auto p = producer.find(name);
    if (p == producer.end()) {
      err = graphInputs.count(name) ? "cone reads graph input '" + name + "'"
                                    : "cone leaf '" + name + "' has no producer";
      return false;
    }
    const GsNodeInfo& n = nodes[p->second];
    // A Constant stays unmarked, so nodes on either side may read it; both builders keep it.
    if (n.op == "Constant") continue;
    inCone[p->second] = 1;
    for (const std::string& in : n.inputs) stack.push_back(in);
  }

  // Outputs the boundary does not need count too: if a marked Split also feeds a node outside, the
  // cut is refused, because that node would lose its input.
  std::unordered_set<std::string> coneValues;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (inCone[i])
      for (const std::string& o : nodes[i].outputs) coneValues.insert(o);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (inCone[i]) continue;
    for (const std::string& in : nodes[i].inputs) {
      // The per-frame model gives up its P_rgb input, so a reader left there would have nothing to
      // read.
      if (in == kHoistSource) {
        err = "P_rgb is also read outside the cone by " + nodes[i].op;
        return false;
      }
      if (in == boundary) continue;
      if (coneValues.count(in)) {
        err = "cone value '" + in + "' escapes to " + nodes[i].op;
        return false;
      }
    }
  }
  return true;
}

bool buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& boundary, std::vector<uint8_t>& out,
                         std::string& err) {
  ConeGraph g;
  if (!readCone(model, boundary, g, err)) return false;
  // The reverse of the per-frame mask: a node goes unless it is in the cone or a Constant.
  std::vector<char> drop(g.nodes.size(), 1);
  bool kept = false;
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    if (g.inCone[i] || g.nodes[i].op == "Constant") drop[i] = 0, kept = true;
  }
  if (!kept) {
    err = "empty cone";
    return false;
  }
  GsGraphEdit e;
  e.dropNodes = &drop;
  e.keepOnlyPrgbInput = true;
  e.dropOutputs = true;
  e.addName = &boundary;
  e.addRank = 4;
  e.addField = 12;
  e.dropUnused = true;
  rebuildInto(model, e, out);
  return true;
}

bool buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& boundary, const int64_t* dims,
                             size_t ndims, std::vector<uint8_t>& out, std::string& err) {
  ConeGraph g;
  if (!readCone(model, boundary, g, err)) return false;
  GsGraphEdit e;
  // The cone marks serve directly as the drop mask.
  e.dropNodes = &g.inCone;
  e.dropPrgbInput = true;
  e.addName = &boundary;
  e.addDims = dims;
  e.addRank = ndims;
  e.addField = 11;
  e.dropUnused = true;
  rebuildInto(model, e, out);
  return true;
}

}  // namespace qv
