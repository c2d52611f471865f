// The director through the engine against bare ONNX Runtime Runs of the same model with the same
// thread count: the model as stored (pipeline off), the rewritten model (pipeline on, plain) and the
// rewritten per-frame model left after the source-cone hoist (what the hoisted engine runs per
// frame; engine / per-frame with a still source is the engine's overhead). Also render + paste per
// frame.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv.h"
#include "qv/qv_bundle.h"
#include "qv/qv_custom_ops.h"
#include "qv/qv_model_rewrite.h"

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

// walk: the source frame moves every render (the prefetch thread prepares each one beside the
// director); otherwise it stays, so the render is the per-frame run and the engine's own work.
void BM_EngineRenderKpCrop(benchmark::State& state, const char* key, bool walk) {
  Context c(key);
  const std::vector<float> xs = readFloats(std::string(QV_BENCH_BUNDLE) + "/drive/xs.f32", 63);
  const std::vector<float> xd = readFloats(std::string(QV_BENCH_BUNDLE) + "/drive/xd.f32", 63);
  const int nt = qv_nt(c.ctx);
  int i = 0, step = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv_render_kp_crop(c.ctx, i, xs.data(), xd.data()));
    if (!walk) continue;
    if (i + step < 0 || i + step >= nt) step = -step;
    i += step;
  }
}

enum class Model { kStored, kRewritten, kPerFrame };

// The model bytes a bare run gets: as stored, with the GridSample and head rewrites, or the
// per-frame part of the rewritten model with its boundary as an input.
std::vector<uint8_t> modelBytes(const std::string& path, Model which, std::string& boundary,
                                std::vector<int64_t>& dims, Ort::Env& env, const Ort::SessionOptions& options) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (which == Model::kStored) return bytes;
  qv::rewriteGridSampleToFast(bytes);
  qv::rewriteHeadCubicResize(bytes);
  if (which == Model::kRewritten) return bytes;
  std::string err;
  std::vector<uint8_t> prep, frame;
  if (qv::findSourceConeBoundary(bytes, boundary) != 1 || !qv::buildSourceConePrep(bytes, boundary, prep, err))
    throw std::runtime_error("no source cone: " + err);
  Ort::Session s(env, prep.data(), prep.size(), options);
  dims = s.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  if (!qv::buildSourceConePerFrame(bytes, boundary, dims.data(), dims.size(), frame, err))
    throw std::runtime_error(err);
  return frame;
}

void BM_BareOrtRun(benchmark::State& state, const char* key, Model which) {
  const qv::Manifest m = qv::loadManifest(QV_BENCH_BUNDLE);
  const size_t crop = static_cast<size_t>(m.crop);
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(kThreads);
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  qv::registerGridSampleFast(options);
  std::string boundary;
  std::vector<int64_t> dims;
  const std::vector<uint8_t> bytes = modelBytes(m.modelPath(key), which, boundary, dims, env, options);
  Ort::Session session(env, bytes.data(), bytes.size(), options);
  std::vector<float> pooled(65536, 0.1f), prior(3 * crop * crop, 0.5f), cone;
  std::vector<float> xs = readFloats(m.dir + "/drive/xs.f32", 63), xd = readFloats(m.dir + "/drive/xd.f32", 63);
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t s0[] = {1, 64, 32, 32}, s1[] = {1, 3, m.crop, m.crop}, s2[] = {1, 21, 3};
  std::vector<Ort::Value> in;
  std::vector<const char*> names = {"pooled64", "kp_driving", "kp_source"};
  in.push_back(Ort::Value::CreateTensor<float>(mem, pooled.data(), pooled.size(), s0, 4));
  in.push_back(Ort::Value::CreateTensor<float>(mem, xd.data(), 63, s2, 3));
  in.push_back(Ort::Value::CreateTensor<float>(mem, xs.data(), 63, s2, 3));
  if (which == Model::kPerFrame) {
    size_t elems = 1;
    for (int64_t d : dims) elems *= static_cast<size_t>(d);
    cone.assign(elems, 0.5f);
    in.push_back(Ort::Value::CreateTensor<float>(mem, cone.data(), cone.size(), dims.data(), dims.size()));
    names.push_back(boundary.c_str());
  } else {
    in.push_back(Ort::Value::CreateTensor<float>(mem, prior.data(), prior.size(), s1, 4));
    names.push_back("P_rgb");
  }
  const char* out[] = {"rgb"};
  for (auto _ : state)
    benchmark::DoNotOptimize(session.Run(Ort::RunOptions{}, names.data(), in.data(), in.size(), out, 1));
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

#define QV_DIRECTOR_BENCH(name, key)                                                                       \
  BENCHMARK_CAPTURE(BM_BareOrtRun, name##_stored, key, Model::kStored)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(BM_BareOrtRun, name##_rewritten, key, Model::kRewritten)                                \
      ->Unit(benchmark::kMillisecond)->UseRealTime();                                                      \
  BENCHMARK_CAPTURE(BM_BareOrtRun, name##_per_frame, key, Model::kPerFrame)                                 \
      ->Unit(benchmark::kMillisecond)->UseRealTime();                                                      \
  BENCHMARK_CAPTURE(BM_EngineRenderKpCrop, name##_hoisted_still, key, false)                                \
      ->Unit(benchmark::kMillisecond)->UseRealTime();                                                      \
  BENCHMARK_CAPTURE(BM_EngineRenderKpCrop, name##_hoisted_walk, key, true)->Unit(benchmark::kMillisecond)->UseRealTime();

QV_DIRECTOR_BENCH(sample, "b1")
QV_DIRECTOR_BENCH(conv, "conv")
BENCHMARK_CAPTURE(BM_RenderAndPaste, sample, "b1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RenderAndPaste, conv, "conv")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
