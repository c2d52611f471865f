// The run loop's decisions: ends of utterances, ramps, batches and what failures do to delivery.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utt_fakes.h"

namespace qv::test {
namespace {

// Pulls until pred holds for a frame or timeoutMs passes; the frames pulled go to fs.
template <typename Pred>
bool pullUntil(qv_utt* s, std::vector<Pulled>* fs, Pred pred, int timeoutMs = 10000) {
  Pulled f;
  while (pullOne(s, &f, timeoutMs)) {
    fs->push_back(f);
    if (pred(f)) return true;
  }
  return false;
}

int countFlag(const std::vector<Pulled>& fs, int flag) {
  int n = 0;
  for (const Pulled& f : fs) n += f.info.flag == flag;
  return n;
}

size_t streamSamples(const Rig& rig) {
  std::lock_guard<std::mutex> g(rig.stream->mu);
  return rig.stream->samples.size();
}

int32_t state(qv_utt* s) {
  qv_utt_stats st;
  qv_utt_get_stats(s, &st);
  return st.state;
}

TEST(UttRun, SilenceGapEndsTheUtteranceOnTheSessionClock) {
  Rig rig;
  rig.fakeClock = true;
  rig.cfg.endGapMs = 600.0;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  pushChunks(s, speech(5));
  std::vector<Pulled> fs;
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.flag == 1 && f.info.seq == 3; }));
  rig.clock->ms = rig.clock->ms + 599.0;
  sleepMs(50);
  EXPECT_NE(state(s), 3);  // 599 ms of silence is not yet the end
  rig.clock->ms = rig.clock->ms + 1.0;
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.flag == 2; }));
  qv_utt_destroy(s);
}

TEST(UttRun, NegativeGapWaitsForAnExplicitEnd) {
  Rig rig;
  rig.fakeClock = true;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  pushChunks(s, speech(4));
  std::vector<Pulled> fs;
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.seq == 2; }));
  rig.clock->ms = rig.clock->ms + 3.6e6;
  sleepMs(50);
  EXPECT_EQ(qv_utt_frames_available(s), 0);
  EXPECT_EQ(state(s), 2);
  qv_utt_end_utterance(s);
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.flag == 2; }));
  qv_utt_destroy(s);
}

TEST(UttRun, EndMarkWhileIdleIsDiscarded) {
  Rig rig;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  qv_utt_end_utterance(s);
  // Idle frames come one per pull: the second is made by a pass that began after the mark was set, and
  // that pass took the mark.
  std::vector<Pulled> fs;
  int idle = 0;
  ASSERT_TRUE(pullUntil(s, &fs, [&](const Pulled&) { return ++idle == 2; }));
  pushChunks(s, speech(3));
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.seq == 1; }));
  sleepMs(50);
  EXPECT_EQ(state(s), 2);  // the old mark did not end this utterance
  qv_utt_destroy(s);
}

// The gap ended the first utterance; the host's own end mark for it comes late, while that utterance is
// still being delivered, and the next utterance's speech right behind it. The mark must not end the
// next utterance after its first chunk.
TEST(UttRun, LateEndMarkDoesNotEndTheNextUtterance) {
  Rig rig;
  rig.fakeClock = true;
  rig.cfg.endGapMs = 600.0;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  const std::vector<int16_t> first = speech(12);
  pushChunks(s, first);
  // The gap counts from the last push on the session clock: it may pass only once the stream holds
  // every pushed sample, or the tail would wait for the next utterance.
  for (int t = 0; t < 10000 && streamSamples(rig) < first.size(); ++t) sleepMs(1);
  ASSERT_EQ(streamSamples(rig), first.size());
  rig.clock->ms = rig.clock->ms + 600.0;
  // The host does not pull, so the run thread waits on a full ring. Two frames pulled and refilled
  // take it through a whole pass with the advanced clock: the end is then decided.
  std::vector<Pulled> fs;
  for (int i = 0; i < 3; ++i) {
    for (int t = 0; t < 10000 && qv_utt_frames_available(s) < qv::utt::OutputRing::kSlots; ++t) sleepMs(1);
    ASSERT_EQ(qv_utt_frames_available(s), qv::utt::OutputRing::kSlots);
    if (i < 2) ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled&) { return true; }));
  }
  qv_utt_end_utterance(s);
  const std::vector<int16_t> next = speech(6);
  pushChunks(s, std::vector<int16_t>(next.begin(), next.begin() + 320));
  std::vector<int> seqs;
  auto speechSeen = [&](int n) {
    return [&seqs, n](const Pulled& f) {
      if (f.info.flag == 1) seqs.push_back(f.info.seq);
      return static_cast<int>(seqs.size()) == n;
    };
  };
  for (const Pulled& f : fs) speechSeen(0)(f);
  ASSERT_TRUE(pullUntil(s, &fs, speechSeen(12)));
  int ramps = 0;
  ASSERT_TRUE(pullUntil(s, &fs, [&](const Pulled& f) { return f.info.flag == 2 && ++ramps == rig.cfg.rampEnd; }));
  // The first chunk of the next utterance is taken once the ramp is over; the rest follows it.
  for (int t = 0; t < 10000 && state(s) == 0 && qv_utt_frames_available(s) == 0; ++t) sleepMs(1);
  pushChunks(s, std::vector<int16_t>(next.begin() + 320, next.end()));
  // The last frame of the second utterance needs its end (the stream holds a partial frame).
  ASSERT_TRUE(pullUntil(s, &fs, speechSeen(17)));
  rig.clock->ms = rig.clock->ms + 600.0;
  ASSERT_TRUE(pullUntil(s, &fs, speechSeen(18)));
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.flag == 0; }));
  std::vector<int> want;
  for (int i = 0; i < 12; ++i) want.push_back(i);
  for (int i = 0; i < 6; ++i) want.push_back(i);
  EXPECT_EQ(seqs, want);
  EXPECT_EQ(countFlag(fs, 2), 2 * rig.cfg.rampEnd);  // one ramp after each utterance
  qv_utt_destroy(s);
}

// Speech pushed after the end was decided belongs to the next utterance: it must not go into a stream
// that was already finished (the audio-to-motion stream refuses it).
TEST(UttRun, SpeechAfterTheEndIsKeptForTheNextUtterance) {
  for (bool pipeline : {false, true}) {
    Rig rig;
    rig.cfg.pipeline = pipeline;
    rig.stream->refuseAfterFinish = true;
    qv_utt* s = rig.make();
    ASSERT_TRUE(waitReady(s));
    pushChunks(s, speech(20));
    // Pushed right after the end mark, before the run thread has taken either: the host does not
    // pull, so the first utterance is still being delivered.
    qv_utt_end_utterance(s);
    pushChunks(s, speech(6));
    qv_utt_end_utterance(s);
    std::vector<Pulled> fs;
    int ramps = 0;
    ASSERT_TRUE(pullUntil(s, &fs, [&](const Pulled& f) { return f.info.flag == 2 && ++ramps == 6; }));
    std::vector<int> seqs;
    for (const Pulled& f : fs)
      if (f.info.flag == 1) seqs.push_back(f.info.seq);
    ASSERT_EQ(seqs.size(), 26u) << "pipeline " << pipeline;
    for (int i = 0; i < 26; ++i) EXPECT_EQ(seqs[i], i < 20 ? i : i - 20);
    qv_utt_destroy(s);
  }
}

// A stream that gives nothing more after its finish still lets the utterance end.
TEST(UttRun, StreamThatFailsAfterFinishEndsTheUtterance) {
  Rig rig;
  rig.stream->dryAfterFinish = true;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  pushChunks(s, speech(12));
  std::vector<Pulled> fs;
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.seq == 5; }));
  qv_utt_end_utterance(s);
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.flag == 0; }));
  EXPECT_EQ(countFlag(fs, 2), rig.cfg.rampEnd);
  EXPECT_EQ(state(s), 0);
  qv_utt_destroy(s);
}

TEST(UttRun, WithoutTargetsUtterancesAndInterruptsNeverRamp) {
  Rig rig;
  rig.targets = false;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  pushChunks(s, speech(4));
  qv_utt_end_utterance(s);
  std::vector<Pulled> fs;
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.seq == 3; }));
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.flag == 0; }));
  EXPECT_EQ(fs.back().info.src, (fs[fs.size() - 2].info.src + 1) % kNT);
  pushChunks(s, speech(30));
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.seq == 1; }));
  qv_utt_interrupt(s);
  std::vector<Pulled> after;
  ASSERT_TRUE(pullUntil(s, &after, [](const Pulled&) { return true; }));
  EXPECT_EQ(after[0].info.flag, 0);
  EXPECT_EQ(countFlag(fs, 2), 0);
  qv_utt_destroy(s);
}

TEST(UttRun, SingleFrameRampIsTheTarget) {
  Rig rig;
  rig.cfg.rampEnd = 1;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  pushChunks(s, speech(2));
  qv_utt_end_utterance(s);
  std::vector<Pulled> fs;
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.flag == 2; }));
  const Pulled& r = fs.back();
  for (int j = 0; j < kKpFloats; ++j) EXPECT_EQ(r.kp[j], FakeStream::targetValue(r.src, j));
  qv_utt_destroy(s);
}

TEST(UttRun, SteadyBatchesStartWithTheSecondFrame) {
  Rig rig;
  rig.steadyBatch = 4;
  rig.stream->held = true;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  pushChunks(s, speech(9), 9 * 640);
  // No row comes before the end mark is in: the batches then follow from the rows, not from timing.
  qv_utt_end_utterance(s);
  rig.stream->release();
  std::vector<Pulled> fs;
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.flag == 2; }));
  EXPECT_EQ(rig.render->batchCalls.load(), 2);  // frame 0 alone, then 1-4 and 5-8
  EXPECT_EQ(countFlag(fs, 1), 9);
  qv_utt_destroy(s);
}

// A chunk renderer that lost the frame renderer's CoreML director is not used at all.
TEST(UttRun, SteadyRendererOffTheFrameRenderersCoreMlIsDropped) {
  Rig rig;
  rig.steadyBatch = 4;
  rig.frameEp = "coreml-native:ane";
  rig.steadyEp = "cpu";
  ::testing::internal::CaptureStderr();
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[qv_utt] steady chunk renderer 'b24_fp32' DROPPED (rendering b1-only): this frame graph runs on "
                     "ep=coreml-native:ane while the chunk graph fell back to ep=cpu."),
            std::string::npos)
      << err;
  pushChunks(s, speech(9), 9 * 640);
  qv_utt_end_utterance(s);
  std::vector<Pulled> fs;
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.flag == 2; }));
  EXPECT_EQ(rig.render->batchCalls.load(), 0);
  qv_utt_destroy(s);
}

// A render that keeps failing keeps its row (nothing is delivered in its place) and is retried at a
// measured pace instead of in a tight loop.
TEST(UttRun, PersistentRenderFailureIsFatalAndPaced) {
  Rig rig;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  rig.render->failAll = true;
  pushChunks(s, speech(3));
  for (int t = 0; t < 10000 && rig.render->calls.load() < 2; ++t) sleepMs(1);
  const int before = rig.render->calls.load();
  sleepMs(300);
  const int retries = rig.render->calls.load() - before;
  EXPECT_GE(retries, 1);
  EXPECT_LE(retries, 30);
  char text[64];
  uint64_t fails = 0;
  EXPECT_EQ(qv_utt_render_status(s, text, sizeof text, &fails), -1);
  EXPECT_STREQ(text, "ep=fake render: boom");
  rig.render->failAll = false;
  std::vector<Pulled> fs;
  qv_utt_end_utterance(s);
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.flag == 2; }));
  std::vector<int> seqs;
  for (const Pulled& f : fs)
    if (f.info.flag == 1) seqs.push_back(f.info.seq);
  EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2}));
  qv_utt_destroy(s);
}

// A driver frame that cannot be made is reported and skipped; it neither ends the process nor stops
// the frames after it, on the run thread or on the paste thread.
TEST(UttRun, PasteFailureSkipsTheFrame) {
  for (bool pipeline : {false, true}) {
    Rig rig;
    rig.cfg.pipeline = pipeline;
    rig.paste->failSrc = 2;
    qv_utt* s = rig.make();
    std::vector<Pulled> fs;
    ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.src == 4; }));
    std::vector<int> srcs;
    for (const Pulled& f : fs) srcs.push_back(f.info.src);
    EXPECT_EQ(srcs, (std::vector<int>{0, 1, 3, 4})) << "pipeline " << pipeline;
    for (size_t i = 1; i < fs.size(); ++i) EXPECT_EQ(fs[i].info.frame_number, fs[i - 1].info.frame_number + 1);
    char text[64];
    EXPECT_EQ(qv_utt_render_status(s, text, sizeof text, nullptr), -1);
    EXPECT_STREQ(text, "ep=fake paste: decode failed");
    qv_utt_destroy(s);
  }
}

TEST(UttRun, InterruptAfterAnIdleFrameContinuesTheWalk) {
  Rig rig;
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  std::vector<Pulled> fs;
  ASSERT_TRUE(pullUntil(s, &fs, [](const Pulled& f) { return f.info.src == 3; }));
  qv_utt_interrupt(s);
  std::vector<Pulled> after;
  ASSERT_TRUE(pullUntil(s, &after, [](const Pulled&) { return true; }));
  EXPECT_EQ(after[0].info.flag, 0);
  EXPECT_EQ(after[0].info.src, 4);
  EXPECT_EQ(state(s), 0);
  qv_utt_destroy(s);
}

}  // namespace
}  // namespace qv::test
