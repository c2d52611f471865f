// Speech features from the 8 s encoder. A window advances only once complete, so each frame is
// filled by the first window that covers it; the incomplete one is rerun with more audio.
#include "motion/qv_a2x_feat8.h"

#include <algorithm>
#include <vector>

#include "motion/qv_a2x_models.h"
#include "motion/qv_f16_round.h"
#include "motion/qv_speech_window.h"

namespace qv::a2x {

void fillFeat8s(qv_a2x& s, int32_t ft, const FrameCounts& fc) {
  growRows(s.feat, ft, kFeatRow);
  std::vector<float> window(kW2vSamples);
  while (s.feat_done < ft) {
    const int32_t w0 = s.win_start;
    std::fill(window.begin(), window.end(), 0.0f);
    const int64_t have = fc.usableSamples - static_cast<int64_t>(kFrameSamples) * w0;
    if (have > 0)
      std::copy_n(s.audio.data() + static_cast<int64_t>(kFrameSamples) * w0,
                  std::min<int64_t>(have, kW2vSamples), window.data());
    normalizeSpeechWindow(window.data(), window.size());
    const Ort::Value emb = runW2v8(s, window.data());
    const float* e = emb.GetTensorData<float>();

    const int32_t limit = s.finished ? w0 + kW2vFrames
                                     : std::min(std::max(fc.usableFrames - s.lag, 0), w0 + kW2vFrames);
    // The window may fill frames past ft; they must have rows.
    growRows(s.feat, limit, kFeatRow);
    for (int32_t j = w0 == 0 ? 0 : 50; j < kW2vFrames; ++j) {
      const int32_t f = w0 + j;
      if (f < s.feat_done) continue;
      if (f >= limit) break;
      float* row = s.feat.data() + static_cast<int64_t>(f) * kFeatRow;
      for (int32_t l = 0; l < kLayers; ++l)
        roundToF16(e + (static_cast<int64_t>(l) * kW2vFrames + j) * kChannels, row + l * kChannels, kChannels);
    }
    s.feat_done = std::max(std::min(limit, w0 + kW2vFrames), s.feat_done);
    if (!s.finished && limit <= w0 + kW2vFrames - 1) break;
    s.win_start = w0 + 100;
  }
}

}  // namespace qv::a2x
