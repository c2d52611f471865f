// The JPEG frame-directory source and the image-file helpers.
#include <gtest/gtest.h>

#include "error_of.h"

#include <filesystem>

#include "qv/qv_driver.h"
#include "video_fixtures.h"

namespace {

using qv::test::errorOf;

// Decoded JPEG greys stay within a few levels of what was written.
void expectGrey(const std::vector<uint8_t>& frame, int luma) {
  // 97 leaves 1 when divided by 3, so successive samples move through the three channels: bytes 0,
  // 97 and 194 fall in channels 0, 1 and 2.
  for (size_t i = 0; i < frame.size(); i += 97) ASSERT_NEAR(frame[i], luma, 3) << "byte " << i;
}

TEST(JpgDirSource, PlaysEveryFrameThenEndsUntilRewindOrSeek) {
  const std::string dir = fixtures::scratchDir() + "/frames";
  fixtures::writeJpgFrames(dir, 4, 32, 16);
  auto src = qv::driver::openJpgDir(dir, 4, 32, 16);
  EXPECT_EQ(src->name(), "jpg/stb");
  EXPECT_EQ(src->frameBytes(), 32u * 16 * 3);
  EXPECT_EQ(src->residentBytes(), 0u);
  std::vector<uint8_t> frame(src->frameBytes());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(src->next(frame.data()));
    expectGrey(frame, fixtures::frameLuma(i));
  }
  EXPECT_FALSE(src->next(frame.data()));
  // A second call at the end has to report it again rather than wrap; looping is left to the
  // caller's rewind.
  EXPECT_FALSE(src->next(frame.data()));
  src->rewind();
  ASSERT_TRUE(src->next(frame.data()));
  expectGrey(frame, fixtures::frameLuma(0));
  src->seek(3);
  ASSERT_TRUE(src->next(frame.data()));
  expectGrey(frame, fixtures::frameLuma(3));
}

TEST(JpgDirSource, RefusesSeeksOutsideTheLoop) {
  const std::string dir = fixtures::scratchDir();
  // The directory is empty: opening needs no frame to exist, and seek checks the index against the
  // count of 4, so 0 to 3 are valid.
  auto src = qv::driver::openJpgDir(dir, 4, 32, 16);
  for (int i : {-1, 4, 1000})
    EXPECT_EQ(errorOf([&] { src->seek(i); }), "qv_driver: seek outside the member") << i;
}

TEST(JpgDirSource, RefusesAFrameOfAnotherSizeAndStaysOnIt) {
  const std::string dir = fixtures::scratchDir();
  fixtures::writeJpgFrames(dir, 2, 64, 36);
  auto src = qv::driver::openJpgDir(dir, 2, 64, 40);
  // The sevens show whether a refused frame was partly written.
  std::vector<uint8_t> frame(src->frameBytes(), 7);
  const std::string refusal = "qv_driver: " + dir + "/frame_000000.jpg is 64x36, the manifest says 64x40 \xE2\x80\x94 refusing";
  EXPECT_EQ(errorOf([&] { src->next(frame.data()); }), refusal);
  // A refused frame does not advance the position, so the retry names frame_000000 again, not the
  // next file.
  EXPECT_EQ(errorOf([&] { src->next(frame.data()); }), refusal);
  EXPECT_EQ(frame, std::vector<uint8_t>(frame.size(), 7));
}

TEST(JpgDirSource, MissingFrameFailsWithItsPath) {
  const std::string dir = fixtures::scratchDir();
  fixtures::writeJpgFrames(dir, 2, 16, 16);
  std::filesystem::remove(dir + "/frame_000001.jpg");
  // Opening does not notice the gap; frame 0 plays, and the error names the missing file when its
  // turn comes.
  auto src = qv::driver::openJpgDir(dir, 3, 16, 16);
  std::vector<uint8_t> frame(src->frameBytes());
  ASSERT_TRUE(src->next(frame.data()));
  EXPECT_EQ(errorOf([&] { src->next(frame.data()); }), "decode failed: " + dir + "/frame_000001.jpg");
}

TEST(JpgDirSource, ExpandsGreyScaleFrames) {
  const std::string dir = fixtures::scratchDir();
  fixtures::writeJpgFrames(dir, 1, 24, 8, 1);
  auto src = qv::driver::openJpgDir(dir, 1, 24, 8);
  std::vector<uint8_t> frame(src->frameBytes());
  ASSERT_TRUE(src->next(frame.data()));
  // The buffer holds three bytes a pixel, 576 for 24x8, and the samples reach all three channels,
  // so the grey has to be copied into each.
  expectGrey(frame, fixtures::frameLuma(0));
}

TEST(JpgDirSource, LongDirectoryNamesAreNotCutShort) {
  // The path is built from parts of 100 characters because file systems commonly cap a single name
  // at 255, while the whole grows to at least 1200.
  std::string dir = fixtures::scratchDir();
  while (dir.size() < 1200) dir += "/" + std::string(100, 'd');
  fixtures::writeJpgFrames(dir, 1, 8, 8);
  auto src = qv::driver::openJpgDir(dir, 1, 8, 8);
  std::vector<uint8_t> frame(src->frameBytes());
  EXPECT_TRUE(src->next(frame.data()));
}

TEST(ImageFiles, PngRoundTripsAndFailuresNameThePath) {
  const std::string dir = fixtures::scratchDir();
  std::vector<uint8_t> rgb(5 * 3 * 3);
  // The product wraps at 256: index 16 gives 272, stored as 16. PNG is lossless, so the 45 bytes
  // have to come back exactly.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 17);
  qv::writePNG(dir + "/a.png", rgb.data(), 5, 3);
  int w = 0, h = 0;
  EXPECT_EQ(qv::loadImageRGB(dir + "/a.png", &w, &h), rgb);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 3);
  EXPECT_EQ(errorOf([&] { qv::loadImageRGB(dir + "/missing.png", &w, &h); }), "decode failed: " + dir + "/missing.png");
  // writePNG does not create missing directories.
  EXPECT_EQ(errorOf([&] { qv::writePNG(dir + "/no/such/dir.png", rgb.data(), 5, 3); }),
            "png write failed: " + dir + "/no/such/dir.png");
}

}  // namespace
