// Speech windows and student features, checked through the stream's dumps against numpy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "motion_fixture.h"

namespace {

using namespace qv::test;

// Runs the whole fixture audio through a stream that dumps into dumpDir.
void runDumped(const std::string& dumpDir) {
  setenv("QV_MOTION_DUMP", dumpDir.c_str(), 1);
  MotionPtr m = openMotion(fixturePath("motion"));
  ASSERT_TRUE(m);
  const std::vector<float> audio = readF32(fixturePath("audio.f32"));
  qv_motion_reset(m.get(), 0, 1, 1);
  ASSERT_EQ(qv_motion_push(m.get(), audio.data(), static_cast<int>(audio.size())), 1);
  qv_motion_finish(m.get());
  ASSERT_STREQ(qv_motion_last_error(), "");
}

// Mirror, hop, band order, magnitude against power and the log constant each move these values far
// more than float32 rounding does.
TEST(MotionFeatures, BandEnergiesOfWindowZeroMatchNumpyRfft) {
  const std::string dump = scratchDir();
  runDumped(dump);
  const std::vector<float> got = readF32(dump + "/mel0.bin");
  const std::vector<float> want = readF32(fixturePath("mel0.f32"));
  ASSERT_EQ(got.size(), 1680u);
  ASSERT_EQ(want.size(), 1680u);
  for (int b = 0; b < 80; ++b)
    for (int f = 0; f < 21; ++f) {
      const int i = b * 21 + f;
      // STFT frames 0..5 see only the 2000 samples before the audio, and their mirror: silence.
      if (f <= 5) EXPECT_EQ(got[i], std::log(1e-8f)) << "band " << b << " frame " << f;
      EXPECT_NEAR(got[i], want[i], 2e-3) << "band " << b << " frame " << f;
    }
}

// Every frame's conditioning row: the student frames of the right window, de-normalised and paired,
// then the emotion row of the frame index, the eye and scale conditioning.
TEST(MotionFeatures, ConditioningRowsFollowTheirWindows) {
  const std::string dump = scratchDir();
  runDumped(dump);
  const std::vector<float> got = readF32(dump + "/cond.bin");
  const std::vector<float> want = readF32(fixturePath("cond.f32"));
  ASSERT_EQ(want.size(), 200u * 1103);
  ASSERT_EQ(got.size(), want.size());
  for (int t = 0; t < 200; ++t) {
    double worst = 0;
    for (int i = 0; i < 1024; ++i) worst = std::max(worst, std::abs(double(got[t * 1103 + i]) - want[t * 1103 + i]));
    EXPECT_LT(worst, 4e-3) << "frame " << t;
    for (int i = 1024; i < 1103; ++i)
      EXPECT_EQ(got[t * 1103 + i], want[t * 1103 + i]) << "frame " << t << " value " << i;
  }
}

}  // namespace
