// Which frames of a clip count as loud: each frame is compared with the 20th percentile of the
// energies of every frame up to and including it.
#ifndef QV_MOTION_FCA_LOUD_H
#define QV_MOTION_FCA_LOUD_H

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace qv::fca {

// The 20th percentile (linear interpolation) of the energies pushed so far, kept in two heaps so a
// clip costs O(N log N) rather than a sort per frame; it picks the same two order statistics a sort
// would, so the numbers are the same.
class RunningPercentile {
 public:
  // Adds the energy of the next frame t and returns the threshold over frames 0 .. t.
  float push(float energy);

 private:
  std::priority_queue<float> low_;                                      // the lo + 1 smallest
  std::priority_queue<float, std::vector<float>, std::greater<float>> high_;  // the rest
  int64_t count_ = 0;
};

// Per frame, 1 when it is loud: frames 0 to 6 when their energy is above 0, later frames when their
// energy is strictly above the running percentile.
std::vector<uint8_t> loudFrames(const std::vector<float>& energy);

}  // namespace qv::fca

#endif
