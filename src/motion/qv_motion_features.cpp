// Speech band energies: mirror extension, windowed frames, radix-2 FFT, magnitudes, bands, log.
// Built with -ffp-contract=off so the values are the same wherever the engine runs.
#include "motion/qv_motion_features.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace qv {
namespace {

// Turns one speech window of 6480 samples into an 80 by 21 table of log band energies.
// motionBandEnergies mirrors the window into a padded buffer, then weights each frame, transforms
// it with motionFft512 and folds the magnitudes into bands. The transform reads the table written
// by motionTwiddles, which must therefore be filled first. Work buffers are kept per thread, so
// concurrent calls do not share them.
constexpr int kPad = kMotionFft / 2;
// The last frame starts at 20 * 320 = 6400 and ends at 6912, inside the padded length.
constexpr int kPadded = kMotionWindow + 2 * kPad;  // 6992

// Reverses the 9 bits of each index, as 512 = 2^9: 1 maps to 256 and 3 to 384.
struct BitReversal {
  uint16_t index[kMotionFft];
  BitReversal() {
    for (unsigned i = 0; i < kMotionFft; ++i) {
      unsigned r = 0;
      for (unsigned v = i, b = 0; b < 9; ++b, v >>= 1) r = (r << 1) | (v & 1u);
      index[i] = static_cast<uint16_t>(r);
    }
  }
};

struct Scratch {
  std::vector<float> padded = std::vector<float>(kPadded);
  std::vector<float> fin = std::vector<float>(kMotionFft);
  std::vector<float> re = std::vector<float>(kMotionFft);
  std::vector<float> im = std::vector<float>(kMotionFft);
  std::vector<float> mag = std::vector<float>(kMotionBins);
};

}  // namespace

// Half a circle is enough, since the transform's largest table index, k * stride, stays below 256.
void motionTwiddles(float* cosSin) {
  for (int k = 0; k < kMotionFft / 2; ++k) {
    const float theta = static_cast<float>(k) * -6.2831855f / static_cast<float>(kMotionFft);
    cosSin[2 * k] = std::cos(theta);
    cosSin[2 * k + 1] = std::sin(theta);
  }
}

void motionFft512(const float* in, const float* cosSin, float* __restrict re, float* __restrict im) {
  static const BitReversal rev;
  for (unsigned i = 0; i < kMotionFft; ++i) {
    // Placing the input in bit-reversed order lets the stages below work in place and end in
    // natural bin order. in must not overlap re or im, which are written while it is still being
    // read.
    re[rev.index[i]] = in[i];
    im[i] = 0.0f;
  }
  for (int len = 2; len <= kMotionFft; len <<= 1) {
    const int half = len / 2;
    // Shorter stages step through the same table: for len = 8 the stride is 64, so k = 1 uses
    // entry 64, an angle of -45 degrees.
    const int stride = kMotionFft / len;
    for (int s = 0; s < kMotionFft; s += len) {
      for (int k = 0; k < half; ++k) {
        const float wr = cosSin[2 * k * stride], wi = cosSin[2 * k * stride + 1];
        const int a = s + k, b = s + k + half;
        const float tr = wr * re[b] - wi * im[b];
        const float ti = wr * im[b] + wi * re[b];
        // Element b is written first because both results need the old value of element a.
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] = re[a] + tr;
        im[a] = im[a] + ti;
      }
    }
  }
}

void motionBandEnergies(const float* window, const float* analysis, const float* binmat, const float* cosSin,
                        float* out) {
  thread_local Scratch t;
  float* padded = t.padded.data();
  // Reflect without repeating the edge sample.
  for (int i = 0; i < kPad; ++i) {
    // The left pad runs from window[256] down to window[1], the right one from window[6478]
    // downwards.
    padded[i] = window[kPad - i];
    padded[kPad + kMotionWindow + i] = window[kMotionWindow - 2 - i];
  }
  for (int i = 0; i < kMotionWindow; ++i) padded[kPad + i] = window[i];

  for (int f = 0; f < kMotionStftFrames; ++f) {
    const float* frame = padded + f * kMotionHop;
    for (int i = 0; i < kMotionFft; ++i) t.fin[i] = frame[i] * analysis[i];
    motionFft512(t.fin.data(), cosSin, t.re.data(), t.im.data());
    // A real frame has a symmetric spectrum, so bins 0 to 256 carry all magnitudes.
    for (int k = 0; k < kMotionBins; ++k) t.mag[k] = std::sqrt(t.re[k] * t.re[k] + t.im[k] * t.im[k]);
    // Ascending bins per band, bands side by side so the band matrix is read row by row.
    float e[kMotionBands] = {};
    for (int k = 0; k < kMotionBins; ++k) {
      const float m = t.mag[k];
      const float* row = binmat + k * kMotionBands;
      for (int b = 0; b < kMotionBands; ++b) e[b] += m * row[b];
    }
    // Output is grouped by band: band 2 of frame 3 goes to 2 * 21 + 3 = 45. The small addend keeps
    // silence finite, at about -18.4.
    for (int b = 0; b < kMotionBands; ++b) out[b * kMotionStftFrames + f] = std::log(e[b] + 1e-8f);
  }
}

}  // namespace qv
