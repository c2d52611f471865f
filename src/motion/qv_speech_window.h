// Speech windows shared by every speech-encoder caller: the normalisation, and the 8 s windows of a
// whole clip.
#ifndef QV_MOTION_SPEECH_WINDOW_H
#define QV_MOTION_SPEECH_WINDOW_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qv::a2x {

// Zero mean and unit variance over all n samples (zeros past the audio included): mean and variance
// in double, the scale 1 / sqrtf(var + 1e-7) in single precision. A window of zeros stays zeros.
void normalizeSpeechWindow(float* x, size_t n);

// The 8 s windows over a whole clip of n samples and `frames` frames of 640: for every window start
// w0 = 0, 100, 200, ... below frames, the normalised 128000-sample window (zero-padded past the
// clip) and the local frames [jBegin, jEnd) that it gives first: the first window frames 0 to 199,
// each later one its frames 100 to 199, both cut at the clip's end (a window may give none).
void forEachClipWindow(const float* x, int64_t n, int64_t frames,
                       const std::function<void(int64_t w0, const float* window, int64_t jBegin, int64_t jEnd)>& take);

}  // namespace qv::a2x

#endif
