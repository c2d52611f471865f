// Audio-to-motion stream: real-time factor with mid-size random-weight models, the speech feature FFT
// against FFmpeg's av_tx on the same windowed frames, and the per-chunk smoothing at 1 and 10 minutes.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "motion/qv_motion_features.h"
#include "motion/qv_motion_stream.h"
#include "qv/qv_motion.h"

namespace {

// Feeds seeded noise through the motion stream and through its separate stages. Its loudness
// swings between 0.05 and 0.35 and peaks about every 5333 samples, three times a second at 16 kHz.
// The stream benchmark goes through reset, push, pull and finish in that order; the FFT benchmarks
// share one set of prepared frames; the smoothing benchmarks overwrite a stream's rows directly,
// without running any audio.
std::vector<float> speech(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = noise(rng) * (0.05f + 0.3f * std::abs(std::sin(i * 6.2831853f / 10667.0f)));
  return v;
}

std::unique_ptr<qv_motion> benchStream() { return std::make_unique<qv_motion>(QV_MOTION_BENCH_DIR, 1, ""); }

// 60 s of speech pushed in 40 ms pieces, every ready frame pulled at once, as a session does.
void BM_StreamRealTime60s(benchmark::State& state) {
  std::unique_ptr<qv_motion> m = benchStream();
  const std::vector<float> audio = speech(60 * 16000, 1);
  std::vector<int> idx(64);
  std::vector<float> xs(64 * 63), xd(64 * 63);
  for (auto _ : state) {
    // Each round starts the stream anew, so frames of the previous round don't count towards this
    // one.
    qv_motion_reset(m.get(), 0, 1, 1);
    int got = 0;
    for (size_t at = 0; at < audio.size(); at += 640) {
      qv_motion_push(m.get(), audio.data() + at, 640);
      while (int n = qv_motion_pull(m.get(), idx.data(), xs.data(), xd.data(), 64)) got += n;
    }
    // Finishing lets the stream give out the frames it still held back for want of later audio, so
    // the pull loop has to run once more.
    qv_motion_finish(m.get());
    while (int n = qv_motion_pull(m.get(), idx.data(), xs.data(), xd.data(), 64)) got += n;
    // 60 s at 16 kHz is 960000 samples, or 1500 pushes of 640, and one frame is due for each push.
    if (got != 1500) state.SkipWithError("frames lost");
  }
  // Seconds of speech handled per second of wall time: a round that takes 2 s gives 30, and
  // anything above 1 keeps up with live audio.
  state.counters["audio_s_per_s"] = benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamRealTime60s)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 21 windowed frames of one speech window, as the feature step builds them.
struct Frames {
  std::vector<float> window = speech(qv::kMotionWindow, 2);
  std::vector<float> analysis = std::vector<float>(qv::kMotionFft);
  std::vector<float> binmat = std::vector<float>(qv::kMotionBins * qv::kMotionBands, 0.0f);
  std::vector<float> cosSin = std::vector<float>(qv::kMotionFft);
  std::vector<float> framed = std::vector<float>(qv::kMotionStftFrames * qv::kMotionFft);
  Frames() {
    // A periodic Hann window: it divides by the FFT length, not by the length less one, so it is 0
    // at the first sample and 1 at the exact middle.
    for (int i = 0; i < qv::kMotionFft; ++i) analysis[i] = 0.5f - 0.5f * std::cos(6.2831853f * i / qv::kMotionFft);
    // Puts each bin above bin 0 into one band with weight 1: bins 1 to 4 go to band 0, bin 5 to
    // band 1 (4 * 80 / 256 = 1), and bin 256 to band 79. Bin 0 adds to no band.
    for (int k = 1; k < qv::kMotionBins; ++k) binmat[k * qv::kMotionBands + std::min((k - 1) * 80 / 256, 79)] = 1.0f;
    qv::motionTwiddles(cosSin.data());
    for (int f = 0; f < qv::kMotionStftFrames; ++f)
      for (int i = 0; i < qv::kMotionFft; ++i) {
        // Frame f is centred on sample f * hop, so the outer frames reach past the window.
        // Clamping repeats the first or last sample there: in frame 0 the whole first half reads
        // sample 0.
        const int p = std::clamp(f * qv::kMotionHop + i - qv::kMotionFft / 2, 0, qv::kMotionWindow - 1);
        framed[f * qv::kMotionFft + i] = window[p] * analysis[i];
      }
  }
};

// Takes the raw window rather than the prepared frames, so framing and band sums are timed along
// with the transforms.
void BM_FeatureStep_Engine(benchmark::State& state) {
  Frames fr;
  std::vector<float> out(qv::kMotionBandValues);
  for (auto _ : state) {
    qv::motionBandEnergies(fr.window.data(), fr.analysis.data(), fr.binmat.data(), fr.cosSin.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FeatureStep_Engine);

void BM_Fft21_Engine(benchmark::State& state) {
  Frames fr;
  std::vector<float> re(qv::kMotionFft), im(qv::kMotionFft);
  for (auto _ : state) {
    for (int f = 0; f < qv::kMotionStftFrames; ++f) {
      qv::motionFft512(fr.framed.data() + f * qv::kMotionFft, fr.cosSin.data(), re.data(), im.data());
      benchmark::DoNotOptimize(re.data());
    }
  }
}
BENCHMARK(BM_Fft21_Engine);

// Owns one forward transform with scale 1. The function that av_tx_init picks must be called with
// the context it was made with.
struct AvTx {
  AVTXContext* ctx = nullptr;
  av_tx_fn fn = nullptr;
  AvTx(AVTXType type) {
    const float scale = 1.0f;
    if (av_tx_init(&ctx, &fn, type, 0, qv::kMotionFft, &scale, 0) < 0) throw std::runtime_error("av_tx_init");
  }
  ~AvTx() { av_tx_uninit(&ctx); }
};

// av_malloc gives the alignment that av_tx expects when it is set up without the unaligned flag; a
// std::vector doesn't promise it.
template <typename T>
struct AvBuffer {
  T* p;
  explicit AvBuffer(size_t n) : p(static_cast<T*>(av_malloc(n * sizeof(T)))) {}
  ~AvBuffer() { av_free(p); }
};

void BM_Fft21_AvTxComplex(benchmark::State& state) {
  Frames fr;
  AvTx tx(AV_TX_FLOAT_FFT);
  AvBuffer<AVComplexFloat> in(qv::kMotionFft), out(qv::kMotionFft);
  for (auto _ : state) {
    for (int f = 0; f < qv::kMotionStftFrames; ++f) {
      // The complex transform needs an imaginary part, set to zero here. This copy is part of the
      // measured time.
      for (int i = 0; i < qv::kMotionFft; ++i) in.p[i] = {fr.framed[f * qv::kMotionFft + i], 0.0f};
      tx.fn(tx.ctx, out.p, in.p, sizeof(AVComplexFloat));
      benchmark::DoNotOptimize(out.p);
    }
  }
}
BENCHMARK(BM_Fft21_AvTxComplex);

void BM_Fft21_AvTxReal(benchmark::State& state) {
  Frames fr;
  AvTx tx(AV_TX_FLOAT_RDFT);
  AvBuffer<float> in(qv::kMotionFft);
  // Real input has a symmetric spectrum, so the real transform gives only half the length plus one
  // complex values.
  AvBuffer<AVComplexFloat> out(qv::kMotionBins);
  for (auto _ : state) {
    for (int f = 0; f < qv::kMotionStftFrames; ++f) {
      std::copy_n(fr.framed.data() + f * qv::kMotionFft, qv::kMotionFft, in.p);
      tx.fn(tx.ctx, out.p, in.p, sizeof(float));
      benchmark::DoNotOptimize(out.p);
    }
  }
}
BENCHMARK(BM_Fft21_AvTxReal);

// The smoothing a chunk does (its 10 overlap rows and the row after), at 1 and 10 minutes of motion.
void setRows(qv_motion& m, int rows) {
  // Replaces the rows and their count together, since the smoothing reads both.
  m.motionRows = speech(static_cast<size_t>(rows) * qv_motion::kRow, 3);
  m.motionRowCount = rows;
}

void BM_SmoothPerChunk_Engine(benchmark::State& state) {
  std::unique_ptr<qv_motion> m = benchStream();
  setRows(*m, static_cast<int>(state.range(0)));
  // The rows are treated as if the last kStep of them had just been added: M is the first new row,
  // and the range covers the 10 before it and M itself.
  const int M = m->motionRowCount - qv_motion::kStep;
  for (auto _ : state) {
    m->smooth(M - 10, M + 1);
    benchmark::DoNotOptimize(m->motionRows.data());
  }
}
BENCHMARK(BM_SmoothPerChunk_Engine)->Arg(1500)->Arg(15000)->ArgName("rows");

// Reference: the same smoothing over a copy of every motion row.
void BM_SmoothPerChunk_CopyAllRows(benchmark::State& state) {
  std::unique_ptr<qv_motion> m = benchStream();
  setRows(*m, static_cast<int>(state.range(0)));
  const int M = m->motionRowCount - qv_motion::kStep, count = m->motionRowCount;
  for (auto _ : state) {
    // The copy keeps the unsmoothed values. Without it, row r + 1 would average in the already
    // smoothed row r.
    const std::vector<float> copy = m->motionRows;
    for (int r = M - 10; r < M + 1; ++r) {
      // Rows a to b - 1 are the row and its two neighbours, cut off at the ends: row 0 averages
      // rows 0 and 1 and divides by 2, an inner row divides by 3.
      const int a = std::max(r - 1, 0), b = std::min(r + 2, count);
      // Only the first kPose values of a row are smoothed; the rest stay as they are.
      for (int d = 0; d < qv_motion::kPose; ++d) {
        float sum = 0.0f;
        for (int q = a; q < b; ++q) sum += copy[static_cast<size_t>(q) * qv_motion::kRow + d];
        m->motionRows[static_cast<size_t>(r) * qv_motion::kRow + d] = sum / static_cast<float>(b - a);
      }
    }
    benchmark::DoNotOptimize(m->motionRows.data());
  }
}
BENCHMARK(BM_SmoothPerChunk_CopyAllRows)->Arg(1500)->Arg(15000)->ArgName("rows");

}  // namespace

BENCHMARK_MAIN();
