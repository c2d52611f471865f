// Speech window normalisation.
#include "motion/qv_speech_window.h"

#include <cmath>

namespace qv::a2x {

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

}  // namespace qv::a2x
