// The a2x streaming extension: features, stream encoder and decoder brought up to a frame target.
// Each stage computes a frame once; a stage's counter moves only when the stage completes.
#include <algorithm>
#include <exception>
#include <vector>

#include "motion/qv_a2x_feat8.h"
#include "motion/qv_a2x_frames.h"
#include "motion/qv_a2x_models.h"
#include "motion/qv_a2x_stream.h"

namespace qv::a2x {
namespace {

// Brings speech features, encoder rows and decoded deltas up to a target frame, in that order,
// since each stage reads what the one before it wrote. avail is the polling entry: it moves the
// target on by a bounded step and reports the frames decoded but not yet pulled. extend catches a
// failure and stores its text, and the counter of the unfinished stage stays put, so a later call
// tries again.
constexpr int32_t kEncoderChunk = 64;

void encodeUpTo(qv_a2x& s, int32_t tp, int32_t fu) {
  growRows(s.enc_h, tp, s.h);
  if (s.has_width) growRows(s.wn, tp, 1);
  const int32_t P = static_cast<int32_t>(s.pos.size() / static_cast<size_t>(s.h));
  int32_t c = s.encoded;
  while (c < tp) {
    int32_t e = std::min(c + kEncoderChunk, tp);
    const int32_t st = std::max(c - s.left_span, 0);
    int32_t end = std::min(e + s.right_span, fu);
    // Frames within the position table are encoded without crossing its end: with 600 rows, a
    // chunk starting at 576 stops at 600, look-ahead included, and the next one starts there.
    if (c < P) {
      e = std::min(e, P);
      end = std::min(end, P);
    }
    const int32_t T = end - st;
    growRows(s.feat, end, kFeatRow);
    const std::vector<Ort::Value> out =
        runStreamEncoder(s, s.feat.data() + static_cast<int64_t>(st) * kFeatRow, st, T, s.has_width);
    const float* rows = out[0].GetTensorData<float>();
    // Rows outside c to e were context and are dropped. With c = 128 and left_span = 60, st is 68
    // and copying starts at row 60.
    std::copy(rows + static_cast<int64_t>(c - st) * s.h, rows + static_cast<int64_t>(e - st) * s.h,
              s.enc_h.data() + static_cast<int64_t>(c) * s.h);
    if (s.has_width) {
      const float* w = out[1].GetTensorData<float>();
      std::copy(w + (c - st), w + (e - st), s.wn.data() + c);
    }
    c = e;
  }
  s.encoded = tp;
}

void decodeUpTo(qv_a2x& s, int32_t tp) {
  growRows(s.deltas, tp, kKpFloats);
  // A failed step must not leave the recurrent state ahead of `decoded`, or a retry would start
  // from the wrong state.
  const std::vector<float> prevAtStart = s.prev;
  const std::vector<float> hAtStart = s.hstate;
  try {
    for (int32_t t = s.decoded; t < tp; ++t) {
      decodeStep(s, s.enc_h.data() + static_cast<int64_t>(t) * s.h, s.prev, s.hstate);
      float* d = s.deltas.data() + static_cast<int64_t>(t) * kKpFloats;
      // prev stays in normalized units because the next step takes it as input; the scaling goes
      // to the stored copy.
      for (int32_t k = 0; k < kKpFloats; ++k) d[k] = s.prev[k] * s.stdev[k] + s.mean[k];
    }
  } catch (...) {
    s.prev = prevAtStart;
    s.hstate = hAtStart;
    throw;
  }
  s.decoded = tp;
}

}  // namespace

void extend(qv_a2x& s, int32_t target) {
  try {
    const FrameCounts fc = frameCounts(static_cast<int64_t>(s.audio.size()), s.finished, s.right_span, s.lag);
    const int32_t tp = std::min(target, fc.ready);
    if (tp <= s.decoded) return;
    const int32_t ft = std::min(tp + s.right_span, fc.usableFrames);
    if (s.short_win)
      fill_feat_win(s, ft);
    else
      fillFeat8s(s, ft, fc);
    // After a failed decode, encoded is ahead of decoded, and a retry can skip the encoder.
    if (tp > s.encoded) encodeUpTo(s, tp, fc.usableFrames);
    if (tp > s.decoded) decodeUpTo(s, tp);
  } catch (const std::exception& e) {
    setError(std::string("qv_a2x extend: ") + e.what());
  }
}

int32_t avail(qv_a2x& s) {
  const int32_t ready = readyFrames(s);
  const int32_t step = s.short_win ? 8 : 64;
  // One call decodes at most 8 or 64 new frames, so a poll does not work through a whole backlog:
  // from 128 decoded and 300 ready, the long-window target is 192.
  if (s.decoded < ready) extend(s, std::min(s.decoded + step, ready));
  return std::max(s.decoded - s.pulled, 0);
}

}  // namespace qv::a2x
