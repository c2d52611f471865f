// The a2x stream on the 8 s encoder path: which window fills each frame's features, the encoder's
// reach, the decoder's carried state, the walk, and the refusals of broken models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "a2x_fixture.h"
#include "compose/qv_half.h"
#include "motion/qv_a2x_stream.h"
#include "qv/qv_a2x.h"

namespace {

using qv::test::MotionDir;
using qv::test::Pulled;
using qv::test::kH;

// Window w0 of the stream's audio, U usable samples, normalised as the encoder sees it.
std::vector<float> normalisedWindow(const std::vector<float>& audio, int64_t U, int64_t w0) {
  // The window is a fixed 128000 samples, 200 frames of 640. Anything past U stays zero and still
  // counts in the mean and variance, so the same frame gets other features when more audio is
  // available.
  std::vector<double> x(128000, 0.0);
  for (int64_t i = 0; i < 128000 && 640 * w0 + i < U; ++i) x[i] = audio[640 * w0 + i];
  double sum = 0;
  for (double v : x) sum += v;
  const double mean = sum / 128000;
  double q = 0;
  for (double v : x) q += (v - mean) * (v - mean);
  // The variance drops to single precision before the 1e-7 is added, while the scaling below runs
  // in double. The tests compare features for exact equality, so moving a rounding step here can
  // break them.
  const float inv = 1.0f / sqrtf(static_cast<float>(q / 128000) + 1e-7f);
  std::vector<float> out(128000);
  for (int i = 0; i < 128000; ++i) out[i] = static_cast<float>((x[i] - mean) * static_cast<double>(inv));
  return out;
}

// What the fixture encoder gives for frame j, layer l, channel c of a normalised window.
float expectedFeature(const std::vector<float>& window, int j, int l, int c) {
  // A frame has 640 samples but 768 channels, so channels 640 to 767 read the frame's first 128
  // samples again: channel 645 equals channel 5. Adding l tells the layers apart.
  return qv::half::round(window[j * 640 + c % 640] + static_cast<float>(l));
}

// Rows are addressed by absolute stream frame, not by position in a window, and hold 12 layers of
// 768 channels, 9216 floats in all.
float feat(const qv_a2x* s, int f, int l, int c) { return s->feat[static_cast<size_t>(f) * 9216 + l * 768 + c]; }

struct A2xStream : ::testing::Test {
  void SetUp() override {
    setenv("W2V_ONNX", qv::test::a2xModel("w2v8.onnx").c_str(), 1);
    dir = qv::test::scratchDir();
  }
  // Each name gets its own model directory, so one test can open several variants. ASSERT macros
  // need a void function, so a failed creation is recorded here and the null still goes to the
  // caller.
  qv_a2x* open(const MotionDir& m = {}, const std::string& name = "m") {
    qv_a2x* s = qv_a2x_create(qv::test::makeMotionDir(dir + "/" + name, m).c_str(), 1);
    EXPECT_NE(s, nullptr) << qv_a2x_last_error();
    return s;
  }
  std::string dir;
};

TEST_F(A2xStream, EachFrameComesFromTheFirstWindowCoveringIt) {
  qv_a2x* s = open();
  const std::vector<float> audio = qv::test::ramp(500 * 640);
  qv_a2x_push(s, audio.data(), static_cast<int32_t>(audio.size()));
  Pulled out;
  qv::test::drain(s, out);
  ASSERT_EQ(out.index.size(), 500u);
  for (int f : {0, 1, 99, 100, 150, 199, 200, 250, 299, 300, 399, 400, 499}) {
    // Windows span 200 frames and start 100 apart, so each one after the first supplies just its
    // second half. Frame 250 gives (2 - 1) * 100 = 100 and is row 150 of that window; frame 300
    // moves on to the window at 200.
    const int w0 = f < 200 ? 0 : (f / 100 - 1) * 100;
    const std::vector<float> w = normalisedWindow(audio, static_cast<int64_t>(audio.size()), w0);
    for (int l : {0, 7, 11})
      for (int c : {0, 5, 639, 640, 767})
        ASSERT_EQ(feat(s, f, l, c), expectedFeature(w, f - w0, l, c)) << "frame " << f << " layer " << l << " ch " << c;
  }
  qv_a2x_destroy(s);
}

// Until the window has its full 200 frames it stays at start 0 and runs again over the longer
// audio. Rows filled by an earlier run are kept, although the new normalisation would give them
// other values, so features depend on how the audio was split into pushes.
TEST_F(A2xStream, IncompleteFirstWindowIsRerunWithMoreAudio) {
  qv_a2x* s = open();
  const std::vector<float> audio = qv::test::toneBursts(40960);
  qv_a2x_push(s, audio.data(), 20480);  // 32 frames, 12 held back
  EXPECT_EQ(qv_a2x_avail(s), 20);
  EXPECT_EQ(s->feat_done, 20);
  EXPECT_EQ(s->win_start, 0);
  const std::vector<float> first = normalisedWindow(audio, 20480, 0);
  EXPECT_EQ(feat(s, 5, 0, 3), expectedFeature(first, 5, 0, 3));
  EXPECT_EQ(feat(s, 20, 0, 3), 0.0f);  // look-ahead row not yet computed

  qv_a2x_push(s, audio.data() + 20480, 20480);
  EXPECT_EQ(qv_a2x_avail(s), 52);
  EXPECT_EQ(s->win_start, 0);
  const std::vector<float> second = normalisedWindow(audio, 40960, 0);
  // If both runs gave frame 5 the same value, the next check could not tell a kept row from a
  // recomputed one.
  ASSERT_NE(expectedFeature(first, 5, 0, 3), expectedFeature(second, 5, 0, 3));
  EXPECT_EQ(feat(s, 5, 0, 3), expectedFeature(first, 5, 0, 3));  // filled once
  EXPECT_EQ(feat(s, 30, 0, 3), expectedFeature(second, 30, 0, 3));
  qv_a2x_destroy(s);
}

TEST_F(A2xStream, EncoderReachAndPositionRows) {
  MotionDir m;
  m.posRows = 10;  // frames past the table cycle through rows 5 to 9
  m.enc = "enc_wn.onnx";
  qv_a2x* s = open(m);
  const std::vector<float> audio = qv::test::ramp(90 * 640 + 17);
  qv_a2x_push(s, audio.data(), static_cast<int32_t>(audio.size()));
  Pulled out;
  qv::test::drain(s, out);
  const int n = 91;
  ASSERT_EQ(static_cast<int>(out.index.size()), n);
  for (int t = 0; t < n; ++t) {
    // Frames below the table never see past row 9; the rest see `window` ahead and `left` behind.
    const int lo = std::max(t - 2, 0);
    const int hi = t < 10 ? std::min(t + 1, 9) : std::min(t + 1, n - 1);
    const int row = t < 10 ? t : (t - 10) % 5 + 5;
    for (int k = 0; k < kH; ++k) {
      float sum = 0;
      for (int j = lo; j <= hi; ++j) sum += feat(s, j, 0, k);
      EXPECT_NEAR(s->enc_h[t * kH + k], sum + (0.001f * row + 0.01f * k), 1e-4f) << t << " " << k;
    }
    // The width output counts the frames summed: 2 at frame 0, 4 at frame 5, and 3 at frame 9,
    // where the table ends, and at frame 90, where the audio ends.
    EXPECT_EQ(out.width[t], static_cast<float>(hi - lo + 1)) << t;
  }
  qv_a2x_destroy(s);
}

TEST_F(A2xStream, PullingAfterFinishHandsOutExactlyTheTotal) {
  qv_a2x* s = open();
  // The lengths sit around a frame boundary; 5120 * 3 + 7 rounds up from 24 to 25 frames, and
  // 16000 * 9 gives 225, past the first window's 200. One stream serves them all, so the reset has
  // to clear the counts of the previous length.
  for (int n : {1, 639, 640, 641, 5120 * 3 + 7, 16000 * 9}) {
    qv_a2x_reset(s, 0, 1, 1);
    const std::vector<float> audio = qv::test::toneBursts(static_cast<size_t>(n));
    qv_a2x_push(s, audio.data(), n);
    Pulled out;
    qv::test::drain(s, out);
    EXPECT_EQ(static_cast<int>(out.index.size()), qv_a2x_total(s)) << n;
    EXPECT_EQ(qv_a2x_total(s), (n + 639) / 640) << n;
    if (n == 1) {  // one frame from a window that is zero but for that sample: normalised to 0 or a spike
      const std::vector<float> w = normalisedWindow(audio, 1, 0);
      EXPECT_EQ(feat(s, 0, 0, 0), expectedFeature(w, 0, 0, 0));
    }
  }
  EXPECT_STREQ(qv_a2x_last_error(), "");
  qv_a2x_destroy(s);
}

// m[k] of the fixture decoder for one step.
std::vector<float> decoderStep(const std::vector<float>& prev, std::vector<float>& h, const float* ctx) {
  float sum = 0;
  for (int k = 0; k < kH; ++k) {
    // h is both input and output: the caller's state accumulates each context, and the motion uses
    // the state after the addition. With zero prev and h and a context of ones, h becomes all ones
    // and m[0] is kH.
    h[k] += ctx[k];
    sum += h[k];
  }
  std::vector<float> m(63);
  for (int k = 0; k < 63; ++k) m[k] = 0.5f * prev[k] + sum + 0.01f * k;
  return m;
}

TEST_F(A2xStream, FirstDecoderStepStartsFromThePrimedStateOrZeros) {
  // Each case pairs a prime length from the meta with one from the environment. The environment
  // wins when set, so "0" turns off the meta's 5, and 500 is cut to 200, the frames of one window.
  struct Case {
    const char* name;
    const char* meta;
    const char* env;  // QV_A2X_SILENCE_PRIME, null: unset
    int posRows;
    int primed;  // frames used, 0: not primed
  } cases[] = {
      {"unprimed", R"({"h": 4, "window": 1, "left": 2, "layers": 2})", nullptr, 300, 0},
      {"primed", R"({"h": 4, "window": 1, "left": 2, "layers": 2, "silence_prime": 5})", nullptr, 300, 5},
      {"env off", R"({"h": 4, "window": 1, "left": 2, "layers": 2, "silence_prime": 5})", "0", 300, 0},
      {"capped", R"({"h": 4, "window": 1, "left": 2, "layers": 2})", "500", 50, 200},
  };
  const std::vector<float> audio = qv::test::toneBursts(16000);
  for (const Case& c : cases) {
    // Environment variables outlast an iteration, so a case without a value must remove what the
    // previous case set.
    if (c.env)
      setenv("QV_A2X_SILENCE_PRIME", c.env, 1);
    else
      unsetenv("QV_A2X_SILENCE_PRIME");
    MotionDir m;
    m.meta = c.meta;
    m.posRows = c.posRows;
    testing::internal::CaptureStderr();
    qv_a2x* s = open(m, c.name);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr);

    // Priming runs silence: zero features, so every encoder row is its position row.
    std::vector<float> prev(63, 0.0f), h(kH, 0.0f);
    for (int t = 0; t < c.primed; ++t) {
      // Past the table the rows cycle through its second half: with 50 rows, frame 50 reads row
      // 25, frame 74 row 49 and frame 75 row 25 again.
      const int row = t < c.posRows ? t : c.posRows / 2 + (t - c.posRows) % (c.posRows - c.posRows / 2);
      float ctx[kH];
      for (int k = 0; k < kH; ++k) ctx[k] = 0.001f * row + 0.01f * k;
      prev = decoderStep(prev, h, ctx);
    }
    if (c.primed) {
      EXPECT_NE(err.find("[qv_a2x] silence-primed AR state cached (" + std::to_string(c.primed) + " frames)\n"),
                std::string::npos)
          << c.name;
      ASSERT_EQ(s->primed_h.size(), static_cast<size_t>(kH)) << c.name;
      for (int k = 0; k < kH; ++k) EXPECT_NEAR(s->primed_h[k], h[k], 1e-3f * std::fabs(h[k]) + 1e-5f) << c.name;
    } else {
      EXPECT_TRUE(s->primed_h.empty()) << c.name;
    }

    for (int round = 0; round < 2; ++round) {  // creation, then again after a reset
      qv_a2x_reset(s, 0, 1, 1);
      qv_a2x_push(s, audio.data(), static_cast<int32_t>(audio.size()));
      Pulled out;
      qv::test::drain(s, out);
      ASSERT_EQ(out.index.size(), 25u);
      // decoderStep adds to the state it is given; the copy keeps h usable for the second round.
      std::vector<float> h0 = h;
      const std::vector<float> m0 = decoderStep(prev, h0, s->enc_h.data());
      for (int k = 0; k < 63; ++k)
        ASSERT_NEAR(out.driven[k] - out.source[k], m0[k] * qv::test::normScale(k) + qv::test::normMean(k),
                    (1e-3f * std::fabs(m0[k]) + 1e-4f) * qv::test::normScale(k))
            << c.name << " k " << k;
    }
    qv_a2x_destroy(s);
  }
}

// Creation still succeeds when priming fails: the error goes to stderr, and the stream starts as
// an unprimed one would, from 63 zero motion values and kH zero state values.
TEST_F(A2xStream, FailedPrimingLeavesAZeroState) {
  setenv("W2V_ONNX", qv::test::a2xModel("w2v8_badin.onnx").c_str(), 1);  // no "input_values"
  MotionDir m;
  m.meta = R"({"h": 4, "window": 1, "left": 2, "layers": 2, "silence_prime": 3})";
  testing::internal::CaptureStderr();
  qv_a2x* s = open(m);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr);
  EXPECT_NE(err.find("[qv_a2x] silence-prime failed ("), std::string::npos) << err;
  EXPECT_NE(err.find(") -- legacy zero state\n"), std::string::npos) << err;
  EXPECT_TRUE(s->primed_prev.empty());
  EXPECT_EQ(s->prev, std::vector<float>(63, 0.0f));
  EXPECT_EQ(s->hstate, std::vector<float>(kH, 0.0f));
  qv_a2x_destroy(s);
}

TEST_F(A2xStream, WalkAndKeypointFrames) {
  qv_a2x* s = open();
  const std::vector<float> audio = qv::test::ramp(640 * 8);
  auto utterance = [&](int frames) {
    qv_a2x_push(s, audio.data(), 640 * frames);
    Pulled out;
    qv::test::drain(s, out);
    for (size_t p = 0; p < out.index.size(); ++p)
      for (int j = 0; j < 63; ++j) {
        EXPECT_EQ(out.source[p * 63 + j], qv::test::targetValue(out.index[p], j));
        EXPECT_EQ(out.driven[p * 63 + j], out.source[p * 63 + j] + s->deltas[p * 63 + j]);
      }
    return out.index;
  };
  EXPECT_EQ(utterance(5), (std::vector<int32_t>{0, 1, 2, 3, 0}));
  qv_a2x_reset(s, -1, 1, 1);
  EXPECT_EQ(utterance(3), (std::vector<int32_t>{1, 2, 3}));
  // 7 is past the clip's four frames and counts modulo 4, giving 3.
  qv_a2x_reset(s, 7, 1, 1);
  EXPECT_EQ(utterance(3), (std::vector<int32_t>{3, 0, 1}));
  qv_a2x_reset(s, 2, -1, 0);
  EXPECT_EQ(utterance(7), (std::vector<int32_t>{2, 1, 0, 1, 2, 3, 2}));
  qv_a2x_reset(s, -1, 0, 0);  // continues at 1, the frame after the last; direction 0 counts as +1
  EXPECT_EQ(utterance(3), (std::vector<int32_t>{1, 2, 3}));
  qv_a2x_set_eager(s, 1);
  EXPECT_EQ(s->eager, 1);
  qv_a2x_destroy(s);
}

TEST_F(A2xStream, PullHandsOutDecodedFramesBeforeExtending) {
  qv_a2x* s = open();
  const std::vector<float> audio = qv::test::ramp(640 * 40);
  qv_a2x_push(s, audio.data(), static_cast<int32_t>(audio.size()));
  qv_a2x_finish(s);
  qv::a2x::extend(*s, 4);
  ASSERT_EQ(s->decoded, 4);
  // After finish the first window fills all its 200 frames, far past the 6 the target needs.
  EXPECT_EQ(s->feat_done, 200);
  EXPECT_GE(s->feat.size(), 200u * 9216);
  std::vector<int32_t> idx(10);
  std::vector<float> src(630), drv(630), w(10, -1.0f);
  // A pull first empties what is already decoded and may return fewer than asked: 4 of 10 here.
  // The next one finds nothing waiting, so it decodes 10 more.
  EXPECT_EQ(qv_a2x_pull(s, idx.data(), src.data(), drv.data(), 10), 4);
  EXPECT_EQ(qv_a2x_pull_wn(s, idx.data(), src.data(), drv.data(), w.data(), 10), 10);
  EXPECT_EQ(s->decoded, 14);
  EXPECT_EQ(w, std::vector<float>(10, 0.0f));  // no width output
  EXPECT_EQ(qv_a2x_pull(s, idx.data(), src.data(), drv.data(), 0), 0);
  EXPECT_EQ(s->pulled, 14);
  qv_a2x_destroy(s);
}

TEST_F(A2xStream, DecoderFailureKeepsTheStateOfTheLastDecodedFrame) {
  MotionDir m;
  m.dec = "dec_fail.onnx";  // fails once the summed state passes 100: at the 26th step from zeros
  // Silence with position rows of 1 makes the encoder values 1, so each step adds 1 per channel
  // and 4 to the summed state: 100 after step 25, 104 at step 26.
  m.pos = [](int, int) { return 1.0f; };
  qv_a2x* s = open(m);
  const std::vector<float> silence(640 * 100, 0.0f);
  qv_a2x_push(s, silence.data(), static_cast<int32_t>(silence.size()));
  qv_a2x_finish(s);
  EXPECT_EQ(qv_a2x_avail(s), 0);
  EXPECT_EQ(std::string(qv_a2x_last_error()).rfind("qv_a2x extend: ", 0), 0u) << qv_a2x_last_error();
  // Decoder results are committed per batch: the 25 good steps before the failure are dropped,
  // while the encoder's 64 rows stay.
  EXPECT_EQ(s->decoded, 0);
  EXPECT_EQ(s->encoded, 64);
  EXPECT_EQ(s->hstate, std::vector<float>(kH, 0.0f));
  EXPECT_EQ(s->prev, std::vector<float>(63, 0.0f));

  // Decoding in steps of at most 25 frames never fails, and resumes from the carried state.
  qv::a2x::extend(*s, 20);
  EXPECT_EQ(s->decoded, 20);
  EXPECT_EQ(s->hstate, std::vector<float>(kH, 20.0f));
  // The summed state is 80 at frame 20 and passes 100 six frames on. The five good steps in
  // between are discarded, so the state still matches the decoded count.
  qv::a2x::extend(*s, 40);
  EXPECT_EQ(s->decoded, 20);
  EXPECT_EQ(s->hstate, std::vector<float>(kH, 20.0f));
  qv_a2x_destroy(s);
}

TEST_F(A2xStream, ModelOutputsOfTheWrongSizeAreRefused) {
  setenv("W2V_ONNX", qv::test::a2xModel("w2v8_small.onnx").c_str(), 1);
  qv_a2x* s = open();
  const std::vector<float> audio = qv::test::ramp(16000);
  qv_a2x_push(s, audio.data(), 16000);
  qv_a2x_finish(s);
  EXPECT_EQ(qv_a2x_avail(s), 0);
  // 1843200 is 200 frames of 9216 values; the full window is required although only 25 frames of
  // audio were pushed. A refused output stores nothing, so feat_done stays 0.
  EXPECT_STREQ(qv_a2x_last_error(), "qv_a2x extend: output audio_emb holds 153600 values, needs 1843200");
  EXPECT_EQ(s->feat_done, 0);
  qv_a2x_destroy(s);
}

}  // namespace
