// The session's teeth stage on scripted parts with a real borrow over the golden bank: refined frames
// one frame late and in order, inline and on the teeth thread alike, interrupts, failures and attach.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../compose/tessera_test_util.h"
#include "scratch_dir.h"
#include "tests/tessera/teeth_fixture.h"
#include "utt_fakes.h"

namespace qv::test {
namespace {

constexpr int kCanvas = 32;

std::vector<float> mouthAt(float cx, float cy) {
  const Kd kd = mouthFrame(cx, cy, 0.4f, 0.18f);
  std::vector<float> m(kd.begin(), kd.end());
  // The scripted stream adds 0.01 idx - 0.002 j to every value; take the lip rows' share back out.
  for (int j = 51; j < 63; ++j) m[j] += 0.002f * static_cast<float>(j);
  return m;
}

std::shared_ptr<tessera::StreamBorrow> goldenBorrow() {
  const GoldenClip g = loadGolden();
  const auto geom = tessera::UnifiedPi::fromManifestJson(piManifest(kPiBlock), kCanvas);
  return std::make_shared<tessera::StreamBorrow>(g.bank, g.head, g.cfg, geom, "");
}

struct TeethRig : Rig {
  explicit TeethRig(bool pipeline) {
    crop = kCanvas;
    cfg.pipeline = pipeline;
    stream->mouth = mouthAt(0.f, 0.1f);
  }
  // A loaded session with the golden borrow armed.
  qv_utt* armed() {
    qv_utt* s = make();
    EXPECT_TRUE(waitReady(s));
    s->armTeeth(goldenBorrow(), "v1");
    return s;
  }
};

// Idle frames a test pulls at most while it waits for others: a fault that shows nothing but idle
// frames fails the test instead of hanging it.
constexpr int kIdleBudget = 5000;

// Pulls until n frames that are not idle have come, or the time or the idle budget runs out.
std::vector<Pulled> pullShown(qv_utt* s, int n, int timeoutMs = 10000) {
  std::vector<Pulled> out;
  Pulled f;
  for (int idle = 0; static_cast<int>(out.size()) < n && idle < kIdleBudget && pullOne(s, &f, timeoutMs);) {
    if (f.info.flag != 0)
      out.push_back(f);
    else
      ++idle;
  }
  return out;
}

// Speaks an utterance of two frames: both come out in order, refined.
void speakTwoRefinedFrames(qv_utt* s) {
  pushChunks(s, speech(2));
  qv_utt_end_utterance(s);
  const std::vector<Pulled> fs = pullShown(s, 2);
  ASSERT_EQ(fs.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fs[i].info.flag, 1);
    EXPECT_EQ(fs[i].info.seq, i);
    EXPECT_GT(fs[i].rest, 0.f);
  }
}

std::vector<Pulled> speakRefined(bool pipeline, uint64_t* windows) {
  TeethRig rig(pipeline);
  rig.nt = 1;  // one source frame: where the idle walk stands when speech starts does not matter
  qv_utt* s = rig.armed();
  pushChunks(s, speech(6));
  qv_utt_end_utterance(s);
  std::vector<Pulled> fs = pullShown(s, 6 + 3);  // six speech frames, a ramp of three
  Pulled idle;
  EXPECT_TRUE(pullOne(s, &idle));  // an idle frame drains the last held one
  uint64_t skipped = 9;
  char reason[64] = "x";
  EXPECT_EQ(qv_utt_tessera_stats(s, windows, &skipped, reason, sizeof reason), 1);
  EXPECT_EQ(skipped, 0u);
  EXPECT_STREQ(reason, "");
  char geometry[8];
  EXPECT_EQ(qv_utt_tessera_geometry(s, geometry, sizeof geometry), 1);
  EXPECT_STREQ(geometry, "v1");
  qv_utt_destroy(s);
  return fs;
}

TEST(UttTeeth, EveryShownFrameIsRefinedInOrderInlineAndThreadedAlike) {
  uint64_t windowsInline = 0, windowsThreaded = 0;
  const std::vector<Pulled> inl = speakRefined(false, &windowsInline);
  const std::vector<Pulled> thr = speakRefined(true, &windowsThreaded);
  ASSERT_EQ(inl.size(), 9u);
  ASSERT_EQ(thr.size(), 9u);
  for (size_t i = 0; i < inl.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inl[i].info.flag, i < 6 ? 1 : 2);
    if (i < 6) EXPECT_EQ(inl[i].info.seq, static_cast<int32_t>(i));
    EXPECT_GT(inl[i].rest, 0.f) << "a crop went out without its refined window";
    EXPECT_EQ(thr[i].info.flag, inl[i].info.flag);
    EXPECT_EQ(thr[i].info.seq, inl[i].info.seq);
    EXPECT_EQ(thr[i].src, inl[i].src);
    EXPECT_EQ(thr[i].rest, inl[i].rest);
  }
  EXPECT_EQ(windowsInline, 9u);
  EXPECT_EQ(windowsThreaded, 9u);
}

TEST(UttTeeth, FirstFrameIsHeldUntilTheNextArrives) {
  TeethRig rig(false);
  qv_utt* s = rig.armed();
  pushChunks(s, speech(1));
  // One speech frame: held until the idle frame after the utterance (and its ramp) drains it.
  qv_utt_end_utterance(s);
  const std::vector<Pulled> fs = pullShown(s, 1 + 3);
  ASSERT_EQ(fs.size(), 4u);
  EXPECT_EQ(fs[0].info.flag, 1);
  EXPECT_GT(fs[0].rest, 0.f);
  qv_utt_destroy(s);
}

TEST(UttTeeth, InterruptDropsTheHeldFrame) {
  for (bool pipeline : {false, true}) {
    SCOPED_TRACE(pipeline ? "threaded" : "inline");
    TeethRig rig(pipeline);
    qv_utt* s = rig.armed();
    pushChunks(s, speech(8));
    std::vector<Pulled> fs = pullShown(s, 2);
    ASSERT_EQ(fs.size(), 2u);
    qv_utt_interrupt(s);
    // After the interrupt only the ramp back and idle frames come: no speech frame of the old
    // utterance, the held one included, and every ramp frame refined.
    Pulled f;
    int ramps = 0;
    while (ramps < 2 && pullOne(s, &f)) {
      ASSERT_NE(f.info.flag, 1) << "speech after the interrupt: seq " << f.info.seq;
      if (f.info.flag == 2) {
        ++ramps;
        EXPECT_GT(f.rest, 0.f);
      }
    }
    EXPECT_EQ(ramps, 2);
    qv_utt_destroy(s);
  }
}

// Speech has started and the stage holds a frame, but the host has pulled only idle frames: the
// interrupt leads straight to idle frames, whose drain must not find the old held frame.
TEST(UttTeeth, InterruptBeforeAnySpeechFrameWasPulledDropsTheHeldFrame) {
  for (bool pipeline : {false, true}) {
    SCOPED_TRACE(pipeline ? "threaded" : "inline");
    TeethRig rig(pipeline);
    qv_utt* s = rig.armed();
    Pulled f;
    ASSERT_TRUE(pullOne(s, &f));
    while (qv_utt_frames_available(s) > 0) pullOne(s, &f);
    ASSERT_EQ(f.info.flag, 0);
    pushChunks(s, speech(8));
    // A window written means the stage has emitted a frame and holds the one after it.
    uint64_t windows = 0;
    char reason[160] = "x";
    for (int t = 0; t < 10000 && windows == 0; ++t) {
      qv_utt_tessera_stats(s, &windows, nullptr, nullptr, 0);
      if (windows == 0) sleepMs(1);
    }
    ASSERT_GE(windows, 1u);
    qv_utt_interrupt(s);
    for (int idle = 0; idle < 3; ++idle) {
      ASSERT_TRUE(pullOne(s, &f)) << "delivery stopped after the interrupt";
      ASSERT_EQ(f.info.flag, 0) << "a frame of the interrupted utterance came out: seq " << f.info.seq;
    }
    uint64_t skipped = 9;
    EXPECT_EQ(qv_utt_tessera_stats(s, nullptr, &skipped, reason, sizeof reason), 1);
    EXPECT_EQ(skipped, 0u);
    EXPECT_STREQ(reason, "");
    uint64_t fails = 9;
    char status[160];
    qv_utt_render_status(s, status, sizeof status, &fails);
    EXPECT_EQ(fails, 0u) << status;
    // The next utterance is refined from its first frame.
    speakTwoRefinedFrames(s);
    qv_utt_destroy(s);
  }
}

// What one utterance of a single frame costs from its push on a session that is showing idle frames:
// the renders, and the frames shown before idle frames come again (its frame and its ramp).
struct Spoken {
  int renders = 0, shown = 0;
};

Spoken speakOneFrame(qv_utt* s, const TeethRig& rig) {
  Spoken r;
  const int before = rig.render->calls;
  pushChunks(s, speech(1));
  qv_utt_end_utterance(s);
  Pulled f;
  for (int idle = 0; idle < kIdleBudget && pullOne(s, &f);) {
    if (f.info.flag == 0) {
      EXPECT_FALSE(f.hasCrop) << "a crop came out on an idle frame";
      if (r.shown > 0) break;
      ++idle;
      continue;
    }
    EXPECT_TRUE(r.shown > 0 || (f.info.flag == 1 && f.info.seq == 0))
        << "a frame of an earlier utterance came out: flag " << f.info.flag << " seq " << f.info.seq;
    EXPECT_GT(f.rest, 0.f) << "a crop went out without its refined window";
    ++r.shown;
  }
  r.renders = rig.render->calls - before;
  return r;
}

void setMouth(const TeethRig& rig, float cx, float cy) {
  std::lock_guard<std::mutex> g(rig.stream->mu);
  rig.stream->mouth = mouthAt(cx, cy);
}

// A skipped frame drops the rest of its utterance at once: idle frames follow, and the next utterance
// costs what it costs on a session that never failed.
TEST(UttTeeth, SkippedFrameDropsTheRestOfItsUtterance) {
  for (bool pipeline : {false, true}) {
    SCOPED_TRACE(pipeline ? "threaded" : "inline");
    Spoken clean;
    {
      TeethRig rig(pipeline);
      qv_utt* s = rig.armed();
      clean = speakOneFrame(s, rig);
      qv_utt_destroy(s);
    }
    EXPECT_EQ(clean.shown, 1 + 3);  // the frame and a ramp of three

    TeethRig rig(pipeline);
    qv_utt* s = rig.armed();
    Pulled f;
    while (qv_utt_frames_available(s) > 0) pullOne(s, &f);
    // The mouth far from the bank's canonical centroid: every frame is out of range. Its second frame
    // (the stream makes two of three before the end) fails its first.
    setMouth(rig, 0.7f, 0.7f);
    pushChunks(s, speech(3));
    uint64_t windows = 9, skipped = 0;
    char reason[64] = "";
    for (int t = 0; t < 10000 && qv_utt_tessera_stats(s, &windows, &skipped, reason, sizeof reason) != -1; ++t)
      sleepMs(1);
    EXPECT_EQ(qv_utt_tessera_stats(s, &windows, &skipped, reason, sizeof reason), -1);
    EXPECT_EQ(windows, 0u);
    EXPECT_EQ(skipped, 1u);
    EXPECT_STREQ(reason, "shift-out-of-range");
    char status[128];
    uint64_t fails = 0;
    EXPECT_EQ(qv_utt_render_status(s, status, sizeof status, &fails), 0);
    EXPECT_STREQ(status, "ep=fake teeth: shift-out-of-range");
    EXPECT_EQ(fails, 1u);
    // The rest of it, still coming, is dropped as it comes; idle frames follow, more of them than were
    // in flight before the speech.
    pushChunks(s, speech(47));
    qv_utt_end_utterance(s);
    for (int idle = 0; idle < 8; ++idle) {
      ASSERT_TRUE(pullOne(s, &f)) << "no idle frame after the failure";
      ASSERT_EQ(f.info.flag, 0) << "a frame of the failed utterance came out: seq " << f.info.seq;
      EXPECT_FALSE(f.hasCrop);
    }
    setMouth(rig, 0.f, 0.1f);
    const Spoken next = speakOneFrame(s, rig);
    EXPECT_EQ(next.renders, clean.renders) << "the failed utterance was still being rendered";
    EXPECT_EQ(next.shown, clean.shown);
    EXPECT_EQ(qv_utt_tessera_stats(s, &windows, &skipped, reason, sizeof reason), 1);
    EXPECT_EQ(windows, static_cast<uint64_t>(clean.shown));
    EXPECT_EQ(skipped, 1u);
    qv_utt_destroy(s);
  }
}

// The last frame of an utterance is emitted by the first push of the next one: when it fails, only
// its own utterance is refused.
TEST(UttTeeth, AFailureOfAnEndedUtteranceSparesTheNextOne) {
  for (bool pipeline : {false, true}) {
    SCOPED_TRACE(pipeline ? "threaded" : "inline");
    TeethRig rig(pipeline);
    rig.targets = false;  // no ramp: the next utterance's first frame follows the held one
    qv_utt* s = rig.armed();
    // An idle frame left unpulled keeps the run thread from draining the held frame with another.
    for (int t = 0; t < 10000 && qv_utt_frames_available(s) < 1; ++t) sleepMs(1);
    ASSERT_GE(qv_utt_frames_available(s), 1);
    const int warm = rig.render->calls;
    setMouth(rig, 0.7f, 0.7f);
    pushChunks(s, speech(1));
    qv_utt_end_utterance(s);
    for (int t = 0; t < 10000 && rig.render->calls < warm + 1; ++t) sleepMs(1);
    ASSERT_EQ(rig.render->calls, warm + 1);  // its one row is rendered: the stream has made it
    setMouth(rig, 0.f, 0.1f);
    speakTwoRefinedFrames(s);
    uint64_t windows = 0, skipped = 0;
    char reason[64] = "";
    qv_utt_tessera_stats(s, &windows, &skipped, reason, sizeof reason);
    EXPECT_EQ(skipped, 1u);
    EXPECT_STREQ(reason, "shift-out-of-range");
    qv_utt_destroy(s);
  }
}

TEST(UttTeeth, AttachWhileSpeakingKeepsTheOldBorrowUntilTheStageLetsGo) {
  for (bool pipeline : {false, true}) {
    SCOPED_TRACE(pipeline ? "threaded" : "inline");
    TeethRig rig(pipeline);
    qv_utt* s = rig.armed();
    pushChunks(s, speech(20));
    int speechFrames = 0, seq = -1;
    Pulled f;
    for (int attach = 0; speechFrames < 10 && pullOne(s, &f);) {
      if (f.info.flag != 1) continue;
      ++speechFrames;
      EXPECT_GT(f.info.seq, seq);  // in order, never twice
      EXPECT_GT(f.rest, 0.f);
      seq = f.info.seq;
      if (attach++ < 4) s->armTeeth(goldenBorrow(), "v2");
    }
    EXPECT_EQ(speechFrames, 10);
    qv_utt_destroy(s);
  }
}

TEST(UttTeeth, AttachRefusals) {
  const GoldenClip g = loadGolden();
  const std::string dir = std::string(QV_BINARY_DIR) + "/tests/tessera/golden/";
  const std::vector<uint8_t> head = readRaw<uint8_t>(dir + "head.pt");
  const std::string json = readText(dir + "head.json");
  struct Case {
    const char* name;
    bool session, targets;
    int crop;
    const uint8_t* patches;
    int n;
    std::string text;
  };
  const Case cases[] = {
      {"null session", false, true, kCanvas, g.bank.patches.data(), g.bank.n, "qv_utt_tessera_attach: null session"},
      {"null member", true, true, kCanvas, nullptr, g.bank.n,
       "qv_utt_tessera_attach: a required member is null — this ABI has no partial-attach state"},
      {"no donors", true, true, kCanvas, g.bank.patches.data(), 0, "qv_utt_tessera_attach: n_donors <= 0"},
      {"canvas", true, true, kCrop, g.bank.patches.data(), g.bank.n,
       "qv_utt_tessera_attach: bank canvas 32x32 != this bundle's render crop 8"},
      {"no targets", true, false, kCanvas, g.bank.patches.data(), g.bank.n,
       "qv_utt_tessera_attach: xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame "
       "cannot be identified — refusing to arm the borrow against the manifest's compose-field geometry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.crop = c.crop;
    rig.targets = c.targets;
    qv_utt* s = c.session ? rig.make() : nullptr;
    char err[300];
    EXPECT_EQ(qv_utt_tessera_attach(s, c.patches, c.n, g.bank.cent.data(), g.bank.c_canon, g.bank.aperture.data(),
                                    g.stamp.data(), head.data(), static_cast<int32_t>(head.size()), json.c_str(),
                                    "{}", err, sizeof err),
              1);
    EXPECT_EQ(std::string(err), c.text);
    EXPECT_EQ(qv_utt_tessera_attach(s, c.patches, c.n, g.bank.cent.data(), g.bank.c_canon, g.bank.aperture.data(),
                                    g.stamp.data(), head.data(), static_cast<int32_t>(head.size()), json.c_str(),
                                    "{}", nullptr, 0),
              1);
    uint64_t windows = 5;
    char reason[8] = "x";
    EXPECT_EQ(qv_utt_tessera_stats(s, &windows, nullptr, reason, sizeof reason), 0);  // nothing armed
    double mean = -1;
    EXPECT_EQ(qv_utt_tessera_synth_w(s, &mean, nullptr, nullptr), 0);
    qv_utt_destroy(s);
  }
}

}  // namespace
}  // namespace qv::test
