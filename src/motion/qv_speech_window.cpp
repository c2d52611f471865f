// Speech windows.
#include "motion/qv_speech_window.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "qv/qv.h"

namespace qv::a2x {

// Prepares audio for the speech encoder. forEachClipWindow cuts a clip into overlapping windows,
// pads each with zeros, normalises it with normalizeSpeechWindow and hands it to the callback
// together with the frames it contributes.
void normalizeSpeechWindow(float* x, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += x[i];
  const double mean = sum / static_cast<double>(n);
  double sq = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(x[i]) - mean;
    sq += d * d;
  }
  const double var = sq / static_cast<double>(n);
  const float inv = 1.0f / std::sqrt(static_cast<float>(var) + 1e-7f);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>((static_cast<double>(x[i]) - mean) * static_cast<double>(inv));
}

void forEachClipWindow(const float* x, int64_t n, int64_t frames,
                       const std::function<void(int64_t w0, const float* window, int64_t jBegin, int64_t jEnd)>& take) {
  constexpr int64_t kSamples = 128000, kFrames = 200, kStep = 100;
  // One buffer serves all windows, so the callback must copy whatever it wants to keep.
  std::vector<float> window(kSamples);
  for (int64_t w0 = 0; w0 < frames; w0 += kStep) {
    std::fill(window.begin(), window.end(), 0.0f);
    // Not above 0 when frames reaches past the samples; the window then stays all zeros.
    const int64_t have = n - kFrameSamples * w0;
    if (have > 0) std::copy_n(x + kFrameSamples * w0, std::min(have, kSamples), window.data());
    normalizeSpeechWindow(window.data(), window.size());
    // Windows overlap by 100 frames: a later window's frames below 100 were given by the one before.
    const int64_t jBegin = w0 == 0 ? 0 : kFrames - kStep;
    // For 250 frames the windows give [0, 200), [100, 150) and, at w0 = 200, the empty range [100,
    // 100); the max keeps the end from falling below the beginning.
    take(w0, window.data(), jBegin, std::max(jBegin, std::min(kFrames, frames - w0)));
  }
}

}  // namespace qv::a2x
