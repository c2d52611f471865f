// Speech features of the audio-to-motion stream: short-time spectra of one speech window folded into
// log band energies. Internal to the engine; pure, no allocation after a thread's first call.
#ifndef QV_MOTION_FEATURES_H
#define QV_MOTION_FEATURES_H

namespace qv {

constexpr int kMotionFft = 512;
constexpr int kMotionBins = kMotionFft / 2 + 1;  // 257
constexpr int kMotionBands = 80;
constexpr int kMotionStftFrames = 21;
constexpr int kMotionHop = 320;
constexpr int kMotionWindow = 6480;  // samples of one speech window
constexpr int kMotionBandValues = kMotionBands * kMotionStftFrames;

// cosSin[2k], cosSin[2k + 1] = cos and sin of k * -2pi / 512, k = 0..255, in float32.
void motionTwiddles(float* cosSin);

// Forward 512-point DFT of a real frame by an iterative radix-2 transform, in float32.
void motionFft512(const float* in, const float* cosSin, float* re, float* im);

// Log band energies of a speech window: out[b * 21 + f] = ln(sum_k |X_f[k]| binmat[k * 80 + b] + 1e-8)
// for the 21 frames (hop 320) of the window mirrored by 256 samples at both ends, each frame weighted
// by the 512-sample analysis window.
void motionBandEnergies(const float* window, const float* analysis, const float* binmat, const float* cosSin,
                        float* out);

}  // namespace qv

#endif
