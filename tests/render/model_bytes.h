// Small ONNX models written field by field for the rewrite tests, and reading and running models.
#ifndef QV_TESTS_MODEL_BYTES_H
#define QV_TESTS_MODEL_BYTES_H

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "render/qv_onnx_wire.h"

namespace qv::test {

using Bytes = std::vector<uint8_t>;

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Strings and nested messages share one wire form, so this is gsPutBytes with the length taken
// from the string.
inline void putStr(Bytes& out, uint32_t field, const std::string& s) { gsPutBytes(out, field, s.data(), s.size()); }

// A graph node field: inputs, outputs, name, op type, attributes (already encoded), domain.
inline Bytes node(const std::string& op, const std::vector<std::string>& in, const std::vector<std::string>& out,
                  const Bytes& attrs = {}, const std::string& name = "", const char* domain = nullptr) {
  // The node is encoded in full first, because its length must precede it when it is wrapped as
  // graph field 1.
  Bytes n;
  for (const std::string& s : in) putStr(n, 1, s);
  for (const std::string& s : out) putStr(n, 2, s);
  if (!name.empty()) putStr(n, 3, name);
  putStr(n, 4, op);
  n.insert(n.end(), attrs.begin(), attrs.end());
  // A null domain leaves the field out, while an empty string would write a field of length zero.
  if (domain) putStr(n, 7, domain);
  Bytes g;
  gsPutBytes(g, 1, n.data(), n.size());
  return g;
}

// These helpers return whole encoded attribute fields, so several can be joined with concat and
// passed to node as attrs.
inline Bytes attrS(const char* name, const char* s) { Bytes a; hcAttrS(a, name, s); return a; }
inline Bytes attrI(const char* name, int64_t v) { Bytes a; hcAttrI(a, name, v); return a; }
inline Bytes attrIs(const char* name, std::vector<int64_t> v) { Bytes a; hcAttrIs(a, name, v.data(), v.size()); return a; }

// A dimension of 0 is written as a symbolic name instead of a number; the writer test in
// onnx_wire_test.cpp pins those bytes.
inline Bytes valueInfo(uint32_t field, const std::string& name, std::vector<int64_t> dims) {
  Bytes g;
  gsPutTensorValueInfo(g, field, name, dims.data(), dims.size());
  return g;
}
inline Bytes input(const std::string& name, std::vector<int64_t> dims) { return valueInfo(11, name, dims); }
inline Bytes output(const std::string& name, std::vector<int64_t> dims) { return valueInfo(12, name, dims); }

// Data type 1 is float, and the length is given in bytes, four per value. Nothing here compares
// the number of values with dims, so the caller must keep them in step.
inline Bytes floatInit(const std::string& name, std::vector<int64_t> dims, const std::vector<float>& v) {
  Bytes g;
  hcInit(g, name, 1, dims, v.data(), v.size() * 4);
  return g;
}

inline Bytes opset(const char* domain, uint64_t version) {
  Bytes e;
  putStr(e, 1, domain);
  // 0x10 is the tag of field 2 as a varint, the version. The finished entry becomes field 8 of the
  // model, beside the graph and not inside it.
  e.push_back(0x10);
  gsPutVarint(e, version);
  Bytes m;
  gsPutBytes(m, 8, e.data(), e.size());
  return m;
}

// ir_version 8, the graph, then the default opset import (and any further top-level fields).
inline Bytes model(const Bytes& graph, uint64_t defaultOpset = 17, const Bytes& tail = {}) {
  Bytes m{0x08, 0x08};
  gsPutBytes(m, 7, graph.data(), graph.size());
  return concat({m, opset("", defaultOpset), tail});
}

// A file that cannot be opened reads as an empty vector.
inline Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The node records of a model's graph.
inline std::vector<GsNodeInfo> nodesOf(const Bytes& m) {
  // gsReadGraph fills the initializer and input names too; they are needed for the call and then
  // dropped.
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  gsReadGraph(gsGraphOf(m), nodes, inits, inputs);
  return nodes;
}

// Names of the graph fields numbered field (11 inputs, 12 outputs, 13 value_info), in order.
inline std::vector<std::string> valueNames(const Bytes& m, uint32_t field) {
  std::vector<std::string> names;
  GsReader r{gsGraphOf(m)};
  for (GsField f; r.next(f);)
    if (f.field == field && f.wire == 2) names.push_back(gsFirstStr({f.data, f.len}, 1));
  return names;
}

struct Tensor {
  std::string name;
  std::vector<int64_t> dims;
  std::vector<float> data;
};

// A float TensorProto file (the operator tests' reference inputs and outputs).
inline Tensor readTensor(const std::string& path, const std::string& name = "") {
  // The name given by the caller wins over the one stored in the file, so a tensor can be fed to a
  // model input that is called something else.
  const Bytes b = readFile(path);
  Tensor t;
  t.name = name.empty() ? gsFirstStr({b.data(), b.size()}, 8) : name;
  hcTensorDims({b.data(), b.size()}, t.dims);
  hcTensorFloats({b.data(), b.size()}, t.data);
  return t;
}

// Built on first use and kept until the program ends, so it outlives the sessions made from it.
// Being inline, it is one object for all files that include this header.
inline Ort::Env& ortEnv() {
  static Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "qv_test"};
  return env;
}

// Runs a model from its bytes on one thread and returns its first output.
inline std::vector<float> run(const Bytes& m, const std::vector<Tensor>& inputs,
                              void (*registerOps)(Ort::SessionOptions&) = nullptr) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(1);
  o.SetInterOpNumThreads(1);
  // Custom operators must be registered before the session is built, because loading the model
  // already resolves each node's operator.
  if (registerOps) registerOps(o);
  Ort::Session s(ortEnv(), m.data(), m.size(), o);
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  std::vector<const char*> names;
  for (const Tensor& t : inputs) {
    // The tensor wraps the caller's memory without copying it, so inputs must stay alive until Run
    // returns. The cast is there because the call takes a non-const pointer.
    values.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(t.data.data()), t.data.size(),
                                                     t.dims.data(), t.dims.size()));
    names.push_back(t.name.c_str());
  }
  Ort::AllocatorWithDefaultOptions alloc;
  // The runtime returns a name that frees itself at the end of this statement. The copy keeps the
  // characters alive for outNames.
  const std::string outName = s.GetOutputNameAllocated(0, alloc).get();
  const char* outNames[] = {outName.c_str()};
  std::vector<Ort::Value> out = s.Run(Ort::RunOptions{}, names.data(), values.data(), values.size(), outNames, 1);
  const float* p = out[0].GetTensorData<float>();
  // The values are copied out, since the runtime's output buffer goes away with out when this
  // function returns.
  return std::vector<float>(p, p + out[0].GetTensorTypeAndShapeInfo().GetElementCount());
}

}  // namespace qv::test

#endif
