// Loud frames as the plain rule states them: every frame sorts the energies of all frames up to
// it. Quadratic in the clip; the reference for the engine's running form.
#ifndef QV_TESTS_MOTION_FCA_REFERENCE_H
#define QV_TESTS_MOTION_FCA_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qv::test {

inline std::vector<uint8_t> loudFramesBySorting(const std::vector<float>& e) {
  std::vector<uint8_t> loud(e.size());
  for (size_t t = 0; t < e.size(); ++t) {
    if (t <= 6) {
      loud[t] = e[t] > 0.0f;
      continue;
    }
    std::vector<float> s(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(t) + 1);
    std::sort(s.begin(), s.end());
    const double pos = 0.2 * static_cast<double>(t);
    const size_t lo = static_cast<size_t>(std::floor(pos)), hi = static_cast<size_t>(std::ceil(pos));
    const float threshold = s[lo] + (s[hi] - s[lo]) * static_cast<float>(pos - static_cast<double>(lo));
    loud[t] = e[t] > threshold;
  }
  return loud;
}

}  // namespace qv::test

#endif
