// Frame arithmetic of the a2x stream.
#include "motion/qv_a2x_frames.h"

#include <algorithm>

#include "qv/qv.h"

namespace qv::a2x {

// Turns sample counts into frame counts, rounding a partial frame up, and maps output frames to
// target frames.
int32_t framesOf(int64_t samples) { return static_cast<int32_t>((samples + kFrameSamples - 1) / kFrameSamples); }

FrameCounts frameCounts(int64_t samples, bool finished, int32_t rightSpan, int32_t lag) {
  if (finished) {
    const int32_t all = framesOf(samples);
    return {samples, all, all};
  }
  // A block of 5120 samples counts once its last frame has begun: 4481 samples give 8 frames, 4480
  // give none.
  const int64_t u = std::min<int64_t>(5120 * ((samples + 639) / 5120), samples);
  const int32_t fu = framesOf(u);
  return {u, fu, std::max(fu - std::max(rightSpan, lag), 0)};
}

int32_t walkIndex(int64_t p, int32_t start, int32_t direction, int32_t wrap, int32_t nt) {
  if (nt < 2) return 0;
  const int64_t q = static_cast<int64_t>(direction) * p + start;
  if (wrap) return static_cast<int32_t>(((q % nt) + nt) % nt);
  // With nt = 4 the period is 6 and the walk is 0 1 2 3 2 1, so neither end is shown twice in a
  // row.
  const int64_t period = 2 * (static_cast<int64_t>(nt) - 1);
  const int64_t m = ((q % period) + period) % period;
  return static_cast<int32_t>(m <= nt - 1 ? m : period - m);
}

}  // namespace qv::a2x
