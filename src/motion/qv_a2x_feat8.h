// Speech features of an a2x stream from the 8 s encoder, run over windows of 200 frames that start
// every 100 frames.
#ifndef QV_MOTION_A2X_FEAT8_H
#define QV_MOTION_A2X_FEAT8_H

#include <cstdint>

#include "motion/qv_a2x_frames.h"
#include "motion/qv_a2x_stream.h"

namespace qv::a2x {

// Fills features until ft frames have them or the incomplete window waits for more audio.
void fillFeat8s(qv_a2x& s, int32_t ft, const FrameCounts& fc);

}  // namespace qv::a2x

#endif
