// Teeth refinement: the blend head forward (16 candidates on a 96 x 64 mouth window) against the same
// three layers as an ONNX model on the runtime's CPU provider and against a naive loop, and one teeth
// pass frame against the 40 ms frame budget at bank sizes up to the record's defaults. Every routine
// gets the engine's worker count (pool::threads()), the runtime as its intra-op threads.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

#include "tests/levels/simd_reference.h"
#include "qv/qv_pool.h"
#include "qv/qv_teeth.h"

namespace {

// Synthetic banks, frames and head inputs come from fixed seeds, while the head weights are read
// from the benchmark directory. The runtime and naive versions run the three layers on the same
// prepared tensor; the engine version enters one step earlier, with candidates, frame and validity
// mask, so its time includes preparing that input and producing the image and weights. The pass
// benchmark keeps one TeethPass alive and feeds it consecutive frame numbers, so state can carry
// over from frame to frame.
constexpr int kCanvas = 256, kW = 96, kH = 64, kCand = 16;

// Reads the whole file and drops a trailing partial float, so 10 bytes give 2 values. The bytes
// are copied into a float vector instead of being cast in place, which keeps the alignment right.
// A file that cannot be opened gives an empty vector.
std::vector<float> readFloats(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::vector<float> v(b.size() / 4);
  std::copy(b.begin(), b.begin() + v.size() * 4, reinterpret_cast<char*>(v.data()));
  return v;
}

qv::tessera::HeadWeights benchHead() {
  const std::vector<float> raw = readFloats(std::string(QV_TEETH_BENCH_DIR) + "/head.f32");
  qv::tessera::HeadWeights h;
  size_t at = 0;
  // This order is the file's layout: each field takes the next count floats. The counts are
  // outputs x inputs x 9 kernel values, such as 16 x 7 x 9 = 1008 for the first layer, and sum to
  // 3489, which the file must at least hold.
  for (auto [field, count] : {std::pair{&h.cand0_weight, 16 * 7 * 9}, {&h.cand0_bias, 16},
                              {&h.cand2_weight, 16 * 16 * 9}, {&h.cand2_bias, 16}, {&h.cand4_weight, 16 * 9},
                              {&h.cand4_bias, 1}}) {
    field->assign(raw.begin() + at, raw.begin() + at + count);
    at += count;
  }
  return h;
}

// A bank of n random donors around a canonical centroid, with a brighter teeth band.
qv::tessera::BankData benchBank(int n) {
  qv::tessera::BankData b;
  b.stamp = {kCanvas, kCanvas, 80, 150, kW, kH, 8, 16, 48, 8, 88, 4};
  b.n = n;
  std::mt19937 rng(15);
  std::uniform_int_distribution<int> byte(0, 255), off(-3, 3);
  std::uniform_real_distribution<double> ap(0.4, 0.6);
  // The size comes from the stamp's stored height and width, so the patches agree with it. Casting
  // n first makes the product run in size_t, not int.
  b.patches.resize(static_cast<size_t>(n) * b.stamp.storedH() * b.stamp.storedW() * 3);
  for (auto& v : b.patches) v = static_cast<uint8_t>(byte(rng));
  b.c_canon[0] = 128.0;
  b.c_canon[1] = 182.0;
  for (int d = 0; d < n; ++d) {
    // Centroids are stored as pairs, donor d at 2d and 2d + 1, each value at most 3 away from the
    // canonical one.
    b.cent.push_back(128.0 + off(rng));
    b.cent.push_back(182.0 + off(rng));
    b.aperture.push_back(ap(rng));
  }
  return b;
}

struct Frames {
  std::vector<uint8_t> rgb, pi;
  explicit Frames(int count) {
    std::mt19937 rng(16);
    std::uniform_int_distribution<int> byte(0, 255);
    const size_t px = static_cast<size_t>(kCanvas) * kCanvas;
    rgb.resize(count * px * 3);
    pi.assign(count * px, 0);
    for (auto& v : rgb) v = static_cast<uint8_t>(byte(rng));
    for (int f = 0; f < count; ++f)
      for (int y = 0; y < kCanvas; ++y)
        for (int x = 0; x < kCanvas; ++x) {
          // The ellipse centre moves by 0, 1 or 2 pixels with f % 3, so neighbouring frames differ
          // in position as well as in noise.
          const double dx = (x - 128.0 - f % 3) / 40.0, dy = (y - 182.0) / 14.0;
          const double r = dx * dx + dy * dy;
          // r is a squared distance, so the value is 255 up to r = 0.3, 76 at r = 1 and 0 from r =
          // 1.3 on.
          pi[f * px + y * kCanvas + x] = static_cast<uint8_t>(std::clamp((1.3 - r) * 255.0, 0.0, 255.0));
          if (r < 0.6) std::fill_n(&rgb[(f * px + y * kCanvas + x) * 3], 3, uint8_t(200));
        }
  }
};

struct HeadInputs {
  std::vector<float> cand, frame, x;
  std::vector<uint8_t> valid;
  // The mask is all ones, so no pixel of the window is excluded.
  HeadInputs() : cand(static_cast<size_t>(kCand) * 3 * kW * kH), frame(3 * kW * kH), valid(kW * kH, 1) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    for (auto& v : cand) v = u(rng);
    for (auto& v : frame) v = u(rng);
    // Seven channels at half resolution for each candidate: 16 x 7 x 32 x 48 = 172032 floats. They
    // are drawn at random, not derived from cand and frame.
    x.resize(static_cast<size_t>(kCand) * 7 * (kH / 2) * (kW / 2));
    for (auto& v : x) v = u(rng);
  }
};

void BM_HeadForward_qv(benchmark::State& state) {
  // The bank is needed to build the pass; the candidates are handed to headForward directly.
  qv::tessera::TeethPass pass(benchBank(8), benchHead(), qv::tessera::ServeConfig{});
  HeadInputs in;
  std::vector<float> image, weights;
  for (auto _ : state) {
    pass.headForward(in.cand, kCand, in.frame, in.valid, &image, &weights);
    benchmark::DoNotOptimize(image.data());
  }
  state.counters["threads"] = qv::pool::threads();
}

// The three layers alone on the prepared half-resolution input, as the runtime runs them.
void BM_HeadNet_ort(benchmark::State& state) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(qv::pool::threads());
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  // Idle runtime threads sleep instead of spinning between pieces of work.
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(env, (std::string(QV_TEETH_BENCH_DIR) + "/head.onnx").c_str(), options);
  HeadInputs in;
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t shape[] = {kCand, 7, kH / 2, kW / 2};
  // The tensor wraps in.x without copying, so in must stay alive through the loop.
  Ort::Value x = Ort::Value::CreateTensor<float>(mem, in.x.data(), in.x.size(), shape, 4);
  const char* inName[] = {"x"};
  const char* outName[] = {"score"};
  for (auto _ : state) benchmark::DoNotOptimize(session.Run(Ort::RunOptions{}, inName, &x, 1, outName, 1));
  state.counters["threads"] = qv::pool::threads();
}

// The three layers as plain loops, one thread.
void BM_HeadNet_naive(benchmark::State& state) {
  const qv::tessera::HeadWeights h = benchHead();
  HeadInputs in;
  const int hh = kH / 2, wh = kW / 2;
  const size_t plane = static_cast<size_t>(hh) * wh;
  std::vector<float> a(kCand * 16 * plane), b(a.size()), s(kCand * plane);
  // Runs one convolution for all candidates. Output planes are numbered across candidates and
  // channels, 16 x 16 = 256 for the first two layers and 16 for the last. The last layer skips the
  // ReLU, so scores may be negative.
  auto layer = [&](const float* src, int cin, const std::vector<float>& w, const std::vector<float>& bias, int cout,
                   float* dst, bool relu) {
    for (int idx = 0; idx < kCand * cout; ++idx)
      qvtest::refConv3x3Item(src, cin, hh, wh, w.data(), bias.data(), cout, idx, dst + idx * plane);
    if (relu)
      for (size_t i = 0; i < kCand * cout * plane; ++i) dst[i] = std::max(dst[i], 0.f);
  };
  for (auto _ : state) {
    layer(in.x.data(), 7, h.cand0_weight, h.cand0_bias, 16, a.data(), true);
    layer(a.data(), 16, h.cand2_weight, h.cand2_bias, 16, b.data(), true);
    layer(b.data(), 16, h.cand4_weight, h.cand4_bias, 1, s.data(), false);
    benchmark::DoNotOptimize(s.data());
  }
}

// One frame through the pass: retrieval over the whole bank, the previous frame's emission.
void BM_TeethPassFrame(benchmark::State& state) {
  qv::tessera::ServeConfig cfg;
  cfg.K = static_cast<int>(state.range(1));
  qv::tessera::TeethPass pass(benchBank(static_cast<int>(state.range(0))), benchHead(), cfg);
  constexpr int kFrames = 8;
  Frames f(kFrames);
  const size_t px = static_cast<size_t>(kCanvas) * kCanvas;
  qv::tessera::FrameResult r;
  int i = 0;
  for (auto _ : state) {
    // The frame number keeps rising while the pixels repeat after 8 frames: push 8 gets number 8
    // with the data of frame 0. This gives the pass an unbroken sequence without a long clip in
    // memory.
    benchmark::DoNotOptimize(pass.push(i, &f.rgb[(i % kFrames) * px * 3], &f.pi[(i % kFrames) * px], nullptr, &r));
    ++i;
  }
  state.counters["budget_ms"] = 40;
  state.counters["threads"] = qv::pool::threads();
}

}  // namespace

// The work is spread over several threads, so wall time is reported; the main thread's CPU time
// would leave out the others.
BENCHMARK(BM_HeadForward_qv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeadNet_ort)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeadNet_naive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TeethPassFrame)
    ->ArgNames({"donors", "K"})
    ->Args({256, 8})
    ->Args({1024, 16})
    ->Args({4096, 64})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
