// Driver frames at the bundle size: one JPEG frame decoded by stb (the engine's decoder) against
// libjpeg-turbo, and frames pulled through the cursor against a bare decode loop over the same source
// (JPEG directory and MP4 member).
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv_driver.h"

namespace {

constexpr int kW = 1280, kH = 720, kNT = 25;

const std::string& fixtureDir() {
  static const std::string dir = [] {
    const std::string d = std::string(QV_BINARY_DIR) + "/bench_fixtures/driver";
    std::filesystem::create_directories(d + "/frames");
    const std::string src = "-f lavfi -i testsrc2=size=" + std::to_string(kW) + "x" + std::to_string(kH) +
                            ":rate=25 -frames:v " + std::to_string(kNT);
    const std::string quiet = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    if (std::system((quiet + src + " -q:v 3 '" + d + "/frames/frame_%06d.jpg'").c_str()) != 0 ||
        std::system((quiet + src + " -c:v libx264 -pix_fmt yuv420p '" + d + "/driver.mp4'").c_str()) != 0)
      throw std::runtime_error("ffmpeg could not make the bench fixtures");
    // The encoder numbers frames from 1; the engine's directories from 0.
    for (int i = 0; i < kNT; ++i) {
      char from[64], to[64];
      std::snprintf(from, sizeof from, "/frames/frame_%06d.jpg", i + 1);
      std::snprintf(to, sizeof to, "/frames/frame_%06d.jpg", i);
      std::filesystem::rename(d + from, d + to);
    }
    return d;
  }();
  return dir;
}

void BM_JpegDecodeStb(benchmark::State& state) {
  const std::string path = fixtureDir() + "/frames/frame_000007.jpg";
  for (auto _ : state) {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb = qv::loadImageRGB(path, &w, &h);
    benchmark::DoNotOptimize(rgb.data());
  }
}

void BM_JpegDecodeLibjpegTurbo(benchmark::State& state) {
  const std::string path = fixtureDir() + "/frames/frame_000007.jpg";
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    std::vector<uint8_t> rgb(static_cast<size_t>(cinfo.output_width) * cinfo.output_height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = rgb.data() + static_cast<size_t>(cinfo.output_scanline) * cinfo.output_width * 3;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    benchmark::DoNotOptimize(rgb.data());
  }
}

std::unique_ptr<qv::driver::Source> source(bool mp4) {
  return mp4 ? qv::driver::openMp4(fixtureDir() + "/driver.mp4", kNT, kW, kH)
             : qv::driver::openJpgDir(fixtureDir() + "/frames", kNT, kW, kH);
}

// The loop a caller without the cursor would write: decode in sequence, rewinding after each loop.
void BM_BareDecodeLoop(benchmark::State& state) {
  std::unique_ptr<qv::driver::Source> src = source(state.range(0) != 0);
  std::vector<uint8_t> frame(src->frameBytes());
  int played = 0;
  for (auto _ : state) {
    if (played == kNT) {
      src->rewind();
      played = 0;
    }
    src->next(frame.data());
    ++played;
    benchmark::DoNotOptimize(frame.data());
  }
}

void BM_CursorPull(benchmark::State& state) {
  std::unique_ptr<qv::DriverCursor> cursor = qv::DriverCursor::over(source(state.range(0) != 0), 2, 11);
  std::vector<uint8_t> frame(cursor->frameBytes);
  for (auto _ : state) {
    cursor->pull(frame.data());
    benchmark::DoNotOptimize(frame.data());
  }
}

// The pointer form hands out the ring buffer itself: what the cursor costs without the copy.
void BM_CursorPullInPlace(benchmark::State& state) {
  std::unique_ptr<qv::DriverCursor> cursor = qv::DriverCursor::over(source(state.range(0) != 0), 2, 11);
  int got = -1;
  for (auto _ : state) benchmark::DoNotOptimize(cursor->pull(&got));
}

BENCHMARK(BM_JpegDecodeStb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecodeLibjpegTurbo)->Unit(benchmark::kMillisecond);
// Wall time per frame, and the CPU time of the whole process (decode threads included) per frame.
BENCHMARK(BM_BareDecodeLoop)->ArgName("mp4")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_CursorPull)->ArgName("mp4")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_CursorPullInPlace)->ArgName("mp4")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
