/*
 * Checks how a member name becomes a path in a bundle, and how the file at that path is then read
 * or mapped. Name resolution depends on which files exist, so those tests create files step by
 * step and ask again after each change. The reading tests hold mapFile and readRaw to the exact
 * size the caller states, and compare whole refusal texts through expectRefusal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <thread>

#include "bundle/qv_member_files.h"
#include "error_of.h"
#include "qv/qv_bundle.h"
#include "scratch_dir.h"

namespace {

using qv::test::scratchDir;
using qv::test::writeText;

struct AliasCase {
  const char* legacy;
  const char* canonical;  // nullptr: the name has no canonical form
};

// Each legacy name, resolved in a bundle that holds only its canonical file.
TEST(MemberNames, LegacyNameFindsCanonicalFile) {
  // Some names map whole, others by pattern. After model_b, digits join the word batch and the
  // first underscore becomes a dot, so b24_fp32_x gives batch24.fp32_x, and a trailing underscore
  // vanishes. Under drive/ the directory becomes idle_loop, and the part up to the first dot is
  // looked up as a whole: xs.a.b is translated, xsx.f32 keeps its name. Matching is
  // case-sensitive, and model_b with nothing after it is no alias.
  const AliasCase cases[] = {
      {"P.f16", "source_frames.f16"},
      {"P_hevc.mov", "source_frames.hevc"},
      {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
      {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
      {"M.f32", "paste_transform.f32"},
      {"mask_512.u8", "paste_mask.u8"},
      {"pooled64.f16", "pooled_features.f16"},
      {"fs_red.f16", "feature_synth.f16"},
      {"xs_target.bin", "target_keypoints.bin"},
      {"model_b24_fp32.onnx", "render_model.batch24.fp32.onnx"},
      {"model_b1.onnx", "render_model.batch1.onnx"},
      {"model_b_x.onnx", "render_model.batch.x.onnx"},
      {"model_b24_fp32_x.onnx", "render_model.batch24.fp32_x.onnx"},
      {"model_b24_.onnx", "render_model.batch24.onnx"},
      {"drive/xs.f32", "idle_loop/source_keypoints.f32"},
      {"drive/xd.f32", "idle_loop/driven_keypoints.f32"},
      {"drive/si.i32", "idle_loop/source_index.i32"},
      {"drive/foo.bin", "idle_loop/foo.bin"},
      {"drive/xs.a.b", "idle_loop/source_keypoints.a.b"},
      {"drive/xs", "idle_loop/source_keypoints"},
      {"drive/xsx.f32", "idle_loop/xsx.f32"},
      {"model_b.onnx", nullptr},
      {"model_render.onnx", nullptr},
      {"Model_b1.onnx", nullptr},
      {"source_frames.f16", nullptr},
  };
  for (const AliasCase& c : cases) {
    SCOPED_TRACE(c.legacy);
    const std::string dir = scratchDir();
    if (c.canonical) writeText(dir + "/" + c.canonical, "x");
    // A row without a canonical form creates no file and must get its own name back under dir.
    const std::string expect = dir + "/" + (c.canonical ? c.canonical : c.legacy);
    EXPECT_EQ(qv::resolveMember(dir, c.legacy), c.canonical ? expect : dir + "/" + c.legacy);
  }
}

TEST(MemberNames, DriveDirectoryAloneMapsToIdleLoop) {
  const std::string dir = scratchDir();
  std::filesystem::create_directories(dir + "/idle_loop");
  // Only the directory exists here, so a directory is enough for the canonical path to be chosen.
  // The trailing slash is kept.
  EXPECT_EQ(qv::resolveMember(dir, "drive/"), dir + "/idle_loop/");
  writeText(dir + "/idle_loop/source_index.i32", "x");
  // The directory and the name are joined as text, so a trailing slash on the bundle path shows up
  // doubled.
  EXPECT_EQ(qv::resolveMember(dir + "/", "drive/si.i32"), dir + "//idle_loop/source_index.i32");
}

TEST(MemberNames, LegacyFileWinsAndMissingFileKeepsLegacyPath) {
  const std::string dir = scratchDir();
  // With neither file present the requested name comes back, so a later "cannot open" names what
  // the caller asked for.
  EXPECT_EQ(qv::resolveMember(dir, "P.f16"), dir + "/P.f16");
  writeText(dir + "/source_frames.f16", "c");
  EXPECT_EQ(qv::resolveMember(dir, "P.f16"), dir + "/source_frames.f16");
  writeText(dir + "/P.f16", "l");
  EXPECT_EQ(qv::resolveMember(dir, "P.f16"), dir + "/P.f16");
  // A canonical name is never mapped back.
  std::filesystem::remove(dir + "/source_frames.f16");
  // P.f16 still exists, yet the missing canonical path is returned.
  EXPECT_EQ(qv::resolveMember(dir, "source_frames.f16"), dir + "/source_frames.f16");
}

TEST(MemberFiles, HalfToFloatIsExact) {
  // Half-precision bit patterns: both infinities, the smallest subnormal, minus zero, one, the
  // largest subnormal, the largest finite value, a NaN and minus two. A float holds each finite
  // half exactly, so the checks need no tolerance.
  const uint16_t in[] = {0x7C00, 0xFC00, 0x0001, 0x8000, 0x3C00, 0x03FF, 0x7BFF, 0x7E00, 0xC000};
  float out[9];
  qv::halfToFloat(in, out, 9);
  EXPECT_EQ(out[0], INFINITY);
  EXPECT_EQ(out[1], -INFINITY);
  EXPECT_EQ(out[2], std::ldexp(1.0f, -24));
  // Minus zero equals zero, so only signbit shows that the sign survived.
  EXPECT_TRUE(out[3] == 0.0f && std::signbit(out[3]));
  EXPECT_EQ(out[4], 1.0f);
  EXPECT_EQ(out[5], std::ldexp(1023.0f, -24));
  EXPECT_EQ(out[6], 65504.0f);
  EXPECT_TRUE(std::isnan(out[7]));
  EXPECT_EQ(out[8], -2.0f);
  // A count of 0 must not touch the output, which is null here.
  qv::halfToFloat(in, nullptr, 0);
}

// Takes a callable so that the throwing call runs inside errorOf. The whole message must match,
// path included.
void expectRefusal(const std::function<void()>& f, const std::string& text) {
  EXPECT_EQ(qv::test::errorOf(f), text);
}

TEST(MemberFiles, MappingNeedsTheExactSize) {
  const std::string dir = scratchDir();
  const std::string path = dir + "/m.bin";
  writeText(path, "abcdef");
  qv::Mapping m = qv::mapFile(path, 6);
  ASSERT_NE(m.base, nullptr);
  EXPECT_EQ(m.data, m.base);
  EXPECT_EQ(m.length, 6u);
  EXPECT_EQ(std::memcmp(m.data, "abcdef", 6), 0);
  // Clears base in the caller's object, which marks the mapping as released.
  qv::unmap(m);
  EXPECT_EQ(m.base, nullptr);

  // The size must match exactly: one byte fewer or more than the file's 6 is refused.
  expectRefusal([&] { qv::mapFile(path, 5); }, "size mismatch " + path);
  expectRefusal([&] { qv::mapFile(path, 7); }, "size mismatch " + path);
  expectRefusal([&] { qv::mapFile(dir + "/none", 1); }, "cannot open " + dir + "/none");
}

TEST(MemberFiles, RawReadNeedsExactlyNItems) {
  const std::string dir = scratchDir();
  const float values[3] = {1.5f, -2.0f, 3.25f};
  writeText(dir + "/three.f32", std::string(reinterpret_cast<const char*>(values), 12));
  writeText(dir + "/empty.f32", "");
  // 14 bytes, three floats and a remainder. Dividing by 4 would still give 3, so the comparison
  // has to be in bytes.
  writeText(dir + "/partial.f32", std::string(reinterpret_cast<const char*>(values), 12) + "xy");

  EXPECT_EQ(qv::readRaw<float>(dir + "/three.f32", 3), std::vector<float>(values, values + 3));
  EXPECT_TRUE(qv::readRaw<float>(dir + "/empty.f32", 0).empty());
  // The first entry spells out the pair type for the braced ones after it. Asking for 0 items of a
  // file that has some is refused too.
  for (auto [file, n] : {std::pair{"three.f32", 2}, {"three.f32", 4}, {"three.f32", 0}, {"partial.f32", 3}}) {
    const std::string path = dir + "/" + file;
    expectRefusal([&] { qv::readRaw<float>(path, n); }, "size mismatch " + path);
  }
  expectRefusal([&] { qv::readRaw<float>(dir + "/none", 1); }, "cannot open " + dir + "/none");
  // 2^63 - 1 floats need more bytes than 64 bits can count. The expected error is
  // std::length_error, not a size mismatch.
  EXPECT_THROW(qv::readRaw<float>(dir + "/three.f32", UINT64_MAX / 2), std::length_error);
}

TEST(MemberFiles, WholeFileReads) {
  const std::string dir = scratchDir();
  // The explicit length keeps the bytes after the embedded NUL, which must survive the read along
  // with the newline.
  const std::string bytes("a\0b\nc", 5);
  writeText(dir + "/t", bytes);
  EXPECT_EQ(qv::readFile(dir + "/t"), bytes);
  expectRefusal([&] { qv::readFile(dir + "/none"); }, "cannot open " + dir + "/none");
}

// Members are regular files: a FIFO would block the open for ever, a directory would read as
// 2^63 - 1 bytes. Both are refused at once, as a member that does not open; a bundle holding a FIFO
// is refused before any member opens.
TEST(MemberFiles, OnlyRegularFilesAreMembers) {
  const struct {
    std::function<void(const std::string&)> make;
    const char *before, *after;  // the manifest's refusal, around the bundle directory
  } cases[] = {
      {[](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "",
       ": manifest.json is neither a regular file nor a directory \xE2\x80\x94 refusing"},
      {[](const std::string& p) { std::filesystem::create_directories(p); }, "cannot open ", "/manifest.json"},
  };
  // A directory named manifest.json passes the check that stops the FIFO and fails only when it is
  // opened. The readers are asked for 0 bytes or items, so the file type alone causes their
  // refusal.
  for (const auto& c : cases) {
    const std::string dir = scratchDir();
    const std::string path = dir + "/manifest.json";
    c.make(path);
    expectRefusal([&] { qv::readFile(path); }, "cannot open " + path);
    expectRefusal([&] { qv::mapFile(path, 0); }, "cannot open " + path);
    expectRefusal([&] { qv::readRaw<float>(path, 0); }, "cannot open " + path);
    expectRefusal([&] { qv::loadManifest(dir); }, c.before + dir + c.after);
  }
}

}  // namespace
