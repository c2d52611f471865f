// The flat session functions: null handles, refusal texts, sample scaling and frame pulls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "utt_fakes.h"

namespace qv::test {
namespace {

// Calls the flat qv_utt functions directly, first without a session and then on sessions built by
// a Rig with fake parts. A session works on its own thread, so tests poll with short sleeps and a
// bounded number of tries instead of expecting results at once. Those that push speech for
// playback wait for readiness first. Each session is destroyed before its Rig goes out of scope.
TEST(UttApi, NullHandles) {
  EXPECT_EQ(qv_utt_ready(nullptr), -1);
  EXPECT_EQ(qv_utt_frames_available(nullptr), 0);
  // The buffer and the counter start with recognisable values, so the checks below show that a
  // null handle leaves both untouched.
  char buf[8] = "keep";
  uint64_t fails = 7;
  EXPECT_EQ(qv_utt_render_status(nullptr, buf, sizeof buf, &fails), 0);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(fails, 7u);
  // These calls have no result to check; returning without a crash is the test.
  qv_utt_end_utterance(nullptr);
  qv_utt_interrupt(nullptr);
  qv_utt_destroy(nullptr);
  qv_utt_stats st = {};
  qv_utt_get_stats(nullptr, &st);

  const int16_t pcm[1] = {0};
  EXPECT_EQ(qv_utt_push_audio(nullptr, pcm, 1), 0);
  EXPECT_STREQ(qv_utt_last_error(), "qv_utt_push_audio: bad args");
  uint8_t out[4];
  EXPECT_EQ(qv_utt_pull_frame(nullptr, out, sizeof out, nullptr), 0);
  EXPECT_STREQ(qv_utt_last_error(), "qv_utt_pull_frame: bad args");
}

TEST(UttApi, FreshSessionHasZeroStats) {
  Rig rig;
  qv_utt* s = rig.make();
  qv_utt_stats st;
  // Filling with 0xff makes every field non-zero beforehand, and the doubles NaN, so the zeros
  // below must come from the call.
  std::memset(&st, 0xff, sizeof st);
  qv_utt_get_stats(s, &st);
  EXPECT_EQ(st.frames_delivered, 0u);
  EXPECT_EQ(st.speech_frames_delivered, 0u);
  EXPECT_EQ(st.first_frames, 0u);
  EXPECT_EQ(st.first_frame_latency_ms, 0.0);
  EXPECT_EQ(st.render_ms, 0.0);
  EXPECT_EQ(st.state, 0);
  qv_utt_get_stats(s, nullptr);
  qv_utt_destroy(s);
}

TEST(UttApi, PushRefusalsAndEmptyPushes) {
  Rig rig;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  const int16_t pcm[2] = {1, 2};
  // A null pointer is refused even with a count of 0, whereas the valid pointer with a count of 0
  // below is accepted and does nothing.
  EXPECT_EQ(qv_utt_push_audio(s, nullptr, 0), 0);
  EXPECT_STREQ(qv_utt_last_error(), "qv_utt_push_audio: bad args");
  EXPECT_EQ(qv_utt_push_audio(s, pcm, -1), 0);
  EXPECT_EQ(qv_utt_push_audio(s, pcm, 0), 1);
  // Gives the run thread time to act on the empty push, if it were going to.
  sleepMs(30);
  qv_utt_stats st;
  qv_utt_get_stats(s, &st);
  EXPECT_EQ(st.state, 0);  // no utterance from an empty push
  EXPECT_EQ(rig.stream->resets.load(), 0);
  qv_utt_destroy(s);
}

TEST(UttApi, SamplesAreScaledBy1Over32768) {
  Rig rig;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  // Dividing by 32768, a power of two, is exact in a float here, so the checks can use plain
  // equality: 32767 / 32768 = 0.999969482421875 and 16384 / 32768 = 0.5.
  const int16_t pcm[4] = {-32768, 32767, 0, 16384};
  ASSERT_EQ(qv_utt_push_audio(s, pcm, 4), 1);
  std::vector<float> got;
  for (int t = 0; t < 5000 && got.size() < 4; ++t) {
    sleepMs(1);
    // The session's thread fills this vector, so it is copied under the fake's lock.
    std::lock_guard<std::mutex> g(rig.stream->mu);
    got = rig.stream->samples;
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], -1.0f);
  EXPECT_EQ(got[1], 0.999969482421875f);
  EXPECT_EQ(got[2], 0.0f);
  EXPECT_EQ(got[3], 0.5f);
  qv_utt_destroy(s);
}

TEST(UttApi, PullOneByteShortKeepsTheFrame) {
  Rig rig;
  qv_utt* s = rig.make();
  for (int t = 0; t < 5000 && qv_utt_frames_available(s) == 0; ++t) sleepMs(1);
  ASSERT_GE(qv_utt_frames_available(s), 1);
  std::vector<uint8_t> rgb(kFrameBytes);
  qv_utt_frame_info info = {};
  EXPECT_EQ(qv_utt_pull_frame(s, rgb.data(), kFrameBytes - 1, &info), 0);
  EXPECT_STREQ(qv_utt_last_error(), "qv_utt_pull_frame: buffer too small");
  ASSERT_EQ(qv_utt_pull_frame(s, rgb.data(), kFrameBytes, &info), 1);
  // Still number 0, so the refused pull neither consumed the frame nor advanced the numbering.
  EXPECT_EQ(info.frame_number, 0u);
  EXPECT_EQ(info.flag, 0);
  // An idle frame belongs to no utterance and carries -1 as its sequence number.
  EXPECT_EQ(info.seq, -1);
  EXPECT_EQ(info.src, 0);
  for (int t = 0; t < 5000 && qv_utt_frames_available(s) == 0; ++t) sleepMs(1);
  ASSERT_EQ(qv_utt_pull_frame(s, rgb.data(), kFrameBytes, nullptr), 1);  // info may be null
  qv_utt_stats st;
  qv_utt_get_stats(s, &st);
  // The two successful pulls count; the refused one does not.
  EXPECT_EQ(st.frames_delivered, 2u);
  qv_utt_destroy(s);
}

TEST(UttApi, HostNotPullingHoldsEightFrames) {
  Rig rig;
  rig.cfg.pipeline = true;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  pushChunks(s, speech(20));
  qv_utt_end_utterance(s);
  for (int t = 0; t < 5000 && qv_utt_frames_available(s) < 8; ++t) sleepMs(1);
  // Waiting on after the eighth frame shows that the count stays there, though twenty frames of
  // speech were pushed.
  sleepMs(50);
  EXPECT_EQ(qv_utt_frames_available(s), 8);
  qv_utt_destroy(s);
}

TEST(UttApi, LoadFailureIsReportedByReady) {
  Rig rig;
  rig.stream->loadFails = true;
  qv_utt* s = rig.make();
  int r = 0;
  // Ready gives 0 while loading is still going on, so the loop ends at the first other value.
  for (int t = 0; t < 5000 && (r = qv_utt_ready(s)) == 0; ++t) sleepMs(1);
  EXPECT_EQ(r, -1);
  EXPECT_STREQ(qv_utt_last_error(), "stream: no models here");
  // Pushed speech is dropped and the idle walk goes on.
  pushChunks(s, speech(3));
  Pulled f;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pullOne(s, &f));
    EXPECT_EQ(f.info.flag, 0);
    // The source index starts at 0 and wraps at kNT, the same walk as in a session that loaded.
    EXPECT_EQ(f.info.src, i % kNT);
  }
  qv_utt_destroy(s);
}

TEST(UttApi, RenderStatusBuffers) {
  Rig rig;
  rig.render->failAll = true;  // the warm-up fails, which is not fatal
  qv_utt* s = rig.make();
  // Readiness must still reach 1 after the failed warm-up, which is counted as one failure below.
  for (int t = 0; t < 5000 && qv_utt_ready(s) != 1; ++t) sleepMs(1);
  uint64_t fails = 0;
  char big[64];
  EXPECT_EQ(qv_utt_render_status(s, big, sizeof big, &fails), 0);
  EXPECT_EQ(fails, 1u);
  EXPECT_STREQ(big, "ep=fake warm-up: boom");
  // Five bytes hold four characters and the terminator, so the text is cut to "ep=f".
  char small[5] = "xxxx";
  EXPECT_EQ(qv_utt_render_status(s, small, sizeof small, nullptr), 0);
  EXPECT_STREQ(small, "ep=f");
  char one[1] = {'x'};
  // With one byte there is room for the terminator alone.
  qv_utt_render_status(s, one, 1, nullptr);
  EXPECT_EQ(one[0], 0);
  char untouched[2] = "x";
  // A size of 0 writes nothing, not even a terminator.
  qv_utt_render_status(s, untouched, 0, nullptr);
  EXPECT_STREQ(untouched, "x");
  qv_utt_destroy(s);
}

TEST(UttApi, StageReportOnDestroy) {
  setenv("QV_UTT_STAGE_REPORT", "", 1);
  for (bool pipeline : {false, true}) {
    Rig rig;
    rig.cfg.pipeline = pipeline;
    qv_utt* s = rig.make();
    ASSERT_TRUE(waitReady(s));
    pushChunks(s, speech(3));
    qv_utt_end_utterance(s);
    Pulled f;
    // Flag 2 marks the ramp after the speech, so all three speech frames have been pulled by then.
    do ASSERT_TRUE(pullOne(s, &f));
    while (f.info.flag != 2);
    ::testing::internal::CaptureStderr();
    // Only the destroy call is captured, since that is where the report is printed.
    qv_utt_destroy(s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Without the pipeline no paste jobs are counted, so the report says that it measured nothing;
    // with it, the counts follow.
    const std::string want = pipeline ? "[qv_utt-stage] pipe=0 jobsB=0 jobsC="
                                      : "[qv_utt-stage] MEASURED NOTHING — the stage report was asked for and the "
                                        "paste-job counter never advanced (pipe=0 jobsB=0 jobsC=0, 0 speech frames";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(err.rfind(want, 0), 0u) << err;
    if (pipeline) EXPECT_NE(err.find(" over 3 speech frames\n"), std::string::npos) << err;
  }
  // The environment outlives this test, so the variable is removed to keep later sessions from
  // printing reports.
  unsetenv("QV_UTT_STAGE_REPORT");
}

}  // namespace
}  // namespace qv::test
