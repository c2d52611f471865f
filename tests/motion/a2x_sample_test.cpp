// The sample avatar's a2x motion directory: speech pushed into the stream opens the mouth of the
// target frame, silence leaves it at rest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "qv/qv_a2x.h"

namespace {

constexpr int kLowerLipY = 20 * 3 + 1;  // middle of the lower lip, y
constexpr int kUpperLipY = 6 * 3 + 1;   // middle of the upper lip, y

TEST(A2xSample, SpeechOpensTheMouth) {
  const std::string dir = QV_A2X_SAMPLE_DIR;
  setenv("W2V_ONNX", (dir + "/w2v_loudness.onnx").c_str(), 1);
  qv_a2x* s = qv_a2x_create(dir.c_str(), 1);
  ASSERT_NE(s, nullptr) << qv_a2x_last_error();
  EXPECT_EQ(qv_a2x_nt(s), 50);

  // 1 s of silence, 1 s of a voiced tone, 1 s of silence.
  std::vector<float> audio(48000, 0.0f);
  for (int i = 16000; i < 32000; ++i) audio[i] = 0.3f * std::sin(2.0 * M_PI * 150.0 * i / 16000.0);
  for (size_t at = 0; at < audio.size(); at += 640) qv_a2x_push(s, audio.data() + at, 640);
  qv_a2x_finish(s);
  std::vector<int32_t> idx(75);
  std::vector<float> src(75 * 63), drv(75 * 63);
  ASSERT_EQ(qv_a2x_pull(s, idx.data(), src.data(), drv.data(), 75), 75);

  for (int f = 0; f < 75; ++f) {
    const float lower = drv[f * 63 + kLowerLipY] - src[f * 63 + kLowerLipY];
    const float upper = drv[f * 63 + kUpperLipY] - src[f * 63 + kUpperLipY];
    if ((f >= 2 && f <= 22) || f >= 52) {
      EXPECT_NEAR(lower, 0.0f, 2e-3f) << "silent frame " << f;
    } else if (f >= 27 && f <= 47) {
      EXPECT_NEAR(lower, 0.14f, 1e-5f) << "voiced frame " << f;  // fully open
      EXPECT_NEAR(upper, -0.04f, 1e-5f) << "voiced frame " << f;
    }
  }
  qv_a2x_destroy(s);
}

}  // namespace
