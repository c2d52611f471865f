// fca decoder's loud-frame rule over a 15,000-frame clip (10 minutes): the running percentile
// against sorting every prefix, on the same energies.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tests/motion/fca_reference.h"
#include "motion/qv_fca_loud.h"

namespace {

// Times two ways of marking loud frames on one made-up clip, drawn from a skewed, non-negative
// gamma distribution. The fixed seed gives both benchmarks equal energies for a given length, and
// the clip is built before the timed loop, so only the rule itself is measured.
std::vector<float> clipEnergies(size_t n) {
  std::mt19937 rng(16);
  std::gamma_distribution<float> loudness(2.0f, 1.5f);
  std::vector<float> e(n);
  for (float& v : e) v = loudness(rng);
  return e;
}

void BM_LoudFramesSorting(benchmark::State& state) {
  const std::vector<float> e = clipEnergies(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qv::test::loudFramesBySorting(e));
  state.counters["frames"] = static_cast<double>(e.size());
}

void BM_LoudFramesRunning(benchmark::State& state) {
  const std::vector<float> e = clipEnergies(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qv::fca::loudFrames(e));
  state.counters["frames"] = static_cast<double>(e.size());
}

// Two lengths show the growth: from 1500 to 15000 frames linear work rises about 10 times, while
// work that goes over every prefix again rises at least 100 times.
BENCHMARK(BM_LoudFramesSorting)->Arg(1500)->Arg(15000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoudFramesRunning)->Arg(1500)->Arg(15000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
