// Invariants of the frames a session delivers, whatever the scheduling: numbering, the source walk,
// the order of frame kinds, speech sequences and ramp keypoints, over every pipeline configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "utt_fakes.h"

namespace qv::test {
namespace {

struct Case {
  bool pipeline;
  bool hybrid;
  int steady;
  bool a2xLike;
};

std::string caseName(const ::testing::TestParamInfo<Case>& i) {
  const Case& c = i.param;
  return std::string(c.pipeline ? "Pipe" : "Inline") + (c.hybrid ? "Hybrid" : "Awaited") + "Steady" +
         std::to_string(c.steady) + (c.a2xLike ? "A2x" : "Motion");
}

void script(Rig& rig, const Case& c) {
  rig.cfg.pipeline = c.pipeline;
  rig.cfg.hybrid = c.hybrid;
  rig.cfg.kind = c.a2xLike ? 1 : 0;
  rig.steadyBatch = c.steady;
  if (c.a2xLike) {
    rig.stream->step = 8;
    rig.stream->lag = 2;
    rig.stream->callDelayMs = 2;  // the stream's work overlaps rendering when chunks are hybrid
  } else {
    rig.stream->refuseAfterFinish = true;
  }
}

const float* targetOf(int i) {
  static std::vector<float> t = [] {
    std::vector<float> v;
    for (int k = 0; k < kNT; ++k)
      for (int j = 0; j < kKpFloats; ++j) v.push_back(FakeStream::targetValue(k, j));
    return v;
  }();
  return t.data() + i * kKpFloats;
}

// Checks one ramp frame against the frame it ramps back from.
void expectRamp(const Pulled& f, const Pulled& from, int j, int N) {
  ASSERT_TRUE(f.hasCrop);
  const float w = 1.0f - static_cast<float>(j) / static_cast<float>(N);
  for (int k = 0; k < kKpFloats; ++k) {
    const float want = w * (from.kp[k] - targetOf(from.src)[k]) + targetOf(f.src)[k];
    ASSERT_NEAR(f.kp[k], want, 1e-5f) << "ramp frame " << j << " keypoint " << k;
  }
}

// Frames delivered so far must read idle*, speech x T, ramp x N, idle*, with one walk over the
// source frames and consecutive numbers.
void expectUtterance(const std::vector<Pulled>& fs, int T, int N) {
  size_t i = 0;
  while (i < fs.size() && fs[i].info.flag == 0) ++i;
  const Pulled* lastSpeech = nullptr;
  for (int s = 0; s < T; ++s, ++i) {
    ASSERT_LT(i, fs.size());
    ASSERT_EQ(fs[i].info.flag, 1) << "frame " << i;
    EXPECT_EQ(fs[i].info.seq, s);
    EXPECT_TRUE(fs[i].hasCrop);
    lastSpeech = &fs[i];
  }
  for (int r = 1; r <= N; ++r, ++i) {
    ASSERT_LT(i, fs.size());
    ASSERT_EQ(fs[i].info.flag, 2) << "frame " << i;
    EXPECT_EQ(fs[i].info.seq, -1);
    expectRamp(fs[i], *lastSpeech, r, N);
  }
  for (; i < fs.size(); ++i) {
    EXPECT_EQ(fs[i].info.flag, 0) << "frame " << i;
    EXPECT_FALSE(fs[i].hasCrop);
  }
  for (size_t k = 1; k < fs.size(); ++k) {
    EXPECT_EQ(fs[k].info.frame_number, fs[k - 1].info.frame_number + 1);
    EXPECT_EQ(fs[k].info.src, (fs[k - 1].info.src + 1) % kNT) << "frame " << k;
    EXPECT_EQ(fs[k].src, fs[k].info.src);
  }
}

class UttInvariants : public ::testing::TestWithParam<Case> {};

TEST_P(UttInvariants, PushOnOneThreadPullOnAnother) {
  Rig rig;
  script(rig, GetParam());
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  std::vector<Pulled> fs(3);
  for (Pulled& f : fs) ASSERT_TRUE(pullOne(s, &f));

  const int T = 30;
  std::thread pusher([&] {
    pushChunks(s, speech(T), 320, 1);
    qv_utt_end_utterance(s);
  });
  int idleAfter = 0;
  bool rampSeen = false;
  while (idleAfter < 3) {
    Pulled f;
    ASSERT_TRUE(pullOne(s, &f));
    fs.push_back(f);
    if (f.info.flag == 2) rampSeen = true;
    if (f.info.flag == 0 && rampSeen) ++idleAfter;
  }
  pusher.join();
  expectUtterance(fs, T, rig.cfg.rampEnd);

  qv_utt_stats st;
  qv_utt_get_stats(s, &st);
  EXPECT_EQ(st.speech_frames_delivered, static_cast<uint64_t>(T));
  EXPECT_EQ(st.frames_delivered, fs.size());
  EXPECT_EQ(st.first_frames, 1u);
  qv_utt_destroy(s);
}

// After an interrupt the face ramps back from the last pulled frame, and speech pushed right after the
// interrupt is spoken in full.
TEST_P(UttInvariants, InterruptRampsFromTheLastPulledFrame) {
  Rig rig;
  script(rig, GetParam());
  qv_utt* s = rig.make();
  ASSERT_TRUE(waitReady(s));
  pushChunks(s, speech(40));
  qv_utt_end_utterance(s);
  Pulled last;
  do ASSERT_TRUE(pullOne(s, &last));
  while (last.info.flag != 1 || last.info.seq < 4);

  const int T2 = 12;
  qv_utt_interrupt(s);
  pushChunks(s, speech(T2));
  qv_utt_end_utterance(s);

  std::vector<Pulled> fs;
  int idleAfter = 0, ramps = 0;
  while (idleAfter < 2) {
    Pulled f;
    ASSERT_TRUE(pullOne(s, &f));
    fs.push_back(f);
    if (f.info.flag == 2) ++ramps;
    if (f.info.flag == 0 && ramps > rig.cfg.rampInterrupt) ++idleAfter;
  }
  const int N = rig.cfg.rampInterrupt;
  EXPECT_GT(fs[0].info.frame_number, last.info.frame_number);
  EXPECT_EQ(fs[0].info.src, (last.info.src + 1) % kNT);
  for (int r = 1; r <= N; ++r) {
    ASSERT_EQ(fs[r - 1].info.flag, 2);
    expectRamp(fs[r - 1], last, r, N);
  }
  expectUtterance(std::vector<Pulled>(fs.begin() + N, fs.end()), T2, rig.cfg.rampEnd);
  EXPECT_EQ(fs[N].info.src, (fs[N - 1].info.src + 1) % kNT);
  qv_utt_destroy(s);
}

std::vector<Case> allCases() {
  std::vector<Case> v;
  for (bool pipe : {false, true})
    for (bool hybrid : {false, true})
      for (int steady : {0, 4, 24})
        for (bool a2x : {false, true}) v.push_back({pipe, hybrid, steady, a2x});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Configs, UttInvariants, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
}  // namespace qv::test
