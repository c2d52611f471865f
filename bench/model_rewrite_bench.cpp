// Model bytes: the engine's walk + identity rebuild of a 200 MB model against protobuf's parse +
// serialize of the same bytes through the ONNX project's generated classes (benchmark only; the
// engine never links either), and the head cubic-resize chain against the runtime's cubic Resize
// (64 channels, 128 -> 256, one intra-op thread each).
#include <benchmark/benchmark.h>
#include <onnx/onnx_pb.h>
#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv_model_rewrite.h"
#include "render/qv_onnx_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Loads each model file once and hands the same bytes to both sides of a comparison. The first
// pair times a byte-level walk and rebuild against a full parse and serialize; the second runs one
// head model through the runtime, either as stored or after the rewrite. Loading, rewriting and
// session creation stay outside the timed loops. A map never moves its elements, so a returned
// reference stays valid when another model is loaded.
const Bytes& modelBytes(const std::string& name) {
  static std::map<std::string, Bytes> cache;
  Bytes& b = cache[name];
  if (b.empty()) {
    std::ifstream f(std::string(QV_REWRITE_BENCH_DIR) + "/" + name, std::ios::binary);
    b.assign(std::istreambuf_iterator<char>(f), {});
    // A missing and an empty file look alike here. The entry stays empty, so a later call tries
    // the file again.
    if (b.empty()) throw std::runtime_error("missing benchmark model " + name);
  }
  return b;
}

void BM_WireWalkAndRebuild(benchmark::State& state) {
  const Bytes& m = modelBytes("big.onnx");
  Bytes out;
  for (auto _ : state) {
    // Fresh containers in each round keep the cost of filling them in the measured time, as the
    // new proto object does on the protobuf side.
    std::vector<qv::GsNodeInfo> nodes;
    std::unordered_set<std::string> inits, inputs;
    qv::gsReadGraph(qv::gsGraphOf(m), nodes, inits, inputs);
    qv::gsRebuild(m, {}, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size()));
}

void BM_ProtobufParseAndSerialize(benchmark::State& state) {
  const Bytes& m = modelBytes("big.onnx");
  std::string out;
  for (auto _ : state) {
    onnx::ModelProto proto;
    // ParseFromArray takes an int length, so the model must stay below 2 GiB.
    if (!proto.ParseFromArray(m.data(), static_cast<int>(m.size()))) state.SkipWithError("parse failed");
    proto.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.size()));
}

Ort::Env& env() {
  static Ort::Env e{ORT_LOGGING_LEVEL_ERROR, "bench"};
  return e;
}

void runHead(benchmark::State& state, bool rewritten) {
  // Works on a copy, because the rewrite changes the bytes and the cached model must stay as
  // stored for the plain run.
  Bytes m = modelBytes("head64.onnx");
  // Exactly one rewrite is expected. With any other count the benchmark is reported as an error
  // and the timed loop is skipped, rather than timing the wrong graph under this name.
  if (rewritten && qv::rewriteHeadCubicResize(m) != 1) state.SkipWithError("the head was not rewritten");
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(1);
  o.SetInterOpNumThreads(1);
  o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session s(env(), m.data(), m.size(), o);
  std::vector<float> x(64 * 128 * 128);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * float(i));
  std::vector<float> y(64 * 256 * 256);
  const int64_t xd[] = {1, 64, 128, 128}, yd[] = {1, 64, 256, 256};
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // Both tensors only wrap x and y, which must outlive them. Since the output is bound in advance,
  // each run writes into y and no result tensor is allocated in the loop.
  Ort::Value in = Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), xd, 4);
  Ort::Value out = Ort::Value::CreateTensor<float>(mem, y.data(), y.size(), yd, 4);
  const char* inName = "x";
  const char* outName = "y";
  for (auto _ : state) s.Run(Ort::RunOptions{}, &inName, &in, 1, &outName, &out, 1);
}

void BM_OrtCubicResize(benchmark::State& state) { runHead(state, false); }
void BM_HeadCubicChain(benchmark::State& state) { runHead(state, true); }

BENCHMARK(BM_WireWalkAndRebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtobufParseAndSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrtCubicResize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadCubicChain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
