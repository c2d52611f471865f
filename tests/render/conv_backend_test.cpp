// The convolution backend probe: no backend, and the fused-graph recogniser over model files written
// here with just the initializers' names and dimensions.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "error_of.h"
#include "qv/qv_conv.h"
#include "scratch_dir.h"

namespace {

using Dims = std::vector<int64_t>;
using Init = std::pair<std::string, Dims>;

// Writes seven bits a byte, lowest first, with the high bit set on each byte but the last: 300
// becomes 0xAC 0x02. The final byte is written outside the loop, so 0 still takes one byte.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// A length-delimited field: the tag is the field number shifted left by 3 with wire type 2 in the
// low bits, so field 5 gives 0x2A. The byte length comes before the payload, which is why nested
// messages are built from the inside out.
void putField(std::string& out, uint32_t number, const std::string& payload) {
  putVarint(out, static_cast<uint64_t>(number) << 3 | 2);
  putVarint(out, payload.size());
  out += payload;
}

// A ModelProto whose graph holds only initializers (dims, data type, name), dims packed or not.
std::string model(const std::vector<Init>& inits, bool packed) {
  std::string graph;
  for (const auto& [name, dims] : inits) {
    std::string t;
    // Packed puts the varints of all dims into one length-delimited field 1. The other form
    // repeats a varint field 1, tag 8, for each dim. Both are valid protobuf for the same list.
    if (packed) {
      std::string p;
      for (int64_t d : dims) putVarint(p, static_cast<uint64_t>(d));
      putField(t, 1, p);
    } else {
      for (int64_t d : dims) {
        putVarint(t, 1 << 3);
        putVarint(t, static_cast<uint64_t>(d));
      }
    }
    // Field 2 is the data type and 1 means float. No values are written, so a verdict on these
    // files can rest only on names, types and dimensions.
    putVarint(t, 2 << 3);
    putVarint(t, 1);
    putField(t, 8, name);
    putField(graph, 5, t);
  }
  std::string m;
  putVarint(m, 1 << 3);  // ir_version
  putVarint(m, 8);
  putField(m, 7, graph);
  return m;
}

// The list that the recogniser must accept, and the base that the cases below edit. Only the names
// of the 1 x 1 pair are parameters, because the cases vary how those two names relate.
std::vector<Init> fused(const std::string& preW = "onnx::Conv_313", const std::string& preB = "onnx::Conv_314") {
  std::vector<Init> v = {
      {"s.e0.conv.weight", {96, 96, 3, 3}},     {"s.e0.conv.bias", {96}},
      {"s.e1.conv.weight", {144, 96, 3, 3}},    {"s.e1.conv.bias", {144}},
      {"s.e2.conv.weight", {192, 144, 3, 3}},   {"s.e2.conv.bias", {192}},
      {"s.d1.conv.weight", {144, 336, 3, 3}},   {"s.d1.conv.bias", {144}},
      {"s.d0.conv.weight", {96, 240, 3, 3}},    {"s.d0.conv.bias", {96}},
      {"s.ref.conv.weight", {48, 96, 3, 3}},    {"s.ref.conv.bias", {48}},
      {"s.mask.weight", {22, 48, 3, 3}},        {"s.mask.bias", {22}},
      {"s.occ.weight", {1, 48, 3, 3}},          {"s.occ.bias", {1}},
      {"s.corr.0.conv.weight", {24, 7, 3, 3}},  {"s.corr.0.conv.bias", {24}},
      {"s.corr.1.conv.weight", {24, 24, 3, 3}}, {"s.corr.1.conv.bias", {24}},
      {"s.corr.2.weight", {12, 24, 3, 3}},      {"s.corr.2.bias", {12}},
      {"s.tile.0.conv.weight", {32, 7, 3, 3}},  {"s.tile.0.conv.bias", {32}},
      {"s.tile.1.conv.weight", {32, 32, 3, 3}}, {"s.tile.1.conv.bias", {32}},
      {"s.tile.2.conv.weight", {32, 32, 3, 3}}, {"s.tile.2.conv.bias", {32}},
      {"s.tile.3.weight", {3, 32, 3, 3}},       {"s.tile.3.bias", {3}},
      {"s.grid64", {64, 64, 2}},                {"s.feather", {1, 1, 256, 208}},
      {"s.wmlp.0.weight", {128, 255}},          {"s.wmlp.0.bias", {128}},
      {"s.wmlp.2.weight", {64, 128}},           {"s.wmlp.2.bias", {64}},
      {preW, {96, 85, 1, 1}},                   {preB, {96}},
      {"onnx::Sub_316", {1, 1, 32, 32, 2}},     {"onnx::MatMul_338", {64, 196608}},
  };
  return v;
}

// Replaces the dims of the first entry with this name in its place, or appends a new entry. The
// list is taken by value, so calls can be nested without touching the caller's list.
std::vector<Init> with(std::vector<Init> v, const std::string& name, Dims dims) {
  for (Init& i : v)
    if (i.first == name) {
      i.second = std::move(dims);
      return v;
    }
  v.emplace_back(name, std::move(dims));
  return v;
}

// A name that is not in the list leaves it as it was, so a misspelt name here would quietly test
// the unedited graph.
std::vector<Init> without(std::vector<Init> v, const std::string& name) {
  std::erase_if(v, [&](const Init& i) { return i.first == name; });
  return v;
}

TEST(ConvBackend, NoBackendInThisBuild) {
  EXPECT_FALSE(qv::ConvBackend::available());
  EXPECT_EQ(qv::test::errorOf([] { qv::ConvBackend::create("any.onnx", 4); }), "qv_conv: built without NEON fp16 support");
}

TEST(ConvBackend, RecognisesTheFusedGraph) {
  const std::string dir = qv::test::scratchDir();
  // Without the preferred name onnx::Sub_316 there are two equally shaped grids and nothing to
  // choose by, so the graph must be refused.
  const auto twoGrids = with(with(without(fused(), "onnx::Sub_316"), "a", {1, 1, 32, 32, 2}), "b", {1, 1, 32, 32, 2});
  struct Case {
    const char* name;
    std::string bytes;
    bool want;
  };
  // The weight's trailing number must be followed by the bias's: 313 and 314 pass, _09 and _10
  // pass despite the leading zero, 313 and 315 do not. The cut file is 0x08 0x08 0x3A, the
  // ir_version and the graph's tag, then a length byte 0x80 that promises another byte. 0x0B is
  // field 1 with wire type 3.
  const Case cases[] = {
      {"the fused graph", model(fused(), false), true},
      {"dimensions packed", model(fused(), true), true},
      {"pre weight under another export's name", model(fused("onnx::Conv_401", "onnx::Conv_402"), false), true},
      {"pre weight ending in _09", model(fused("w_09", "w_10"), false), true},
      {"pre bias one too far", model(fused("onnx::Conv_313", "onnx::Conv_315"), false), false},
      {"pre weight of digits only", model(fused("313", "314"), false), false},
      {"pre weight twice under other names",
       model(with(fused("p_1", "p_2"), "q_1", {96, 85, 1, 1}), false), false},
      {"two grid32 candidates, neither preferred", model(twoGrids, false), false},
      {"preferred grid32 of another shape, one other candidate",
       model(with(with(fused(), "onnx::Sub_316", {1, 1, 16, 16, 2}), "g", {1, 1, 32, 32, 2}), false), true},
      {"a fixed initializer with a fifth dimension", model(with(fused(), "s.e0.conv.weight", {96, 96, 3, 3, 1}), false),
       false},
      {"a fixed initializer missing", model(without(fused(), "s.feather"), false), false},
      {"no basis", model(without(fused(), "onnx::MatMul_338"), false), false},
      {"an empty file", "", false},
      {"cut in the middle of a varint", model(fused(), false).substr(0, 3) + "\x80", false},
      {"a bad wire type", "\x0b\x01", false},
  };
  for (const Case& c : cases) {
    // All cases share one path, so an answer remembered by path would fail the next case that
    // expects the opposite.
    const std::string path = dir + "/m.onnx";
    qv::test::writeText(path, c.bytes);
    EXPECT_EQ(qv::ConvBackend::graphSupported(path), c.want) << c.name;
  }
  // A file that cannot be opened is answered with false, like a malformed one, and not with an
  // exception.
  EXPECT_FALSE(qv::ConvBackend::graphSupported(dir + "/missing.onnx"));
}

}  // namespace
