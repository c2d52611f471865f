// A 512 x 512 crop pasted into a 1920 x 1080 frame (scale 1.1, rotated 3 degrees): the engine's paste
// stage in its three modes against OpenCV's GaussianBlur + warpAffine (Lanczos-4, cubic, linear) and a
// mask blend over the same frame box. The worker count is fixed once per process, so the binary runs
// itself once per thread count; OpenCV gets the same count.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "qv/qv_paste.h"
#include "qv/qv_pool.h"

namespace {

// The parent process forks and re-executes the binary once per thread count, and the child, told
// apart by an environment variable, times one engine and one OpenCV run for each interpolation
// mode. Both runs of a pair build the same Scene from a fixed seed, so they start from identical
// pixels. Each iteration writes into the frame that the previous one left, so the blends pile up.
// Building the scene and the Paste object stays outside the timed loops.
constexpr int kSide = 512, kW = 1920, kH = 1080;
const qv::Unsharp kUnsharp{1.3f, 2.0f, 13};

struct Scene {
  std::vector<float> crop;
  std::vector<uint8_t> mask, frame;
  float M[6];
  Scene() : crop(3 * kSide * kSide), mask(kSide * kSide), frame(static_cast<size_t>(kW) * kH * 3) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> v(0.0f, 1.0f);
    for (float& x : crop) x = v(rng);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    // A soft elliptical mask, as a face crop has.
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        // An elliptical distance that is 0 at the centre (256, 280) and 1 on the rim. The factor 8
        // below leaves a narrow ramp: r up to 0.875 clamps to 255, r = 0.95 gives about 102, and r
        // of 1 or more gives 0.
        const double r = std::hypot((x - 256.0) / 230, (y - 280.0) / 250);
        mask[y * kSide + x] = static_cast<uint8_t>(std::clamp((1.0 - r) * 8 * 255, 0.0, 255.0));
      }
    const double s = 1.1, t = 3.0 * M_PI / 180;
    // Row-major 2 x 3 map from crop to frame pixels. Crop pixel (0, 0) lands on (700, 220) and
    // (511, 511) near (1232, 811), so the pasted crop lies wholly inside the frame.
    const float m[6] = {float(s * std::cos(t)), float(-s * std::sin(t)), 700.0f,
                        float(s * std::sin(t)), float(s * std::cos(t)), 220.0f};
    std::copy(m, m + 6, M);
  }
};

// Index-matched with kCvModes; the same index is also the text put into QV_PASTE_FAST.
const char* const kModeNames[] = {"lanczos", "bicubic", "bilinear"};
const int kCvModes[] = {cv::INTER_LANCZOS4, cv::INTER_CUBIC, cv::INTER_LINEAR};

void Paste_qv(benchmark::State& state, int mode) {
  Scene s;
  // Set just around the construction, so the choice does not leak into later benchmarks of this
  // process.
  setenv("QV_PASTE_FAST", std::to_string(mode).c_str(), 1);
  qv::Paste paste(s.mask, kSide, kUnsharp);
  unsetenv("QV_PASTE_FAST");
  for (auto _ : state) {
    paste.composite(s.crop.data(), 255.0f, s.M, s.frame.data(), kW, kH);
    benchmark::DoNotOptimize(s.frame.data());
  }
}

void Paste_opencv(benchmark::State& state, int mode) {
  Scene s;
  // The same frame box as the engine's: the crop grown by 4 pixels, mapped and clamped to the frame.
  std::vector<cv::Point2f> corners = {{-4, -4}, {kSide + 3, -4}, {-4, kSide + 3}, {kSide + 3, kSide + 3}};
  for (auto& p : corners) p = {s.M[0] * p.x + s.M[1] * p.y + s.M[2], s.M[3] * p.x + s.M[4] * p.y + s.M[5]};
  const cv::Rect box = cv::boundingRect(corners) & cv::Rect(0, 0, kW, kH);
  // Moving the translation by the box origin makes the warp write box-local pixels, so frame
  // column box.x becomes column 0.
  const cv::Matx23f toBox(s.M[0], s.M[1], s.M[2] - box.x, s.M[3], s.M[4], s.M[5] - box.y);
  // This header and the frame below wrap the Scene's vectors without copying, so s must outlive
  // them.
  const cv::Mat maskU8(kSide, kSide, CV_8U, s.mask.data());
  cv::Mat frame(kH, kW, CV_8UC3, s.frame.data());
  cv::Mat planes[3], rgb, blur, sharp, warped, alpha, alpha3, frameF, out;
  for (auto _ : state) {
    // The crop is stored plane by plane, while the filters below take interleaved pixels.
    for (int c = 0; c < 3; ++c)
      cv::Mat(kSide, kSide, CV_32F, s.crop.data() + c * kSide * kSide).convertTo(planes[c], CV_32F, 255.0);
    cv::merge(planes, 3, rgb);
    cv::GaussianBlur(rgb, blur, cv::Size(kUnsharp.ksize, kUnsharp.ksize), kUnsharp.sigma, kUnsharp.sigma,
                     cv::BORDER_REFLECT_101);
    // Equals rgb + amount * (rgb - blur): with an amount of 1, a pixel of 100 over a blur of 90
    // becomes 110.
    cv::addWeighted(rgb, 1.0 + kUnsharp.amount, blur, -kUnsharp.amount, 0.0, sharp);
    cv::min(cv::max(sharp, 0.0), 255.0, sharp);
    cv::warpAffine(sharp, warped, toBox, box.size(), kCvModes[mode], cv::BORDER_CONSTANT);
    cv::warpAffine(maskU8, alpha, toBox, box.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    alpha.convertTo(alpha, CV_32F, 1.0 / 255);
    cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, alpha3);
    // A view into the frame. The last convertTo finds size and type already right, so it writes
    // through to the frame and saturates any interpolation overshoot.
    cv::Mat roi = frame(box);
    roi.convertTo(frameF, CV_32FC3);
    out = frameF + alpha3.mul(warped - frameF);
    out.convertTo(roi, CV_8UC3);
    benchmark::DoNotOptimize(s.frame.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QV_PASTE_BENCH_CHILD")) {
    for (const char* T : {"1", "2", "4", "8"}) {
      std::fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) {
        setenv("QV_CORE_THREADS", T, 1);
        setenv("QV_PASTE_BENCH_CHILD", "1", 1);
        // A fresh process image lets the pool start with the new count, and argv carries the
        // benchmark flags along. The _exit is reached when exec fails, and the parent then stops
        // with 1.
        execv("/proc/self/exe", argv);
        _exit(127);
      }
      int status = 0;
      if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
  }
  const int T = qv::pool::threads();
  cv::setNumThreads(T);
  const std::string t = "/threads:" + std::to_string(T);
  for (int mode = 0; mode < 3; ++mode) {
    const std::string m = std::string("/") + kModeNames[mode];
    benchmark::RegisterBenchmark(("Paste_qv" + m + t).c_str(), Paste_qv, mode)->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Paste_opencv" + m + t).c_str(), Paste_opencv, mode)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
