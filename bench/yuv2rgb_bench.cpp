// 1080p 4:2:0 frames to RGB24: the engine's row kernel against libswscale (speed only; the two round
// differently).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "qv/qv_driver.h"

namespace {

// Each benchmark builds its own Frame from the same fixed seed, so both convert identical pixels.
// Buffer filling and scaler setup happen before the timed loops, and one iteration converts one
// whole frame, so the reported items per second are frames per second.
constexpr int kW = 1920, kH = 1080;

struct Frame {
  std::vector<uint8_t> y, u, v, rgb;
  // Each chroma plane takes 960 * 1080 / 2 = 518400 bytes, a quarter of the luma plane's 2073600.
  Frame() : y(kW * kH), u(kW / 2 * kH / 2), v(kW / 2 * kH / 2), rgb(kW * kH * 3) {
    std::mt19937 rng(1);
    for (auto* plane : {&y, &u, &v})
      for (auto& b : *plane) b = static_cast<uint8_t>(rng());
  }
};

void BM_Yuv420RowToRgb24(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    // Two luma rows share one chroma row: rows 6 and 7 both read chroma row 3, at offset 3 * 960 =
    // 2880.
    for (int r = 0; r < kH; ++r)
      qv::simd::yuv420RowToRgb24(f.y.data() + r * kW, f.u.data() + (r >> 1) * (kW / 2), f.v.data() + (r >> 1) * (kW / 2),
                                 kW, 1, f.rgb.data() + static_cast<size_t>(r) * kW * 3);
    benchmark::DoNotOptimize(f.rgb.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SwsScaleToRgb24(benchmark::State& state) {
  Frame f;
  SwsContext* sws =
      sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  const uint8_t* src[3] = {f.y.data(), f.u.data(), f.v.data()};
  const int srcStride[3] = {kW, kW / 2, kW / 2};
  uint8_t* dst[1] = {f.rgb.data()};
  const int dstStride[1] = {kW * 3};
  for (auto _ : state) {
    sws_scale(sws, src, srcStride, 0, kH, dst, dstStride);
    benchmark::DoNotOptimize(f.rgb.data());
  }
  sws_freeContext(sws);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Yuv420RowToRgb24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwsScaleToRgb24)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
