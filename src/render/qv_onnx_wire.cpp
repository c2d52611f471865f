/*
 * Reads and writes the protobuf wire format of ONNX models directly, field by field. GsReader
 * walks one message and yields slices that point into the caller's buffer, so the model bytes must
 * outlive them; the lookup helpers open a reader per nesting level. The writing helpers append to
 * byte vectors and build a nested message before its parent, because its length goes in front of
 * its content. gsRebuild joins the two: it copies what survives an edit byte for byte and adds at
 * most one new value-info to the graph. Malformed headers met by the reader throw
 * std::runtime_error.
 */
#include "render/qv_onnx_wire.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace qv {
namespace {

[[noreturn]] void badVarint() { throw std::runtime_error("onnx: bad varint"); }
[[noreturn]] void truncated() { throw std::runtime_error("onnx: truncated"); }

// At most ten bytes, the tenth contributing only its lowest bit; a continuation byte that is the last
// of the slice, or a tenth byte that continues, is refused.
uint64_t readVarint(const uint8_t*& p, const uint8_t* end) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p >= end) badVarint();
    const uint8_t b = *p++;
    // The low seven bits come first: AC 02 gives 0x2C + (2 << 7) = 300.
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return v;
  }
  badVarint();
}

uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);  // raw data sits at any offset
  return v;
}

// Wire type 2 covers strings, byte blocks, nested messages and packed arrays. The reader sets data
// and len for it alone, so this test must come before payload or str.
bool isStr(const GsField& f, uint32_t field) { return f.field == field && f.wire == 2; }
std::string str(const GsField& f) { return std::string(reinterpret_cast<const char*>(f.data), f.len); }
GsSlice payload(const GsField& f) { return {f.data, f.len}; }

}  // namespace

// Works on the copies p and g and commits pos and f at the end, so a throw leaves both as they
// were.
bool GsReader::next(GsField& f) {
  if (pos >= end) return false;
  const uint8_t* p = pos;
  const uint64_t tag = readVarint(p, end);
  // A tag beyond 32 bits is not protobuf; truncating it would let a huge field number alias a small one.
  if (tag > 0xFFFFFFFFu) badVarint();
  // g starts as the previous field, so varint, data and len may still hold older values when this
  // wire type does not set them. Callers must check wire before using them.
  GsField g = f;
  g.field = static_cast<uint32_t>(tag >> 3);
  g.wire = static_cast<uint32_t>(tag & 7);
  switch (g.wire) {
    case 0:
      g.varint = readVarint(p, end);
      break;
    case 1:
      if (end - p < 8) truncated();
      p += 8;
      break;
    case 2: {
      const uint64_t len = readVarint(p, end);
      if (len > static_cast<uint64_t>(end - p)) truncated();
      g.data = p;
      g.len = len;
      p += len;
      break;
    }
    case 5:
      if (end - p < 4) truncated();
      p += 4;
      break;
    default:
      throw std::runtime_error("onnx: bad wire type");
  }
  // raw spans tag, length and content, so appending it elsewhere reproduces the field exactly;
  // gsRebuild depends on this.
  g.raw = pos;
  g.rawLen = static_cast<uint64_t>(p - pos);
  pos = p;
  f = g;
  return true;
}

GsSlice gsGraphOf(const std::vector<uint8_t>& model) {
  GsReader r{GsSlice{model.data(), model.size()}};
  for (GsField f; r.next(f);)
    if (isStr(f, 7)) return payload(f);
  return {};
}

std::string gsFirstStr(GsSlice msg, uint32_t field) {
  GsReader r{msg};
  for (GsField f; r.next(f);)
    if (isStr(f, field)) return str(f);
  return "";
}

// A later occurrence overrides an earlier one, as protobuf prescribes for a singular field. A
// missing field and an empty one both give "".
std::string gsLastStr(GsSlice msg, uint32_t field) {
  GsReader r{msg};
  GsSlice last;
  for (GsField f; r.next(f);)
    if (isStr(f, field)) last = payload(f);
  return std::string(reinterpret_cast<const char*>(last.p), last.n);
}

// Appends without clearing out. Empty strings are kept, since ONNX marks an omitted optional input
// that way and the positions after it must not shift.
void gsAllStr(GsSlice msg, uint32_t field, std::vector<std::string>& out) {
  GsReader r{msg};
  for (GsField f; r.next(f);)
    if (isStr(f, field)) out.push_back(str(f));
}

GsSlice hcPayload(GsSlice s) {
  GsReader r{s};
  GsField f;
  if (r.next(f) && f.wire == 2) return payload(f);
  return {};
}

GsSlice hcConstValue(GsSlice node) {
  GsReader r{node};
  for (GsField f; r.next(f);) {
    if (!isStr(f, 5)) continue;
    GsSlice name, tensor;
    GsReader a{payload(f)};
    for (GsField g; a.next(g);) {
      if (isStr(g, 1)) name = payload(g);
      if (isStr(g, 5)) tensor = payload(g);
    }
    // Name and tensor can come in either order, so they are judged once the attribute is read.
    // Constants given by other attributes, such as value_float, yield an empty slice.
    if (tensor.p && name.n == 5 && std::memcmp(name.p, "value", 5) == 0) return tensor;
  }
  return {};
}

// Takes floats from raw data (field 9) or from float_data (field 4), packed or not. out is
// meaningful only when the result is true: for another element type it may hold values already
// gathered.
bool hcTensorFloats(GsSlice tensor, std::vector<float>& out) {
  out.clear();
  uint64_t dataType = 0;
  bool hasRaw = false;
  GsSlice raw;
  GsReader r{tensor};
  for (GsField f; r.next(f);) {
    if (f.field == 2 && f.wire == 0) dataType = f.varint;
    if (isStr(f, 9)) raw = payload(f), hasRaw = true;
    if (f.field == 4 && f.wire == 5) {
      // The reader keeps no value for wire type 5, so the four bytes are taken from the end of the
      // raw field.
      const uint32_t bits = le32(f.raw + f.rawLen - 4);
      out.push_back(std::bit_cast<float>(bits));
    }
    if (isStr(f, 4))
      for (uint64_t i = 0; i + 4 <= f.len; i += 4) out.push_back(std::bit_cast<float>(le32(f.data + i)));
  }
  if (dataType != 1) return false;
  if (hasRaw) {
    // Raw data replaces floats gathered from field 4. A tail shorter than four bytes is dropped:
    // 10 bytes give 2 floats.
    out.clear();
    for (uint64_t i = 0; i + 4 <= raw.n; i += 4) out.push_back(std::bit_cast<float>(le32(raw.p + i)));
  }
  return !out.empty();
}

void hcTensorDims(GsSlice tensor, std::vector<int64_t>& out) {
  out.clear();
  GsReader r{tensor};
  for (GsField f; r.next(f);) {
    if (f.field == 1 && f.wire == 0) out.push_back(static_cast<int64_t>(f.varint));
    if (!isStr(f, 1)) continue;
    // Packed: never throws; a cut-off varint keeps the digits present, and digits beyond the 64th
    // bit of an overlong one are dropped.
    const uint8_t* p = f.data;
    const uint8_t* end = f.data + f.len;
    while (p < end) {
      uint64_t v = 0;
      for (unsigned shift = 0; p < end;) {
        const uint8_t b = *p++;
        // Shifting a 64-bit value by 64 or more is undefined in C++, hence the test. The bytes 80
        // 04 give 4 << 7 = 512.
        if (shift < 64) v |= static_cast<uint64_t>(b & 0x7F) << shift;
        shift += 7;
        if (b < 0x80) break;
      }
      out.push_back(static_cast<int64_t>(v));
    }
  }
}

int64_t hcTensorType(GsSlice tensor) {
  int64_t t = 0;
  GsReader r{tensor};
  for (GsField f; r.next(f);)
    if (f.field == 2 && f.wire == 0) t = static_cast<int64_t>(f.varint);
  return t;
}

// Appends to its outputs without clearing them. The raw slices in nodes borrow from graph, and
// nodes keep file order, the same order that indexes GsGraphEdit::dropNodes.
void gsReadGraph(GsSlice graph, std::vector<GsNodeInfo>& nodes, std::unordered_set<std::string>& initNames,
                 std::unordered_set<std::string>& inputNames) {
  GsReader r{graph};
  for (GsField f; r.next(f);) {
    if (f.wire != 2) continue;
    if (f.field == 1) {
      GsNodeInfo n;
      n.raw = {f.raw, f.rawLen};
      n.op = gsLastStr(payload(f), 4);
      gsAllStr(payload(f), 1, n.inputs);
      gsAllStr(payload(f), 2, n.outputs);
      nodes.push_back(std::move(n));
    } else if (f.field == 5) {
      initNames.insert(gsLastStr(payload(f), 8));
    } else if (f.field == 11) {
      inputNames.insert(gsLastStr(payload(f), 1));
    }
  }
}

namespace {

// Calls dim(value) for every dim of a value-info's tensor shape (a symbolic dim is 0); true when the
// value-info declares a shape at all.
template <class F>
bool forEachDim(GsSlice valueInfo, F&& dim) {
  // Descends through type (2), tensor type (1), shape (2), dim (1) and dim value (1). A scalar has
  // a shape without dims, so it returns true with no call to dim.
  bool shaped = false;
  GsReader vi{valueInfo};
  for (GsField type; vi.next(type);) {
    if (!isStr(type, 2)) continue;
    GsReader tp{payload(type)};
    for (GsField tensor; tp.next(tensor);) {
      if (!isStr(tensor, 1)) continue;
      GsReader tt{payload(tensor)};
      for (GsField shape; tt.next(shape);) {
        if (!isStr(shape, 2)) continue;
        shaped = true;
        GsReader sh{payload(shape)};
        for (GsField d; sh.next(d);) {
          if (!isStr(d, 1)) continue;
          int64_t value = 0;
          GsReader v{payload(d)};
          for (GsField g; v.next(g);)
            if (g.field == 1 && g.wire == 0) value = static_cast<int64_t>(g.varint);
          dim(value);
        }
      }
    }
  }
  return shaped;
}

}  // namespace

// For [1, 3, 512, 512] this gives first 1, last 512 and rank 4. An unknown name, a missing shape
// and a scalar all leave three zeros.
void ldInputDims(GsSlice graph, const std::string& name, int64_t* first, int64_t* last, size_t* rank) {
  *first = 0, *last = 0, *rank = 0;
  GsReader r{graph};
  for (GsField f; r.next(f);) {
    if (!isStr(f, 11) || gsLastStr(payload(f), 1) != name) continue;
    forEachDim(payload(f), [&](int64_t value) {
      if (*rank == 0) *first = value;
      *last = value;
      ++*rank;
    });
    return;
  }
}

// -1 means unknown and 0 a scalar. Initializers are ranked by their own dims, inputs and
// value-infos by their declared shape; graph outputs are not consulted.
int64_t gsKnownRank(GsSlice graph, const std::string& name) {
  GsReader r{graph};
  for (GsField f; r.next(f);) {
    if (isStr(f, 5) && gsLastStr(payload(f), 8) == name) {
      std::vector<int64_t> dims;
      hcTensorDims(payload(f), dims);
      return static_cast<int64_t>(dims.size());
    }
    if ((isStr(f, 11) || isStr(f, 13)) && gsLastStr(payload(f), 1) == name) {
      int64_t rank = 0;
      if (forEachDim(payload(f), [&](int64_t) { ++rank; })) return rank;
    }
  }
  return -1;
}

// 300 becomes AC 02. A negative int64 cast to unsigned takes ten bytes.
void gsPutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void gsPutBytes(std::vector<uint8_t>& out, uint32_t field, const void* p, size_t n) {
  gsPutVarint(out, static_cast<uint64_t>(field) * 8 + 2);
  gsPutVarint(out, n);
  const uint8_t* b = static_cast<const uint8_t*>(p);
  if (n) out.insert(out.end(), b, b + n);
}

void gsPutRaw(std::vector<uint8_t>& out, GsSlice s) {
  if (s.n) out.insert(out.end(), s.p, s.p + s.n);
}

namespace {

void putStr(std::vector<uint8_t>& out, uint32_t field, const std::string& s) {
  gsPutBytes(out, field, s.data(), s.size());
}

// Name first, then the value fields, then the attribute type (field 20); appended as node field 5.
void putAttr(std::vector<uint8_t>& attrs, const char* name, const std::vector<uint8_t>& value, uint64_t type) {
  std::vector<uint8_t> a;
  putStr(a, 1, name);
  a.insert(a.end(), value.begin(), value.end());
  // Field 20 gives tag 160, which needs two bytes; the single-byte tags written elsewhere work
  // only for fields up to 15.
  gsPutVarint(a, 20 * 8 + 0);
  gsPutVarint(a, type);
  gsPutBytes(attrs, 5, a.data(), a.size());
}

}  // namespace

void hcAttrI(std::vector<uint8_t>& attrs, const char* name, int64_t v) {
  std::vector<uint8_t> value{0x18};
  gsPutVarint(value, static_cast<uint64_t>(v));
  putAttr(attrs, name, value, 2);
}

void hcAttrIs(std::vector<uint8_t>& attrs, const char* name, const int64_t* v, size_t n) {
  std::vector<uint8_t> value;
  for (size_t i = 0; i < n; ++i) {
    value.push_back(0x40);
    gsPutVarint(value, static_cast<uint64_t>(v[i]));
  }
  putAttr(attrs, name, value, 7);
}

void hcAttrS(std::vector<uint8_t>& attrs, const char* name, const char* s) {
  std::vector<uint8_t> value;
  gsPutBytes(value, 4, s, std::strlen(s));
  putAttr(attrs, name, value, 3);
}

void hcNode(std::vector<uint8_t>& graph, const char* op, const std::vector<std::string>& inputs,
            const std::string& output, const std::string& name, const std::vector<uint8_t>& attrs) {
  std::vector<uint8_t> node;
  for (const std::string& in : inputs) putStr(node, 1, in);
  putStr(node, 2, output);
  putStr(node, 3, name);
  putStr(node, 4, op);
  node.insert(node.end(), attrs.begin(), attrs.end());
  gsPutBytes(graph, 1, node.data(), node.size());
}

// The caller must pass as many bytes as dims and dataType imply, little-endian as ONNX raw data
// is. Empty dims make a scalar.
void hcInit(std::vector<uint8_t>& graph, const std::string& name, int64_t dataType, const std::vector<int64_t>& dims,
            const void* raw, size_t n) {
  std::vector<uint8_t> t;
  t.reserve(n + 64);
  for (int64_t d : dims) {
    t.push_back(0x08);
    gsPutVarint(t, static_cast<uint64_t>(d));
  }
  t.push_back(0x10);
  gsPutVarint(t, static_cast<uint64_t>(dataType));
  putStr(t, 8, name);
  gsPutBytes(t, 9, raw, n);
  gsPutBytes(graph, 5, t.data(), t.size());
}

void gsPutTensorValueInfo(std::vector<uint8_t>& out, uint32_t field, const std::string& name, const int64_t* dims,
                          size_t rank) {
  std::vector<uint8_t> shape;
  for (size_t k = 0; k < rank; ++k) {
    std::vector<uint8_t> dim;
    // Unknown sizes become symbolic names, distinct per axis so that no two axes are declared
    // equal: dims[2] = -1 writes qv_hoist_d2.
    if (!dims || dims[k] < 1) {
      char text[24];
      std::snprintf(text, sizeof text, "qv_hoist_d%u", static_cast<unsigned>(k));
      gsPutBytes(dim, 2, text, std::strlen(text));
    } else {
      dim.push_back(0x08);
      gsPutVarint(dim, static_cast<uint64_t>(dims[k]));
    }
    gsPutBytes(shape, 1, dim.data(), dim.size());
  }
  std::vector<uint8_t> tensorType{0x08, 0x01};
  gsPutBytes(tensorType, 2, shape.data(), shape.size());
  std::vector<uint8_t> type;
  gsPutBytes(type, 1, tensorType.data(), tensorType.size());
  std::vector<uint8_t> vi;
  putStr(vi, 1, name);
  gsPutBytes(vi, 2, type.data(), type.size());
  gsPutBytes(out, field, vi.data(), vi.size());
}

// Walked without recursion: nesting depth is the model's to choose.
void gsNodeReads(GsSlice node, std::unordered_set<std::string>& reads) {
  // Subgraph nodes are pushed here and handled like the outer one. Names local to a subgraph end
  // up in reads too, which can make gsRebuild keep something extra but not drop something needed.
  std::vector<GsSlice> todo{node};
  std::vector<std::string> names;
  while (!todo.empty()) {
    const GsSlice n = todo.back();
    todo.pop_back();
    names.clear();
    gsAllStr(n, 1, names);
    reads.insert(names.begin(), names.end());
    GsReader r{n};
    for (GsField a; r.next(a);) {
      if (!isStr(a, 5)) continue;
      GsReader ar{payload(a)};
      for (GsField g; ar.next(g);) {
        if (!isStr(g, 6) && !isStr(g, 11)) continue;
        GsReader gr{payload(g)};
        for (GsField h; gr.next(h);) {
          if (isStr(h, 1)) todo.push_back(payload(h));
          // A subgraph may output an outer value that none of its nodes reads.
          if (isStr(h, 12)) reads.insert(gsLastStr(payload(h), 1));
        }
      }
    }
  }
}

namespace {

bool isConstantNode(GsSlice node) { return gsLastStr(node, 4) == "Constant"; }

bool anyRead(GsSlice node, const std::unordered_set<std::string>& reads) {
  std::vector<std::string> outs;
  gsAllStr(node, 2, outs);
  for (const std::string& o : outs)
    if (reads.count(o)) return true;
  return false;
}

}  // namespace

void gsRebuild(const std::vector<uint8_t>& model, const GsGraphEdit& e, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(model.size() + 256);
  GsReader top{GsSlice{model.data(), model.size()}};
  for (GsField f; top.next(f);) {
    if (!isStr(f, 7)) {
      gsPutRaw(out, {f.raw, f.rawLen});
      continue;
    }
    // Models before IR version 4 list their initializers as graph inputs too; those inputs stay while
    // their initializer does.
    std::unordered_set<std::string> initNames;
    if (e.keepOnlyPrgbInput || e.dropUnused) {
      GsReader g{payload(f)};
      for (GsField h; g.next(h);)
        if (isStr(h, 5)) initNames.insert(gsLastStr(payload(h), 8));
    }
    auto droppedNode = [&](size_t i) { return e.dropNodes && i < e.dropNodes->size() && (*e.dropNodes)[i]; };
    // What the kept nodes and graph outputs read; Constant nodes read nothing.
    std::unordered_set<std::string> reads;
    if (e.dropUnused) {
      size_t nodeIndex = 0;
      GsReader g{payload(f)};
      for (GsField h; g.next(h);) {
        if (isStr(h, 1) && !droppedNode(nodeIndex++) && !isConstantNode(payload(h))) gsNodeReads(payload(h), reads);
        if (isStr(h, 12) && !e.dropOutputs) reads.insert(gsLastStr(payload(h), 1));
      }
      // An added output counts as a reader of its name, or the initializer or Constant node behind
      // it would be dropped.
      if (e.addName && e.addField == 12) reads.insert(*e.addName);
    }
    auto unread = [&](const std::string& name) { return e.dropUnused && !reads.count(name); };
    // Must see the graph's fields in order, with nodeIndex starting at 0. dropUnused removes
    // unread Constant nodes and initializers; other nodes go only through dropNodes.
    auto keep = [&](const GsField& h, size_t& nodeIndex) {
      if (isStr(h, 1)) {
        if (droppedNode(nodeIndex++)) return false;
        return !(e.dropUnused && isConstantNode(payload(h)) && !anyRead(payload(h), reads));
      }
      if (isStr(h, 5)) return !unread(gsLastStr(payload(h), 8));
      if (isStr(h, 11)) {
        const std::string name = gsLastStr(payload(h), 1);
        const bool prgb = name == "P_rgb";
        const bool init = initNames.count(name) > 0;
        // Were the input kept without its initializer, the caller would have to feed it.
        if (init && unread(name)) return false;
        // With P_rgb, pooled64 and an initializer-backed input, keepOnlyPrgbInput drops pooled64
        // and keeps the other two; dropPrgbInput then removes P_rgb as well.
        if (e.keepOnlyPrgbInput) return (prgb && !e.dropPrgbInput) || (!prgb && init);
        return !(e.dropPrgbInput && prgb);
      }
      if (isStr(h, 12)) return !e.dropOutputs;
      // The old declaration goes so that the name is not declared a second time beside the added
      // input or output.
      if (isStr(h, 13)) return !(e.addName && gsLastStr(payload(h), 1) == *e.addName);
      return true;
    };
    std::vector<uint8_t> added;
    if (e.addName && e.addField) gsPutTensorValueInfo(added, e.addField, *e.addName, e.addDims, e.addRank);
    // The graph is written straight into out: its length first, from a pass over the field headers.
    uint64_t len = added.size();
    // Fields of 10, 20 and 30 bytes with the second dropped and 5 added bytes give a length of 45.
    // Both passes must decide alike, or the length would not match the content.
    size_t nodeIndex = 0;
    GsReader sizing{payload(f)};
    for (GsField h; sizing.next(h);)
      if (keep(h, nodeIndex)) len += h.rawLen;
    gsPutVarint(out, 7 * 8 + 2);
    gsPutVarint(out, len);
    // Without the reset the second pass would test nodes against the wrong entries of dropNodes.
    nodeIndex = 0;
    GsReader g{payload(f)};
    for (GsField h; g.next(h);)
      if (keep(h, nodeIndex)) gsPutRaw(out, {h.raw, h.rawLen});
    out.insert(out.end(), added.begin(), added.end());
  }
}

}  // namespace qv
