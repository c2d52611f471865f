// Whole-clip deltas of an a2x stream's models: the clip's features from the 8 s encoder, the
// stream's encoder in chunks of 24 frames with their history and look-ahead, then the decoder from
// the stream's primed state. Only the models, tables and `clip_wn` of the stream are used; its
// streaming state is left as it was.
#include <algorithm>
#include <vector>

#include "motion/qv_a2x_models.h"
#include "motion/qv_a2x_stream.h"
#include "motion/qv_f16_round.h"
#include "motion/qv_speech_window.h"

namespace qv::a2x {
namespace {

constexpr int64_t kClipChunk = 24;

std::vector<float> clipFeatures(qv_a2x& s, const float* x, int64_t n, int64_t N) {
  std::vector<float> feat(static_cast<size_t>(N) * kFeatRow);
  forEachClipWindow(x, n, N, [&](int64_t w0, const float* window, int64_t jBegin, int64_t jEnd) {
    const Ort::Value emb = runW2v8(s, window);
    const float* e = emb.GetTensorData<float>();
    for (int64_t j = jBegin; j < jEnd; ++j)
      for (int32_t l = 0; l < kLayers; ++l)
        roundToF16(e + (l * kW2vFrames + j) * kChannels, feat.data() + (w0 + j) * kFeatRow + l * kChannels,
                   kChannels);
  });
  return feat;
}

// Encoder rows of every frame; with a width output, clip_wn gets the width values.
std::vector<float> clipEncoderRows(qv_a2x& s, const std::vector<float>& feat, int64_t N) {
  std::vector<float> rows(static_cast<size_t>(N) * s.h);
  for (int64_t c = 0; c < N;) {
    const int64_t e = std::min(c + kClipChunk, N);
    const int64_t st = std::max<int64_t>(c - s.left_span, 0);
    const int64_t end = std::min<int64_t>(e + s.right_span, N);
    const std::vector<Ort::Value> out = runStreamEncoder(s, feat.data() + st * kFeatRow, static_cast<int32_t>(st),
                                                         static_cast<int32_t>(end - st), s.has_width);
    const float* r = out[0].GetTensorData<float>();
    std::copy(r + (c - st) * s.h, r + (e - st) * s.h, rows.data() + c * s.h);
    if (s.has_width) {
      const float* w = out[1].GetTensorData<float>();
      std::copy(w + (c - st), w + (e - st), s.clip_wn.data() + c);
    }
    c = e;
  }
  return rows;
}

}  // namespace

void clipDeltas(qv_a2x& s, const float* x, int64_t n, float* out) {
  const int64_t N = framesOf(n);
  const std::vector<float> feat = clipFeatures(s, x, n, N);
  if (s.has_width) s.clip_wn.assign(static_cast<size_t>(N), 0.0f);
  const std::vector<float> rows = clipEncoderRows(s, feat, N);
  std::vector<float> prev = s.primed_prev.empty() ? std::vector<float>(kKpFloats, 0.0f) : s.primed_prev;
  std::vector<float> hidden = s.primed_h.empty() ? std::vector<float>(static_cast<size_t>(s.h), 0.0f) : s.primed_h;
  for (int64_t t = 0; t < N; ++t) {
    decodeStep(s, rows.data() + t * s.h, prev, hidden);
    float* d = out + t * kKpFloats;
    for (int32_t k = 0; k < kKpFloats; ++k) d[k] = prev[k] * s.stdev[k] + s.mean[k];
  }
}

}  // namespace qv::a2x
