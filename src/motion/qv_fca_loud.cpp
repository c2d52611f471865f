// Loud frames of a clip.
#include "motion/qv_fca_loud.h"

#include <cmath>

namespace qv::fca {

float RunningPercentile::push(float energy) {
  const int64_t t = count_++;
  // A first guess at the side; the two loops below then restore the sizes, keeping every value in
  // low_ at or below those in high_.
  if (!low_.empty() && energy < low_.top())
    low_.push(energy);
  else
    high_.push(energy);
  const double pos = 0.2 * static_cast<double>(t);
  const double lo = std::floor(pos);
  const size_t keep = static_cast<size_t>(lo) + 1;
  while (low_.size() > keep) {
    high_.push(low_.top());
    low_.pop();
  }
  while (low_.size() < keep) {
    low_.push(high_.top());
    high_.pop();
  }
  // For energies 5, 1, 3 the position is 0.4, so the result is 1 + (3 - 1) * 0.4 = 1.8.
  const float sLo = low_.top();
  // At a whole position high_ may be empty, as on the first push, so its top is not read.
  const float sHi = std::ceil(pos) == lo ? sLo : high_.top();
  return sLo + (sHi - sLo) * static_cast<float>(pos - lo);
}

std::vector<uint8_t> loudFrames(const std::vector<float>& energy) {
  std::vector<uint8_t> loud(energy.size());
  RunningPercentile p;
  for (size_t t = 0; t < energy.size(); ++t) {
    // Pushed even for the first seven frames, which ignore the threshold, because later
    // percentiles count them.
    const float threshold = p.push(energy[t]);
    loud[t] = t <= 6 ? energy[t] > 0.0f : energy[t] > threshold;
  }
  return loud;
}

}  // namespace qv::fca
