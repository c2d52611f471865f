// Teeth pass: the frame pipeline. Each frame is retrieved when it arrives and emitted when the next
// one does, so the next frame's best donors can join its candidates.
#include <algorithm>
#include <cmath>

#include "compose/qv_tessera_numbers.h"
#include "qv/qv_pool.h"
#include "qv/qv_teeth.h"

namespace qv::tessera {

namespace {

// Builds each frame's output window by blending patches from several donors and mixing the result
// into the frame by its mouth mask. A pushed frame gets its shift and donors at once but waits in
// a one-frame buffer, so output runs one frame behind and a final flush releases the last one. The
// emit step selects candidates, gathers their pixels, runs the head and scores the donors. The
// best of them carry over to the next frame if its index follows directly, so frames should be
// pushed in order.
bool contains(const std::vector<int>& v, int d) { return std::find(v.begin(), v.end(), d) != v.end(); }

// Entries of from that are not in exclude, in order, repeats kept.
void appendMissing(const std::vector<int>& from, const std::vector<int>& exclude, std::vector<int>* to) {
  for (int d : from)
    if (!contains(exclude, d)) to->push_back(d);
}

}  // namespace

bool TeethPass::push(int idx, const uint8_t* rgb, const uint8_t* pi, const int* shift, FrameResult* out) {
  Pending frame;
  frame.idx = idx;
  frame.rgb.assign(rgb, rgb + canvasPixels() * 3);
  frame.pi.assign(pi, pi + canvasPixels());
  frame.ok = deriveShift(pi, shift, &frame.dy, &frame.dx, &frame.reason);
  if (frame.ok) frame.donors = retrieve(rgb, pi, frame.dy, frame.dx);
  // Taken before the flag is set below, so the result tells whether out was filled. The first push
  // returns false and leaves out untouched.
  const bool emitted = has_pending;
  // The look-ahead pointer refers to the local frame's donors, so this call must come before the
  // move that empties them. A new frame without a valid shift offers no look-ahead.
  if (has_pending) emit(pending, frame.ok ? &frame.donors : nullptr, out);
  pending = std::move(frame);
  has_pending = true;
  return emitted;
}

bool TeethPass::flush(FrameResult* out) {
  if (!has_pending) return false;
  // No frame follows the last one, so it is emitted without look-ahead donors.
  emit(pending, nullptr, out);
  has_pending = false;
  return true;
}

std::vector<uint8_t> TeethPass::gatherWindowsU8(const std::vector<int>& cands, int dy, int dx) const {
  const size_t win = static_cast<size_t>(win_h) * win_w * 3;
  std::vector<uint8_t> out(cands.size() * win, 0);
  for (size_t k = 0; k < cands.size(); ++k) {
    const Placement at = place(cands[k], dy, dx);
    int x0, x1;
    coveredCols(at, &x0, &x1);
    // A donor with no covered column keeps its zero fill, as do the uncovered rows and columns of
    // the others, so every candidate still has a full-size window.
    if (x1 <= x0) continue;
    const uint8_t* patch = donorPatch(cands[k]);
    for (int y = 0; y < win_h; ++y) {
      // Converts a window row to a row of the stored patch. Rows are checked one by one here,
      // while the column range was already limited by coveredCols.
      const int64_t sr = at.oy + y - R0();
      if (sr < 0 || sr >= storedH()) continue;
      std::copy_n(patch + (static_cast<size_t>(sr) * storedW() + (at.ox + x0 - C0())) * 3, (x1 - x0) * 3,
                  out.data() + k * win + (static_cast<size_t>(y) * win_w + x0) * 3);
    }
  }
  return out;
}

void TeethPass::emit(const Pending& frame, const std::vector<int>* next, FrameResult* out) {
  out->window.clear();
  out->reason.clear();
  out->skipped = false;
  // A skipped frame leaves prev_chosen and prev_idx alone. If 5 was emitted and 6 skipped, frame 7
  // sees 5 instead of 6 and starts without carried donors.
  if (!frame.ok) {
    out->skipped = true;
    out->reason = frame.reason;
    out->candidates = 0;
    return;
  }
  const int H = win_h, W = win_w;
  const size_t HW = static_cast<size_t>(H) * W;
  const int cw = stamp.canvas_w;

  // Candidates: carried donors first, then the next frame's best, then the frame's own.
  const std::vector<int> cur(frame.donors.begin(),
                             frame.donors.begin() + std::min<size_t>(cfg.K, frame.donors.size()));
  std::vector<int> look;
  if (next && cfg.lookahead_on)
    look.assign(next->begin(), next->begin() + std::min<size_t>(std::max(0, cfg.lookahead), next->size()));
  std::vector<int> own;
  // Leaving out donors already in look avoids listing them twice. With cur 4, 7, 9, look 7, 2 and
  // carried donor 9, own becomes 4, 9 and the candidates 9, 7, 2, 4; a K of 3 then cuts off 4.
  appendMissing(cur, look, &own);
  std::vector<int> cands;
  if (prev_chosen.empty() || prev_idx != frame.idx - 1) {
    cands = look;
    cands.insert(cands.end(), own.begin(), own.end());
  } else {
    cands = prev_chosen;
    appendMissing(look, prev_chosen, &cands);
    appendMissing(own, prev_chosen, &cands);
  }
  if (cands.size() > static_cast<size_t>(cfg.K)) cands.resize(cfg.K);
  const int ncand = static_cast<int>(cands.size());

  const std::vector<uint8_t> gathered = gatherWindowsU8(cands, frame.dy, frame.dx);
  std::vector<float> candImg(static_cast<size_t>(ncand) * 3 * HW);
  // Interleaved bytes become one float plane per candidate and channel, scaled to 0..1. Each
  // candidate writes only its own planes, so the parallel ranges never share an element.
  pool::parallelRange(static_cast<size_t>(ncand), 1, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k)
      for (size_t i = 0; i < HW; ++i)
        for (int c = 0; c < 3; ++c)
          candImg[(k * 3 + c) * HW + i] = gathered[(k * HW + i) * 3 + c] / 255.f;
  });

  // Valid: the band, grown upward where the mouth mask is set and every candidate has data.
  std::vector<uint8_t> valid = band_mask;
  for (int y = 0; y < stamp.band_r0; ++y)
    for (int x = stamp.band_c0; x < stamp.band_c1; ++x) {
      // The mask covers the whole canvas, so the window's origin is added before indexing it;
      // valid is indexed by window position alone.
      if (frame.pi[static_cast<size_t>(stamp.window_y0 + y) * cw + stamp.window_x0 + x] == 0) continue;
      bool covered = true;
      for (int k = 0; k < ncand && covered; ++k) {
        const Placement at = place(cands[k], frame.dy, frame.dx);
        const int64_t sr = at.oy + y - R0(), sc = at.ox + x - C0();
        covered = sr >= 0 && sr < storedH() && sc >= 0 && sc < storedW();
      }
      if (covered) valid[static_cast<size_t>(y) * W + x] = 1;
    }

  std::vector<float> frameImg(3 * HW);
  pool::parallelRange(static_cast<size_t>(H), 8, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) {
      const uint8_t* row = frame.rgb.data() + ((stamp.window_y0 + y) * cw + stamp.window_x0) * 3;
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < 3; ++c) frameImg[c * HW + y * W + x] = row[x * 3 + c] / 255.f;
    }
  });

  std::vector<float> image, weights;
  headForward(candImg, ncand, frameImg, valid, &image, &weights);

  // The synthesis plane is zero with this head, so only the counters move.
  double sum = 0.0, mx = 0.0;
  uint64_t count = 0;
  // The weights hold one plane per candidate and then the synthesis plane: with 3 candidates it
  // starts at 3 * HW.
  const float* syn = weights.data() + static_cast<size_t>(ncand) * HW;
  for (size_t i = 0; i < HW; ++i)
    if (valid[i]) {
      const double v = syn[i];
      sum += v;
      mx = std::max(mx, v);
      ++count;
    }
  // Guards the division when no pixel is valid; such a frame adds nothing to the running
  // statistics.
  if (count > 0) {
    out->weightMean = static_cast<float>(sum / static_cast<double>(count));
    out->weightMax = static_cast<float>(mx);
    stat_sum_mean += sum / static_cast<double>(count);
    ++stat_frames;
    stat_pixels += count;
    stat_max = std::max(stat_max, mx);
  }

  std::vector<float> score(ncand);
  pool::parallelRange(static_cast<size_t>(ncand), 1, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      float s = 0.f;
      for (size_t i = 0; i < HW; ++i) s += weights[k * HW + i];
      // The sum is negated so that the donor with the most weight has the lowest score: totals of
      // 5 and 9 become -5 and -9.
      score[k] = -s;
    }
  });
  const std::vector<int> order = stableArgsort(score);
  prev_chosen.clear();
  // The order holds positions in cands, not donor numbers, hence the double lookup. The minimum
  // covers frames with fewer candidates than the hysteresis count.
  for (int j = 0; j < std::min(cfg.hysteresis, ncand); ++j) prev_chosen.push_back(cands[order[j]]);
  prev_idx = frame.idx;

  out->window.resize(HW * 3);
  pool::parallelRange(static_cast<size_t>(H), 4, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) {
      const uint8_t* mrow = frame.pi.data() + (stamp.window_y0 + y) * cw + stamp.window_x0;
      for (int x = 0; x < W; ++x) {
        // Mask 0 keeps the frame's pixel and 255 takes the blended image. A mask of 51 gives a =
        // 0.2, so frame 0.5 and image 1.0 mix to 0.6.
        const float a = mrow[x] / 255.f;
        const size_t i = y * W + x;
        for (int c = 0; c < 3; ++c) {
          const float v = (1.f - a) * frameImg[c * HW + i] + a * image[c * HW + i];
          out->window[i * 3 + c] = detail::unitToByte(v);  // NaN gives 0
        }
      }
    }
  });
  out->candidates = ncand;
}

}  // namespace qv::tessera
