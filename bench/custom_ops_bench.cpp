// The engine's own operators against what they replace, one model each, same data and thread count:
// GridSampleFast against the runtime's GridSample at the renderer's sizes, WarpDirector against the
// warp block it stands for (source cone, GridSample of the cone, recombination), and Int8ConvVNNI
// against an fp32 Conv of the same shape over a table of shapes (and, on the first, against
// DynamicQuantizeLinear + ConvInteger).
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <random>
#include <string>
#include <vector>

#include "qv/qv_custom_ops.h"
#include "qv/qv_pool.h"

namespace {

const std::string kModels = QV_BENCH_OP_MODELS;
constexpr int64_t kCrop = 256;

struct Input {
  const char* name;
  std::vector<int64_t> shape;
  float lo, hi;
};

// One session as the renderer builds it (no spinning, one inter-op thread), inputs made once.
void runModel(benchmark::State& state, const std::string& file, std::vector<Input> inputs) {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(static_cast<int>(state.range(0)));
  o.SetInterOpNumThreads(1);
  o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  qv::registerGridSampleFast(o);
  qv::registerInt8ConvVNNI(o);
  Ort::Session s(env, (kModels + "/" + file).c_str(), o);
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::mt19937 rng(3);
  std::vector<std::vector<float>> data;
  std::vector<Ort::Value> values;
  std::vector<const char*> names;
  for (const Input& in : inputs) {
    size_t n = 1;
    for (int64_t d : in.shape) n *= static_cast<size_t>(d);
    std::uniform_real_distribution<float> u(in.lo, in.hi);
    data.emplace_back(n);
    for (float& v : data.back()) v = u(rng);
    values.push_back(Ort::Value::CreateTensor<float>(mem, data.back().data(), n, in.shape.data(), in.shape.size()));
    names.push_back(in.name);
  }
  Ort::AllocatorWithDefaultOptions alloc;
  const std::string outName = s.GetOutputNameAllocated(0, alloc).get();
  const char* out[] = {outName.c_str()};
  s.Run(Ort::RunOptions{}, names.data(), values.data(), values.size(), out, 1);  // first-run preparation
  for (auto _ : state)
    benchmark::DoNotOptimize(s.Run(Ort::RunOptions{}, names.data(), values.data(), values.size(), out, 1));
}

// The renderer samples P_rgb (3 planes) and, unwarped, the cone's 12 planes at crop x crop.
void BM_GridSampleFast(benchmark::State& state) {
  runModel(state, "gs_fast.onnx", {{"X", {1, state.range(1), kCrop, kCrop}, 0, 1}, {"grid", {1, kCrop, kCrop, 2}, -1.05f, 1.05f}});
}
void BM_OrtGridSample(benchmark::State& state) {
  runModel(state, "gs_std.onnx", {{"X", {1, state.range(1), kCrop, kCrop}, 0, 1}, {"grid", {1, kCrop, kCrop, 2}, -1.05f, 1.05f}});
}

void BM_WarpDirector(benchmark::State& state) {
  runModel(state, "warp_node_256.onnx", {{"P_rgb", {1, 3, kCrop, kCrop}, 0, 1}, {"grid", {1, kCrop, kCrop, 2}, -1.05f, 1.05f}});
}
void BM_WarpBlockSubgraph(benchmark::State& state) {
  runModel(state, "warp_block_256.onnx", {{"P_rgb", {1, 3, kCrop, kCrop}, 0, 1}, {"grid", {1, kCrop, kCrop, 2}, -1.05f, 1.05f}});
}

// Int8ConvVNNI runs on the engine's worker pool of qv::pool::threads() (QV_CORE_THREADS), which the
// benchmarks match in the references' intra-op count.
void BM_DynamicQuantizeConvInteger(benchmark::State& state) {
  runModel(state, "int8_bench_64_64_s1_qconv.onnx", {{"X", {1, 64, 64, 64}, -1, 1}});
}

// The convolution table: the benchmark's first shape and the fused director's 3 x 3 layers, pads 1.
struct ConvShape {
  int64_t c, m, size, stride;
};
constexpr ConvShape kConvShapes[] = {
    {64, 64, 64, 1},    {64, 64, 64, 2},    {96, 96, 64, 1},    {96, 96, 64, 2},    {96, 96, 128, 1},
    {96, 96, 128, 2},   {96, 144, 64, 1},   {96, 144, 64, 2},   {96, 144, 128, 1},  {96, 144, 128, 2},
    {144, 192, 64, 1},  {144, 192, 64, 2},  {144, 192, 128, 1}, {144, 192, 128, 2}, {336, 144, 64, 1},
    {336, 144, 64, 2},  {336, 144, 128, 1}, {336, 144, 128, 2}, {240, 96, 64, 1},   {240, 96, 64, 2},
    {240, 96, 128, 1},  {240, 96, 128, 2},  {96, 48, 64, 1},    {96, 48, 64, 2},    {96, 48, 128, 1},
    {96, 48, 128, 2},
};

std::string convModel(const ConvShape& s, const char* kind) {
  return "int8_bench_" + std::to_string(s.c) + "_" + std::to_string(s.m) + "_s" + std::to_string(s.stride) + "_" +
         kind + ".onnx";
}

void threadsAndPlanes(benchmark::internal::Benchmark* b) {
  for (int t : {1, 2, 4})
    for (int c : {3, 12}) b->Args({t, c});
  b->ArgNames({"threads", "planes"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
void threads(benchmark::internal::Benchmark* b) {
  for (int t : {1, 2, 4}) b->Arg(t);
  b->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
}
void poolThreads(benchmark::internal::Benchmark* b) {
  b->Arg(qv::pool::threads())->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Engine and fp32 Conv of each shape one after the other, so both see the same machine load.
void registerConvTable() {
  for (const ConvShape& s : kConvShapes) {
    const std::string shape = std::to_string(s.c) + "->" + std::to_string(s.m) + "/" + std::to_string(s.size) +
                              "/s" + std::to_string(s.stride);
    for (const char* kind : {"vnni", "fp32"}) {
      const std::string name = std::string(kind[0] == 'v' ? "Int8ConvVNNI/" : "Fp32Conv/") + shape;
      benchmark::RegisterBenchmark(name.c_str(), [s, kind](benchmark::State& state) {
        runModel(state, convModel(s, kind), {{"X", {1, s.c, s.size, s.size}, -1, 1}});
      })->Apply(poolThreads);
    }
  }
}

BENCHMARK(BM_GridSampleFast)->Apply(threadsAndPlanes);
BENCHMARK(BM_OrtGridSample)->Apply(threadsAndPlanes);
BENCHMARK(BM_WarpDirector)->Apply(threads);
BENCHMARK(BM_WarpBlockSubgraph)->Apply(threads);
BENCHMARK(BM_DynamicQuantizeConvInteger)->Apply(poolThreads);

}  // namespace

int main(int argc, char** argv) {
  registerConvTable();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
