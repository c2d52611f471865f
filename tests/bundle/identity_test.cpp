// Identity members and the drive track of small generated bundles.
#include <gtest/gtest.h>

#include "error_of.h"

#include <cstring>
#include <filesystem>
#include <functional>

#include "qv/qv_identity.h"
#include "video_fixtures.h"

namespace {

const std::string kDash = " \xE2\x80\x94 ";
// With these sizes a prior frame is 16 * 16 * 3 = 768 values of 16 bits, 1536 bytes.
constexpr int kNT = 3, kCrop = 16;

using qv::test::errorOf;

// A member of n values of T where value k of frame f is f * 1000 + k (as T, truncated).
template <typename T>
void writeMember(const std::string& path, uint64_t perFrame, int frames) {
  // Drive tracks lie in a subdirectory of the bundle, which may not exist yet.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // With at most three frames the largest value is 2 * 1000 + 999 = 2999, which fits uint16_t and
  // is exact in a float.
  std::string bytes(perFrame * frames * sizeof(T), '\0');
  T* v = reinterpret_cast<T*>(bytes.data());
  for (int f = 0; f < frames; ++f)
    for (uint64_t k = 0; k < perFrame; ++k) v[f * perFrame + k] = static_cast<T>(f * 1000 + k % 1000);
  fixtures::writeText(path, bytes);
}

// The defaults are the legacy names. Field order matters, since the canonical set is given as a
// plain brace list.
struct Names {
  const char* pooled = "pooled64.f16";
  const char* prior = "P.f16";
  const char* fsRed = "fs_red.f16";
  const char* M = "M.f32";
};

struct Bundle {
  bool prior = true, fsRed = true;
  int pooledFrames = kNT;
  std::string manifestJson = "{}";
  Names names;
};

qv::Manifest make(const Bundle& b) {
  qv::Manifest m;
  m.dir = fixtures::scratchDir();
  m.NT = kNT;
  m.crop = kCrop;
  // Canvas and paste space start out equal, so M passes through unscaled unless a test changes the
  // stamp.
  m.W = m.M_src_w = 1024;
  m.H = m.M_src_h = 768;
  m.frames = 0;
  fixtures::writeText(m.dir + "/manifest.json", b.manifestJson);
  writeMember<uint16_t>(m.dir + "/" + b.names.pooled, 65536, b.pooledFrames);
  if (b.prior) writeMember<uint16_t>(m.dir + "/" + b.names.prior, kCrop * kCrop * 3, kNT);
  if (b.fsRed) writeMember<uint16_t>(m.dir + "/" + b.names.fsRed, 262144, kNT);
  writeMember<float>(m.dir + "/" + b.names.M, 6, kNT);
  return m;
}

TEST(Identity, MapsLegacyAndCanonicalMembersFrameByFrame) {
  // The manifest names none of these files, so both sets have to be found by their built-in names.
  Names canonical{"pooled_features.f16", "source_frames.f16", "feature_synth.f16", "paste_transform.f32"};
  for (const Names& names : {Names{}, canonical}) {
    Bundle b;
    b.names = names;
    qv::Manifest m = make(b);
    qv::Identity id(m);
    EXPECT_EQ(id.pooled64(2)[0], 2000) << names.pooled;
    // The last value of frame 1: 65535 % 1000 = 535, so 1535. A wrong frame stride would show
    // here.
    EXPECT_EQ(id.pooled64(1)[65535], 1000 + 65535 % 1000);
    EXPECT_EQ(id.P(2)[1], 2001) << names.prior;
    EXPECT_EQ(id.fsRed(1)[5], 1005) << names.fsRed;
    EXPECT_EQ(id.M(2)[5], 2005.0f) << names.M;
    EXPECT_TRUE(id.priorPath.empty());
    // The text stays P.f16 even when the mapped file is source_frames.f16.
    EXPECT_EQ(id.priorBackend(), "mmap P.f16");
    EXPECT_EQ(id.priorResidentBytes(), 0u);
    EXPECT_EQ(id.priorSeeks(), 0u);
  }
}

TEST(Identity, FeatureSynthAloneLeavesThePriorUnmapped) {
  Bundle b;
  b.prior = false;
  qv::Manifest m = make(b);
  qv::Identity id(m);
  // fs_red.f16 alone is enough to construct an Identity; the missing prior is refused only when P
  // is called.
  EXPECT_EQ(id.priorMap.base, nullptr);
  EXPECT_NE(id.fsRedMap.base, nullptr);
  EXPECT_TRUE(id.priorPath.empty());
  EXPECT_EQ(id.priorBackend(), "none");
  // walkP has to return quietly without a prior, unlike P, which would have to hand out a frame.
  id.walkP(1);
  EXPECT_EQ(errorOf([&] { id.P(0); }), "this bundle carries neither a raw P.f16 nor P_hevc.mov (" + m.dir +
                                           "/P_hevc.mov)" + kDash +
                                           "there is no warp prior to play. REFUSING to create a session.");
}

TEST(Identity, AnHevcOnlyPriorPlaysThroughItsCursor) {
  Bundle b;
  b.prior = b.fsRed = false;
  b.manifestJson = "{\"P_hevc\": \"prior.mov\"}";
  qv::Manifest m = make(b);
  const std::string mov = fixtures::encode("yuv444p", kNT, kCrop, kCrop,
                                           "-c:v libx265 -x265-params lossless=1:log-level=error", m.dir + "/prior.mov");
  testing::internal::CaptureStderr();
  qv::Identity id(m);
  EXPECT_EQ(id.priorPath, mov);
  auto direct = qv::driver::openPriorHevc(mov, kNT, kCrop);
  std::vector<uint8_t> frames(direct->frameBytes() * kNT);
  // A second, independent decode of the same file, laid out frame after frame, is what the
  // Identity's output is compared with.
  for (int i = 0; i < kNT; ++i) direct->next(frames.data() + i * direct->frameBytes());
  // In sequence and round the loop: every frame comes from the ring, none from a source seek.
  EXPECT_EQ(0, std::memcmp(id.P(0), frames.data(), direct->frameBytes()));
  EXPECT_EQ(0, std::memcmp(id.P(1), frames.data() + direct->frameBytes(), direct->frameBytes()));
  // walkP steps over frame 2 without handing it out. This keeps the cursor in sequence, so the
  // P(0) below is the wrap round the loop.
  id.walkP(2);
  EXPECT_EQ(0, std::memcmp(id.P(0), frames.data(), direct->frameBytes()));
  // The float conversion takes its copy of the frame under the cursor's call lock.
  std::vector<float> got(3 * kCrop * kCrop), want(got.size());
  id.PToFloat(1, got.data());
  qv::halfToFloat(reinterpret_cast<const uint16_t*>(frames.data() + direct->frameBytes()), want.data(), want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(id.priorBackend(), direct->name());
  // 14 frames of 1536 bytes are 21504; the report has to exceed that, so it covers more than 14
  // frame buffers.
  EXPECT_GT(id.priorResidentBytes(), 14u * kCrop * kCrop * 6);
  EXPECT_EQ(id.priorSeeks(), 0u);
  testing::internal::GetCapturedStderr();
}

TEST(Identity, WarpPriorRefusalsComeBeforeAnyMapping) {
  struct Case {
    std::string manifestJson;
    std::vector<std::string> extraFiles;
    std::string refusal;  // "@" stands for the bundle directory
  };
  // In the third case both named files exist and the bundle is still refused: a raw name other
  // than the mapped one is not outweighed by a P_hevc entry.
  const Case cases[] = {
      {"{}", {},
       "this bundle carries neither P.f16 nor fs_red.f16, and its manifest names no P_hevc member to play one from" +
           kDash + "the renderer has no warp prior and qv::Identity would hand it a null pointer. REFUSING to create "
                   "a session."},
      {"{\"P_hevc\": \"gone.mov\"}", {},
       "this bundle's manifest names P_hevc 'gone.mov' and the file is not there (@/gone.mov)" + kDash +
           "the renderer has no warp prior. REFUSING to create a session."},
      {"{\"P_rgb\": \"rgb.f16\", \"P_hevc\": \"prior.mov\"}", {"rgb.f16", "prior.mov"},
       "this bundle's manifest names its raw warp prior 'rgb.f16' (P_rgb) but qv::Identity maps the welded name "
       "P.f16 and would find nothing" + kDash + "it maps NOTHING silently and Identity::P(si) is then an offset from "
       "a null pointer. REFUSING rather than rendering off a prior nothing will read."},
      {"{\"P_hevc\": \"../prior.mov\"}", {},
       "manifest: \"P_hevc\" names '../prior.mov', a path that leaves the bundle directory" + kDash + "refusing"},
  };
  for (const Case& c : cases) {
    Bundle b;
    b.prior = b.fsRed = false;
    b.pooledFrames = 0;  // a wrong pooled member would refuse too, but later
    b.manifestJson = c.manifestJson;
    qv::Manifest m = make(b);
    // One byte is enough, as these refusals depend on names and presence, not on contents.
    for (const std::string& f : c.extraFiles) fixtures::writeText(m.dir + "/" + f, "x");
    std::string want = c.refusal;
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, m.dir);
    EXPECT_EQ(errorOf([&] { qv::Identity id(m); }), want);
  }
}

TEST(Identity, MembersOfTheWrongLengthAreRefused) {
  Bundle b;
  // Two frames where the manifest says three: 262144 bytes instead of 393216.
  b.pooledFrames = kNT - 1;
  qv::Manifest m = make(b);
  EXPECT_EQ(errorOf([&] { qv::Identity id(m); }), "size mismatch " + m.dir + "/pooled64.f16");
  std::filesystem::remove(m.dir + "/pooled64.f16");
  EXPECT_EQ(errorOf([&] { qv::Identity id(m); }), "cannot open " + m.dir + "/pooled64.f16");
}

TEST(Identity, PasteTransformsMoveFromTheStampedSpaceToTheCanvas) {
  Bundle b;
  qv::Manifest m = make(b);
  const float raw[6] = {0.3f, -1.7f, 101.1f, 2.9f, 0.1f, -33.3f};
  std::string bytes;
  for (int f = 0; f < kNT; ++f) bytes.append(reinterpret_cast<const char*>(raw), sizeof raw);
  fixtures::writeText(m.dir + "/M.f32", bytes);
  {
    qv::Identity same(m);
    EXPECT_EQ(0, std::memcmp(same.M(2), raw, sizeof raw));
  }
  // The canvas is 1024x768, so the factors become 1024 / 512 = 2 across and 768 / 512 = 1.5 down.
  // The first three values are the x row and the last three the y row: -1.7 becomes about -3.4 and
  // 2.9 about 4.35.
  m.M_src_w = 512;
  m.M_src_h = 512;
  qv::Identity id(m);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(id.M(1)[k], static_cast<float>(double{raw[k]} * 2.0)) << k;
  for (int k = 3; k < 6; ++k) EXPECT_EQ(id.M(1)[k], static_cast<float>(double{raw[k]} * 1.5)) << k;
  m.M_src_w = 0;
  // A zero width counts as no stamp and is refused, as no scale factor can be formed from it.
  EXPECT_EQ(errorOf([&] { id.rescaleM(m); }),
            "qv::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h)" + kDash +
                "refusing to paste M without knowing the space it was authored in");
}

// si.i32 takes its length from the vector and xs from xsFrames, so a test can make either disagree
// with frames. NT = 5 bounds the indices to 0 to 4.
qv::Manifest driveBundle(int frames, int xsFrames, const std::vector<int32_t>& si, bool canonical = false) {
  qv::Manifest m;
  m.dir = fixtures::scratchDir();
  m.NT = 5;
  m.frames = frames;
  const std::string base = m.dir + (canonical ? "/idle_loop/" : "/drive/");
  writeMember<float>(base + (canonical ? "source_keypoints.f32" : "xs.f32"), 63, xsFrames);
  // A negative count would turn into a huge unsigned size in writeMember.
  writeMember<float>(base + (canonical ? "driven_keypoints.f32" : "xd.f32"), 63, frames < 0 ? 0 : frames);
  fixtures::writeText(base + (canonical ? "source_index.i32" : "si.i32"),
                      std::string(reinterpret_cast<const char*>(si.data()), si.size() * 4));
  return m;
}

TEST(Drive, LoadsTheTrackUnderEitherName) {
  for (bool canonical : {false, true}) {
    qv::Drive d = qv::loadDrive(driveBundle(3, 3, {4, 0, 2}, canonical));
    EXPECT_EQ(d.frames, 3);
    EXPECT_EQ(d.si, (std::vector<int32_t>{4, 0, 2}));
    ASSERT_EQ(d.xs.size(), 3u * 63);
    // With 63 floats a frame, index 63 * 2 + 5 is value 5 of frame 2, hence 2005, and 63 + 62 is
    // the last value of frame 1, hence 1062.
    EXPECT_EQ(d.xs[63 * 2 + 5], 2005.0f);
    EXPECT_EQ(d.xd[63 + 62], 1062.0f);
  }
  // Zero frames with empty files are a valid track, not an error.
  qv::Drive empty = qv::loadDrive(driveBundle(0, 0, {}));
  EXPECT_TRUE(empty.xs.empty() && empty.xd.empty() && empty.si.empty());
}

TEST(Drive, RefusesWhatTheManifestDoesNotDescribe) {
  qv::Manifest outOfRange = driveBundle(2, 2, {1, 5});
  EXPECT_EQ(errorOf([&] { qv::loadDrive(outOfRange); }), "drive: si out of range");
  qv::Manifest negative = driveBundle(2, 2, {1, -1});
  EXPECT_EQ(errorOf([&] { qv::loadDrive(negative); }), "drive: si out of range");
  qv::Manifest longXs = driveBundle(2, 2, {1, 1});
  // One float too many: 508 bytes against 504. The length has to match exactly, so a longer file
  // is refused like a shorter one.
  fixtures::writeText(longXs.dir + "/drive/xs.f32", std::string(63 * 2 * 4 + 4, '\0'));
  EXPECT_EQ(errorOf([&] { qv::loadDrive(longXs); }), "size mismatch " + longXs.dir + "/drive/xs.f32");
  qv::Manifest shortSi = driveBundle(2, 2, {1});
  EXPECT_EQ(errorOf([&] { qv::loadDrive(shortSi); }), "size mismatch " + shortSi.dir + "/drive/si.i32");
  // A frame count far beyond the files is refused from their sizes, before anything is allocated.
  qv::Manifest huge = driveBundle(2, 2, {1, 1});
  huge.frames = 100000000;
  // All three files are too short for this count, and xs is the one named, so its size is checked
  // first.
  EXPECT_EQ(errorOf([&] { qv::loadDrive(huge); }), "size mismatch " + huge.dir + "/drive/xs.f32");
  qv::Manifest below = driveBundle(2, 2, {1, 1});
  below.frames = -1;
  EXPECT_THROW(qv::loadDrive(below), std::length_error);
}

}  // namespace
