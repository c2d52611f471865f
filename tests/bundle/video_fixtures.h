// Test fixtures made at test time in the build tree: JPEG frame directories written with stb and
// videos made with the ffmpeg command line from raw frames whose pixels encode their index.
#ifndef QV_TESTS_VIDEO_FIXTURES_H
#define QV_TESTS_VIDEO_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace fixtures {

using qv::test::scratchDir;
using qv::test::writeText;

// Luma of frame i: flat per frame, far enough apart that lossless or not, frames stay distinct.
inline uint8_t frameLuma(int i) { return static_cast<uint8_t>(20 + 7 * (i % 30)); }

// Writes frame_%06d.jpg files 0 .. n-1 of w x h into dir (created); every pixel of frame i is grey
// frameLuma(i). channels 1 writes grey-scale files.
void writeJpgFrames(const std::string& dir, int n, int w, int h, int channels = 3);

// Raw planar frames of the given pixel format ("yuv420p", "yuv444p", "yuv422p" or "rgb24"): luma (or
// every byte for rgb24) is frameLuma(i) with a horizontal ramp, chroma a pattern of its own.
std::vector<uint8_t> rawFrames(const std::string& pixFmt, int n, int w, int h);

// Runs ffmpeg on args (quiet, overwriting); fails the test when it fails. Returns the output path.
std::string ffmpeg(const std::string& args, const std::string& output);

// Encodes rawFrames(pixFmt, n, w, h) to output with the codec arguments, e.g. "-c:v libx264 -qp 0".
std::string encode(const std::string& pixFmt, int n, int w, int h, const std::string& codecArgs,
                   const std::string& output);

// Decodes a video to raw frames of pixFmt with the ffmpeg command line.
std::vector<uint8_t> decodeRaw(const std::string& video, const std::string& pixFmt);

}  // namespace fixtures

#endif
