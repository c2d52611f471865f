// Short-window speech features: one 2 s trunk window and one head run per block of 8 frames, the
// trunk output sampled where the 8 s encoder would have placed each frame.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "motion/qv_a2x_frames.h"
#include "motion/qv_a2x_models.h"
#include "motion/qv_f16_round.h"
#include "motion/qv_speech_window.h"
#include "motion/qv_w2v_shared.h"
#include "qv/qv_simd.h"

namespace qv::a2x {
namespace {

// Computes features for a short-window stream in blocks of 8 frames. For a block it cuts the 2 s
// of audio that end a fixed look-ahead past it, runs the shared trunk, interpolates one 640-value
// row per frame and passes the 8 rows through the head into the stream's feature table. win_start
// and feat_done carry the position between calls, so a call resumes at the first block not yet
// done.
constexpr int32_t kTrunkSamples = 32000;
constexpr int32_t kTrunkChannels = 640;
constexpr int32_t kBlock = 8;

}  // namespace

void fill_feat_win(qv_a2x& s, int32_t need) {
  growRows(s.feat, need, kFeatRow);
  if (s.feat_done >= need) return;
  const int64_t S = static_cast<int64_t>(s.audio.size());
  const int64_t U = frameCounts(S, s.finished, 0, 0).usableSamples;
  Ort::Session* trunk = w2vwinTrunk();
  Ort::Session* head = w2vwinHead();
  const char* trunkIn = "input_values";
  const char* trunkOut = w2vwinTrunkOut().c_str();
  const char* headIn = "x";
  const char* headOut = "emb";

  std::vector<float> window(kTrunkSamples);
  std::vector<float> x(static_cast<size_t>(kBlock) * kTrunkChannels);
  std::vector<float> interp(kTrunkChannels);
  std::vector<float> t0(kTrunkChannels), t1(kTrunkChannels);
  std::vector<uint16_t> halfCol(kTrunkChannels);
  while (s.feat_done < need) {
    const int32_t F = s.win_start;
    // With F = 16 and right = 12 the window ends at sample 36 * 640 = 23040 and starts at -8960,
    // so its first 8960 values stay zero.
    const int64_t E = (static_cast<int64_t>(F) + kBlock + s.right) * kFrameSamples;
    // Before finish, a block waits for its full look-ahead and the call returns short of need.
    // After finish the block runs anyway, with zeros past the end of the audio.
    if (E > U && !s.finished) return;
    const int64_t start = E - kTrunkSamples;
    std::fill(window.begin(), window.end(), 0.0f);
    for (int64_t i = std::max<int64_t>(start, 0); i < std::min(E, U); ++i) window[i - start] = s.audio[i];
    normalizeSpeechWindow(window.data(), window.size());

    Ort::Value in = inputTensor(s, window.data(), window.size(), {1, kTrunkSamples});
    std::vector<Ort::Value> tout = trunk->Run(s.run_opts, &trunkIn, &in, 1, &trunkOut, 1);
    const Ort::TensorTypeAndShapeInfo info = tout[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16)
      throw std::runtime_error("w2v_win: trunk output is not float16");
    std::atomic<int32_t>& ltShared = w2vwinLT();
    // The trunk's time length comes from the shape of the first run. If that shape has fewer than
    // 3 dimensions, LT stays 0 and the position check below throws.
    if (ltShared.load(std::memory_order_relaxed) == 0) {
      const std::vector<int64_t> shape = info.GetShape();
      if (shape.size() >= 3) ltShared.store(static_cast<int32_t>(shape[2]), std::memory_order_relaxed);
    }
    const int64_t LT = ltShared.load(std::memory_order_relaxed);
    if (static_cast<int64_t>(info.GetElementCount()) < kTrunkChannels * LT)
      throw std::runtime_error("w2v_win: trunk output smaller than 640 x LT");
    const uint16_t* tr = reinterpret_cast<const uint16_t*>(tout[0].GetTensorData<Ort::Float16_t>());

    for (int32_t r = 0; r < kBlock; ++r) {
      const int64_t j = F + r;
      // b is the start of the 8 s window that would fill frame j, and k the frame's place in it: j
      // = 250 gives b = 100 and k = 150. In the block at F = 248 with right = 12, start is 139520,
      // so pos = -944 + 1204.52 = 260.52, between columns 260 and 261.
      const int64_t b = j <= 199 ? 0 : (j / 100 - 1) * 100;
      const int64_t k = j - b;
      const double pos = static_cast<double>(b * kFrameSamples - start) / 80.0 + static_cast<double>(k) * (1598.0 / 199.0);
      const double fl = std::floor(pos);
      if (fl < 0 || fl >= static_cast<double>(LT)) throw std::runtime_error("w2v_win: trunk pos out of range");
      const int64_t i0 = static_cast<int64_t>(fl);
      const double a = pos - fl;
      const int64_t i1 = std::min(i0 + 1, LT - 1);
      // The trunk output keeps one channel's time steps together, so a column is gathered with a
      // stride of LT before conversion.
      for (int32_t c = 0; c < kTrunkChannels; ++c) halfCol[c] = tr[c * LT + i0];
      qv::simd::f16ToF32(halfCol.data(), t0.data(), kTrunkChannels);
      for (int32_t c = 0; c < kTrunkChannels; ++c) halfCol[c] = tr[c * LT + i1];
      qv::simd::f16ToF32(halfCol.data(), t1.data(), kTrunkChannels);
      for (int32_t c = 0; c < kTrunkChannels; ++c)
        interp[c] = static_cast<float>(static_cast<double>(t0[c]) * (1.0 - a) + static_cast<double>(t1[c]) * a);
      roundToF16(interp.data(), x.data() + static_cast<int64_t>(r) * kTrunkChannels, kTrunkChannels);
    }

    Ort::Value hin = inputTensor(s, x.data(), x.size(), {kBlock, kTrunkChannels});
    std::vector<Ort::Value> hout = head->Run(s.run_opts, &headIn, &hin, 1, &headOut, 1);
    const float* emb = floatOutput(hout[0], static_cast<size_t>(kBlock) * kFeatRow, headOut);
    // The block can run past need: for need = 20 the last one ends at 24.
    growRows(s.feat, F + kBlock, kFeatRow);
    roundToF16(emb, s.feat.data() + static_cast<int64_t>(F) * kFeatRow, static_cast<size_t>(kBlock) * kFeatRow);
    // Both counters move after the head has succeeded, so a throw leaves the block to be computed
    // again.
    s.win_start = F + kBlock;
    s.feat_done = F + kBlock;
  }
}

}  // namespace qv::a2x
