// The short-window trunk and head pair: how the process finds and loads it once, the features it
// gives each frame, and a stream output that does not depend on how the audio was pushed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "a2x_fixture.h"
#include "compose/qv_half.h"
#include "motion/qv_a2x_stream.h"
#include "motion/qv_w2v_shared.h"
#include "qv/qv_a2x.h"

namespace {

using qv::test::MotionDir;
using qv::test::Pulled;

// Runs streams over the trunk and head pair and checks how it is found, what features it yields
// and that the way audio is pushed leaves the output unchanged. Pushed audio is turned into
// features in blocks of 8 frames, each block waiting for its right context, and pulls hand out the
// frames decoded from them. The search for the pair happens once in a process and its outcome
// sticks, good or bad. Each test therefore sets its variables before the first open and needs a
// process where no earlier stream has settled the search.
struct A2xPair : ::testing::Test {
  void SetUp() override {
    setenv("W2V_ONNX", qv::test::a2xModel("w2v8.onnx").c_str(), 1);
    setenv("QV_A2X_W2V_WIN_ONNX", qv::test::a2xModel("trunk.onnx").c_str(), 1);
    setenv("QV_A2X_W2V_HEAD_ONNX", qv::test::a2xModel("head.onnx").c_str(), 1);
    dir = qv::test::scratchDir();
  }
  // Two streams in one test need different names, because makeMotionDir cannot copy its models
  // into a directory that already has them. A null stream is reported but still returned to the
  // caller.
  qv_a2x* open(const std::string& name = "m") {
    qv_a2x* s = qv_a2x_create(qv::test::makeMotionDir(dir + "/" + name).c_str(), 1);
    EXPECT_NE(s, nullptr) << qv_a2x_last_error();
    return s;
  }
  std::string dir;
};

// Feature of frame j (layer l, channel c) as the pair computes it from the stream's audio.
float expectedFeature(const std::vector<float>& audio, int64_t R, int64_t j, int l, int c) {
  // The window is the 32000 samples that end R frames after the 8-frame block of j. For j 100 and
  // R 12: F is 96, E is 116 x 640 = 74240 and start is 42240.
  const int64_t F = j / 8 * 8;
  const int64_t E = (F + 8 + R) * 640, start = E - 32000;
  // Samples before the stream or past its end stay zero, and they count in the mean and variance
  // below.
  std::vector<double> x(32000, 0.0);
  for (int64_t i = 0; i < 32000; ++i)
    if (start + i >= 0 && start + i < static_cast<int64_t>(audio.size())) x[i] = audio[start + i];
  double sum = 0, q = 0;
  for (double v : x) sum += v;
  const double mean = sum / 32000;
  for (double v : x) q += (v - mean) * (v - mean);
  // The small term keeps the division finite when the whole window is silent and the variance is
  // 0.
  const float inv = 1.0f / sqrtf(static_cast<float>(q / 32000) + 1e-7f);
  // The window gives 32000 / 80 = 400 trunk steps. Channel ch reads sample ch % 80 of step t and
  // adds ch / 80, so a mix-up of channels or steps changes the value.
  auto trunk = [&](int ch, int64_t t) {
    const float xn = static_cast<float>((x[80 * t + ch % 80] - mean) * static_cast<double>(inv));
    return static_cast<double>(qv::half::round(xn + static_cast<float>(ch / 80)));
  };
  // Finds where the long window would put frame j: windows start every 100 frames, and from frame
  // 200 on a frame is taken from the second half of its window. Frame 199 gives b 0, k 199; frame
  // 200 gives b 100, k 100; frame 299 gives b 100, k 199.
  const int64_t b = j <= 199 ? 0 : (j / 100 - 1) * 100, k = j - b;
  // Position in trunk steps from the window's start. The 200 frames of a long window spread over 0
  // to 1598, slightly more than 8 steps each. For j 100: (0 - 42240) / 80 + 100 x 1598 / 199 is
  // about 275.015, so steps 275 and 276 are mixed with weight 0.015 on the second.
  const double pos = static_cast<double>(b * 640 - start) / 80.0 + static_cast<double>(k) * (1598.0 / 199.0);
  const int64_t i0 = static_cast<int64_t>(std::floor(pos));
  const double a = pos - static_cast<double>(i0);
  const int64_t i1 = std::min<int64_t>(i0 + 1, 399);
  const int ch = c % 640;
  // The comparison is exact, so the order matters: interpolate in double, round, then add the
  // layer and round again.
  const float xi = qv::half::round(static_cast<float>(trunk(ch, i0) * (1.0 - a) + trunk(ch, i1) * a));
  return qv::half::round(xi + static_cast<float>(l));
}

TEST_F(A2xPair, PairFromTheVariablesServesEveryStream) {
  testing::internal::CaptureStderr();
  qv_a2x* s = open();
  qv_a2x* t = open("t");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr);
  const std::string trunk = qv::test::a2xModel("trunk.onnx"), head = qv::test::a2xModel("head.onnx");
  const std::string line = "[qv_a2x] short-window w2v frontend loaded (LT=400) trunk=" + trunk + " (" +
                           std::to_string(std::filesystem::file_size(trunk)) + " B) head=" + head + " (" +
                           std::to_string(std::filesystem::file_size(head)) + " B)\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line));
  EXPECT_TRUE(s->short_win);
  EXPECT_TRUE(t->short_win);
  // W2V_ONNX is set, yet a stream served by the pair holds no long-window encoder.
  EXPECT_EQ(s->w2v, nullptr);
  EXPECT_EQ(s->lag, 20);
  EXPECT_EQ(s->right, 12);

  // 16000 samples, not finished: U = 15360; the block ending at 12800 runs, the one at 17920 waits.
  const std::vector<float> audio = qv::test::toneBursts(16000);
  qv_a2x_push(s, audio.data(), 16000);
  EXPECT_EQ(qv_a2x_avail(s), 4);
  EXPECT_EQ(s->feat_done, 8);
  // Asking for 16 frames directly must not run the second block either, since its right context
  // has not arrived.
  qv::a2x::fill_feat_win(*s, 16);
  EXPECT_EQ(s->feat_done, 8);
  EXPECT_EQ(s->win_start, 8);
  qv_a2x_destroy(s);
  qv_a2x_destroy(t);
}

TEST_F(A2xPair, FeaturesInterpolateTheTrunkWhereTheLongWindowPutsEachFrame) {
  qv_a2x* s = open();
  const std::vector<float> audio = qv::test::ramp(300 * 640 - 100);
  qv_a2x_push(s, audio.data(), static_cast<int32_t>(audio.size()));
  Pulled out;
  qv::test::drain(s, out);
  ASSERT_EQ(out.index.size(), 300u);
  // Frames 7 and 8 straddle a block edge, 199 and 200 the change of long window, and the window of
  // 299 runs past the audio into zeros. Channels from 640 up repeat the trunk's first ones. A
  // frame holds 12 layers of 768 values, 9216 in all.
  for (int j : {0, 7, 8, 100, 199, 200, 201, 299})
    for (int l : {0, 11})
      for (int c : {0, 79, 80, 639, 640, 767})
        ASSERT_EQ(s->feat[static_cast<size_t>(j) * 9216 + l * 768 + c], expectedFeature(audio, 12, j, l, c))
            << "frame " << j << " layer " << l << " ch " << c;
  qv_a2x_destroy(s);
}

TEST_F(A2xPair, OutputIsTheSameWhateverThePushSizes) {
  const std::vector<float> audio = qv::test::toneBursts(96000 + 333);
  qv_a2x* s = open();
  qv_a2x_push(s, audio.data(), static_cast<int32_t>(audio.size()));
  Pulled whole;
  qv::test::drain(s, whole);
  ASSERT_EQ(whole.index.size(), 151u);
  // A block advances by 8 x 640 = 5120 samples, so the steps fall on that size, just below it and
  // far to either side.
  for (int step : {1, 640, 5119, 5120, 12345}) {
    // The same stream is replayed, so anything a reset failed to clear would show as a difference
    // too.
    qv_a2x_reset(s, 0, 1, 1);
    Pulled got;
    for (size_t at = 0; at < audio.size(); at += step) {
      const int n = static_cast<int>(std::min<size_t>(step, audio.size() - at));
      qv_a2x_push(s, audio.data() + at, n);
      qv_a2x_avail(s);
      qv::test::pullInto(s, got, 3);
    }
    qv::test::drain(s, got);
    ASSERT_EQ(got.index, whole.index) << step;
    // Stops before memcmp could read past the shorter buffer; the comparison itself is bit for
    // bit, with no tolerance.
    ASSERT_EQ(got.driven.size(), whole.driven.size()) << step;
    EXPECT_EQ(std::memcmp(got.driven.data(), whole.driven.data(), got.driven.size() * 4), 0) << step;
  }
  EXPECT_STREQ(qv_a2x_last_error(), "");
  qv_a2x_destroy(s);
}

TEST_F(A2xPair, RightContextBeyondTheTrunkIsRefused) {
  // 43 is the first value that fails: frame 0's window then starts at (8 + 43) x 640 - 32000 =
  // 640, which puts the frame at trunk step -8. With 42 it starts at 0.
  setenv("QV_A2X_W2V_RIGHT", "43", 1);
  qv_a2x* s = open();
  const std::vector<float> audio = qv::test::ramp(64000);
  qv_a2x_push(s, audio.data(), 64000);
  qv_a2x_finish(s);
  EXPECT_EQ(qv_a2x_avail(s), 0);
  EXPECT_STREQ(qv_a2x_last_error(), "qv_a2x extend: w2v_win: trunk pos out of range");
  // The failed block leaves the counters where they were, so no frame is counted as done.
  EXPECT_EQ(s->feat_done, 0);
  EXPECT_EQ(s->win_start, 0);
  qv_a2x_destroy(s);
}

TEST_F(A2xPair, SymbolicTimeLengthIsLearnedOnTheFirstRun) {
  setenv("QV_A2X_W2V_WIN_ONNX", qv::test::a2xModel("trunk_dyn.onnx").c_str(), 1);
  testing::internal::CaptureStderr();
  qv_a2x* s = open();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("frontend loaded (LT=from-first-run) trunk="), std::string::npos) << err;
  // 0 stands for a length not yet known; the first run stores the trunk's 400 steps.
  EXPECT_EQ(qv::a2x::w2vwinLT().load(), 0);
  const std::vector<float> audio = qv::test::ramp(16000);
  qv_a2x_push(s, audio.data(), 16000);
  qv_a2x_finish(s);
  EXPECT_GT(qv_a2x_avail(s), 0);
  EXPECT_EQ(qv::a2x::w2vwinLT().load(), 400);
  qv_a2x_destroy(s);
}

TEST_F(A2xPair, SiblingPairBesideTheEncoder) {
  // The trunk variable stays set, so this also shows that half a pair does not stop the search
  // beside the encoder.
  unsetenv("QV_A2X_W2V_HEAD_ONNX");  // one variable alone does not count
  const std::string enc = dir + "/enc";
  std::filesystem::create_directories(enc);
  std::filesystem::create_symlink(qv::test::a2xModel("w2v8.onnx"), enc + "/w2v8.onnx");
  std::filesystem::create_symlink(qv::test::a2xModel("trunk.onnx"), enc + "/w2v_trunk32.onnx");
  std::filesystem::create_symlink(qv::test::a2xModel("head.onnx"), enc + "/w2v_head32.onnx");
  setenv("W2V_ONNX", (enc + "/w2v8.onnx").c_str(), 1);
  qv_a2x* s = open();
  EXPECT_TRUE(s->short_win);
  qv_a2x_destroy(s);
}

TEST_F(A2xPair, AFailedLoadIsNotRetried) {
  setenv("QV_A2X_W2V_WIN_ONNX", "/nonexistent/trunk.onnx", 1);
  testing::internal::CaptureStderr();
  qv_a2x* a = open("a");
  // The path is valid again before the second open, so b's long-window encoder shows that the
  // first failure was remembered.
  setenv("QV_A2X_W2V_WIN_ONNX", qv::test::a2xModel("trunk.onnx").c_str(), 1);
  qv_a2x* b = open("b");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[qv_a2x] short-window w2v load FAILED ("), std::string::npos) << err;
  EXPECT_EQ(err.find("short-window w2v load FAILED"), err.rfind("short-window w2v load FAILED"));
  EXPECT_FALSE(a->short_win);
  EXPECT_FALSE(b->short_win);
  EXPECT_NE(b->w2v, nullptr);
  EXPECT_EQ(qv::a2x::w2vwinTrunk(), nullptr);
  qv_a2x_destroy(a);
  qv_a2x_destroy(b);
}

TEST_F(A2xPair, NoPairFoundIsNotSearchedAgain) {
  unsetenv("QV_A2X_W2V_WIN_ONNX");
  unsetenv("QV_A2X_W2V_HEAD_ONNX");
  testing::internal::CaptureStderr();
  qv_a2x* a = open("a");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[qv_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither "
                     "QV_A2X_W2V_WIN_ONNX/QV_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX (" +
                     qv::test::a2xModel("w2v8.onnx") + ") as audio_encoder_fp16_window_{trunk,head}.onnx"),
            std::string::npos)
      << err;
  const std::string enc = dir + "/enc";
  std::filesystem::create_directories(enc);
  std::filesystem::create_symlink(qv::test::a2xModel("trunk.onnx"), enc + "/w2v_trunk32.onnx");
  std::filesystem::create_symlink(qv::test::a2xModel("head.onnx"), enc + "/w2v_head32.onnx");
  // No w2v8.onnx was linked into this directory; b can still be created because the encoder loaded
  // for a is reused. The pair is now in place, but the earlier search stands.
  setenv("W2V_ONNX", (enc + "/w2v8.onnx").c_str(), 1);
  qv_a2x* b = open("b");
  EXPECT_FALSE(a->short_win);
  EXPECT_FALSE(b->short_win);
  qv_a2x_destroy(a);
  qv_a2x_destroy(b);
}

}  // namespace
