// Whole-clip deltas of an a2x stream: they agree with what the live stream computes for the same
// audio, they leave the streaming state alone, and their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "a2x_fixture.h"
#include "motion/qv_a2x_stream.h"
#include "qv/qv_a2x.h"

namespace {

using qv::test::MotionDir;
using qv::test::Pulled;

struct A2xDeltas : ::testing::Test {
  void SetUp() override {
    setenv("W2V_ONNX", qv::test::a2xModel("w2v8.onnx").c_str(), 1);
    unsetenv("QV_A2X_SILENCE_PRIME");
    dir = qv::test::scratchDir();
  }
  qv_a2x* open(const MotionDir& m = {}, const std::string& name = "m") {
    testing::internal::CaptureStderr();
    qv_a2x* s = qv_a2x_create(qv::test::makeMotionDir(dir + "/" + name, m).c_str(), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(s, nullptr) << qv_a2x_last_error();
    return s;
  }
  std::string dir;
};

// With every pushed sample finished, the live stream sees the same features and the same attended
// frames; it only ends an encoder chunk at the position table's end, so frames whose look-ahead
// reaches past the table, and every frame after them, may differ. The encoders weigh every feature
// layer and the table de-normalises with real means and scales, so both must reach the deltas.
TEST_F(A2xDeltas, AgreeWithTheLiveStream) {
  struct Case {
    const char* name;
    const char* enc;
    const char* meta;
    int posRows;
    int frames;  // of the clip
    int agree;   // leading frames that must agree
  } cases[] = {
      {"three windows", "enc_layers.onnx", R"({"h": 4, "window": 1, "left": 2, "layers": 2})", 300, 250, 250},
      {"width output", "enc_layers_wn.onnx", R"({"h": 4, "window": 1, "left": 2, "layers": 2})", 300, 90, 90},
      {"primed", "enc_layers.onnx", R"({"h": 4, "window": 1, "left": 2, "layers": 2, "silence_prime": 5})", 300, 60,
       60},
      {"short table", "enc_layers.onnx", R"({"h": 4, "window": 1, "left": 2, "layers": 2})", 10, 40, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MotionDir m;
    m.enc = c.enc;
    m.meta = c.meta;
    m.posRows = c.posRows;
    qv_a2x* s = open(m, c.name);
    ASSERT_NE(s, nullptr);
    const std::vector<float> audio = qv::test::toneBursts(static_cast<size_t>(c.frames) * 640 - 100);
    const int32_t n = static_cast<int32_t>(audio.size());
    std::vector<float> deltas(63 * c.frames), width(c.frames, -1.0f);
    const bool wn = qv_a2x_width(s) == 1;
    ASSERT_EQ(wn ? qv_a2x_deltas_wn(s, audio.data(), n, deltas.data(), width.data(), c.frames)
                 : qv_a2x_deltas(s, audio.data(), n, deltas.data(), c.frames),
              c.frames)
        << qv_a2x_last_error();

    qv_a2x_push(s, audio.data(), n);
    Pulled live;
    qv::test::drain(s, live);
    ASSERT_EQ(static_cast<int>(live.index.size()), c.frames);
    for (int t = 0; t < c.agree; ++t) {
      for (int k = 0; k < 63; ++k) {
        const float want = s->deltas[63 * t + k];
        ASSERT_NEAR(deltas[63 * t + k], want, 1e-5f * std::fabs(want) + 1e-6f) << "frame " << t << " k " << k;
      }
      if (wn) ASSERT_EQ(width[t], live.width[t]) << "frame " << t;
    }
    qv_a2x_destroy(s);
  }
}

// A call between pushes and pulls changes nothing the stream hands out afterwards.
TEST_F(A2xDeltas, LeaveTheStreamingStateAlone) {
  MotionDir m;
  m.enc = "enc_wn.onnx";
  qv_a2x* asked = open(m, "asked");
  qv_a2x* never = open(m, "never");
  ASSERT_TRUE(asked && never);
  const std::vector<float> audio = qv::test::toneBursts(180 * 640 + 77);
  const std::vector<float> other = qv::test::ramp(70 * 640);
  const int32_t half = 100 * 640 + 13;
  Pulled a, b;
  for (qv_a2x* s : {asked, never}) {
    qv_a2x_push(s, audio.data(), half);
    while (qv_a2x_avail(s) > 0) qv::test::pullInto(s, s == asked ? a : b, 5);
  }
  std::vector<float> deltas(63 * 70), width(70);
  ASSERT_EQ(qv_a2x_deltas_wn(asked, other.data(), static_cast<int32_t>(other.size()), deltas.data(), width.data(), 70),
            70);
  for (qv_a2x* s : {asked, never}) {
    qv_a2x_push(s, audio.data() + half, static_cast<int32_t>(audio.size()) - half);
    qv::test::drain(s, s == asked ? a : b);
  }
  EXPECT_EQ(a.index, b.index);
  EXPECT_EQ(a.source, b.source);
  EXPECT_EQ(a.driven, b.driven);
  EXPECT_EQ(a.width, b.width);
  qv_a2x_destroy(asked);
  qv_a2x_destroy(never);
}

TEST_F(A2xDeltas, CountsAndRefusals) {
  qv_a2x* s = open();
  ASSERT_NE(s, nullptr);
  const std::vector<float> audio = qv::test::toneBursts(2000);
  std::vector<float> out(63 * 4, -7.0f), width(4, -7.0f);
  const std::vector<float> untouched = out;
  qv::a2x::setError("earlier");
  struct Case {
    int32_t n, maxFrames, result;
  } cases[] = {{640, 1, 1}, {641, 2, 2}, {641, 1, -2}, {0, 0, 0}, {-3, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<float> o = untouched;
    EXPECT_EQ(qv_a2x_deltas(s, audio.data(), c.n, o.data(), c.maxFrames), c.result);
    if (c.result <= 0) EXPECT_EQ(o, untouched);
    EXPECT_STREQ(qv_a2x_last_error(), "earlier");
  }
  EXPECT_EQ(qv_a2x_deltas_wn(s, audio.data(), 640, out.data(), width.data(), 4), -3);
  EXPECT_STREQ(qv_a2x_last_error(), "qv_a2x_deltas_wn: encoder declares no wn output");
  EXPECT_EQ(out, untouched);
  qv_a2x_destroy(s);

  // The decoder fails at its 26th step: 25 rows stand.
  MotionDir m;
  m.dec = "dec_fail.onnx";
  m.pos = [](int, int) { return 1.0f; };
  s = open(m, "failing");
  const std::vector<float> silence(640 * 100, 0.0f);
  std::vector<float> d(63 * 100, -7.0f);
  EXPECT_EQ(qv_a2x_deltas(s, silence.data(), 640 * 100, d.data(), 100), -1);
  EXPECT_EQ(std::string(qv_a2x_last_error()).rfind("qv_a2x_deltas: ", 0), 0u) << qv_a2x_last_error();
  EXPECT_NE(d[63 * 24], -7.0f);
  EXPECT_EQ(d[63 * 25], -7.0f);
  EXPECT_EQ(s->decoded, 0);
  qv_a2x_destroy(s);
}

}  // namespace
