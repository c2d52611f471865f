// A session on a real render context: the tiny bundle, its b4 director as the steady renderer and an
// audio-to-motion directory whose speech energy opens the mouth.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qv/qv.h"
#include "qv/qv_utt.h"
#include "scratch_dir.h"
#include "session/qv_utt_parts.h"

namespace {

const std::string kBundle = QV_UTT_BUNDLE;
const std::string kMotion = QV_UTT_BUNDLE "/motion";

TEST(UttContext, CreateRefusals) {
  qv_ctx* ctx = qv_create(kBundle.c_str(), "b1", 1, "");
  ASSERT_NE(ctx, nullptr) << qv_last_error();
  qv_utt_opts o = {};
  EXPECT_EQ(qv_utt_create(nullptr, &o), nullptr);
  EXPECT_STREQ(qv_utt_last_error(), "qv_utt_create: NULL ctx/opts");
  EXPECT_EQ(qv_utt_create(ctx, nullptr), nullptr);
  EXPECT_STREQ(qv_utt_last_error(), "qv_utt_create: NULL ctx/opts");
  EXPECT_EQ(qv_utt_create(ctx, &o), nullptr);
  EXPECT_STREQ(qv_utt_last_error(), "qv_utt_create: opts.motion_dir required");
  EXPECT_EQ(qv_utt_open(ctx, ""), nullptr);
  EXPECT_STREQ(qv_utt_last_error(), "qv_utt_create: opts.motion_dir required");
  qv_utt* s = qv_utt_open(ctx, kMotion.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(qv_utt_last_error(), "");
  // The context's renderer and paste stage serve one session: a second one waits for the first to go.
  const std::string busy = "qv_utt_create: another utterance session runs on this render context; destroy it first";
  qv_utt_opts busyOpts = {};
  busyOpts.motion_dir = kMotion.c_str();
  EXPECT_EQ(qv_utt_create(ctx, &busyOpts), nullptr);
  EXPECT_EQ(qv_utt_last_error(), busy);
  EXPECT_EQ(qv_utt_open(ctx, kMotion.c_str()), nullptr);
  EXPECT_EQ(qv_utt_last_error(), busy);
  qv_utt_destroy(s);
  s = qv_utt_open(ctx, kMotion.c_str());
  EXPECT_NE(s, nullptr) << qv_utt_last_error();
  qv_utt_destroy(s);
  qv_destroy(ctx);
}

// The session reads the target keypoint frames with the stream's rule: a few bytes short of a float at
// the end leave the stream loading, so they must leave the session its targets (ramps, teeth) too.
TEST(UttContext, TargetKeypointsAreReadAsTheStreamReadsThem) {
  const std::string dir = qv::test::scratchDir() + "/motion";
  std::filesystem::copy(kMotion, dir, std::filesystem::copy_options::recursive);
  const std::string bytes = qv::test::readText(dir + "/xs_target.bin");
  qv::test::writeText(dir + "/xs_target.bin", bytes + "\x01\x02");
  qv_ctx* ctx = qv_create(kBundle.c_str(), "b1", 1, "");
  ASSERT_NE(ctx, nullptr) << qv_last_error();
  qv::utt::Config cfg;
  cfg.motionDir = dir;
  {
    const qv::utt::Parts parts = qv::utt::contextParts(ctx, cfg);
    ASSERT_EQ(parts.targets.size() * sizeof(float), bytes.size());
    EXPECT_EQ(std::memcmp(parts.targets.data(), bytes.data(), bytes.size()), 0);
  }
  qv_destroy(ctx);
}

TEST(UttContext, SpeechFramesCarryTheRenderedFace) {
  qv_ctx* ctx = qv_create(kBundle.c_str(), "b1", 1, "");
  ASSERT_NE(ctx, nullptr) << qv_last_error();
  qv_utt_opts o = {};
  o.motion_dir = kMotion.c_str();
  o.threads = 1;
  o.steady_model = "b4";
  qv_utt* s = qv_utt_create(ctx, &o);
  ASSERT_NE(s, nullptr) << qv_utt_last_error();
  int ready = 0;
  for (int t = 0; t < 20000 && (ready = qv_utt_ready(s)) == 0; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(ready, 1) << qv_utt_last_error();

  const int NT = qv_nt(ctx);
  const size_t bytes = static_cast<size_t>(qv_width(ctx)) * qv_height(ctx) * 3;
  std::vector<std::vector<uint8_t>> idleOf(NT);
  std::vector<uint8_t> rgb(bytes);
  qv_utt_frame_info info;
  // The plain driver frame of every source index first.
  for (int got = 0; got < NT;) {
    if (!qv_utt_pull_frame(s, rgb.data(), bytes, &info)) continue;
    ASSERT_EQ(info.flag, 0);
    if (idleOf[info.src].empty()) ++got;
    idleOf[info.src] = rgb;
  }

  const int T = 12;
  std::vector<int16_t> pcm(T * 640 - 100);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(12000 * std::sin(0.07 * i) * std::sin(0.002 * i));
  ASSERT_EQ(qv_utt_push_audio(s, pcm.data(), static_cast<int>(pcm.size())), 1);
  qv_utt_end_utterance(s);

  int speech = 0, ramps = 0, changed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(ramps > 0 && info.flag == 0)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    if (!qv_utt_pull_frame(s, rgb.data(), bytes, &info)) continue;
    if (info.flag == 0) continue;
    speech += info.flag == 1;
    ramps += info.flag == 2;
    changed += rgb != idleOf[info.src];
  }
  EXPECT_EQ(speech, T);
  EXPECT_EQ(ramps, 6);
  EXPECT_EQ(changed, speech + ramps);  // every rendered frame has its crop composited in
  char text[256];
  uint64_t fails = 0;
  EXPECT_EQ(qv_utt_render_status(s, text, sizeof text, &fails), 0) << text;
  EXPECT_EQ(fails, 0u) << text;
  qv_utt_destroy(s);
  qv_destroy(ctx);
}

}  // namespace
