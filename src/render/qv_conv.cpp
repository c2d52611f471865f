// The convolution backend probe: no backend in this build, and a recogniser of the fused "m4b"
// director graph by the names and shapes of its initializers, read straight from the model file.
#include "qv/qv_conv.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bundle/qv_member_files.h"
#include "render/qv_onnx_wire.h"

namespace qv {

namespace {

// Decides whether a model file holds one particular graph by comparing its initializers with fixed
// tables of names and dimensions; the backend itself reports unavailable. graphSupported loads the
// file, readShapes walks its wire data into the parallel lists declared here, and the lookups then
// go by exact name, by shape, or by a name derived from another tensor's. Index i in names and
// dims describes the same tensor, so the two lists must grow together.
struct TensorShapes {
  std::vector<std::string> names;
  std::vector<std::vector<int64_t>> dims;
};

// A preferred name and up to five dimensions; the first zero ends the list.
struct M4bDrifting {
  const char* name;
  int64_t dims[6];
};

struct M4bFixed {
  const char* name;
  // At most four dimensions fit, because the fifth slot keeps the ending zero. Shorter entries are
  // zero-filled, so {96} is stored as 96, 0, 0, 0, 0.
  int64_t dims[5];
};

const M4bFixed kM4bFixed[] = {
    {"s.e0.conv.weight", {96, 96, 3, 3}},      {"s.e0.conv.bias", {96}},
    {"s.e1.conv.weight", {144, 96, 3, 3}},     {"s.e1.conv.bias", {144}},
    {"s.e2.conv.weight", {192, 144, 3, 3}},    {"s.e2.conv.bias", {192}},
    {"s.d1.conv.weight", {144, 336, 3, 3}},    {"s.d1.conv.bias", {144}},
    {"s.d0.conv.weight", {96, 240, 3, 3}},     {"s.d0.conv.bias", {96}},
    {"s.ref.conv.weight", {48, 96, 3, 3}},     {"s.ref.conv.bias", {48}},
    {"s.mask.weight", {22, 48, 3, 3}},         {"s.mask.bias", {22}},
    {"s.occ.weight", {1, 48, 3, 3}},           {"s.occ.bias", {1}},
    {"s.corr.0.conv.weight", {24, 7, 3, 3}},   {"s.corr.0.conv.bias", {24}},
    {"s.corr.1.conv.weight", {24, 24, 3, 3}},  {"s.corr.1.conv.bias", {24}},
    {"s.corr.2.weight", {12, 24, 3, 3}},       {"s.corr.2.bias", {12}},
    {"s.tile.0.conv.weight", {32, 7, 3, 3}},   {"s.tile.0.conv.bias", {32}},
    {"s.tile.1.conv.weight", {32, 32, 3, 3}},  {"s.tile.1.conv.bias", {32}},
    {"s.tile.2.conv.weight", {32, 32, 3, 3}},  {"s.tile.2.conv.bias", {32}},
    {"s.tile.3.weight", {3, 32, 3, 3}},        {"s.tile.3.bias", {3}},
    {"s.grid64", {64, 64, 2}},                 {"s.feather", {1, 1, 256, 208}},
    {"s.wmlp.0.weight", {128, 255}},           {"s.wmlp.0.bias", {128}},
    {"s.wmlp.2.weight", {64, 128}},            {"s.wmlp.2.bias", {64}},
};

// These three tensors may carry other names in a model; resolveByShape then finds them by their
// dimensions.
const M4bDrifting kM4bPreW{"onnx::Conv_313", {96, 85, 1, 1}};
const M4bDrifting kM4bGrid32{"onnx::Sub_316", {1, 1, 32, 32, 2}};
const M4bDrifting kM4bBasis{"onnx::MatMul_338", {64, 196608}};
const int64_t kPreB[2] = {96, 0};

// The rank must match as well as the values: {96} does not equal {96, 1}. The expected list must
// contain a zero, or the count would run past its end.
bool dimsEq(const std::vector<int64_t>& dims, const int64_t* expected) {
  size_t n = 0;
  while (expected[n] != 0) ++n;
  if (dims.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (dims[i] != expected[i]) return false;
  return true;
}

// With duplicate names the first wins. The pointer refers into s and lasts only while s.dims is
// unchanged.
const std::vector<int64_t>* firstNamed(const TensorShapes& s, const std::string& name) {
  for (size_t i = 0; i < s.names.size(); ++i)
    if (s.names[i] == name) return &s.dims[i];
  return nullptr;
}

std::string resolveByShape(const TensorShapes& s, const M4bDrifting& d) {
  const std::vector<int64_t>* preferred = firstNamed(s, d.name);
  if (preferred && dimsEq(*preferred, d.dims)) return d.name;
  size_t matches = 0;
  std::string last;
  for (size_t i = 0; i < s.names.size(); ++i)
    if (dimsEq(s.dims[i], d.dims)) {
      ++matches;
      last = s.names[i];
    }
  // A shape shared by two tensors is ambiguous and gives an empty name, just like no match at all.
  return matches == 1 ? last : "";
}

TensorShapes readShapes(const std::vector<uint8_t>& bytes) {
  TensorShapes shapes;
  GsReader model{GsSlice{bytes.data(), bytes.size()}};
  for (GsField f; model.next(f);) {
    // In the ONNX schema field 7 of the model is the graph, field 5 of the graph an initializer
    // and field 8 of a tensor its name; wire type 2 marks length-delimited data.
    if (f.field != 7 || f.wire != 2) continue;
    GsReader graph{GsSlice{f.data, f.len}};
    for (GsField g; graph.next(g);) {
      if (g.field != 5 || g.wire != 2) continue;
      const GsSlice tensor{g.data, g.len};
      std::string name = gsLastStr(tensor, 8);
      if (name.empty()) continue;
      std::vector<int64_t> dims;
      hcTensorDims(tensor, dims);
      shapes.names.push_back(std::move(name));
      shapes.dims.push_back(std::move(dims));
    }
  }
  return shapes;
}

// The pre bias follows the pre weight: the trailing number of its name plus one.
std::string preBiasName(const std::string& preWeight) {
  size_t stem = preWeight.size();
  while (stem > 0 && preWeight[stem - 1] >= '0' && preWeight[stem - 1] <= '9') --stem;
  // A name without trailing digits, or made only of digits, has no successor.
  if (stem == preWeight.size() || stem == 0) return "";
  const std::string digits = preWeight.substr(stem);
  // Long digit runs: add one to the decimal text itself.
  std::string next = digits;
  // Adds one with carry from the right: "313" becomes "314" and "199" becomes "200". For "99"
  // every digit turns to 0, i falls below 0 and a leading 1 makes "100".
  int i = static_cast<int>(next.size()) - 1;
  while (i >= 0 && next[static_cast<size_t>(i)] == '9') next[static_cast<size_t>(i--)] = '0';
  if (i < 0) next.insert(next.begin(), '1');
  else ++next[static_cast<size_t>(i)];
  // Leading zeros are dropped after the increment, so "007" ends as "8".
  const size_t lead = next.find_first_not_of('0');
  return preWeight.substr(0, stem) + (lead == std::string::npos ? "0" : next.substr(lead));
}

}  // namespace

bool ConvBackend::available() { return false; }

ConvBackend ConvBackend::create(const std::string&, int) {
  throw std::runtime_error("qv_conv: built without NEON fp16 support");
}

bool ConvBackend::graphSupported(const std::string& modelPath) {
  try {
    uint64_t size = 0;
    const Fd f = openRegular(modelPath, size);
    if (f.get() < 0 || size < 1) return false;
    std::vector<uint8_t> bytes(size);
    if (!readFully(f.get(), bytes.data(), bytes.size())) return false;

    const TensorShapes shapes = readShapes(bytes);
    // Each table entry must be present under its exact name and shape; additional initializers in
    // the model do not matter.
    for (const M4bFixed& e : kM4bFixed) {
      const std::vector<int64_t>* d = firstNamed(shapes, e.name);
      if (!d || !dimsEq(*d, e.dims)) return false;
    }
    const std::string preW = resolveByShape(shapes, kM4bPreW);
    if (preW.empty()) return false;
    // Derived from the name actually found, so a weight resolved as "onnx::Conv_401" needs its
    // bias at "onnx::Conv_402".
    const std::string preB = preBiasName(preW);
    if (preB.empty()) return false;
    const std::vector<int64_t>* b = firstNamed(shapes, preB);
    if (!b || !dimsEq(*b, kPreB)) return false;
    return !resolveByShape(shapes, kM4bGrid32).empty() && !resolveByShape(shapes, kM4bBasis).empty();
  } catch (...) {
    return false;
  }
}

}  // namespace qv
