// Frame arithmetic of the a2x stream: what the pushed audio allows, and the source-frame walk.
#ifndef QV_MOTION_A2X_FRAMES_H
#define QV_MOTION_A2X_FRAMES_H

#include <cstdint>

namespace qv::a2x {

struct FrameCounts {
  int64_t usableSamples;  // U: before finish, whole blocks of 8 frames only
  int32_t usableFrames;   // Fu = ceil(U / 640)
  int32_t ready;          // frames that may be computed now
};

// Counts for `samples` pushed; before finish the stream holds max(rightSpan, lag) frames back.
FrameCounts frameCounts(int64_t samples, bool finished, int32_t rightSpan, int32_t lag);

// ceil(samples / 640) in 64 bits, narrowed to the stream's 32-bit frame counts.
int32_t framesOf(int64_t samples);

// Target-frame index of output frame p: wrapping or back and forth over nt frames from start.
int32_t walkIndex(int64_t p, int32_t start, int32_t direction, int32_t wrap, int32_t nt);

}  // namespace qv::a2x

#endif
