// GridSample -> com.corvatel::GridSampleFast, the student-blend MatMul -> Gemm, and the baked-node query.
#include <cstring>
#include <functional>

#include "qv/qv_model_rewrite.h"
#include "render/qv_rewrite_internal.h"

namespace qv {
namespace {

// Rewrites selected nodes in the serialised bytes of an ONNX model, without parsing it into
// objects. Each rewrite works in two passes: a predicate counts the matching nodes, then a copy of
// the model is built in which those nodes are written anew and every other field is carried over
// byte for byte. The caller's model is swapped with the copy only once that is complete, so
// malformed bytes that throw midway leave it as it was. When nothing matches, the model is not
// touched.
constexpr const char* kDom = "com.corvatel";

GsSlice payload(const GsField& f) { return {f.data, f.len}; }
// Wire type 2 is any length-delimited field, so this also picks out nested messages such as
// graphs, nodes and attributes.
bool isStr(const GsField& f, uint32_t field) { return f.field == field && f.wire == 2; }
bool eq(const GsField& f, const char* s) { return f.len == std::strlen(s) && std::memcmp(f.data, s, f.len) == 0; }

// Every stored domain field of the node is empty or "ai.onnx".
bool defaultDomainOnly(GsSlice node) {
  // Looks at every occurrence, not just the last; a node with no domain field passes.
  GsReader r{node};
  for (GsField f; r.next(f);)
    if (isStr(f, 7) && !(f.len == 0 || eq(f, "ai.onnx"))) return false;
  return true;
}

bool gsIsStudentBlendMatMul(GsSlice node) {
  GsReader r{node};
  GsSlice name, op;
  int inputs = 0;
  for (GsField f; r.next(f);) {
    if (isStr(f, 3)) name = payload(f);
    if (isStr(f, 4)) op = payload(f);
    // A single attribute of any kind disqualifies the node, so the rewrite to Gemm has none to
    // translate.
    if (isStr(f, 5)) return false;
    if (isStr(f, 1)) ++inputs;
  }
  // Lengths are compared first, so a field that was absent, with a null pointer and length 0,
  // never reaches memcmp.
  auto is = [](GsSlice s, const char* t) { return s.n == std::strlen(t) && std::memcmp(s.p, t, s.n) == 0; };
  return is(name, "/s2/blend") && is(op, "MatMul") && inputs == 2 && defaultDomainOnly(node);
}

// The default domain's opset version, 0 when the model imports none.
uint64_t defaultOpset(const std::vector<uint8_t>& model) {
  uint64_t version = 0;
  GsReader r{GsSlice{model.data(), model.size()}};
  for (GsField f; r.next(f);) {
    if (!isStr(f, 8) || !isDefaultDomain(gsFirstStr(payload(f), 1))) continue;
    GsReader o{payload(f)};
    for (GsField g; o.next(g);)
      if (g.field == 2 && g.wire == 0) version = g.varint;
  }
  return version;
}

// Gemm needs rank-2 operands and, before opset 11, a third input: a blend that cannot be a plain Gemm
// stays a MatMul rather than becoming a model the runtime refuses.
bool blendFitsGemm(const std::vector<uint8_t>& model, GsSlice graph, GsSlice node) {
  const uint64_t opset = defaultOpset(model);
  // Version 0 means no default import was found and does not block the rewrite; 10 does, 11 does
  // not.
  if (opset != 0 && opset < 11) return false;
  std::vector<std::string> inputs;
  gsAllStr(node, 1, inputs);
  for (const std::string& in : inputs) {
    const int64_t rank = gsKnownRank(graph, in);
    // An undeclared rank (-1) is let through; only a rank known to differ from 2 rules the node
    // out.
    if (rank != -1 && rank != 2) return false;
  }
  return true;
}

using NodeTest = std::function<bool(GsSlice graph, GsSlice node)>;
using NodeWriter = void (*)(std::vector<uint8_t>& graph, GsSlice node);

// Visits the nodes of the model's own graph (model field 7, graph field 1). Nodes inside the
// bodies of If or Loop attributes are not counted, and rebuildNodes does not rewrite them either.
size_t countNodes(const std::vector<uint8_t>& model, const NodeTest& test) {
  size_t n = 0;
  GsReader top{GsSlice{model.data(), model.size()}};
  for (GsField f; top.next(f);) {
    if (!isStr(f, 7)) continue;
    GsReader g{payload(f)};
    for (GsField h; g.next(h);)
      if (isStr(h, 1) && test(payload(f), payload(h))) ++n;
  }
  return n;
}

// Copies the model with every node passing test rewritten by write; slack bytes are reserved per node.
std::vector<uint8_t> rebuildNodes(const std::vector<uint8_t>& model, const NodeTest& test, NodeWriter write,
                                  size_t count, size_t slack) {
  std::vector<uint8_t> out;
  out.reserve(model.size() + slack);
  GsReader top{GsSlice{model.data(), model.size()}};
  for (GsField f; top.next(f);) {
    if (!isStr(f, 7)) {
      gsPutRaw(out, {f.raw, f.rawLen});
      continue;
    }
    // The graph is assembled in its own buffer because its length prefix, which comes before the
    // payload, is known only at the end.
    std::vector<uint8_t> graph;
    graph.reserve(f.len + slack * count);
    GsReader g{payload(f)};
    for (GsField h; g.next(h);) {
      if (isStr(h, 1) && test(payload(f), payload(h)))
        write(graph, payload(h));
      else
        gsPutRaw(graph, {h.raw, h.rawLen});
    }
    gsPutBytes(out, 7, graph.data(), graph.size());
  }
  return out;
}

// The node's fields in order without those numbered in drop (any wire type), then op type (and domain).
void copyNodeWithout(std::vector<uint8_t>& graph, GsSlice node, std::initializer_list<uint32_t> drop,
                     const char* op, const char* domain) {
  std::vector<uint8_t> out;
  // The extra 32 bytes cover the longest addition here: GridSampleFast takes 14 + 2 bytes and
  // com.corvatel 12 + 2, so 30.
  out.reserve(node.n + 32);
  GsReader r{node};
  for (GsField f; r.next(f);) {
    bool dropped = false;
    for (uint32_t d : drop) dropped |= f.field == d;
    if (!dropped) gsPutRaw(out, {f.raw, f.rawLen});
  }
  gsPutBytes(out, 4, op, std::strlen(op));
  if (domain) gsPutBytes(out, 7, domain, std::strlen(domain));
  gsPutBytes(graph, 1, out.data(), out.size());
}

void gsRewriteNode(std::vector<uint8_t>& graph, GsSlice node) {
  // Dropping the attributes (field 5) loses nothing, since only nodes with the one accepted
  // combination of settings get here. Name, inputs and outputs are kept, so neighbouring nodes
  // stay connected.
  copyNodeWithout(graph, node, {4, 5, 7}, "GridSampleFast", kDom);
}

void gsRewriteBlendNode(std::vector<uint8_t>& graph, GsSlice node) {
  // With no attributes, Gemm does not transpose or scale, and with two inputs it adds nothing, so
  // it computes the same product as MatMul.
  copyNodeWithout(graph, node, {4, 7}, "Gemm", nullptr);
}

}  // namespace

bool gsIsRewritableGridSample(GsSlice node) {
  GsReader r{node};
  GsSlice op;
  // mode and padding_mode must be spelled out to match, while a missing align_corners counts as 0,
  // its ONNX default.
  bool mode = false, border = false, corners = true;
  for (GsField f; r.next(f);) {
    if (isStr(f, 4)) op = payload(f);
    if (!isStr(f, 5)) continue;
    std::string name, text;
    bool hasInt = false;
    uint64_t value = 0;
    GsReader a{payload(f)};
    for (GsField g; a.next(g);) {
      if (isStr(g, 1)) name.assign(reinterpret_cast<const char*>(g.data), g.len);
      if (isStr(g, 4)) text.assign(reinterpret_cast<const char*>(g.data), g.len);
      if (g.field == 3 && g.wire == 0) hasInt = true, value = g.varint;
    }
    if (name == "mode") mode = text == "bilinear" || text == "linear";
    if (name == "padding_mode") border = text == "border";
    if (name == "align_corners") corners = !hasInt || value == 0;
  }
  const bool isGridSample = op.n == 10 && std::memcmp(op.p, "GridSample", 10) == 0;
  return isGridSample && defaultDomainOnly(node) && mode && border && corners;
}

bool gsImportsDomain(const std::vector<uint8_t>& model, const char* domain) {
  GsReader top{GsSlice{model.data(), model.size()}};
  for (GsField f; top.next(f);)
    if (isStr(f, 8) && gsFirstStr(payload(f), 1) == domain) return true;
  return false;
}

void gsPutDomainImport(std::vector<uint8_t>& out, const char* domain) {
  std::vector<uint8_t> entry;
  gsPutBytes(entry, 1, domain, std::strlen(domain));
  // The tag 0x10 is field 2 with wire type 0 (2 x 8 + 0), and the next byte is its value: version
  // 1 of the domain.
  entry.push_back(0x10);
  entry.push_back(0x01);
  gsPutBytes(out, 8, entry.data(), entry.size());
}

size_t rewriteGridSampleToFast(std::vector<uint8_t>& model) {
  const NodeTest test = [](GsSlice, GsSlice node) { return gsIsRewritableGridSample(node); };
  const size_t n = countNodes(model, test);
  if (n == 0) return 0;
  const bool imported = gsImportsDomain(model, kDom);
  std::vector<uint8_t> out = rebuildNodes(model, test, gsRewriteNode, n, 64);
  // Added only when absent, so running the rewrite on a model that already imports the domain
  // makes no second entry.
  if (!imported) gsPutDomainImport(out, kDom);
  model.swap(out);
  return n;
}

size_t normaliseStudentBlend(std::vector<uint8_t>& model) {
  // The predicate reads model by reference during both passes, so the swap has to wait until
  // rebuildNodes has returned.
  const NodeTest test = [&model](GsSlice graph, GsSlice node) {
    return gsIsStudentBlendMatMul(node) && blendFitsGemm(model, graph, node);
  };
  const size_t n = countNodes(model, test);
  if (n == 0) return 0;
  std::vector<uint8_t> out = rebuildNodes(model, test, gsRewriteBlendNode, n, 16);
  model.swap(out);
  return n;
}

bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model) {
  return countNodes(model, [](GsSlice, GsSlice node) {
           // Compares the last stored op type and domain, the ones the runtime's parser keeps, so
           // an earlier duplicate cannot decide the answer.
           return gsLastStr(node, 4) == "GridSampleFast" && gsLastStr(node, 7) == kDom;
         }) > 0;
}

}  // namespace qv
