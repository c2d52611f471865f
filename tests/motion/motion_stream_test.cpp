// Motion chunks, eager output, the final track and frame emission of the audio-to-motion stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "motion/qv_motion_stream.h"
#include "motion_fixture.h"

namespace {

using namespace qv::test;

constexpr int kFrames = 200;  // of the fixture audio
constexpr int kLip[] = {6, 12, 14, 17, 19, 20};

std::vector<float> fixtureAudio() { return readF32(fixturePath("audio.f32")); }

// Pushes the audio in pieces, pulling whatever is ready after each, then finishes and drains;
// early counts the frames that left before the finish.
Pulled streamInPieces(qv_motion* m, const std::vector<float>& audio, int piece, size_t& early) {
  Pulled out;
  for (size_t at = 0; at < audio.size(); at += piece) {
    const int n = static_cast<int>(std::min<size_t>(piece, audio.size() - at));
    EXPECT_EQ(qv_motion_push(m, audio.data() + at, n), 1);
    while (pullInto(m, out, 8) > 0) {
    }
  }
  early = out.idx.size();
  qv_motion_finish(m);
  while (pullInto(m, out, 8) > 0) {
  }
  return out;
}

// Pushes and finishes before the first pull, so every frame comes from the final track.
Pulled streamWhole(qv_motion* m, const std::vector<float>& audio) {
  EXPECT_EQ(qv_motion_push(m, audio.data(), static_cast<int>(audio.size())), 1);
  qv_motion_finish(m);
  Pulled out;
  while (pullInto(m, out, 8) > 0) {
  }
  return out;
}

TEST(MotionChunks, EagerSettingsGiveTheSameFinalTrack) {
  MotionPtr m = openMotion(fixturePath("motion"));
  ASSERT_TRUE(m);
  const std::vector<float> audio = fixtureAudio();
  std::vector<float> reference;
  size_t committedEarly = 0;
  for (int eager : {0, 1, -1}) {
    SCOPED_TRACE(eager);
    qv_motion_set_eager(m.get(), eager);
    qv_motion_reset(m.get(), 0, 1, 1);
    size_t early = 0;
    const Pulled p = streamInPieces(m.get(), audio, 1000, early);
    // Eager output reaches frame F - 2 before the finish; committed output waits for whole chunks.
    // The automatic step follows the measured eager cost (1 to 8 frames), so it may stop short by
    // up to 7 frames on a busy machine.
    if (eager == 0) {
      committedEarly = early;
    } else if (eager > 0) {
      EXPECT_EQ(early, size_t(kFrames - 1));
    } else {
      EXPECT_LE(early, size_t(kFrames - 1));
      EXPECT_GE(early, size_t(kFrames - 8));
    }
    EXPECT_LT(committedEarly, size_t(kFrames - 60));
    EXPECT_EQ(static_cast<int>(p.idx.size()), kFrames);
    EXPECT_EQ(qv_motion_total(m.get()), kFrames);
    ASSERT_TRUE(m->finalBuilt);
    ASSERT_EQ(m->finalRows.size(), size_t(kFrames) * 265);
    if (reference.empty())
      reference = m->finalRows;
    else
      EXPECT_EQ(m->finalRows, reference);
  }
}

TEST(MotionChunks, NothingIsReadyUntilTheFirstChunkHasRun) {
  MotionPtr m = openMotion(fixturePath("motion"));
  ASSERT_TRUE(m);
  const std::vector<float> audio = fixtureAudio();
  // 80 committed conditioning rows need window 75, which ends at sample 75 * 640 + 4480.
  ASSERT_EQ(qv_motion_push(m.get(), audio.data(), 52479), 1);
  EXPECT_EQ(qv_motion_avail(m.get()), 0);
  ASSERT_EQ(qv_motion_push(m.get(), audio.data() + 52479, 1), 1);
  EXPECT_EQ(qv_motion_avail(m.get()), 69);
}

struct EagerStepCase {
  int eager;
  double eagerMs;  // measured cost of one eager advance, set before new audio arrives
  int step;        // frames of new audio that trigger the next eager advance
};

TEST(MotionChunks, EagerAdvancesOncePerStepOfNewAudio) {
  const EagerStepCase cases[] = {
      {3, 5.0, 3}, {-1, 100.0, 3}, {-1, 80.0, 2}, {-1, 1.0, 1}, {-1, 1000.0, 8}, {-1, 330.0, 8},
  };
  MotionPtr m = openMotion(fixturePath("motion"));
  ASSERT_TRUE(m);
  const std::vector<float> audio = fixtureAudio();
  for (const EagerStepCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "eager " << c.eager << " ms " << c.eagerMs);
    qv_motion_set_eager(m.get(), c.eager);
    qv_motion_reset(m.get(), 0, 1, 1);
    ASSERT_EQ(qv_motion_push(m.get(), audio.data(), 640 * 10), 1);
    Pulled p;
    ASSERT_EQ(pullInto(m.get(), p, 1), 1);  // before the first pull every new frame advances
    ASSERT_EQ(m->eagerFrames, 10);
    m->eagerMs = c.eagerMs;
    size_t at = 640 * 10;
    for (int k = 1; k <= c.step; ++k, at += 640) {
      ASSERT_EQ(qv_motion_push(m.get(), audio.data() + at, 640), 1);
      qv_motion_avail(m.get());
      EXPECT_EQ(m->eagerFrames, k < c.step ? 10 : 10 + c.step) << "after " << k << " new frames";
    }
  }
}

// The lmdm fixture adds its condition and the condition's scale offset to each row. With silent
// conditioning rows the second chunk's expression rows are 0.5 above the first chunk's, so the blend
// of the overlap rows shows the new chunk's weight directly.
TEST(MotionChunks, OverlapRowsCrossfadeTowardTheNewChunk) {
  MotionPtr m = openMotion(fixturePath("motion"));
  ASSERT_TRUE(m);
  m->condRows.assign(size_t(150) * 1103, 0.0f);
  m->condRowCount = 150;
  m->runChunk(0, INT_MAX, m->cond);
  m->runChunk(70, INT_MAX, m->cond);
  ASSERT_EQ(m->motionRowCount, 150);
  const std::vector<float>& D = m->defaultCond;
  ASSERT_FLOAT_EQ(D[0], 0.5f);
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 63; ++j) {
      const float v = m->motionRows[(70 + i) * 265 + 202 + j];
      EXPECT_NEAR((v - D[202 + j] - 0.5f) / 0.5f, i / 10.0f, 1e-5) << "overlap row " << i;
    }
  for (int r = 80; r < 150; ++r) EXPECT_NEAR(m->motionRows[r * 265 + 202], D[202] + 1.0f, 1e-6) << r;
}

TEST(MotionFrames, FirstFrameAfterResetIsTheTargetKeypointFrame) {
  MotionPtr m = openMotion(fixturePath("motion"));
  ASSERT_TRUE(m);
  const std::vector<float> audio = fixtureAudio();
  const std::vector<float> target = readF32(fixturePath("motion/xs_target.bin"));
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE(start);
    qv_motion_reset(m.get(), start, 1, 1);
    ASSERT_EQ(qv_motion_push(m.get(), audio.data(), 640 * 12), 1);
    qv_motion_finish(m.get());
    Pulled p;
    ASSERT_EQ(pullInto(m.get(), p, 1), 1);
    EXPECT_EQ(p.idx[0], start);
    for (int j = 0; j < 63; ++j) {
      EXPECT_EQ(p.xs[j], target[start * 63 + j]);
      EXPECT_EQ(p.xd[j], target[start * 63 + j]);
    }
  }
}

// Only the six lip rows move, by the expression's change since the first frame, scaled by the lip
// ratio (1.5 / 1.25), the source scale and the stitch gain; every other value stays the target's.
TEST(MotionFrames, OnlyLipRowsFollowTheMotion) {
  MotionPtr m = openMotion(fixturePath("motion"));
  ASSERT_TRUE(m);
  qv_motion_reset(m.get(), 1, 1, 1);
  const Pulled p = streamWhole(m.get(), fixtureAudio());
  ASSERT_EQ(static_cast<int>(p.idx.size()), kFrames);
  const std::vector<float> target = readF32(fixturePath("motion/xs_target.bin"));
  const std::vector<float>& fin = m->finalRows;
  float largest = 0;
  for (int k = 0; k < kFrames; ++k) {
    const int si = p.idx[k];
    const float scale = 1.25f + 0.1f * si;
    for (int j = 0; j < 63; ++j) {
      const float moved = p.xd[k * 63 + j] - target[si * 63 + j];
      EXPECT_EQ(p.xs[k * 63 + j], target[si * 63 + j]);
      if (std::find(std::begin(kLip), std::end(kLip), j / 3) == std::end(kLip)) {
        EXPECT_EQ(moved, 0.0f) << "frame " << k << " value " << j;
        continue;
      }
      const float want = 0.5f * 2.0f * scale * 1.2f * (fin[k * 265 + 202 + j] - fin[202 + j]);
      EXPECT_NEAR(moved, want, 1e-3 + 1e-5 * std::abs(want)) << "frame " << k << " value " << j;
      largest = std::max(largest, std::abs(want));
    }
  }
  EXPECT_GT(largest, 1.0f);
}

struct WalkCase {
  int wrap, start, dir;
  std::vector<int> want;
};

TEST(MotionFrames, SourceFrameWalks) {
  const WalkCase cases[] = {
      {1, 2, 1, {2, 3, 0, 1, 2, 3, 0, 1, 2, 3}},  {1, 1, -1, {1, 0, 3, 2, 1, 0, 3, 2, 1, 0}},
      {0, 2, 1, {2, 3, 2, 1, 0, 1, 2, 3, 2, 1}},  {0, 0, -1, {0, 1, 2, 3, 2, 1, 0, 1, 2, 3}},
      {0, -5, 0, {0, 1, 2, 3, 2, 1, 0, 1, 2, 3}}, {1, 9, 1, {3, 0, 1, 2, 3, 0, 1, 2, 3, 0}},
  };
  MotionPtr m = openMotion(fixturePath("motion"));
  ASSERT_TRUE(m);
  const std::vector<float> audio = fixtureAudio();
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "wrap " << c.wrap << " start " << c.start << " dir " << c.dir);
    qv_motion_reset(m.get(), c.start, c.dir, c.wrap);
    ASSERT_EQ(qv_motion_push(m.get(), audio.data(), 640 * 10), 1);
    qv_motion_finish(m.get());
    Pulled p;
    ASSERT_EQ(pullInto(m.get(), p, 10), 10);
    EXPECT_EQ(p.idx, c.want);
  }
}

TEST(MotionFrames, SingleSourceFramePingPongStaysOnIt) {
  const std::string dir = motionDirCopy();
  writeText(dir + "/meta.json", R"({"nt": 1, "n_src": 1, "n_emo": 3, "s_bridge": 0.5})");
  for (const auto& [name, n] : {std::pair{"src_xs_info.bin", 328}, std::pair{"xs_target.bin", 63}}) {
    std::vector<float> v = readF32(dir + "/" + name);
    v.resize(n);
    writeF32(dir + "/" + name, v);
  }
  MotionPtr m = openMotion(dir);
  ASSERT_TRUE(m);
  qv_motion_reset(m.get(), 0, 1, 0);
  const std::vector<float> audio = fixtureAudio();
  ASSERT_EQ(qv_motion_push(m.get(), audio.data(), 640 * 6), 1);
  qv_motion_finish(m.get());
  Pulled p;
  ASSERT_EQ(pullInto(m.get(), p, 6), 6);
  EXPECT_EQ(p.idx, std::vector<int>(6, 0));
}

// The computed keypoints of each source frame: its peaked angle bins, scale and translation (depth
// not applied), against a rotation built from the three axis rotations.
TEST(MotionFrames, ComputedKeypointsFollowTheSourcePose) {
  const std::string dump = scratchDir();
  setenv("QV_MOTION_DUMP", dump.c_str(), 1);
  MotionPtr m = openMotion(fixturePath("motion"));
  ASSERT_TRUE(m);
  qv_motion_reset(m.get(), 0, 1, 1);
  const std::vector<float> audio = fixtureAudio();
  ASSERT_EQ(qv_motion_push(m.get(), audio.data(), 640 * 8), 1);
  qv_motion_finish(m.get());
  Pulled p;
  ASSERT_EQ(pullInto(m.get(), p, 8), 8);
  const std::vector<float> got = readF32(dump + "/xsla.bin");
  const std::vector<float> want = readF32(fixturePath("xsc.f32"));
  ASSERT_EQ(got.size(), 8u * 63);
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 63; ++j) EXPECT_NEAR(got[k * 63 + j], want[p.idx[k] * 63 + j], 1e-5) << k << " " << j;
  EXPECT_EQ(readF32(dump + "/xs.bin"), p.xs);
  EXPECT_EQ(readF32(dump + "/xd.bin"), p.xd);
}

TEST(MotionFrames, DeltaPitchTurnsOnlyTheDrivenPose) {
  const std::string dir = motionDirCopy();
  writeText(dir + "/meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": 0.5, "delta_pitch": 10})");
  const std::string dump = std::filesystem::path(dir).parent_path().string() + "/dump";
  std::filesystem::create_directories(dump);
  setenv("QV_MOTION_DUMP", dump.c_str(), 1);
  MotionPtr m = openMotion(dir);
  ASSERT_TRUE(m);
  const std::vector<float> audio = fixtureAudio();
  const std::vector<float> wantXs = readF32(fixturePath("xsc.f32"));
  const std::vector<float> wantXd = readF32(fixturePath("xdc_pitch10.f32"));
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE(start);
    qv_motion_reset(m.get(), start, 1, 1);
    ASSERT_EQ(qv_motion_push(m.get(), audio.data(), 640), 1);
    qv_motion_finish(m.get());
    Pulled p;
    ASSERT_EQ(pullInto(m.get(), p, 1), 1);
    // The first frame has no lip motion; the stitch fixture gives 2 xd - xs.
    const std::vector<float> xsC = readF32(dump + "/xsla.bin"), o = readF32(dump + "/xdla.bin");
    ASSERT_EQ(o.size(), 63u);
    for (int j = 0; j < 63; ++j) {
      EXPECT_NEAR(xsC[j], wantXs[start * 63 + j], 1e-5);
      EXPECT_NEAR((o[j] + xsC[j]) / 2, wantXd[start * 63 + j], 1e-5);
    }
  }
}

// A stitch run that fails must not swallow the frames the same call had already written.
TEST(MotionFrames, FailedStitchConsumesNoFrames) {
  const std::string dir = motionDirCopy();
  std::filesystem::copy_file(fixturePath("fail_stitch.onnx"), dir + "/stitch.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  MotionPtr m = openMotion(dir);
  ASSERT_TRUE(m);
  qv_motion_reset(m.get(), 0, 1, 1);
  const std::vector<float> audio = fixtureAudio();
  ASSERT_EQ(qv_motion_push(m.get(), audio.data(), 640 * 12), 1);
  qv_motion_finish(m.get());
  Pulled p;
  EXPECT_EQ(pullInto(m.get(), p, 4), 0);
  EXPECT_EQ(std::string(qv_motion_last_error()).rfind("qv_motion_pull: ", 0), 0u) << qv_motion_last_error();
  EXPECT_EQ(m->pulled, 0);
  EXPECT_EQ(m->srcIndex, 0);
  ASSERT_EQ(pullInto(m.get(), p, 2), 2);  // source frames 0 and 1 stitch fine
  EXPECT_EQ(p.idx, (std::vector<int>{0, 1}));
  EXPECT_EQ(pullInto(m.get(), p, 1), 0);  // source frame 2 does not
  EXPECT_EQ(m->pulled, 2);
  EXPECT_EQ(qv_motion_avail(m.get()), 10);
}

}  // namespace
