// The sample avatar's audio-to-motion directory opens the mouth while there is speech.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "qv/qv_motion.h"

namespace {

TEST(MotionSample, MouthOpensWithSpeechOnly) {
  // The deleter frees the handle even when an ASSERT leaves the test early.
  std::unique_ptr<qv_motion, void (*)(qv_motion*)> m(qv_motion_create(QV_AUDIO_MOTION_SAMPLE_DIR, 1, ""),
                                                     qv_motion_destroy);
  ASSERT_TRUE(m) << qv_motion_last_error();
  EXPECT_EQ(qv_motion_nt(m.get()), 50);
  // One second of silence, one of speech-loud noise, one of silence.
  std::vector<float> audio(48000, 0.0f);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  // At 640 samples a frame, the noise covers frames 25 to 49 of 75.
  for (int i = 16000; i < 32000; ++i) audio[i] = noise(rng);
  qv_motion_reset(m.get(), 0, 1, 1);
  ASSERT_EQ(qv_motion_push(m.get(), audio.data(), static_cast<int>(audio.size())), 1);
  qv_motion_finish(m.get());
  std::vector<int> idx(75);
  std::vector<float> xs(75 * 63), xd(75 * 63);
  ASSERT_EQ(qv_motion_pull(m.get(), idx.data(), xs.data(), xd.data(), 75), 75);

  // Keypoints are 21 rows of x, y, z per frame: frame 28, row 17, axis 1 is 28 * 63 + 51 + 1 =
  // 1816. Positive y points down.
  const auto moved = [&](int frame, int row, int axis) {
    const int i = frame * 63 + 3 * row + axis;
    return xd[i] - xs[i];
  };
  // These frames keep at least five frames away from the noise, so the lips have time to settle.
  for (int t : {0, 10, 20, 55, 65, 74}) {
    EXPECT_NEAR(moved(t, 17, 1), 0.0f, 1e-3) << "silent frame " << t;
    EXPECT_NEAR(moved(t, 6, 1), 0.0f, 1e-3) << "silent frame " << t;
  }
  // Three frames are left out at each end of the noise, where the mouth may still be opening or
  // closing.
  for (int t = 28; t <= 47; ++t) {
    EXPECT_GT(moved(t, 17, 1), 0.08f) << "lower lip goes down, frame " << t;
    EXPECT_LT(moved(t, 6, 1), -0.02f) << "upper lip goes up, frame " << t;
    for (int row : {0, 5, 11, 13, 18}) EXPECT_NEAR(moved(t, row, 1), 0.0f, 1e-5) << "row " << row << " frame " << t;
  }
}

}  // namespace
