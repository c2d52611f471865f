// The fca decoder: 8 s encoder windows, six layers averaged into a feature per frame, the running
// mean of the loud frames removed, then one autoregressive decoder step per frame over a window of
// seven neighbouring frames.
#include "motion/qv_fca_decoder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "motion/qv_a2x_models.h"
#include "motion/qv_fca_loud.h"
#include "motion/qv_speech_window.h"
#include "render/qv_ort_options.h"

// Both sessions share one set of options and one environment, which has to outlive them; the
// member order in the record ensures that.
qv_fca::qv_fca(const char* encoderPath, const char* decoderPath, int32_t threads) {
  opts = qv::ortSessionOptions({qv::workerThreads(threads), qv::OrtSpin::RuntimeDefault});
  enc = Ort::Session(env, encoderPath, opts);
  dec = Ort::Session(env, decoderPath, opts);
}

namespace qv::fca {
namespace {

constexpr int32_t kWindowSamples = 128000;
// 128000 samples over 200 frames is 640 samples each, so one encoder frame matches one output
// frame.
constexpr int32_t kWindowFrames = 200;
constexpr int32_t kLayers[] = {4, 5, 6, 7, 8, 9};
// The highest layer read is index 9, so ten layers must be present; an output with more also
// passes.
constexpr int32_t kMinLayers = 10;
// One frame back and five ahead. The seven entries must agree with the 7 in kCond, because each
// fills one slot of the condition.
constexpr int32_t kOffsets[] = {-1, 0, 1, 2, 3, 4, 5};
constexpr int32_t kCond = 7 * kFeature;

// Wraps the caller's memory without copying, so data must stay alive and unchanged until the run
// has ended. The cast is there because the API takes a non-const pointer even for inputs.
Ort::Value tensor(qv_fca& f, const float* data, size_t count, std::vector<int64_t> shape) {
  return Ort::Value::CreateTensor<float>(f.mem, const_cast<float*>(data), count, shape.data(), shape.size());
}

// Features of every frame: the sum of six encoder layers over 6.
std::vector<float> features(qv_fca& f, const float* x, int64_t n, int64_t N) {
  std::vector<float> feat(static_cast<size_t>(N) * kFeature);
  qv::a2x::forEachClipWindow(x, n, N, [&](int64_t w0, const float* window, int64_t jBegin, int64_t jEnd) {
    const char* inName = "input_values";
    const char* outName = "audio_emb";
    Ort::Value input = tensor(f, window, kWindowSamples, {1, kWindowSamples});
    const std::vector<Ort::Value> out = f.enc.Run(f.run_opts, &inName, &input, 1, &outName, 1);
    const float* emb = qv::a2x::floatOutput(out[0], size_t{kMinLayers} * kWindowFrames * kFeature, outName);
    // j counts frames within the window, while w0 + j is the clip frame whose row is written.
    for (int64_t j = jBegin; j < jEnd; ++j) {
      float* row = feat.data() + (w0 + j) * kFeature;
      for (int32_t c = 0; c < kFeature; ++c) {
        float sum = 0.0f;
        // The output is laid out by layer, then frame, then channel: layer 4, frame 10 starts at
        // (4 * 200 + 10) * 768 = 622080.
        for (int32_t l : kLayers) sum += emb[(l * kWindowFrames + j) * kFeature + c];
        row[c] = sum / 6.0f;
      }
    }
  });
  return feat;
}

// Energy of a frame is the Euclidean length of its feature row, summed in double to limit rounding
// over 768 squares.
std::vector<float> energies(const std::vector<float>& feat, int64_t N) {
  std::vector<float> e(static_cast<size_t>(N));
  for (int64_t t = 0; t < N; ++t) {
    double sq = 0.0;
    for (int32_t c = 0; c < kFeature; ++c) {
      const double v = feat[t * kFeature + c];
      sq += v * v;
    }
    e[t] = static_cast<float>(std::sqrt(sq));
  }
  return e;
}

// Removes from each frame the mean of the loud frames up to and including it, in place.
void centre(std::vector<float>& feat, int64_t N) {
  // Loudness is decided on the untouched features; centring a row first would change its energy.
  const std::vector<uint8_t> loud = loudFrames(energies(feat, N));
  std::vector<float> sum(kFeature, 0.0f);
  int64_t count = 0;
  for (int64_t t = 0; t < N; ++t) {
    float* row = feat.data() + t * kFeature;
    // The raw row joins the sum before it is centred below, so the mean includes the current
    // frame. The first loud frame therefore becomes all zeros.
    if (loud[t]) {
      for (int32_t c = 0; c < kFeature; ++c) sum[c] += row[c];
      ++count;
    }
    // Until a loud frame appears the sum is zero and the divisor is held at 1, so leading quiet
    // frames pass through unchanged. A later quiet frame loses the mean of the loud ones before
    // it.
    const float inv = 1.0f / static_cast<float>(std::max<int64_t>(count, 1));
    for (int32_t c = 0; c < kFeature; ++c) row[c] -= sum[c] * inv;
  }
}

}  // namespace

// Rounds up, so a partial last frame counts: 640 samples give 1 frame, 641 give 2.
int64_t framesOf(int64_t n) { return n < 1 ? 0 : (n + kFrameSamples - 1) / kFrameSamples; }

void clipDeltas(qv_fca& f, const float* samples, int64_t n, float* out) {
  const int64_t N = framesOf(n);
  std::vector<float> feat = features(f, samples, n, N);
  centre(feat, N);

  std::vector<float> cond(kCond);
  // The decoder's memory starts at zero on every call, so clips do not influence each other.
  std::vector<float> prev(kDelta, 0.0f);
  std::vector<float> h(kState, 0.0f);
  const char* inNames[] = {"cond", "prev", "h"};
  const char* outNames[] = {"m", "hn"};
  for (int64_t t = 0; t < N; ++t) {
    for (size_t k = 0; k < std::size(kOffsets); ++k) {
      // Neighbours outside the clip repeat its edge frame: with N = 3 and t = 0 the sources are 0,
      // 0, 1, 2, 2, 2, 2.
      const int64_t src = std::clamp<int64_t>(t + kOffsets[k], 0, N - 1);
      std::copy_n(feat.data() + src * kFeature, kFeature, cond.data() + k * kFeature);
    }
    Ort::Value inputs[] = {
        tensor(f, cond.data(), cond.size(), {1, kCond}),
        tensor(f, prev.data(), prev.size(), {1, kDelta}),
        tensor(f, h.data(), h.size(), {1, 1, kState}),
    };
    const std::vector<Ort::Value> res = f.dec.Run(f.run_opts, inNames, inputs, 3, outNames, 2);
    const float* m = qv::a2x::floatOutput(res[0], kDelta, "m");
    const float* hn = qv::a2x::floatOutput(res[1], kState, "hn");
    // A NaN or infinite delta renders as a black face, not as an error.
    if (!std::all_of(m, m + kDelta, [](float v) { return std::isfinite(v); }))
      throw std::runtime_error("decoder output m of frame " + std::to_string(t) + ": non-finite value");
    // Reached only by a finite frame. The same delta goes to the caller and into the next step, so
    // frames must run in order; when a later frame throws, the earlier rows are already in out.
    std::copy_n(m, kDelta, out + t * kDelta);
    std::copy_n(m, kDelta, prev.data());
    std::copy_n(hn, kState, h.data());
  }
}

}  // namespace qv::fca
