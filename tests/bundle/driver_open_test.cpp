// Opening a bundle's driver video and warp prior: which member plays, the notices, the refusals.
#include <gtest/gtest.h>

#include "error_of.h"
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "qv/qv_bundle.h"
#include "qv/qv_driver.h"
#include "video_fixtures.h"

namespace {

// The three escaped bytes are a dash in UTF-8. The space after them also ends the last hex escape,
// which would otherwise take in a following hex digit.
const std::string kDash = " \xE2\x80\x94 ";

using qv::test::errorOf;

// Sizes and frame count are set on the struct by hand, while the member names reach the code under
// test only through the manifest.json written here, which it reads from m.dir.
qv::Manifest bundle(const std::string& manifestJson, int nt = 3) {
  qv::Manifest m;
  m.dir = fixtures::scratchDir();
  m.NT = nt;
  m.W = 32;
  m.H = 16;
  m.crop = 16;
  fixtures::writeText(m.dir + "/manifest.json", manifestJson);
  return m;
}

// The picture size follows the manifest, so a test can make the frame count alone disagree with
// it.
std::string mp4(const qv::Manifest& m, const std::string& name, int frames, const std::string& extra = "") {
  return fixtures::encode("yuv420p", frames, m.W, m.H, "-c:v libx264 -qp 0 -pix_fmt yuv420p " + extra,
                          m.dir + "/" + name);
}

struct Opened {
  std::unique_ptr<qv::DriverCursor> cursor;
  std::string log;
};

Opened openLogged(const qv::Manifest& m, int ahead = 2, int history = 11) {
  testing::internal::CaptureStderr();
  Opened o;
  try {
    o.cursor = qv::DriverCursor::open(m, ahead, history);
  } catch (...) {
    // The capture has to end on this path too: GoogleTest allows one stderr capture at a time, and
    // the refusal tests call openLogged again after a throw.
    testing::internal::GetCapturedStderr();
    throw;
  }
  o.log = testing::internal::GetCapturedStderr();
  return o;
}

TEST(DriverOpen, APopulatedFrameDirectoryPlaysAsJpeg) {
  qv::Manifest m = bundle("{\"format\": \"qv-bundle-v0\"}");
  fixtures::writeJpgFrames(m.dir + "/target_frames", 3, m.W, m.H);
  Opened o = openLogged(m);
  EXPECT_EQ(o.cursor->name, "jpg/stb");
  EXPECT_EQ(o.log, "[qv-driver] target_frames/ (raw jpg, 3 frames)" + kDash + "read one frame per pull\n");
  std::vector<uint8_t> frame(o.cursor->frameBytes);
  EXPECT_EQ(o.cursor->pullAt(2, frame.data()), 2);
  EXPECT_NEAR(frame[0], fixtures::frameLuma(2), 3);
}

TEST(DriverOpen, TheManifestNamesTheMembersAndAnMp4PlaysWithTheRingInEffect) {
  qv::Manifest m = bundle("{\"target_frames\": \"jpgs\", \"target_frames_mp4\": \"drv.mp4\"}");
  fixtures::writeJpgFrames(m.dir + "/jpgs", 2, m.W, m.H);  // frame 2 missing: not populated
  mp4(m, "drv.mp4", 3);
  // Look-ahead 0 and history -1 are raised to 1 and 0, and the notice prints the values in effect,
  // not those asked for. That makes two buffers of 32 * 16 * 3 = 1536 bytes, so at least 3072
  // resident.
  Opened o = openLogged(m, 0, -1);
  // rfind from position 0 is a prefix test; the rest of the name is left open.
  EXPECT_EQ(o.cursor->name.rfind("mp4/libavcodec ", 0), 0u);
  EXPECT_NE(o.log.find("[qv-driver] drv.mp4 decoded IN PLACE (" + o.cursor->name +
                       ", 3 frames 32x16, look-ahead 1, history 0)" + kDash +
                       "no frame of the driver is expanded ahead of the paste\n"),
            std::string::npos)
      << o.log;
  EXPECT_EQ(o.cursor->residentBytes() >= 2u * 32 * 16 * 3, true);
}

TEST(DriverOpen, PreferMp4TakesOnlyTheExactTextOne) {
  qv::Manifest m = bundle("{}");
  fixtures::writeJpgFrames(m.dir + "/target_frames", 3, m.W, m.H);
  mp4(m, "target_frames.mp4", 3);
  // The trailing space makes this a different text from "1", so the populated directory still
  // wins.
  setenv("QV_DRIVER_PREFER_MP4", "1 ", 1);
  EXPECT_EQ(openLogged(m).cursor->name, "jpg/stb");
  setenv("QV_DRIVER_PREFER_MP4", "1", 1);
  Opened o = openLogged(m);
  EXPECT_EQ(o.cursor->name.rfind("mp4/", 0), 0u);
  EXPECT_EQ(o.log.rfind("[qv-driver] QV_DRIVER_PREFER_MP4=1" + kDash +
                            "target_frames/ is populated and NOT used; target_frames.mp4 is the member this consumer "
                            "reads\n",
                        0),
            0u)
      << o.log;
  // With the variable still set but no mp4 to prefer, opening falls back to the directory instead
  // of refusing.
  std::filesystem::remove(m.dir + "/target_frames.mp4");
  EXPECT_EQ(openLogged(m).cursor->name, "jpg/stb");
  // The variable belongs to the whole process and would steer tests run after this one.
  unsetenv("QV_DRIVER_PREFER_MP4");
}

TEST(DriverOpen, RefusalsWhenThereIsNothingToPlay) {
  {
    qv::Manifest m = bundle("{}");
    EXPECT_EQ(errorOf([&] { openLogged(m); }),
              "this bundle carries neither a populated target_frames/ nor target_frames.mp4 (" + m.dir +
                  "/target_frames.mp4)" + kDash + "there is no driver video to play. REFUSING to create a session.");
    EXPECT_EQ(errorOf([&] { qv::DriverCursor::openPrior(m, 2, 11); }),
              "this bundle carries neither a raw P.f16 nor P_hevc.mov (" + m.dir + "/P_hevc.mov)" + kDash +
                  "there is no warp prior to play. REFUSING to create a session.");
  }
  for (const char* key : {"target_frames", "target_frames_mp4"}) {
    qv::Manifest m = bundle(std::string("{\"") + key + "\": \"../elsewhere\"}");
    EXPECT_EQ(errorOf([&] { openLogged(m); }), std::string("manifest: \"") + key +
                                                   "\" names '../elsewhere', a path that leaves the bundle directory" +
                                                   kDash + "refusing");
  }
  // A repeated key is refused rather than letting one of its two values win.
  qv::Manifest twice = bundle("{\"target_frames\": \"a\", \"target_frames\": \"b\"}");
  EXPECT_EQ(errorOf([&] { openLogged(twice); }).rfind("manifest: key \"target_frames\" is AMBIGUOUS", 0), 0u);
}

TEST(DriverOpen, AShortMp4FailsTheCursorForGood) {
  qv::Manifest m = bundle("{}", 12);
  // A fragmented file with an empty moov lists no frames up front, so the four missing ones come
  // to light only when decoding reaches the end.
  mp4(m, "target_frames.mp4", 8, "-movflags frag_keyframe+empty_moov");
  Opened o = openLogged(m);
  std::vector<uint8_t> frame(o.cursor->frameBytes);
  const std::string refusal = "qv_driver: " + o.cursor->name + " ended after 8 frames, the manifest says NT=12" + kDash +
                              "a short driver is a session that stops part way through the loop, refusing";
  std::string first;
  // errorOf gives an empty string when nothing is thrown, so the loop runs up to the first failing
  // pull, the ninth at the latest.
  for (int i = 0; i < 12 && first.empty(); ++i) first = errorOf([&] { o.cursor->pull(frame.data()); });
  EXPECT_EQ(first, refusal);
  // Frame 0 was decoded and a history of 11 could still hold it, yet the stored failure comes
  // first.
  EXPECT_EQ(errorOf([&] { o.cursor->pullAt(0, frame.data()); }), refusal);
}

TEST(DriverOpen, TheWarpPriorPlaysFromItsCanonicalMember) {
  qv::Manifest m = bundle("{}");
  // The container is named with -f mov, since the .hevc ending would otherwise select a raw
  // stream.
  fixtures::encode("yuv444p", 3, 16, 16, "-c:v libx265 -x265-params lossless=1:log-level=error -f mov",
                   m.dir + "/source_frames.hevc");
  testing::internal::CaptureStderr();
  auto prior = qv::DriverCursor::openPrior(m, 2, 11);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(prior->frameBytes, 16u * 16 * 6);
  EXPECT_EQ(log, "corvatel: identity source ready" + kDash + "3 frames 16x16, played straight from P_hevc.mov (" +
                     prior->name + "); nothing is unpacked to disk\n");
  auto direct = qv::driver::openPriorHevc(m.dir + "/source_frames.hevc", 3, 16);
  std::vector<uint8_t> want(direct->frameBytes());
  // Both frames go into the same buffer, so want ends up with frame 1, the one compared below.
  for (int i = 0; i <= 1; ++i) direct->next(want.data());
  int got = -1;
  EXPECT_EQ(0, std::memcmp(prior->pullAt(1, &got), want.data(), want.size()));
}

}  // namespace
