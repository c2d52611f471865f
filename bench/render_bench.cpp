// The render context's crop render against a bare ONNX Runtime Run of the same model with the same
// thread count (the engine's overhead), and render + paste per frame of the sample bundle.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "qv/qv.h"
#include "qv/qv_bundle.h"

namespace {

constexpr int kThreads = 4;

std::vector<float> readFloats(const std::string& path, size_t n, size_t offset = 0) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset * sizeof(float)));
  std::vector<float> v(n);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
  return v;
}

struct Context {
  explicit Context(const char* key) : ctx(qv_create(QV_BENCH_BUNDLE, key, kThreads, nullptr)) {
    if (!ctx) std::fprintf(stderr, "qv_create: %s\n", qv_last_error());
  }
  ~Context() { qv_destroy(ctx); }
  qv_ctx* ctx;
};

void BM_EngineRenderKpCrop(benchmark::State& state, const char* key) {
  Context c(key);
  const std::vector<float> xs = readFloats(std::string(QV_BENCH_BUNDLE) + "/drive/xs.f32", 63);
  const std::vector<float> xd = readFloats(std::string(QV_BENCH_BUNDLE) + "/drive/xd.f32", 63);
  for (auto _ : state) benchmark::DoNotOptimize(qv_render_kp_crop(c.ctx, 0, xs.data(), xd.data()));
}

// The same model run the plain way: inputs already in float, one Run per frame.
void BM_BareOrtRun(benchmark::State& state, const char* key) {
  const qv::Manifest m = qv::loadManifest(QV_BENCH_BUNDLE);
  const size_t crop = static_cast<size_t>(m.crop);
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(kThreads);
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(env, m.modelPath(key).c_str(), options);
  std::vector<float> pooled(65536, 0.1f), prior(3 * crop * crop, 0.5f);
  std::vector<float> xs = readFloats(m.dir + "/drive/xs.f32", 63), xd = readFloats(m.dir + "/drive/xd.f32", 63);
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t s0[] = {1, 64, 32, 32}, s1[] = {1, 3, m.crop, m.crop}, s2[] = {1, 21, 3};
  std::vector<Ort::Value> in;
  in.push_back(Ort::Value::CreateTensor<float>(mem, pooled.data(), pooled.size(), s0, 4));
  in.push_back(Ort::Value::CreateTensor<float>(mem, prior.data(), prior.size(), s1, 4));
  in.push_back(Ort::Value::CreateTensor<float>(mem, xd.data(), 63, s2, 3));
  in.push_back(Ort::Value::CreateTensor<float>(mem, xs.data(), 63, s2, 3));
  const char* names[] = {"pooled64", "P_rgb", "kp_driving", "kp_source"};
  const char* out[] = {"rgb"};
  for (auto _ : state) benchmark::DoNotOptimize(session.Run(Ort::RunOptions{}, names, in.data(), 4, out, 1));
}

// One idle frame as a host makes it: render the crop, paste it into its driver frame.
void BM_RenderAndPaste(benchmark::State& state, const char* key) {
  Context c(key);
  const int frames = qv_drive_frames(c.ctx);
  std::vector<uint8_t> rgba(static_cast<size_t>(qv_width(c.ctx)) * qv_height(c.ctx) * 4);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv_render_drive_rgba(c.ctx, i, rgba.data(), rgba.size()));
    i = (i + 1) % frames;
  }
  state.counters["budget_ms"] = 40;
}

BENCHMARK_CAPTURE(BM_EngineRenderKpCrop, conv, "conv")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareOrtRun, conv, "conv")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EngineRenderKpCrop, sample, "b1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareOrtRun, sample, "b1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RenderAndPaste, sample, "b1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RenderAndPaste, conv, "conv")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
