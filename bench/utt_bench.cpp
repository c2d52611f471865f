// Utterance session on the sample bundle with 8 threads: sustained frame rate against a one-thread
// render -> paste -> copy loop and against the whole-stream runner on the same 60 s clip,
// push-to-first-speech-frame latency, and CPU use while idle and speaking.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv/qv.h"
#include "qv/qv_stream.h"
#include "qv/qv_utt.h"
#include "render/qv_ctx.h"
#include "session/qv_utt_session.h"
#include "teeth_attach.h"

namespace {

// Bench couples a render context with an utterance session and can replace the audio model by
// ZeroLagStream, which turns pushed samples straight into rows of the drive track. The benchmarks
// push PCM through the session's C interface and pull finished frames back, while the loop and the
// stream runner give reference rates without a session. Each one measures its own interval and
// reports it as manual time, so loading and warm-up are left out. Environment settings are made in
// main before any context exists.
const std::string kBundle = QV_UTT_BENCH_DIR "/bundle";
const std::string kA2x = QV_UTT_BENCH_DIR "/a2x";
constexpr int kThreads = 8;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// User plus system time of the whole process, so the session's worker threads are counted. It has
// meaning only as a difference between two readings.
double cpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Rows as soon as their 640 samples are pushed: the drive track's keypoints, no model. What is left
// of the latency is the session's own.
class ZeroLagStream final : public qv::utt::AudioStream {
 public:
  // Keeps a reference to the context's drive track, so the context must outlive the stream.
  explicit ZeroLagStream(const qv::Drive& d) : d_(d) {}
  void reset(int32_t, int32_t, int32_t) override { samples_ = pulled_ = 0, finished_ = false; }
  void setEager(int32_t) override {}
  void push(const float*, int32_t n) override { samples_ += n; }
  void finish() override { finished_ = true; }
  // While input is open only full blocks of 640 samples count; after finish the remainder is
  // rounded up to one more row. With 1000 samples that is 1 row before finish and 2 after, less
  // the rows already pulled.
  int32_t avail() override { return (finished_ ? (samples_ + 639) / 640 : samples_ / 640) - pulled_; }
  int32_t pull(int32_t* si, float* xs, float* xd, int32_t n) override {
    const int m = std::min(n, avail());
    for (int i = 0; i < m; ++i, ++pulled_) {
      // Rows beyond the end of the track wrap around to its start, so audio of greater length
      // still gets keypoints.
      const int f = pulled_ % d_.frames;
      si[i] = d_.si[f];
      // A row is 63 floats, 21 keypoints of 3 coordinates.
      std::memcpy(xs + 63 * i, d_.xs.data() + 63 * f, 63 * sizeof(float));
      std::memcpy(xd + 63 * i, d_.xd.data() + 63 * f, 63 * sizeof(float));
    }
    return m;
  }
  // The total is unknown until finish, which -1 reports.
  int32_t total() override { return finished_ ? (samples_ + 639) / 640 : -1; }

 private:
  const qv::Drive& d_;
  int samples_ = 0, pulled_ = 0;
  bool finished_ = false;
};

struct Bench {
  qv_ctx* ctx = nullptr;
  qv_utt* s = nullptr;
  // A negative pipeline keeps what readConfig chose; 0 or 1 forces it off or on. The constructor
  // returns only once the session is ready, so callers do not time its start-up.
  Bench(bool zeroLag, int pipeline, bool teeth = false) {
    ctx = qv_create(kBundle.c_str(), "b1", kThreads, "");
    if (!ctx) throw std::runtime_error(qv_last_error());
    qv_utt_opts o = {};
    o.motion_dir = kA2x.c_str();
    o.steady_model = "-";
    qv::utt::Config cfg = qv::utt::readConfig(o, ctx->threads);
    if (pipeline >= 0) cfg.pipeline = pipeline != 0;
    qv::utt::Parts parts = qv::utt::contextParts(ctx, cfg);
    if (zeroLag) {
      // The lambda takes the pointer by value because it is kept in parts and outlives this scope.
      const qv::Drive* d = &ctx->drive;
      parts.openStream = [d](std::string*) { return std::make_unique<ZeroLagStream>(*d); };
    }
    s = new qv_utt(std::move(parts), cfg);
    while (qv_utt_ready(s) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Zero means still starting, which the loop above waits out; a negative value is a failure.
    if (qv_utt_ready(s) < 0) throw std::runtime_error(qv_utt_last_error());
    if (teeth && !attachTeeth(kBundle, s)) throw std::runtime_error("the sample bundle carries no tessera members");
  }
  ~Bench() {
    // The session goes first because its stream may still refer to the context's drive track.
    qv_utt_destroy(s);
    qv_destroy(ctx);
  }
  int32_t state() {
    qv_utt_stats st;
    qv_utt_get_stats(s, &st);
    return st.state;
  }
};

// Speech-like bursts: the a2x sample opens the mouth with loudness.
std::vector<int16_t> speech(double secondsOf) {
  std::vector<int16_t> pcm(static_cast<size_t>(secondsOf * 16000));
  // A tone of about 280 Hz under an envelope that falls to zero about every 0.47 s, with a peak of
  // 9000, well inside the int16 range.
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(9000 * std::sin(0.11 * i) * std::fabs(std::sin(i / 2400.0)));
  return pcm;
}

constexpr double kSustainedSeconds = 60.0;

void BM_RenderPasteCopyLoop(benchmark::State& state) {
  qv_ctx* ctx = qv_create(kBundle.c_str(), "b1", kThreads, "");
  // At 25 frames a second, 60 s make 1500 frames, each standing for 640 samples at 16 kHz.
  const int frames = static_cast<int>(kSustainedSeconds * 25);
  const size_t bytes = static_cast<size_t>(qv_width(ctx)) * qv_height(ctx) * 3;
  std::vector<uint8_t> frame(bytes), host(bytes);
  const qv::Drive& d = ctx->drive;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Each frame is rendered, pasted and copied before the next begins, so the rate reflects the
    // sum of the three stages.
    for (int i = 0; i < frames; ++i) {
      const int f = i % d.frames;
      const float* crop = qv_render_kp_crop(ctx, d.si[f], d.xs.data() + 63 * f, d.xd.data() + 63 * f);
      qv_paste_crop(ctx, d.si[f], crop, frame.data(), bytes);
      std::memcpy(host.data(), frame.data(), bytes);
    }
    const double t = seconds(t0, Clock::now());
    state.SetIterationTime(t);
    state.counters["fps"] = frames / t;
  }
  qv_destroy(ctx);
}

// 60 s of speech pushed at once, frames pulled as fast as they come.
void BM_SessionSustained(benchmark::State& state) {
  // The zero-lag stream keeps the audio model out of the figure, leaving rendering, pasting and
  // the session's own work.
  Bench b(true, static_cast<int>(state.range(0)), state.range(1) != 0);
  const std::vector<int16_t> pcm = speech(kSustainedSeconds);
  const size_t bytes = static_cast<size_t>(qv_width(b.ctx)) * qv_height(b.ctx) * 3;
  std::vector<uint8_t> host(bytes);
  for (auto _ : state) {
    qv_utt_frame_info info;
    int speechFrames = 0;
    const auto t0 = Clock::now();
    // The clip is 960000 samples, exactly 1500 rows of 640, which is the number of speech frames
    // the loop below waits for.
    qv_utt_push_audio(b.s, pcm.data(), static_cast<int>(pcm.size()));
    qv_utt_end_utterance(b.s);
    // The host polls without spinning, so it takes no core from the session.
    while (speechFrames < static_cast<int>(kSustainedSeconds * 25)) {
      // Pulled frames with another flag are copied out too but do not count towards the 1500.
      if (qv_utt_pull_frame(b.s, host.data(), bytes, &info))
        speechFrames += info.flag == 1;
      else
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double t = seconds(t0, Clock::now());
    state.SetIterationTime(t);
    state.counters["fps"] = speechFrames / t;
  }
}

// The same 60 s clip in one qv_stream_run: its fca deltas, then render and paste on two threads; the
// callback copies each frame out as the session's host does.
void BM_StreamRunner(benchmark::State& state) {
  qv_stream* r = qv_stream_create(kBundle.c_str(), (kA2x + "/w2v_loudness.onnx").c_str(), kThreads, 0, 1.0f);
  if (!r) throw std::runtime_error(qv_stream_last_error());
  const std::vector<int16_t> pcm = speech(kSustainedSeconds);
  std::vector<float> clip(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) clip[i] = pcm[i] / 32768.0f;
  std::vector<uint8_t> host(static_cast<size_t>(qv_stream_width(r)) * qv_stream_height(r) * 3);
  // The lambda captures nothing, so it can serve as a plain callback; the destination buffer
  // arrives through the user pointer.
  const auto copyOut = [](void* user, int32_t, const uint8_t* rgb, int32_t w, int32_t h) {
    std::memcpy(static_cast<uint8_t*>(user), rgb, static_cast<size_t>(w) * h * 3);
  };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int32_t frames = qv_stream_run(r, clip.data(), static_cast<int32_t>(clip.size()), copyOut, host.data());
    const double t = seconds(t0, Clock::now());
    state.SetIterationTime(t);
    state.counters["fps"] = frames / t;
  }
  qv_stream_destroy(r);
}

// 50 utterances of 0.3 s pushed in 20 ms chunks in real time while another thread pulls.
void BM_FirstFrameLatency(benchmark::State& state) {
  // Argument 0 selects the zero-lag stream, which leaves the session's own latency; 1 includes the
  // real audio stream. The pipeline setting stays as configured.
  Bench b(state.range(0) == 0, -1, state.range(1) != 0);
  const std::vector<int16_t> pcm = speech(0.3);
  std::atomic<bool> done{false};
  // Pulls during the whole run, between utterances too, so finished frames do not wait on the
  // pushing thread.
  std::thread puller([&] {
    std::vector<uint8_t> host(static_cast<size_t>(qv_width(b.ctx)) * qv_height(b.ctx) * 3);
    while (!done)
      if (!qv_utt_pull_frame(b.s, host.data(), host.size(), nullptr))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  std::vector<double> lat;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int u = 0; u < 50; ++u) {
      auto next = Clock::now();
      // 320 samples are 20 ms, so the 4800 samples of an utterance go out in 15 chunks.
      for (size_t o = 0; o < pcm.size(); o += 320) {
        qv_utt_push_audio(b.s, pcm.data() + o, static_cast<int>(std::min<size_t>(320, pcm.size() - o)));
        // Deadlines advance from the previous deadline, not from the wake-up time, so sleep
        // overshoot does not add up.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
      qv_utt_end_utterance(b.s);
      qv_utt_stats st;
      // Waits until this utterance's first frame is counted and the state is back to 0. The
      // latency read afterwards therefore belongs to utterance u, and the next one starts from
      // state 0. The 2 ms polling does not enter the result, since the session reports the latency
      // itself.
      do {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        qv_utt_get_stats(b.s, &st);
      } while (st.first_frames < static_cast<uint64_t>(u + 1) || st.state != 0);
      lat.push_back(st.first_frame_latency_ms);
    }
    state.SetIterationTime(seconds(t0, Clock::now()));
  }
  // The flag must be set before the join, or the puller would never leave its loop.
  done = true;
  puller.join();
  std::sort(lat.begin(), lat.end());
  state.counters["p50_ms"] = lat[lat.size() / 2];
  // With 50 sorted values the index is 0.95 * 49 = 46.55, cut to 46; the median takes index 25.
  state.counters["p95_ms"] = lat[static_cast<size_t>(0.95 * (lat.size() - 1))];
  state.counters["max_ms"] = lat.back();
}

// CPU time over wall time for 4 s with a host pulling at 25 fps: silent, then speaking (a2x stream).
void BM_CpuUse(benchmark::State& state) {
  Bench b(false, -1);
  const bool speaking = state.range(0) == 1;
  const std::vector<int16_t> pcm = speech(4.0);
  std::vector<uint8_t> host(static_cast<size_t>(qv_width(b.ctx)) * qv_height(b.ctx) * 3);
  for (auto _ : state) {
    // Read after the session is ready, so model loading is not charged to the run.
    const double c0 = cpuSeconds();
    const auto t0 = Clock::now();
    auto next = t0;
    for (int k = 0; k < 200; ++k) {  // 20 ms steps: a push every step, a pull every other
      // 200 steps of 320 samples use up the 64000 samples of the 4 s clip exactly.
      if (speaking) qv_utt_push_audio(b.s, pcm.data() + 320 * k, 320);
      if (k % 2 == 0) qv_utt_pull_frame(b.s, host.data(), host.size(), nullptr);
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
    const double wall = seconds(t0, Clock::now());
    state.SetIterationTime(wall);
    // A value of 1 means one core fully busy on average; several busy threads can take it above 1.
    state.counters["cpu_per_wall"] = (cpuSeconds() - c0) / wall;
  }
}

BENCHMARK(BM_RenderPasteCopyLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SessionSustained)
    ->ArgNames({"pipeline", "teeth"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_StreamRunner)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FirstFrameLatency)
    ->ArgNames({"a2x", "teeth"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_CpuUse)->ArgName("speaking")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Set before the benchmarks run, because the worker count is fixed once per process. The last
  // argument of 1 overrides the caller's value here, while the 0 below keeps a W2V_ONNX that is
  // already set.
  setenv("QV_CORE_THREADS", "8", 1);
  setenv("W2V_ONNX", (kA2x + "/w2v_loudness.onnx").c_str(), 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
