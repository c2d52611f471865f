// The FFmpeg frame sources: MP4 driver videos to RGB24, HEVC 4:4:4 warp priors to binary16 planes.
#include <gtest/gtest.h>

#include "child_text.h"
#include "error_of.h"
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

extern "C" {
#include <libavcodec/version.h>
}

#include "qv/qv_driver.h"
#include "video_fixtures.h"

namespace {

// Width and height differ so that a swap of the two would show. Both are even, so the 4:2:0 chroma
// planes are exactly half size each way. One such frame takes 64 * 48 * 3 / 2 = 4608 bytes, and
// valid frame indices run from 0 to 11.
constexpr int kW = 64, kH = 48, kNT = 12;
// Refusals are compared byte for byte, so the spaces on both sides of the dash belong to the
// expected text.
const char* kDash = " \xE2\x80\x94 ";

using qv::test::errorOf;

// Saturates before the cast. The cast alone would wrap, turning 256 into 0 and -1 into 255.
uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// RGB24 of one yuv420p frame by the row-kernel formula.
std::vector<uint8_t> rgbOf420(const uint8_t* f, int w, int h) {
  // The three planes lie back to back without row padding. For 64x48, U starts at byte 3072 and V
  // at 3840. Odd sizes would break this layout, because the halves are integer divisions.
  const uint8_t* Y = f;
  const uint8_t* U = f + w * h;
  const uint8_t* V = U + (w / 2) * (h / 2);
  std::vector<uint8_t> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Fixed point with 8 fraction bits; the 128 rounds to nearest. Luma 16 gives 128 >> 8 = 0,
      // and luma 235 gives (298 * 219 + 128) >> 8 = 255.
      const int c = 298 * (Y[y * w + x] - 16) + 128;
      // Each chroma sample serves a 2x2 block without interpolation: columns 6 and 7 both read
      // chroma column 3.
      const int cb = U[(y / 2) * (w / 2) + x / 2] - 128, cr = V[(y / 2) * (w / 2) + x / 2] - 128;
      out.push_back(clamp8((c + 409 * cr) >> 8));
      out.push_back(clamp8((c - 100 * cb - 208 * cr) >> 8));
      out.push_back(clamp8((c + 516 * cb) >> 8));
    }
  return out;
}

// Binary16 planes of one yuv444p frame by the 16-bit fixed-point formula.
std::vector<uint16_t> planesOf444(const uint8_t* f, int w, int h) {
  // Output is planar, all R, then all G, then all B, unlike the interleaved bytes of rgbOf420.
  // Chroma has full resolution here, so one index p addresses the same pixel in all three input
  // planes.
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<uint16_t> out(3 * n);
  for (size_t p = 0; p < n; ++p) {
    // The same conversion with 16 fraction bits, where 32768 is the rounding half. Luma 235 with
    // neutral chroma gives (219 * 76312 + 32768) >> 16 = 255.
    const int y = (f[p] - 16) * 76312, cb = f[n + p] - 128, cr = f[2 * n + p] - 128;
    const int rgb[3] = {(y + 104600 * cr + 32768) >> 16, (y - 25672 * cb - 53280 * cr + 32768) >> 16,
                        (y + 132200 * cb + 32768) >> 16};
    // The value is clamped to a whole 8-bit level before the division, so a plane holds at most
    // 256 distinct values and 255 becomes exactly 1.0. Dividing first and clamping later would
    // keep levels the source is not expected to deliver.
    for (int c = 0; c < 3; ++c) out[c * n + p] = qv::f32ToF16(clamp8(rgb[c]) / 255.0f);
  }
  return out;
}

// Quantiser 0 makes x264 lossless for this format, which lets tests compare decoded samples with
// the written ones. The file name is fixed, so one directory holds one such clip, and the playlist
// fixtures refer to it as d.mp4.
std::string h264(const std::string& dir, int n = kNT, const std::string& extra = "") {
  return fixtures::encode("yuv420p", n, kW, kH, "-c:v libx264 -qp 0 -pix_fmt yuv420p " + extra, dir + "/d.mp4");
}

// Priors are square, since openPriorHevc takes a single side length. Lossless coding keeps the
// samples exact, and the x265 log level keeps the encoder's chatter down.
std::string hevc444(const std::string& dir, const std::string& pixFmt = "yuv444p") {
  return fixtures::encode(pixFmt, kNT, kW, kW, "-c:v libx265 -x265-params lossless=1:log-level=error -tag:v hvc1",
                          dir + "/p.mov");
}

// The expected pixels come from a separate decode to raw samples, converted by rgbOf420, so the
// source is not compared with itself.
TEST(Mp4Source, FramesAreTheRowKernelOfTheDecodedSamplesAndSeeksDecodeForward) {
  const std::string dir = fixtures::scratchDir();
  const std::string mp4 = h264(dir);
  const std::vector<uint8_t> raw = fixtures::decodeRaw(mp4, "yuv420p");
  const size_t yuvBytes = kW * kH * 3 / 2;
  ASSERT_EQ(raw.size(), yuvBytes * kNT);
  // Lossless: the decoded samples are the frames written, so each index is recognisable.
  ASSERT_EQ(raw, fixtures::rawFrames("yuv420p", kNT, kW, kH));

  // The count and size passed here stand for the manifest's claims and match the clip, so opening
  // must succeed.
  auto src = qv::driver::openMp4(mp4, kNT, kW, kH);
  EXPECT_EQ(src->frameBytes(), static_cast<size_t>(kW * kH * 3));
  std::vector<uint8_t> frame(src->frameBytes());
  // Each call fills the caller's buffer and moves on by one frame. After the twelfth frame the
  // call returns false and does not throw.
  for (int i = 0; i < kNT; ++i) {
    ASSERT_TRUE(src->next(frame.data())) << i;
    ASSERT_EQ(frame, rgbOf420(raw.data() + i * yuvBytes, kW, kH)) << "frame " << i;
  }
  EXPECT_FALSE(src->next(frame.data()));
  // The order covers a jump back from the end, a further step back, a repeat of the frame just
  // read (the position is then 4), a jump forward to the last frame and a return to the first.
  for (int i : {5, 3, 3, 11, 0}) {
    src->seek(i);
    ASSERT_TRUE(src->next(frame.data()));
    ASSERT_EQ(frame, rgbOf420(raw.data() + i * yuvBytes, kW, kH)) << "after seek " << i;
  }
  // Frame 0 has just been read, so without the rewind the next call would deliver frame 1.
  src->rewind();
  ASSERT_TRUE(src->next(frame.data()));
  EXPECT_EQ(frame, rgbOf420(raw.data(), kW, kH));
  // The reported memory must exceed nine decoded 4:2:0 frames, 9 * 4608 = 41472 bytes.
  EXPECT_GT(src->residentBytes(), static_cast<size_t>(kW * kH * 3 / 2) * 9);
  // These are the nearest indices on either side of the valid range 0..11.
  EXPECT_EQ(errorOf([&] { src->seek(kNT); }), "qv_driver: seek outside the member");
  EXPECT_EQ(errorOf([&] { src->seek(-1); }), "qv_driver: seek outside the member");
}

TEST(Mp4Source, OpenRefusesWhatTheManifestDoesNotDescribe) {
  const std::string dir = fixtures::scratchDir();
  const std::string mp4 = h264(dir);
  // A well-formed container that holds only sound: it passes the container check and must fail at
  // the later search for a video stream, with its own message.
  const std::string audio = fixtures::ffmpeg("-f lavfi -i anullsrc=r=16000:cl=mono -t 0.2 -c:a aac", dir + "/a.mp4");
  fixtures::writeText(dir + "/text.mp4", "not a video at all\n");
  // A playlist under a member name must not make the demuxer open other files.
  fixtures::writeText(dir + "/list.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nd.mp4\n#EXT-X-ENDLIST\n");
  // The concat script and the session description below it are further text formats that direct a
  // demuxer to other inputs, one to a file and one to a network stream. Both must end in the same
  // refusal as plain text.
  fixtures::writeText(dir + "/concat.mp4", "ffconcat version 1.0\nfile 'd.mp4'\n");
  fixtures::writeText(dir + "/session.mp4", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=d\nc=IN IP4 127.0.0.1\nt=0 0\n"
                                            "m=video 9 RTP/AVP 96\na=rtpmap:96 H264/90000\n");
  // The numbers are what the manifest is supposed to say, not what the file holds.
  struct Case {
    std::string path;
    int nt, w, h;
    std::string refusal;
  };
  // Each mismatch row has one wrong claim: the first only the frame count, the second only the
  // height (40 against 48). That ties each message to its own check.
  const Case cases[] = {
      {mp4, 10, kW, kH,
       "qv_driver: " + mp4 + " carries 12 frames, the manifest says NT=10" + kDash + "member/manifest mismatch, refusing"},
      {mp4, kNT, kW, 40, "qv_driver: " + mp4 + " is 64x48, the manifest says 64x40" + kDash + "refusing to rescale the driver"},
      {audio, kNT, kW, kH, "qv_driver: " + audio + " has no video stream"},
      {dir + "/text.mp4", kNT, kW, kH, "qv_driver: " + dir + "/text.mp4 is not a readable container"},
      {dir + "/list.mp4", kNT, kW, kH, "qv_driver: " + dir + "/list.mp4 is not a readable container"},
      {dir + "/concat.mp4", kNT, kW, kH, "qv_driver: " + dir + "/concat.mp4 is not a readable container"},
      {dir + "/session.mp4", kNT, kW, kH, "qv_driver: " + dir + "/session.mp4 is not a readable container"},
      {dir + "/missing.mp4", kNT, kW, kH, "qv_driver: " + dir + "/missing.mp4 is not a readable container"},
  };
  // The full message is compared, path included, so a changed wording fails here too.
  for (const Case& c : cases)
    EXPECT_EQ(errorOf([&] { qv::driver::openMp4(c.path, c.nt, c.w, c.h); }), c.refusal);
}

TEST(Mp4Source, AStreamWithoutAFrameCountOpensAndEndsWhereItEnds) {
  const std::string dir = fixtures::scratchDir();
  // A fragmented file with an empty header carries no frame total up front, so the count cannot be
  // held against the manifest on opening.
  const std::string mp4 = h264(dir, 8, "-movflags frag_keyframe+empty_moov");
  // The claim is 12 frames although 8 were encoded; opening must still succeed.
  auto src = qv::driver::openMp4(mp4, kNT, kW, kH);
  std::vector<uint8_t> frame(src->frameBytes());
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(src->next(frame.data())) << i;
  EXPECT_FALSE(src->next(frame.data()));
  // Index 10 lies inside the claimed 0..11, so the range check lets it through. The failure comes
  // from decoding forward and running out after frame 8.
  EXPECT_EQ(errorOf([&] { src->seek(10); }), "qv_driver: " + mp4 + " ended at frame 8 while seeking to 10");
}

// Opening succeeds for both clips, and the layout is judged on the first decoded frame. That is
// why only next() sits inside errorOf: a refusal in openMp4 would escape and fail the test.
TEST(Mp4Source, OtherPixelLayoutsAreRefusedAtTheFirstFrame) {
  const std::string dir = fixtures::scratchDir();
  const std::string tail = ", not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12)" +
                           std::string(kDash) + "refusing rather than pasting onto a different pixel domain";
  const std::string yuv422 =
      fixtures::encode("yuv422p", 3, kW, kH, "-c:v libx264 -qp 0 -pix_fmt yuv422p", dir + "/422.mp4");
  // libx264rgb stores planar RGB, so the decoder reports gbrp and not the rgb24 that was fed in.
  const std::string rgb = fixtures::encode("rgb24", 3, kW, kH, "-c:v libx264rgb -qp 0", dir + "/rgb.mp4");
  for (const auto& [path, fmt] : {std::pair{yuv422, "yuv422p"}, std::pair{rgb, "gbrp"}}) {
    auto src = qv::driver::openMp4(path, 3, kW, kH);
    std::vector<uint8_t> frame(src->frameBytes());
    EXPECT_EQ(errorOf([&] { src->next(frame.data()); }), "qv_driver: " + path + " decoded to " + fmt + tail);
  }
}

// Three frames, then parameter sets for another picture: one 20 times larger each way, and the same
// picture transposed. Each plays in a child with 160 MB of address space to spare, too little for the
// frame threads to hold a few of the large pictures (46 MB each): the frames before the change arrive
// as encoded, then the source refuses, the large picture failing in the decoder before it is allocated.
TEST(Mp4Source, APictureThatChangesMidStreamIsRefusedAfterTheFramesBeforeIt) {
  // The large picture is 6400x4800, or 46,080,000 bytes in 4:2:0, so the child's spare 167,772,160
  // bytes hold three of them and not four.
  constexpr int w = 320, h = 240, before = 3, after = 2;
  const std::string dir = fixtures::scratchDir();
  // Raw H.264 output has no container around it, which allows two encodes to be joined by
  // appending bytes.
  const std::string head = fixtures::encode("yuv420p", before, w, h, "-c:v libx264 -qp 0 -pix_fmt yuv420p -f h264",
                                            dir + "/head.h264");
  const std::vector<uint8_t> raw = fixtures::rawFrames("yuv420p", before, w, h);
  // The cases reach different checks. The grown picture ends as a decode fault. The transposed one
  // needs exactly as many bytes as the original, so memory cannot stop it and the size comparison
  // has to.
  const struct {
    const char* name;
    int w, h;
    std::string refusal;  // after the path
  } cases[] = {
      {"grows", 20 * w, 20 * h, " decode fault at frame 3 ("},
      {"transposed", h, w, " changed size mid-stream" + std::string(kDash) + "refusing"},
  };
  for (const auto& c : cases) {
    const std::string tail = fixtures::ffmpeg("-f lavfi -i color=c=gray:s=" + std::to_string(c.w) + "x" +
                                                  std::to_string(c.h) + ":r=25 -frames:v " + std::to_string(after) +
                                                  " -c:v libx264 -preset ultrafast -threads 1 -pix_fmt yuv420p -f h264",
                                              dir + "/" + c.name + ".h264");
    // This file is rewritten for each case, and only the MP4 made from it has a name of its own.
    fixtures::writeText(dir + "/joined.h264", qv::test::readText(head) + qv::test::readText(tail));
    // The stream is copied, not encoded again, so the second set of parameters stays in the middle
    // of it.
    const std::string mp4 = fixtures::ffmpeg("-f h264 -r 25 -i '" + dir + "/joined.h264' -c:v copy",
                                             dir + "/" + c.name + ".mp4");
    const std::string played = qv::test::textFromChild([&] {
      // The cap must come before the source is opened, so that the decoder and its threads start
      // under it.
      qv::test::capAddressSpace(uint64_t{160} << 20);
      int delivered = 0;
      const std::string refusal = errorOf([&] {
        auto src = qv::driver::openMp4(mp4, before + after, w, h);
        std::vector<uint8_t> frame(src->frameBytes());
        while (src->next(frame.data())) {
          // A wrong picture or a fourth delivered frame leaves the lambda without an exception.
          // The refusal text is then missing and the comparison below fails. Frame 2 starts at 2 *
          // 320 * 240 * 3 / 2 = 230400.
          if (delivered == before || frame != rgbOf420(raw.data() + delivered * w * h * 3 / 2, w, h)) return;
          ++delivered;
        }
      });
      // The child can hand back only text, so the frame count and the refusal travel in one
      // string.
      return std::to_string(delivered) + " frames as encoded, then: " + refusal;
    });
    const std::string want = "3 frames as encoded, then: qv_driver: " + mp4 + c.refusal;
    // An expected text ending in an open bracket is matched as a prefix, with a closing bracket
    // required at the end. Other texts must match in full.
    if (c.refusal.back() == '(')  // FFmpeg's own error text follows
      EXPECT_TRUE(played.rfind(want, 0) == 0 && played.back() == ')') << c.name << ": " << played;
    else
      EXPECT_EQ(played, want) << c.name;
  }
}

// The first track's tables patched to claim 80 million one-byte samples in one chunk, of one duration:
// a driver and a warp prior of a few KB each, refused before the demuxer indexes the samples, in a
// child whose address space could not hold that index (24 bytes an entry).
TEST(Mp4Source, SampleTablesClaimingMoreSamplesThanBytesAreRefusedBeforeIndexing) {
  const std::string dir = fixtures::scratchDir();
  // Takes the bytes by value, so the patched text is a copy. Fields are overwritten in place and
  // the file length stays the same.
  auto claim80m = [](std::string bytes) {
    auto put = [&](const char* box, size_t at, uint32_t v) {
      // A box begins with a 4-byte size followed by its 4-letter type, so its start is 4 bytes
      // before the name found. Offsets passed to put count from that start.
      const size_t start = bytes.find(box) - 4;
      // Fields are big-endian: 80000000 is 0x04C4B400 and is written as 04, C4, B4, 00.
      for (int i = 0; i < 4; ++i) bytes[start + at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    // A nonzero common sample size means that no per-sample size list is needed, which is how a
    // file of a few KB can claim so many samples. The count has to agree in all three tables for
    // the claim to be consistent.
    put("stsz", 12, 1), put("stsz", 16, 80000000);  // sample size, sample count
    put("stsc", 20, 80000000);                      // the first entry's samples per chunk
    put("stts", 16, 80000000);                      // the first entry's sample count
    return bytes;
  };
  // The opener is kept with its source so that the driver and the prior path go through identical
  // steps.
  const struct {
    const char* name;
    std::string source;
    std::function<void(const std::string&)> open;
  } cases[] = {
      {"driver", h264(dir, 3), [](const std::string& p) { qv::driver::openMp4(p, 3, kW, kH); }},
      {"warp prior", hevc444(dir), [](const std::string& p) { qv::driver::openPriorHevc(p, kNT, kW); }},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name + ".mp4";
    const std::string bytes = claim80m(qv::test::readText(c.source));
    fixtures::writeText(path, bytes);
    const std::string text = qv::test::textFromChild([&] {
      // An index of 80000000 entries at 24 bytes would take 1.92 GB, far above this headroom of
      // 268,435,456 bytes.
      qv::test::capAddressSpace(uint64_t{256} << 20);
      return errorOf([&] { c.open(path); });
    });
    EXPECT_EQ(text, "qv_driver: " + path + ": track 0 declares 80000000 samples in a member of " +
                        std::to_string(bytes.size()) + " bytes" + kDash + "refusing a sample table the file cannot hold")
        << c.name;
  }
}

TEST(Mp4Source, TheHardwareDecoderFallsBackOrIsNotAttempted) {
  const std::string dir = fixtures::scratchDir();
  const std::string mp4 = h264(dir);
  // "libavcodec " is 11 characters long, so this takes the version between that prefix and the
  // next space.
  const std::string version = qv::movieDecoderBuild().substr(11, qv::movieDecoderBuild().find(' ', 11) - 11);

  // Clears a value inherited from the caller's environment, which would otherwise decide the
  // outcome of the first half.
  unsetenv("QV_DRIVER_HWDEC");
  testing::internal::CaptureStderr();
  auto src = qv::driver::openMp4(mp4, kNT, kW, kH);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(src->name(), "mp4/libavcodec " + version + " h264");
  // The notice is searched for within the log, so other lines on stderr do not matter. This half
  // expects h264_cuvid to refuse the clip on the machine running the test.
  EXPECT_NE(log.find("[qv-driver] h264_cuvid refused " + mp4 + kDash +
                     "falling back to the software h264 decoder (same samples, more CPU)\n"),
            std::string::npos)
      << log;

  setenv("QV_DRIVER_HWDEC", "0", 1);
  // The prior is encoded before the capture starts, because the log below is compared whole and
  // encoder output would spoil it.
  const std::string prior = hevc444(dir);
  testing::internal::CaptureStderr();
  auto hevc = qv::driver::openPriorHevc(prior, kNT, kW);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(hevc->name(), "hevc444/libavcodec " + version + " hevc");
  EXPECT_EQ(log, "[qv-driver] QV_DRIVER_HWDEC=0" + std::string(kDash) +
                     "h264_cuvid not attempted; the software decoder is the one decoder on this fleet (same samples)\n");
  // Restores the unset state for later tests in this process. The EXPECT checks above do not
  // return early, so a mismatch there still reaches this line.
  unsetenv("QV_DRIVER_HWDEC");
}

TEST(HevcPriorSource, FramesAreBinary16PlanesOfTheDecodedSamples) {
  const std::string dir = fixtures::scratchDir();
  const std::string prior = hevc444(dir);
  const std::vector<uint8_t> raw = fixtures::decodeRaw(prior, "yuv444p");
  const size_t yuvBytes = kW * kW * 3;
  ASSERT_EQ(raw, fixtures::rawFrames("yuv444p", kNT, kW, kW));
  auto src = qv::driver::openPriorHevc(prior, kNT, kW);
  // Six bytes a pixel: three planes of 2-byte values, 24576 bytes for 64x64. The buffer below
  // therefore has 3 * 64 * 64 elements and is passed as bytes.
  EXPECT_EQ(src->frameBytes(), static_cast<size_t>(kW * kW * 6));
  std::vector<uint16_t> planes(kW * kW * 3);
  for (int i : {0, 1, 2}) {
    ASSERT_TRUE(src->next(reinterpret_cast<uint8_t*>(planes.data())));
    ASSERT_EQ(planes, planesOf444(raw.data() + i * yuvBytes, kW, kW)) << "frame " << i;
  }
  // Three frames have been read, so this jumps forward over frames 3 to 8.
  src->seek(9);
  ASSERT_TRUE(src->next(reinterpret_cast<uint8_t*>(planes.data())));
  EXPECT_EQ(planes, planesOf444(raw.data() + 9 * yuvBytes, kW, kW));
}

// A prior may be a bare HEVC stream (chosen by its start code) as well as a MOV member; a playlist
// under the prior's name is read as neither and refused.
TEST(HevcPriorSource, ABareStreamPlaysAndAPlaylistIsRefused) {
  const std::string dir = fixtures::scratchDir();
  const std::string bare = fixtures::encode("yuv444p", kNT, kW, kW,
                                            "-c:v libx265 -x265-params lossless=1:log-level=error -f hevc", dir + "/p.hevc");
  const std::vector<uint8_t> raw = fixtures::rawFrames("yuv444p", kNT, kW, kW);
  auto src = qv::driver::openPriorHevc(bare, kNT, kW);
  std::vector<uint16_t> planes(kW * kW * 3);
  // All twelve frames are compared because a bare stream has no container table of frames to rely
  // on.
  for (int i = 0; i < kNT; ++i) {
    ASSERT_TRUE(src->next(reinterpret_cast<uint8_t*>(planes.data())));
    ASSERT_EQ(planes, planesOf444(raw.data() + i * kW * kW * 3, kW, kW)) << "frame " << i;
  }
  // The playlist names the stream written above, which exists, so the refusal cannot be blamed on
  // a missing target.
  fixtures::writeText(dir + "/list.mov", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\np.hevc\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(errorOf([&] { qv::driver::openPriorHevc(dir + "/list.mov", kNT, kW); }),
            "qv_driver: " + dir + "/list.mov is not a readable container");
}

TEST(HevcPriorSource, ChannelsClampToTheUnitRangeOneByOne) {
  const std::string dir = fixtures::scratchDir();
  // The side must agree with the 16x16 written out in the ffmpeg command below.
  const int w = 16;
  // Columns: white, black, R and B above 255, R and B below 0, R above and B below at once.
  const uint8_t columns[][3] = {{235, 128, 128}, {16, 128, 128}, {255, 255, 255}, {0, 0, 0}, {235, 0, 255}};
  std::string raw(w * w * 3, '\0');
  // Fills plane after plane; the five colours repeat along each row, and every row is the same.
  for (int p = 0; p < w * w; ++p)
    for (int c = 0; c < 3; ++c) raw[c * w * w + p] = static_cast<char>(columns[(p % w) % 5][c]);
  fixtures::writeText(dir + "/f.yuv", raw);
  const std::string prior = fixtures::ffmpeg(
      "-f rawvideo -pix_fmt yuv444p -s 16x16 -i '" + dir + "/f.yuv' -c:v libx265 -x265-params lossless=1:log-level=error",
      dir + "/c.mov");
  auto src = qv::driver::openPriorHevc(prior, 1, w);
  std::vector<uint16_t> planes(w * w * 3);
  ASSERT_TRUE(src->next(reinterpret_cast<uint8_t*>(planes.data())));
  EXPECT_EQ(planes, planesOf444(reinterpret_cast<const uint8_t*>(raw.data()), w, w));
  // Reads row 0 only, since the comparison above has already covered every row.
  auto at = [&](int c, int x) { return planes[c * w * w + x]; };
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(at(c, 0), 0x3C00) << c;
    EXPECT_EQ(at(c, 1), 0x0000) << c;
  }
  // Green is left out because it does not clamp in these columns: it comes to 125 in column 2 and
  // 136 in column 3.
  for (int c : {0, 2}) {
    EXPECT_EQ(at(c, 2), 0x3C00) << c;
    EXPECT_EQ(at(c, 3), 0x0000) << c;
  }
  EXPECT_EQ(at(0, 4), 0x3C00);
  EXPECT_EQ(at(2, 4), 0x0000);
}

TEST(HevcPriorSource, ASubsampledPriorIsRefused) {
  const std::string dir = fixtures::scratchDir();
  const std::string prior = fixtures::encode("yuv420p", 2, kW, kW, "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p",
                                             dir + "/p420.mov");
  // Opening does not reject the 4:2:0 prior; the refusal comes with the first decoded frame.
  auto src = qv::driver::openPriorHevc(prior, 2, kW);
  std::vector<uint8_t> frame(src->frameBytes());
  EXPECT_EQ(errorOf([&] { src->next(frame.data()); }),
            "qv_driver: " + prior + " decoded to yuv420p, not the yuv444p a warp prior is authored in" + kDash +
                "a subsampled prior is a different mouth, refusing");
}

TEST(MovieDecoder, BuildTextAndScalarBinary16) {
  // Searching backwards from position 0 is a prefix test. The dot after the major number stops 6
  // from matching 60.
  EXPECT_EQ(qv::movieDecoderBuild().rfind("libavcodec " + std::to_string(LIBAVCODEC_VERSION_MAJOR) + ".", 0), 0u);
  EXPECT_NE(qv::movieDecoderBuild().find(" / --"), std::string::npos);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x;
    uint16_t h;
  };
  // The largest finite binary16 value is 65504. 65519 still rounds down to it, while 65520 is
  // halfway to 65536 and goes to infinity. NaN is expected as infinity with its sign kept, and
  // 1e-9 is too small and becomes zero.
  const Case cases[] = {{1.0f, 0x3C00}, {1e-9f, 0x0000}, {1e5f, 0x7C00}, {nan, 0x7C00}, {-nan, 0xFC00},
                        {1.0f / 255.0f, 0x1C04}, {65519.0f, 0x7BFF}, {65520.0f, 0x7C00}, {-0.0f, 0x8000}};
  for (const Case& c : cases) EXPECT_EQ(qv::f32ToF16(c.x), c.h) << c.x;
}

}  // namespace
