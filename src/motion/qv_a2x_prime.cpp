// Silence priming: the decoder state after n frames of silence, so that every utterance starts
// from a mouth at rest. The 8 s encoding of silence is the same for every stream: computed once.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "motion/qv_a2x_models.h"
#include "motion/qv_a2x_stream.h"
#include "motion/qv_f16_round.h"

namespace qv::a2x {
namespace {

std::mutex g_zeroemb_mtx;
std::vector<float> g_zeroemb;  // "audio_emb" of 128000 zeros; filled once, then read without a lock

// Taken before the speech-encoder mutex (w2v8 may load the encoder), never after it.
void computeZeroEmbOnce(qv_a2x& s) {
  std::lock_guard<std::mutex> lock(g_zeroemb_mtx);
  if (!g_zeroemb.empty()) return;
  const std::vector<float> silence(kW2vSamples, 0.0f);
  const Ort::Value emb = runW2v8(s, silence.data());
  const float* e = emb.GetTensorData<float>();
  g_zeroemb.assign(e, e + static_cast<size_t>(kLayers) * kW2vFrames * kChannels);
}

}  // namespace

void prime_silence(qv_a2x& s, int32_t n) {
  if (n < 1) return;
  try {
    computeZeroEmbOnce(s);
    const int32_t T = std::min(n, kW2vFrames);
    std::vector<float> feat(static_cast<size_t>(T) * kFeatRow);
    for (int32_t t = 0; t < T; ++t)
      for (int32_t l = 0; l < kLayers; ++l)
        roundToF16(g_zeroemb.data() + (static_cast<int64_t>(l) * kW2vFrames + t) * kChannels,
                   feat.data() + static_cast<int64_t>(t) * kFeatRow + l * kChannels, kChannels);
    const std::vector<Ort::Value> out = runStreamEncoder(s, feat.data(), 0, T, false);
    const float* rows = out[0].GetTensorData<float>();
    std::vector<float> prev(kKpFloats, 0.0f);
    std::vector<float> hidden(static_cast<size_t>(s.h), 0.0f);
    for (int32_t t = 0; t < T; ++t) decodeStep(s, rows + static_cast<int64_t>(t) * s.h, prev, hidden);
    s.primed_prev = std::move(prev);
    s.primed_h = std::move(hidden);
    std::fprintf(stderr, "[qv_a2x] silence-primed AR state cached (%d frames)\n", T);
  } catch (const std::exception& e) {
    s.primed_prev.clear();
    s.primed_h.clear();
    std::fprintf(stderr, "[qv_a2x] silence-prime failed (%s) -- legacy zero state\n", e.what());
  }
}

}  // namespace qv::a2x
