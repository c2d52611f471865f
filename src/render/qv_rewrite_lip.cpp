// Lip-contour binding: the compose tail a * X + (1 - a) * clip(Y) blends with min(a, lip_delivery),
// lip_delivery being a new graph input the renderer fills from the lip contour every frame.
#include <optional>
#include <unordered_map>

#include "qv/qv_model_rewrite.h"
#include "render/qv_rewrite_internal.h"

namespace qv {
namespace {

// Limits the compose alpha by a new graph input: a Min node goes in right behind the alpha's
// producer, and the two nodes of the blend that read the alpha are pointed at its output.
// LipBinder decodes the graph once, finds the blend by walking back from the first graph output,
// and reads the canvas and batch sizes for the input's shape. rewriteBindLipContour then rebuilds
// the bytes, and selfCheck parses the result again before it replaces the model. On any failure
// the model stays as it was and err says why.
constexpr const char* kLipInputName = "lip_delivery";
constexpr const char* kLipMinName = "tessera_lipdel_min";
constexpr const char* kLipShrunkName = "tessera_lipdel_alpha";
// Once more nodes than this have been visited, findTail stops following inputs; nodes already on
// its stack are still examined.
constexpr size_t kExpandedNodes = 63;

using Producers = std::unordered_map<std::string, size_t>;

// Maps each value name to the index of the node that outputs it. Empty names, which ONNX uses for
// omitted optional outputs, are left out.
Producers producersOf(const std::vector<GsNodeInfo>& nodes) {
  Producers p;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const std::string& o : nodes[i].outputs)
      if (!o.empty()) p[o] = i;
  return p;
}

// Gives nullopt for a name no node outputs, such as a graph input, an initializer or an omitted
// input.
std::optional<size_t> producerOf(const Producers& p, const std::string& name) {
  const auto it = p.find(name);
  if (it == p.end()) return std::nullopt;
  return it->second;
}

// What the rewrite needs from a matched blend: the index of the 1 - alpha Sub, the index of the
// Mul that applies alpha to X, and the alpha's value name.
struct Tail {
  size_t sub = 0, alphaMul = 0;
  std::string alpha;
};

class LipBinder {
 public:
  // Keeps slices into the caller's model bytes rather than copies, so the binder is usable only
  // while that buffer is alive and unchanged.
  LipBinder(GsSlice graph) : graph_(graph) {
    gsReadGraph(graph, nodes_, initNames_, inputNames_);
    GsReader r{graph};
    for (GsField f; r.next(f);) {
      if (f.field == 5 && f.wire == 2) inits_[gsLastStr({f.data, f.len}, 8)] = {f.data, f.len};
      if (f.field == 12 && f.wire == 2 && firstOutput_.empty()) firstOutput_ = gsLastStr({f.data, f.len}, 1);
    }
    producers_ = producersOf(nodes_);
  }

  const std::vector<GsNodeInfo>& nodes() const { return nodes_; }
  const std::unordered_set<std::string>& inputNames() const { return inputNames_; }
  const std::unordered_set<std::string>& initNames() const { return initNames_; }
  const Producers& producers() const { return producers_; }

  // Depth-first walk from the output side that collects Add nodes, then tries them in the order
  // visited; the first one matchAdd accepts is the tail.
  std::optional<Tail> findTail() const {
    const std::optional<size_t> start = startNode();
    if (!start) return std::nullopt;
    std::vector<std::optional<size_t>> stack{start};
    std::unordered_set<size_t> visited;
    std::vector<size_t> adds;
    while (!stack.empty()) {
      const std::optional<size_t> top = stack.back();
      stack.pop_back();
      // Skips inputs without a producer as well as nodes reached before by another path.
      if (!top || !visited.insert(*top).second) continue;
      const GsNodeInfo& n = nodes_[*top];
      if (n.op == "Add") adds.push_back(*top);
      if (visited.size() > kExpandedNodes) continue;
      for (const std::string& in : n.inputs) stack.push_back(producerOf(producers_, in));
    }
    for (size_t add : adds)
      if (std::optional<Tail> t = matchAdd(add)) return t;
    return std::nullopt;
  }

  // S from the alpha producer's square initializers, else from P_rgb; 0 when neither tells.
  int64_t canvas(size_t alphaProducer) const {
    int64_t s = 0;
    for (const std::string& in : nodes_[alphaProducer].inputs) {
      const auto t = inits_.find(in);
      if (t == inits_.end()) continue;
      std::vector<int64_t> d;
      hcTensorDims(t->second, d);
      // Square means the last two dimensions agree, so [1, 1, 512, 512] gives 512. If several
      // inputs qualify, the last one wins.
      if (d.size() >= 2 && d[d.size() - 1] == d[d.size() - 2]) s = d.back();
    }
    if (s > 0) return s;
    int64_t first, last;
    size_t rank;
    ldInputDims(graph_, "P_rgb", &first, &last, &rank);
    return rank == 4 ? last : 0;
  }

  // First positive leading dimension of the two named inputs, tried in this order. The caller
  // accepts 0 here, unlike a canvas of 0, which fails the rewrite.
  int64_t batch() const {
    for (const char* name : {"pooled64", "kp_driving"}) {
      int64_t first, last;
      size_t rank;
      ldInputDims(graph_, name, &first, &last, &rank);
      if (rank > 0 && first > 0) return first;
    }
    return 0;
  }

 private:
  // Steps over up to four Cast or Identity nodes behind the first graph output, so they do not
  // count toward kExpandedNodes.
  std::optional<size_t> startNode() const {
    std::optional<size_t> n = producerOf(producers_, firstOutput_);
    for (int step = 0; n && step < 4; ++step) {
      const GsNodeInfo& node = nodes_[*n];
      if (node.op != "Cast" && node.op != "Identity") break;
      if (node.inputs.empty()) return std::nullopt;
      n = producerOf(producers_, node.inputs[0]);
    }
    return n;
  }

  bool isOp(const std::optional<size_t>& n, const char* op) const { return n && nodes_[*n].op == op; }

  // True for a one-element float tensor equal to 1, held by an initializer or a Constant node. An
  // initializer of that name decides the answer alone.
  bool isScalarOne(const std::string& name) const {
    std::vector<float> v;
    const auto t = inits_.find(name);
    if (t != inits_.end()) return hcTensorFloats(t->second, v) && v.size() == 1 && v[0] == 1.0f;
    const std::optional<size_t> p = producerOf(producers_, name);
    if (!isOp(p, "Constant")) return false;
    const GsSlice value = hcConstValue(hcPayload(nodes_[*p].raw));
    return value.p && hcTensorFloats(value, v) && v.size() == 1 && v[0] == 1.0f;
  }

  // Matches Add(Mul(alpha, X), Mul(Sub(1, alpha), Clip(Y))). Add and Mul may list their operands
  // in either order, so j tries each Mul as the Clip side and k tries each of its operands as the
  // Sub. The Sub's order is fixed.
  std::optional<Tail> matchAdd(size_t add) const {
    const GsNodeInfo& a = nodes_[add];
    if (a.inputs.size() != 2) return std::nullopt;
    const std::optional<size_t> m[2] = {producerOf(producers_, a.inputs[0]), producerOf(producers_, a.inputs[1])};
    if (!isOp(m[0], "Mul") || !isOp(m[1], "Mul")) return std::nullopt;
    for (int j = 0; j < 2; ++j) {
      const GsNodeInfo& blend = nodes_[*m[j]];
      const size_t alphaMul = *m[1 - j];
      if (blend.inputs.size() != 2) continue;
      const std::optional<size_t> q[2] = {producerOf(producers_, blend.inputs[0]),
                                          producerOf(producers_, blend.inputs[1])};
      for (int k = 0; k < 2; ++k) {
        const std::optional<size_t> d = q[k], c = q[1 - k];
        if (!isOp(d, "Sub") || nodes_[*d].inputs.size() != 2 || !isScalarOne(nodes_[*d].inputs[0])) continue;
        if (!isOp(c, "Clip")) continue;
        const std::string& alpha = nodes_[*d].inputs[1];
        int differing = 0;
        // The other Mul must read alpha exactly once: (alpha, X) gives 1 and matches, (alpha,
        // alpha) gives 0, and (X, Z) gives 2.
        for (const std::string& in : nodes_[alphaMul].inputs) differing += in != alpha;
        if (differing != 1) continue;
        return Tail{*d, alphaMul, alpha};
      }
    }
    return std::nullopt;
  }

  GsSlice graph_;
  std::vector<GsNodeInfo> nodes_;
  std::unordered_set<std::string> initNames_, inputNames_;
  std::unordered_map<std::string, GsSlice> inits_;
  std::string firstOutput_;
  Producers producers_;
};

// The node with each input named alpha renamed to the limited alpha.
void rewireNode(std::vector<uint8_t>& graph, GsSlice node, const std::string& alpha) {
  std::vector<uint8_t> out;
  GsReader r{node};
  for (GsField f; r.next(f);) {
    // Field 1 of a node is an input name. Rewriting it in place keeps the input order, and all
    // other fields are copied byte for byte.
    if (f.field == 1 && f.wire == 2 && std::string(reinterpret_cast<const char*>(f.data), f.len) == alpha)
      gsPutBytes(out, 1, kLipShrunkName, std::char_traits<char>::length(kLipShrunkName));
    else
      gsPutRaw(out, {f.raw, f.rawLen});
  }
  gsPutBytes(graph, 1, out.data(), out.size());
}

// Parses the rebuilt bytes from scratch and returns an empty string when the binding is in place,
// otherwise the reason it is not.
std::string selfCheck(const std::vector<uint8_t>& built, const std::string& alpha) {
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  gsReadGraph(gsGraphOf(built), nodes, inits, inputs);
  if (!inputs.count(kLipInputName)) return "self-check: the input did not survive the rebuild";
  size_t readers = 0;
  bool readsAlpha = false;
  for (const GsNodeInfo& n : nodes) {
    bool shrunk = false, plain = false;
    for (const std::string& in : n.inputs) shrunk |= in == kLipShrunkName, plain |= in == alpha;
    if (!shrunk) continue;
    ++readers;
    readsAlpha |= plain;
  }
  // The two expected readers are the Sub and the alpha Mul; neither may keep a direct read of the
  // alpha, which would bypass the limit.
  if (readers != 2 || readsAlpha)
    return "self-check: rewire did not take: " + std::to_string(readers) + " consumers of " + kLipShrunkName +
           (readsAlpha ? ", one still reads the alpha" : "") +
           " \xE2\x80\x94 refusing a graph that would serve the ellipse with the input attached and ignored";
  size_t mins = 0;
  bool minOk = false;
  for (const GsNodeInfo& n : nodes) {
    if (gsLastStr(hcPayload(n.raw), 3) != kLipMinName) continue;
    ++mins;
    minOk = n.inputs == std::vector<std::string>{alpha, kLipInputName};
  }
  if (mins != 1 || !minOk) return "self-check: the Min node did not survive the rebuild";
  const Producers p = producersOf(nodes);
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const std::string& in : nodes[i].inputs) {
      const std::optional<size_t> j = in.empty() ? std::nullopt : producerOf(p, in);
      // A value has to be produced before the node that reads it. Inputs without a producer have
      // no position to compare.
      if (j && *j > i)
        return "self-check: node " + std::to_string(i) + " reads '" + in + "' produced at " + std::to_string(*j) +
               " \xE2\x80\x94 the rewritten graph is not topologically ordered";
    }
  return "";
}

}  // namespace

// Returns true once the model has been replaced. The optional canvas and batch are zeroed first
// and filled only on success, so a failed call leaves them at 0.
bool rewriteBindLipContour(std::vector<uint8_t>& model, std::string& err, int* canvas, int* batch) {
  err.clear();
  if (canvas) *canvas = 0;
  if (batch) *batch = 0;
  const GsSlice graph = gsGraphOf(model);
  if (!graph.p) {
    err = "no graph";
    return false;
  }
  const LipBinder b(graph);
  if (b.inputNames().count(kLipInputName)) {
    err = std::string("the graph already carries an input named ") + kLipInputName;
    return false;
  }
  // The new names must not already name a value, or the graph would have two producers for one.
  for (const char* name : {kLipInputName, kLipShrunkName}) {
    bool taken = b.initNames().count(name) > 0 || b.producers().count(name) > 0;
    if (taken) {
      err = std::string("the graph already carries a value named ") + name;
      return false;
    }
  }
  const std::optional<Tail> tail = b.findTail();
  if (!tail) {
    err = "the graph does not carry the unified compose tail";
    return false;
  }
  const std::optional<size_t> alphaProducer = producerOf(b.producers(), tail->alpha);
  // The Min node is placed relative to this producer, so an alpha that comes straight from a graph
  // input or initializer cannot be bound.
  if (!alphaProducer) {
    err = "the compose alpha '" + tail->alpha + "' has no producer node";
    return false;
  }
  const int64_t s = b.canvas(*alphaProducer);
  if (s <= 0) {
    err = "cannot read the compose canvas off the graph";
    return false;
  }
  const int64_t bt = b.batch();

  std::vector<uint8_t> built;
  built.reserve(model.size() + 256);
  GsReader top{GsSlice{model.data(), model.size()}};
  for (GsField f; top.next(f);) {
    if (!(f.field == 7 && f.wire == 2)) {
      gsPutRaw(built, {f.raw, f.rawLen});
      continue;
    }
    std::vector<uint8_t> g;
    g.reserve(f.len + 256);
    size_t index = 0;
    GsReader r{{f.data, f.len}};
    for (GsField h; r.next(h);) {
      if (!(h.field == 1 && h.wire == 2)) {
        gsPutRaw(g, {h.raw, h.rawLen});
        continue;
      }
      // Counts node fields in file order, matching the indices held in tail and alphaProducer.
      const size_t i = index++;
      // Only these two nodes switch to the limited alpha; other readers of the alpha keep the
      // original value.
      if (i == tail->sub || i == tail->alphaMul) {
        rewireNode(g, {h.data, h.len}, tail->alpha);
        continue;
      }
      gsPutRaw(g, {h.raw, h.rawLen});
      // Directly after the producer, the Min follows the alpha it reads and comes before the nodes
      // that read its result.
      if (i == *alphaProducer) hcNode(g, "Min", {tail->alpha, kLipInputName}, kLipShrunkName, kLipMinName, {});
    }
    // One single-channel plane per batch item: batch 4 on a 512 canvas gives [4, 1, 512, 512].
    // Written after the copied fields, it becomes the last graph input.
    const int64_t dims[] = {bt, 1, s, s};
    gsPutTensorValueInfo(g, 11, kLipInputName, dims, 4);
    gsPutBytes(built, 7, g.data(), g.size());
  }
  if (std::string e = selfCheck(built, tail->alpha); !e.empty()) {
    err = std::move(e);
    return false;
  }
  // From here the binder's slices refer to the old bytes, now held by built and freed on return,
  // so only the copied sizes are used.
  model.swap(built);
  if (canvas) *canvas = static_cast<int>(s);
  if (batch) *batch = static_cast<int>(bt);
  return true;
}

}  // namespace qv
