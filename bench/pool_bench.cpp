// parallelRange against OpenMP's parallel for (libgomp) on the same work, at 4, 8 and 15 threads:
// an empty region (one item per thread) and a small one (4096 floats scaled). The worker count is
// fixed once per process, so the binary runs itself once per thread count.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qv/qv_pool.h"

namespace {

// Each benchmark pair runs the same loop body through the engine's pool and through OpenMP, with
// OpenMP told to use the pool's own thread count. The parent process only forks, re-executes the
// binary with a new count and waits; the child registers and runs the four benchmarks. Jobs and
// buffers are built before the timed loops, so the figures cover handing out the work, the work
// itself and the wait for its end.
void EmptyRegion_qv(benchmark::State& state) {
  const size_t n = static_cast<size_t>(qv::pool::threads());
  const std::function<void(size_t, size_t)> job = [](size_t b, size_t e) { benchmark::DoNotOptimize(b + e); };
  for (auto _ : state) qv::pool::parallelRange(n, 1, job);
}

void EmptyRegion_omp(benchmark::State& state) {
  const int T = qv::pool::threads();
  for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(T)
    for (int i = 0; i < T; ++i) benchmark::DoNotOptimize(i);
  }
}

constexpr size_t kSmall = 4096;

void SmallRegion_qv(benchmark::State& state) {
  std::vector<float> x(kSmall, 1.0f), y(kSmall);
  // Captures x and y by reference; each call writes its own range [b, e), so the threads need no
  // lock.
  const std::function<void(size_t, size_t)> job = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) y[i] = x[i] * 1.5f + 0.5f;
  };
  for (auto _ : state) {
    qv::pool::parallelRange(kSmall, 1, job);
    // Makes the compiler assume y is read here, so the stores of an iteration cannot be dropped.
    benchmark::ClobberMemory();
  }
}

void SmallRegion_omp(benchmark::State& state) {
  const int T = qv::pool::threads();
  std::vector<float> x(kSmall, 1.0f), y(kSmall);
  for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(T)
    // The static schedule gives each thread one contiguous block: 1024 floats with 4 threads, 273
    // or 274 with 15.
    for (int i = 0; i < static_cast<int>(kSmall); ++i) y[i] = x[i] * 1.5f + 0.5f;
    benchmark::ClobberMemory();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QV_POOL_BENCH_CHILD")) {
    for (const char* T : {"4", "8", "15"}) {
      std::fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) {
        setenv("QV_CORE_THREADS", T, 1);
        setenv("QV_POOL_BENCH_CHILD", "1", 1);
        execv("/proc/self/exe", argv);
        _exit(127);
      }
      int status = 0;
      // A failed fork, a signal or a nonzero exit ends the whole series, so later thread counts
      // are not run.
      if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
  }
  // The label takes the count the pool reports, not the text of the environment variable.
  const std::string t = "/threads:" + std::to_string(qv::pool::threads());
  benchmark::RegisterBenchmark(("EmptyRegion_qv" + t).c_str(), EmptyRegion_qv);
  benchmark::RegisterBenchmark(("EmptyRegion_omp" + t).c_str(), EmptyRegion_omp);
  benchmark::RegisterBenchmark(("SmallRegion_qv" + t).c_str(), SmallRegion_qv);
  benchmark::RegisterBenchmark(("SmallRegion_omp" + t).c_str(), SmallRegion_omp);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
