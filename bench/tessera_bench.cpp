// Tessera members: the bank track decode against the ffmpeg command line decoding the same bytes to raw
// RGB on one thread, and the head weights reader against python's pickle module loading the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv_tessera_records.h"

namespace {

constexpr int kDonors = 256, kH = 64, kW = 96;

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

const std::string& bank() {
  static const std::string b = readAll(QV_TESSERA_BENCH_DIR "/bank256.mp4");
  return b;
}

std::vector<int> order() {
  const std::string raw = readAll(QV_TESSERA_BENCH_DIR "/bank256.order");
  std::vector<int> o(kDonors);
  raw.copy(reinterpret_cast<char*>(o.data()), o.size() * sizeof(int));
  return o;
}

void BM_BankDecode_Engine(benchmark::State& state) {
  const std::vector<int> o = order();
  for (auto _ : state) {
    auto out = qv::tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(bank().data()), bank().size(), kDonors,
                                            kH, kW, o);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kDonors);
}
BENCHMARK(BM_BankDecode_Engine)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes through the command line decoder into a pipe, track order only (no reordering).
void BM_BankDecode_FfmpegCli(benchmark::State& state) {
  const std::string cmd = "ffmpeg -nostdin -v error -threads 1 -i '" QV_TESSERA_BENCH_DIR
                          "/bank256.mp4' -threads 1 -f rawvideo -pix_fmt rgb24 -";
  std::vector<char> buf(size_t{kDonors} * kH * kW * 3 + 1);
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen");
    const size_t got = std::fread(buf.data(), 1, buf.size(), p);
    if (pclose(p) != 0 || got != buf.size() - 1) state.SkipWithError("ffmpeg decode failed");
  }
  state.SetItemsProcessed(state.iterations() * kDonors);
}
BENCHMARK(BM_BankDecode_FfmpegCli)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HeadLoad_Engine(benchmark::State& state) {
  const std::string s = readAll(QV_TESSERA_BENCH_DIR "/head.pt");
  const std::vector<uint8_t> bytes(s.begin(), s.end());
  for (auto _ : state) benchmark::DoNotOptimize(qv::tessera::loadHeadPt(bytes).params());
}
BENCHMARK(BM_HeadLoad_Engine)->Unit(benchmark::kMicrosecond);

// python's own reading: the archive opened with zipfile and the pickle loaded with stand-in classes
// for the two globals, timed inside one interpreter (its start-up is not counted).
void BM_HeadLoad_PythonPickle(benchmark::State& state) {
  const std::string cmd =
      "/usr/bin/python3 -c '\n"
      "import io, pickle, sys, time, zipfile\n"
      "class U(pickle.Unpickler):\n"
      "    def find_class(self, m, n): return {\"_rebuild_tensor_v2\": lambda *a: a, \"OrderedDict\": dict}.get(n, object)\n"
      "    def persistent_load(self, pid): return pid\n"
      "raw = open(sys.argv[1], \"rb\").read()\n"
      "n = int(sys.argv[2]); t = time.perf_counter()\n"
      "for _ in range(n):\n"
      "    z = zipfile.ZipFile(io.BytesIO(raw))\n"
      "    d = U(io.BytesIO(z.read(\"archive/data.pkl\"))).load()\n"
      "    s = [z.read(\"archive/data/\" + k) for k in sorted(set(v[0][2] for v in d.values()))]\n"
      "print((time.perf_counter() - t) / n)\n"
      "' " QV_TESSERA_BENCH_DIR "/head.pt ";
  for (auto _ : state) {
    FILE* p = popen((cmd + "200").c_str(), "r");
    double seconds = 0;
    if (!p || std::fscanf(p, "%lf", &seconds) != 1 || pclose(p) != 0) {
      state.SkipWithError("python load failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_HeadLoad_PythonPickle)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
