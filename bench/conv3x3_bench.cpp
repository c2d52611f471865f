// conv3x3Range at the blend head's layer shapes (7 -> 16, 16 -> 16, 16 -> 1 channels on ncand
// half-resolution candidate windows) against a naive scalar loop, one thread each.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tests/levels/simd_reference.h"
#include "qv/qv_simd.h"

namespace {

// The naive loop is the test suite's scalar reference, item by item.
void naiveConv3x3(const float* in, int N, int Cin, int H, int W, const float* w, const float* b, int Cout,
                  float* out) {
  for (int idx = 0; idx < N * Cout; ++idx)
    qvtest::refConv3x3Item(in, Cin, H, W, w, b, Cout, idx, out + static_cast<size_t>(idx) * H * W);
}

struct Layer {
  int N, Cin, H, W, Cout;
  std::vector<float> in, w, b, out;
  explicit Layer(const benchmark::State& s)
      : N(static_cast<int>(s.range(0))), Cin(static_cast<int>(s.range(1))), H(static_cast<int>(s.range(2))),
        W(static_cast<int>(s.range(3))), Cout(static_cast<int>(s.range(4))) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    in.resize(static_cast<size_t>(N) * Cin * H * W);
    w.resize(static_cast<size_t>(Cout) * Cin * 9);
    b.resize(Cout);
    out.resize(static_cast<size_t>(N) * Cout * H * W);
    for (auto& v : in) v = d(rng);
    for (auto& v : w) v = d(rng);
    for (auto& v : b) v = d(rng);
  }
  double macs() const { return static_cast<double>(N) * Cout * Cin * H * W * 9; }
};

void Conv3x3_qv(benchmark::State& state) {
  Layer l(state);
  for (auto _ : state) {
    qv::simd::conv3x3Range(l.in.data(), l.N, l.Cin, l.H, l.W, l.w.data(), l.b.data(), l.Cout, l.out.data(), 0,
                           l.N * l.Cout);
    benchmark::ClobberMemory();
  }
  state.counters["MAC/s"] = benchmark::Counter(l.macs() * state.iterations(), benchmark::Counter::kIsRate);
}

void Conv3x3_naive(benchmark::State& state) {
  Layer l(state);
  for (auto _ : state) {
    naiveConv3x3(l.in.data(), l.N, l.Cin, l.H, l.W, l.w.data(), l.b.data(), l.Cout, l.out.data());
    benchmark::ClobberMemory();
  }
  state.counters["MAC/s"] = benchmark::Counter(l.macs() * state.iterations(), benchmark::Counter::kIsRate);
}

// {ncand, Cin, Hh, Wh, Cout}: 16 candidates on a 64 x 96 mouth window, so 32 x 48 at half resolution.
void HeadShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"N", "Cin", "H", "W", "Cout"});
  b->Args({16, 7, 32, 48, 16});
  b->Args({16, 16, 32, 48, 16});
  b->Args({16, 16, 32, 48, 1});
  b->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(Conv3x3_qv)->Apply(HeadShapes);
BENCHMARK(Conv3x3_naive)->Apply(HeadShapes);

BENCHMARK_MAIN();
