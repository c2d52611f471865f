/*
 * Makes frames whose brightness follows their index and turns them into JPEG directories or,
 * through a raw file and the ffmpeg command, into videos. encode() writes the output of
 * rawFrames() beside the video and passes it to ffmpeg(), and decodeRaw() goes the other way, so
 * both ends can be compared byte by byte. The ffmpeg program must be on the PATH, and the
 * intermediate files stay beside the videos.
 */
#include "video_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace fixtures {


// Returns void because ASSERT_TRUE needs it. The first failed write ends the loop.
void writeJpgFrames(const std::string& dir, int n, int w, int h, int channels) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * channels, frameLuma(i));
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%06d.jpg", i);
    ASSERT_TRUE(stbi_write_jpg((dir + name).c_str(), w, h, channels, px.data(), 95));
  }
}

std::vector<uint8_t> rawFrames(const std::string& pixFmt, int n, int w, int h) {
  const size_t luma = static_cast<size_t>(w) * h;
  size_t chroma = 0;
  // Odd sizes round up: a 5x3 frame has 15 luma samples and 3 * 2 = 6 in each chroma plane, 27
  // bytes in all.
  if (pixFmt == "yuv420p") chroma = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
  if (pixFmt == "yuv422p") chroma = static_cast<size_t>((w + 1) / 2) * h;
  if (pixFmt == "yuv444p") chroma = luma;
  const size_t planes = pixFmt == "rgb24" ? 3 * luma : luma + 2 * chroma;
  std::vector<uint8_t> out;
  out.reserve(planes * n);
  for (int i = 0; i < n; ++i) {
    if (pixFmt == "rgb24") {
      for (size_t p = 0; p < 3 * luma; ++p) out.push_back(frameLuma(i));
      continue;
    }
    // The ramp adds at most 15 to a luma of at most 223, so the byte never wraps.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) out.push_back(static_cast<uint8_t>(frameLuma(i) + (x * 3) % 16));
    // The two chroma planes follow different patterns, so swapped planes would show.
    for (size_t c = 0; c < chroma; ++c) out.push_back(static_cast<uint8_t>(100 + (c * 5 + i) % 60));
    for (size_t c = 0; c < chroma; ++c) out.push_back(static_cast<uint8_t>(90 + (c * 11 + 2 * i) % 80));
  }
  return out;
}

// The output path is put in single quotes for the shell, so it must not contain one.
std::string ffmpeg(const std::string& args, const std::string& output) {
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + output + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return output;
}


std::string encode(const std::string& pixFmt, int n, int w, int h, const std::string& codecArgs,
                   const std::string& output) {
  const std::vector<uint8_t> raw = rawFrames(pixFmt, n, w, h);
  const std::string rawPath = output + ".raw";
  writeText(rawPath, std::string(raw.begin(), raw.end()));
  // Raw video has no header, so format, size and rate must stand before -i. The codec arguments
  // after it apply to the output.
  return ffmpeg("-f rawvideo -pix_fmt " + pixFmt + " -s " + std::to_string(w) + "x" + std::to_string(h) +
                    " -r 25 -i '" + rawPath + "' " + codecArgs,
                output);
}

std::vector<uint8_t> decodeRaw(const std::string& video, const std::string& pixFmt) {
  const std::string out = ffmpeg("-i '" + video + "' -f rawvideo -pix_fmt " + pixFmt, video + "." + pixFmt);
  std::ifstream f(out, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace fixtures
