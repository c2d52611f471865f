/*
 * Checks the protobuf wire code under the model rewrites, from single bytes up to whole models.
 * Hand-written byte strings pin what the reader accepts, the error text for what it refuses, how
 * tensor dims and floats are decoded, and what the writers emit. Small built models then go
 * through gsRebuild, which must return the same bytes when given no edits and apply the requested
 * ones otherwise. A corpus of real operator models repeats the reading and the unedited rebuild.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "error_of.h"
#include "model_bytes.h"
#include "render/qv_onnx_wire.h"
#include "qv/qv_model_rewrite.h"
#include "render/qv_rewrite_internal.h"

namespace {

using qv::test::Bytes;
using qv::test::errorOf;

// Counts the fields of one message level without entering nested ones. A malformed field throws
// out of the loop, so the count is returned only for a message that is sound to its end.
size_t walk(const Bytes& b) {
  qv::GsReader r{qv::GsSlice{b.data(), b.size()}};
  size_t n = 0;
  for (qv::GsField f; r.next(f);) ++n;
  return n;
}

TEST(OnnxWire, ReaderTakesWellFormedFieldsAndRefusesTheRest) {
  // Nine bytes carry 63 bits and the tenth adds the last one, so this is the longest valid varint
  // and decodes to 2^64 - 1.
  const Bytes tenByteVarint{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  // The tenth byte, 0x81, still asks for another. The reader must refuse it even though an
  // eleventh byte is there.
  const Bytes runsOn{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x01};
  // The length is 2^64 - 2. Added to the payload's position, 11, it would wrap round to 9 and seem
  // to fit in these 12 bytes, so it has to be compared with the bytes that remain.
  const Bytes nearTwoTo64{0x0A, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x41};
  // Field 2^32 + 7, wire type 2: truncated to 32 bits it would read as the graph.
  const Bytes hugeField{0xBA, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00};
  const struct {
    const char* what;
    Bytes bytes;
    std::string error;
    size_t fields;
  } cases[] = {
      {"empty", {}, "", 0},
      {"ten-byte varint", tenByteVarint, "", 1},
      {"varint running on", runsOn, "onnx: bad varint", 0},
      {"value varint cut off", {0x08, 0x80}, "onnx: bad varint", 0},
      {"tag at the last byte", {0x0A}, "onnx: bad varint", 0},
      {"length one past the end", {0x0A, 0x02, 0x41}, "onnx: truncated", 0},
      {"length near 2^64", nearTwoTo64, "onnx: truncated", 0},
      {"zero-length payload at the end", {0x0A, 0x00}, "", 1},
      {"fixed64 one byte short", {0x09, 1, 2, 3, 4, 5, 6, 7}, "onnx: truncated", 0},
      {"fixed32 one byte short", {0x0D, 1, 2, 3}, "onnx: truncated", 0},
      {"fixed32 whole", {0x0D, 1, 2, 3, 4}, "", 1},
      {"wire type 3", {0x0B}, "onnx: bad wire type", 0},
      {"wire type 6", {0x0E, 0x00}, "onnx: bad wire type", 0},
      {"field number above 32-bit tags", hugeField, "onnx: bad varint", 0},
      {"field number 0", {0x02, 0x00}, "", 1},
  };
  for (const auto& c : cases) {
    // Stays 0 when walk throws, because the assignment is never reached; that is why the refused
    // cases list 0 fields.
    size_t fields = 0;
    EXPECT_EQ(errorOf([&] { fields = walk(c.bytes); }), c.error) << c.what;
    EXPECT_EQ(fields, c.fields) << c.what;
  }

  qv::GsReader r{qv::GsSlice{tenByteVarint.data(), tenByteVarint.size()}};
  qv::GsField f;
  ASSERT_TRUE(r.next(f));
  EXPECT_EQ(f.varint, UINT64_MAX);
  // rawLen covers the whole field, one tag byte and ten value bytes, which is what copying a field
  // unchanged needs.
  EXPECT_EQ(f.rawLen, 11u);
  EXPECT_FALSE(r.next(f));
}

TEST(OnnxWire, TensorReadersFollowStorageForms) {
  const Bytes le1{0x00, 0x00, 0x80, 0x3F};  // 1.0f
  auto tensor = [](std::initializer_list<Bytes> parts) { return qv::test::concat(parts); };
  auto raw = [](Bytes data) {
    Bytes b;
    qv::gsPutBytes(b, 9, data.data(), data.size());
    return b;
  };
  // Field 2, the data type, with the value 1 for float.
  const Bytes floatType{0x10, 0x01};
  // Six raw bytes yield one float and the two left over are ignored. Type 10, float16, is refused
  // and not converted. 0x25 is a single float_data value and 0x22 a packed run of them; when raw
  // data is present too, it is used instead. A float tensor with no values at all also reports
  // false.
  const struct {
    const char* what;
    Bytes tensor;
    bool ok;
    std::vector<float> values;
  } floats[] = {
      {"6 bytes of raw data", tensor({floatType, raw({0, 0, 0x80, 0x3F, 9, 9})}), true, {1.0f}},
      {"float16", tensor({{0x10, 0x0A}, raw({0, 0x3C})}), false, {}},
      {"raw data wins over float_data", tensor({floatType, {0x25}, Bytes{0, 0, 0, 0x40}, raw(le1)}), true, {1.0f}},
      {"packed float_data", tensor({floatType, {0x22, 0x08, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}}), true, {1.0f, 2.0f}},
      {"unaligned raw data", tensor({floatType, {0x4A, 0x08, 0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}}), true, {1.0f, -2.0f}},
      {"no values", tensor({floatType}), false, {}},
  };
  for (const auto& c : floats) {
    std::vector<float> out;
    EXPECT_EQ(qv::hcTensorFloats({c.tensor.data(), c.tensor.size()}, out), c.ok) << c.what;
    // Values are compared only on success, so nothing is promised about out after a refusal.
    if (c.ok) EXPECT_EQ(out, c.values) << c.what;
  }

  // 0xAC 0x02 is 44 + 2 * 128 = 300. When the packed list is cut after 0xAC, the 44 read so far is
  // kept and no error is raised. In the overlong case the bits past the 64th are dropped, but the
  // whole run is still consumed as one dim, -1.
  const struct {
    const char* what;
    Bytes tensor;
    std::vector<int64_t> dims;
  } dims[] = {
      {"one field per dim", {0x08, 0x02, 0x08, 0xAC, 0x02}, {2, 300}},
      {"packed", {0x0A, 0x03, 0x02, 0xAC, 0x02}, {2, 300}},
      {"packed, cut inside a varint", {0x0A, 0x02, 0x02, 0xAC}, {2, 44}},
      {"ten-byte -1", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, {-1}},
      {"overlong packed varint", {0x0A, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x05},
       {-1}},
      {"scalar", {0x10, 0x01}, {}},
  };
  for (const auto& c : dims) {
    // The leftover 7 shows that the reader clears its output, even for a scalar that adds no dims.
    std::vector<int64_t> out{7};
    qv::hcTensorDims({c.tensor.data(), c.tensor.size()}, out);
    EXPECT_EQ(out, c.dims) << c.what;
  }
}

TEST(OnnxWire, WritersEmitTheExactBytes) {
  // Takes a plain function pointer, which only lambdas without captures convert to, so the cases
  // declare their arrays inside the lambda.
  auto bytesOf = [](void (*put)(Bytes&)) {
    Bytes b;
    put(b);
    return b;
  };
  // The INT case adds up as 7 bytes of name, 2 of value and 3 of type, giving the length 0x0C.
  // 0xA0 0x01 is the two-byte tag of field 20, the attribute type. In the last case, dim 0 becomes
  // the name qv_hoist_d0, ending in its index, while 3 is stored as a number. A rank of 0 still
  // writes an empty shape, 0x12 0x00.
  const struct {
    const char* what;
    Bytes got;
    Bytes want;
  } cases[] = {
      {"varint 0", bytesOf([](Bytes& b) { qv::gsPutVarint(b, 0); }), {0x00}},
      {"varint 300", bytesOf([](Bytes& b) { qv::gsPutVarint(b, 300); }), {0xAC, 0x02}},
      {"empty payload", bytesOf([](Bytes& b) { qv::gsPutBytes(b, 3, nullptr, 0); }), {0x1A, 0x00}},
      {"INT attribute", bytesOf([](Bytes& b) { qv::hcAttrI(b, "group", 64); }),
       {0x2A, 0x0C, 0x0A, 0x05, 'g', 'r', 'o', 'u', 'p', 0x18, 0x40, 0xA0, 0x01, 0x02}},
      {"INTS attribute", bytesOf([](Bytes& b) { const int64_t v[] = {5, 5}; qv::hcAttrIs(b, "k", v, 2); }),
       {0x2A, 0x0A, 0x0A, 0x01, 'k', 0x40, 0x05, 0x40, 0x05, 0xA0, 0x01, 0x07}},
      {"STRING attribute", bytesOf([](Bytes& b) { qv::hcAttrS(b, "mode", "edge"); }),
       {0x2A, 0x0F, 0x0A, 0x04, 'm', 'o', 'd', 'e', 0x22, 0x04, 'e', 'd', 'g', 'e', 0xA0, 0x01, 0x03}},
      {"opset import", bytesOf([](Bytes& b) { qv::gsPutDomainImport(b, "com.corvatel"); }),
       {0x42, 0x10, 0x0A, 0x0C, 'c', 'o', 'm', '.', 'c', 'o', 'r', 'v', 'a', 't', 'e', 'l', 0x10, 0x01}},
      {"rank-0 value-info", bytesOf([](Bytes& b) { qv::gsPutTensorValueInfo(b, 12, "v", nullptr, 0); }),
       {0x62, 0x0B, 0x0A, 0x01, 'v', 0x12, 0x06, 0x0A, 0x04, 0x08, 0x01, 0x12, 0x00}},
      {"symbolic and fixed dims", bytesOf([](Bytes& b) { const int64_t d[] = {0, 3}; qv::gsPutTensorValueInfo(b, 11, "v", d, 2); }),
       {0x5A, 0x1E, 0x0A, 0x01, 'v', 0x12, 0x19, 0x0A, 0x17, 0x08, 0x01, 0x12, 0x13, 0x0A, 0x0D, 0x12, 0x0B,
        'q', 'v', '_', 'h', 'o', 'i', 's', 't', '_', 'd', '0', 0x0A, 0x02, 0x08, 0x03}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(OnnxWire, InputDimsAndRebuildEdits) {
  using namespace qv::test;
  const Bytes graph = concat({node("Concat", {"P_rgb", "k"}, {"tip"}), node("Relu", {"tip"}, {"out"}),
                              input("P_rgb", {0, 1, 256, 256}), input("k", {1, 2}), output("out", {1}),
                              valueInfo(13, "tip", {1}), valueInfo(13, "other", {1})});
  const Bytes m = model(graph);
  const qv::GsSlice g = qv::gsGraphOf(m);
  // Starting from 9 proves that all three results are written, also for a name that is not an
  // input, which must give zeros.
  int64_t first = 9, last = 9;
  size_t rank = 9;
  qv::ldInputDims(g, "P_rgb", &first, &last, &rank);
  // The symbolic first dimension reads back as 0, the last is 256 and the rank is 4.
  EXPECT_EQ(std::vector<int64_t>({first, last, int64_t(rank)}), std::vector<int64_t>({0, 256, 4}));
  qv::ldInputDims(g, "nope", &first, &last, &rank);
  EXPECT_EQ(std::vector<int64_t>({first, last, int64_t(rank)}), std::vector<int64_t>({0, 0, 0}));

  // The old content must be replaced, not appended to.
  Bytes out{1, 2, 3};
  qv::gsRebuild(m, {}, out);
  EXPECT_EQ(out, m);

  // One flag for a graph of two nodes: node 0, the Concat, is dropped, and the node past the end
  // of the list is kept.
  const std::vector<char> drop{1};
  const std::string tip = "tip";
  qv::GsGraphEdit e;
  // The edit holds pointers to drop and tip, so both must live until gsRebuild has run.
  e.dropNodes = &drop;
  // Together these two flags leave no graph input: the first removes k and the second removes
  // P_rgb.
  e.keepOnlyPrgbInput = true;
  e.dropPrgbInput = true;
  e.dropOutputs = true;
  // Declares tip as a rank 2 tensor in field 12, the graph outputs, in place of the dropped out.
  e.addName = &tip;
  e.addRank = 2;
  e.addField = 12;
  qv::gsRebuild(m, e, out);
  EXPECT_EQ(nodesOf(out).size(), 1u);
  EXPECT_EQ(nodesOf(out)[0].op, "Relu");
  EXPECT_TRUE(valueNames(out, 11).empty());
  EXPECT_EQ(valueNames(out, 12), std::vector<std::string>{"tip"});
  // The old value_info entry for tip must go now that tip is an output, while the unrelated one
  // stays.
  EXPECT_EQ(valueNames(out, 13), std::vector<std::string>{"other"});
}

// The ONNX project's own operator models: every one walks, rebuilds to its own bytes, and its
// reference tensors read back.
TEST(OnnxWire, OperatorTestCorpusRoundTrips) {
  namespace fs = std::filesystem;
  const fs::path root = "/usr/share/libonnx-testdata/data";
  // A missing corpus fails the test and does not skip it, so the data has to be installed where
  // the tests run.
  ASSERT_TRUE(fs::exists(root));
  size_t models = 0, tensors = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "model.onnx") continue;
    const fs::path file = entry.path();
    const fs::directory_entry dir{file.parent_path()};
    const Bytes m = qv::test::readFile(file);
    const qv::GsSlice graph = qv::gsGraphOf(m);
    std::vector<qv::GsNodeInfo> nodes;
    std::unordered_set<std::string> inits, inputs;
    ASSERT_EQ(errorOf([&] { qv::gsReadGraph(graph, nodes, inits, inputs); }), "") << file;
    ASSERT_FALSE(nodes.empty()) << file;
    // Only the absence of an error is checked here; the sizes themselves are not compared with
    // anything.
    for (const std::string& in : inputs) {
      int64_t first, last;
      size_t rank;
      ASSERT_EQ(errorOf([&] { qv::ldInputDims(graph, in, &first, &last, &rank); }), "") << file;
    }
    Bytes out;
    qv::gsRebuild(m, {}, out);
    ASSERT_EQ(out, m) << file;
    ++models;

    const std::string name = dir.path().filename();
    // These folders also hold sequence and optional values, which are not TensorProto messages.
    // The skip comes after the rebuild check, so their models are still tested and counted.
    if (name.find("sequence") != std::string::npos || name.find("optional") != std::string::npos) continue;
    for (const auto& set : fs::directory_iterator(dir.path())) {
      if (!set.is_directory()) continue;
      for (const auto& pb : fs::directory_iterator(set.path())) {
        const Bytes t = qv::test::readFile(pb.path());
        const qv::GsSlice s{t.data(), t.size()};
        std::vector<int64_t> dims;
        std::vector<float> values;
        qv::hcTensorDims(s, dims);
        // Tensors that do not read as floats are passed over, which is why the number checked is
        // counted.
        if (!qv::hcTensorFloats(s, values)) continue;
        // Starting at 1 makes a scalar, with no dims, expect one value.
        int64_t count = 1;
        for (int64_t d : dims) count *= d;
        ASSERT_EQ(int64_t(values.size()), count) << pb.path();
        ++tensors;
      }
    }
  }
  // An exact count notices models that the walk missed, but it must be updated whenever the
  // installed corpus changes.
  EXPECT_EQ(models, 1072u);
  // Guards against the skips above letting nearly everything pass unchecked.
  EXPECT_GT(tensors, 1000u);
}

}  // namespace

namespace {

// A singular field stored twice reads as its last copy, as the runtime's own parser reads it.
TEST(OnnxWire, RepeatedSingularFieldsReadAsTheLastCopy) {
  using namespace qv::test;
  // The op type, field 4, is written twice and the later Relu must win. The node is encoded by
  // hand because node() writes that field once.
  Bytes twice;
  putStr(twice, 1, "P_rgb");
  putStr(twice, 2, "tip");
  putStr(twice, 4, "Concat");
  putStr(twice, 4, "Relu");
  Bytes graph;
  qv::gsPutBytes(graph, 1, twice.data(), twice.size());
  const Bytes m = model(concat({graph, input("P_rgb", {1})}));
  EXPECT_EQ(nodesOf(m)[0].op, "Relu");
  std::string boundary;
  // The boundary search must read the same bytes in the same way; for this lone Relu it has to
  // return 0.
  EXPECT_EQ(qv::findSourceConeBoundary(m, boundary), 0u);
}

}  // namespace
