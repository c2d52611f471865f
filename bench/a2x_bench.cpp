// a2x stream: the live cadence (push 640 samples, avail, pull) over 60 s of speech on the 8 s
// window path and on the short-window pair, the two feature paths alone over the same audio, and the
// binary16 rounding of feature rows through qv::simd against the scalar rule.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "compose/qv_half.h"
#include "motion/qv_a2x_feat8.h"
#include "motion/qv_a2x_stream.h"
#include "motion/qv_f16_round.h"
#include "motion/qv_w2v_shared.h"
#include "qv/qv_a2x.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kFrames = kSeconds * 25;

std::string model(const char* name) { return std::string(QV_A2X_BENCH_DIR) + "/" + name; }

// Speech stand-in: voiced bursts with a little noise, pauses between them.
const std::vector<float>& speech() {
  static const std::vector<float> v = [] {
    std::vector<float> a(kSeconds * 16000);
    uint32_t seed = 1;
    for (size_t i = 0; i < a.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
      const bool voiced = (i / 4800) % 3 != 2;
      a[i] = (voiced ? 0.4f * std::sin(2.0f * 3.14159265f * 180.0f * i / 16000.0f) : 0.0f) + 0.02f * noise;
    }
    return a;
  }();
  return v;
}

// One stream per path. The pair serves every stream once loaded, so the 8 s stream is switched back
// to the long-window path by hand, as creation sets it up when no pair is deployed.
qv_a2x* stream(bool pair) {
  static qv_a2x* streams[2] = {};
  if (!streams[pair]) {
    setenv("W2V_ONNX", model("w2v8.onnx").c_str(), 1);
    setenv("QV_A2X_W2V_WIN_ONNX", model("trunk.onnx").c_str(), 1);
    setenv("QV_A2X_W2V_HEAD_ONNX", model("head.onnx").c_str(), 1);
    qv_a2x* s = qv_a2x_create(model("motion").c_str(), 0);
    if (!s || !s->short_win) std::abort();
    if (!pair) {
      s->short_win = false;
      s->lag = s->right;
      s->w2v = qv::a2x::get_shared_w2v(s->w2v_path.c_str(), s->threads);
    }
    streams[pair] = s;
  }
  return streams[pair];
}

void BM_LiveCadence(benchmark::State& state) {
  qv_a2x* s = stream(state.range(0) == 1);
  const std::vector<float>& a = speech();
  std::vector<int32_t> idx(64);
  std::vector<float> src(64 * 63), drv(64 * 63);
  for (auto _ : state) {
    qv_a2x_reset(s, 0, 1, 1);
    int pulled = 0;
    for (size_t at = 0; at < a.size(); at += 640) {
      qv_a2x_push(s, a.data() + at, 640);
      while (qv_a2x_avail(s) > 0) pulled += qv_a2x_pull(s, idx.data(), src.data(), drv.data(), 64);
    }
    qv_a2x_finish(s);
    while (int got = qv_a2x_pull(s, idx.data(), src.data(), drv.data(), 64)) pulled += got;
    if (pulled != kFrames) state.SkipWithError(qv_a2x_last_error());
  }
  // Real-time factor: compute time per second of speech; below 1 keeps up with 25 fps.
  state.counters["RTF"] = benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["s_per_frame"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LiveCadence)->ArgName("pair")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Features of the whole clip once finished: no window is rerun.
void BM_WholeClipFeatures(benchmark::State& state) {
  const bool pair = state.range(0) == 1;
  qv_a2x* s = stream(pair);
  const std::vector<float>& a = speech();
  for (auto _ : state) {
    qv_a2x_reset(s, 0, 1, 1);
    qv_a2x_push(s, a.data(), static_cast<int32_t>(a.size()));
    qv_a2x_finish(s);
    if (pair)
      qv::a2x::fill_feat_win(*s, kFrames);
    else
      qv::a2x::fillFeat8s(*s, kFrames, qv::a2x::frameCounts(static_cast<int64_t>(a.size()), true, 0, 0));
    if (s->feat_done < kFrames) state.SkipWithError("features short");
  }
  state.counters["RTF"] = benchmark::Counter(static_cast<double>(kSeconds) * state.iterations(),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeClipFeatures)->ArgName("pair")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

std::vector<float> featureRow() {
  std::vector<float> v(9216);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37f * i) * 3.0f;
  return v;
}

void BM_F16RoundSimd(benchmark::State& state) {
  const std::vector<float> src = featureRow();
  std::vector<float> dst(src.size());
  for (auto _ : state) {
    qv::a2x::roundToF16(src.data(), dst.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_F16RoundSimd);

void BM_F16RoundScalar(benchmark::State& state) {
  const std::vector<float> src = featureRow();
  std::vector<float> dst(src.size());
  for (auto _ : state) {
    for (size_t i = 0; i < src.size(); ++i) dst[i] = qv::half::round(src[i]);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_F16RoundScalar);

}  // namespace

BENCHMARK_MAIN();
