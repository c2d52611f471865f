// Speech window normalisation shared by every speech-encoder caller.
#ifndef QV_MOTION_SPEECH_WINDOW_H
#define QV_MOTION_SPEECH_WINDOW_H

#include <cstddef>

namespace qv::a2x {

// Zero mean and unit variance over all n samples (zeros past the audio included): mean and variance
// in double, the scale 1 / sqrtf(var + 1e-7) in single precision. A window of zeros stays zeros.
void normalizeSpeechWindow(float* x, size_t n);

}  // namespace qv::a2x

#endif
