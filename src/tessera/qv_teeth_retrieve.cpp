// Teeth pass: the frame's mouth shift and donor retrieval (coarse on the pooled index, exact on a
// shortlist, then selection within the aperture tolerance of the best donor).
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "compose/qv_half.h"
#include "compose/qv_tessera_numbers.h"
#include "qv/qv_pool.h"
#include "qv/qv_simd.h"
#include "qv/qv_teeth.h"

namespace qv::tessera {

// Turns either a supplied (y, x) shift or the centroid of the mouth mask into the frame's offset
// from the canonical centre. The outputs are written only on success and the reason only on
// failure, so a caller must test the result before using dy and dx.
bool TeethPass::deriveShift(const uint8_t* pi, const int* shift, int* dy, int* dx, std::string* reason) const {
  int64_t y = 0, x = 0;
  if (shift) {
    y = shift[0];
    x = shift[1];
  } else {
    double sy = 0.0, sx = 0.0;
    uint64_t count = 0;
    for (int32_t r = 0; r < stamp.canvas_h; ++r) {
      const uint8_t* row = pi + static_cast<size_t>(r) * stamp.canvas_w;
      for (int32_t c = 0; c < stamp.canvas_w; ++c)
        if (row[c] >= 128) {
          sy += r;
          sx += c;
          ++count;
        }
    }
    // An empty mask has no centroid, and the divisions below would be by zero.
    if (count == 0) {
      *reason = "empty-pi";
      return false;
    }
    // c_canon is stored x first, so rows use element 1 and columns element 0. Ties go to the even
    // integer: mask rows 10 and 11 average 10.5, which against a centre of 10 gives 0.5 and rounds
    // to 0.
    y = static_cast<int64_t>(detail::roundHalfEven(sy / static_cast<double>(count) - c_canon[1]));
    x = static_cast<int64_t>(detail::roundHalfEven(sx / static_cast<double>(count) - c_canon[0]));
  }
  // A window nearer the canvas edge than the pad would be read outside the canvas at this shift.
  const bool inside = stamp.window_y0 + y >= 0 && stamp.window_y0 + y + win_h <= stamp.canvas_h &&
                      stamp.window_x0 + x >= 0 && stamp.window_x0 + x + win_w <= stamp.canvas_w;
  // Supplied and measured shifts both pass through here. retrievePrepare indexes the canvas
  // without bounds checks and relies on this test.
  if (std::llabs(y) > stamp.pad || std::llabs(x) > stamp.pad || !inside) {
    *reason = "shift-out-of-range";
    return false;
  }
  *dy = static_cast<int>(y);
  *dx = static_cast<int>(x);
  return true;
}

// Per-channel distance for every pair of bytes, indexed as first * 256 + second. Both values are
// rounded to binary16 before the subtraction and the difference is rounded again, so the exact
// pass gets half-precision results from a lookup. The pair 0 and 255 gives 1.
const float* TeethPass::dTable() {
  static const std::vector<float> table = [] {
    float b[256];
    for (int i = 0; i < 256; ++i) b[i] = half::toFloat(half::fromFloat(static_cast<float>(i) / 255.0f));
    std::vector<float> t(65536);
    for (int q = 0; q < 256; ++q)
      for (int s = 0; s < 256; ++s) t[q * 256 + s] = std::fabs(half::toFloat(half::fromFloat(b[s] - b[q])));
    return t;
  }();
  return table.data();
}

// Fills the work record that both retrieval stages share. It also advances prev_w, so it has to
// run once per frame and in frame order; a repeated call would decay the history twice.
void TeethPass::retrievePrepare(const uint8_t* rgb, const uint8_t* pi, int dy, int dx, RetrieveWork* work) {
  const int H = win_h, W = win_w;
  const size_t HW = static_cast<size_t>(H) * W;
  work->win_y = stamp.window_y0 + dy;
  work->win_x = stamp.window_x0 + dx;
  std::vector<float>& w = work->w;
  w.assign(HW, 0.f);
  std::vector<float> planes(3 * HW);
  const float lumaMin = static_cast<float>(cfg.luma_min), grMax = static_cast<float>(cfg.gr_max);
  float sum = 0.f;
  for (int y = 0; y < H; ++y) {
    const size_t row = static_cast<size_t>(work->win_y + y) * stamp.canvas_w + work->win_x;
    for (int x = 0; x < W; ++x) {
      const uint8_t* px = rgb + (row + x) * 3;
      const float R = px[0], G = px[1], B = px[2];
      const size_t i = static_cast<size_t>(y) * W + x;
      const bool inMask = pi[row + x] / 255.f > 0.5f;
      const float luma = 0.299f * R + 0.587f * G + 0.114f * B;
      // Luma and the green-red gap are on the 0 to 255 scale, as are their thresholds. A masked
      // pixel of (200, 180, 160) has luma 183.7 and a gap of 20.
      w[i] = inMask && luma >= lumaMin && std::fabs(G - R) < grMax ? 1.f : 0.f;
      sum += w[i];
      planes[i] = R / 255.f;
      planes[HW + i] = G / 255.f;
      planes[2 * HW + i] = B / 255.f;
    }
  }
  // Too few teeth-like pixels: the mouth mask alone says where to look.
  if (sum < static_cast<float>(cfg.min_teeth_px))
    for (int y = 0; y < H; ++y) {
      const size_t row = static_cast<size_t>(work->win_y + y) * stamp.canvas_w + work->win_x;
      for (int x = 0; x < W; ++x) w[static_cast<size_t>(y) * W + x] = pi[row + x] / 255.f > 0.5f ? 1.f : 0.f;
    }
  // The stored weights already include earlier decay, so it compounds: with a factor of 0.5, a
  // pixel that stops qualifying goes 1, 0.5, 0.25. Taking the maximum keeps a current hit at full
  // weight.
  if (has_prev_w) {
    const float f = static_cast<float>(cfg.weight_decay);
    for (size_t i = 0; i < HW; ++i) w[i] = std::max(f * prev_w[i], w[i]);
  }
  prev_w = w;
  has_prev_w = true;
  float total = 0.f;
  for (float v : w) total += v;
  // The floor keeps the later division defined when no pixel has weight.
  work->wsum = std::max(1.f, total);
  work->row_lo = 0;
  work->row_hi = H;
  // Rows without weight add nothing to the exact term, so only the half-open span between the
  // first and last weighted row is scanned. Weights in rows 40 to 52 give 40 and 53; with none,
  // the full height stays.
  int lo = -1, hi = -1;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (w[static_cast<size_t>(y) * W + x] != 0.f) {
        if (lo < 0) lo = y;
        hi = y + 1;
        break;
      }
  if (lo >= 0) {
    work->row_lo = lo;
    work->row_hi = hi;
  }
  std::vector<float> pooled;
  avgPool(planes.data(), 3, H, W, 4, &pooled);
  work->pooled_win.resize(pooled.size());
  simd::f32ToF16(pooled.data(), work->pooled_win.data(), pooled.size());
  // Weights are averaged like the colours, so a fully weighted 4x4 cell pools to 1 and a
  // half-covered one to 0.5.
  avgPool(w.data(), 1, H, W, 4, &pooled);
  work->pooled_w.resize(pooled.size());
  simd::f32ToF16(pooled.data(), work->pooled_w.data(), pooled.size());
  float psum = 0.f;
  for (uint16_t h : work->pooled_w) psum += half::toFloat(h);
  work->pooled_wsum = std::max(0.0001f, psum);
}

std::vector<int> TeethPass::retrieve(const uint8_t* rgb, const uint8_t* pi, int dy, int dx) {
  RetrieveWork work;
  retrievePrepare(rgb, pi, dy, dx, &work);
  const size_t cells = static_cast<size_t>(pool_h) * pool_w;
  std::vector<float> coarse(n);
  pool::parallelRange(static_cast<size_t>(n), 1, [&](size_t b, size_t e) {
    for (size_t d = b; d < e; ++d) {
      const float t = simd::retrieveTermPooled(index.data() + d * 3 * cells, work.pooled_win.data(),
                                               work.pooled_w.data(), cells);
      coarse[d] = half::toFloat(half::fromFloat(t)) / work.pooled_wsum;
    }
  });
  const std::vector<int> order = stableArgsort(coarse);
  const size_t S = static_cast<size_t>(std::min(n, cfg.kshort));
  // Donors outside the shortlist keep 0, which is no real score; retrieveSelect reads only
  // shortlisted entries.
  std::vector<float> exact(n, 0.f);
  pool::parallelRange(S, 1, [&](size_t b, size_t e) {
    for (size_t j = b; j < e; ++j) {
      // The order is a permutation, so no two workers write the same element.
      const int d = order[j];
      exact[d] = exactTermFromBand(d, rgb, work.win_y, work.win_x, stamp.canvas_w, work.w.data(), work.row_lo,
                                   work.row_hi) /
                 work.wsum;
    }
  });
  return retrieveSelect(coarse, exact);
}

// Weighted colour distance between a donor at its canonical placement and the shifted frame
// window, summed over the given rows. The caller divides by the weight total. Window pixels the
// donor does not cover count as black.
float TeethPass::exactTermFromBand(int donor, const uint8_t* rgb, int win_y, int win_x, int stride, const float* w,
                                   int row_lo, int row_hi) const {
  const float* T = dTable();
  const int W = win_w;
  thread_local std::vector<float> term, product;
  term.resize(W);
  product.resize(W);
  const Placement at = place(donor, 0, 0);
  int x0, x1;
  coveredCols(at, &x0, &x1);
  const uint8_t* patch = donorPatch(donor);
  float sum = 0.f;
  for (int y = row_lo; y < row_hi; ++y) {
    const int64_t sr = at.oy + y - R0();
    const bool usable = sr >= 0 && sr < storedH() && x1 > x0;
    const uint8_t* frame = rgb + (static_cast<size_t>(win_y + y) * stride + win_x) * 3;
    const uint8_t* don = usable ? patch + static_cast<size_t>(sr) * storedW() * 3 : nullptr;
    for (int x = 0; x < W; ++x) {
      const uint8_t* f = frame + static_cast<size_t>(x) * 3;
      int dR = 0, dG = 0, dB = 0;
      if (usable && x >= x0 && x < x1) {
        // coveredCols keeps this column inside the stored patch: with C0 at 12 and ox at 8,
        // coverage starts at x = 4, which maps to stored column 0.
        const uint8_t* s = don + static_cast<size_t>(at.ox + x - C0()) * 3;
        dR = s[0];
        dG = s[1];
        dB = s[2];
      }
      term[x] = ((T[f[0] * 256 + dR] + T[f[1] * 256 + dG]) + T[f[2] * 256 + dB]) / 3.f;
    }
    const float* wr = w + static_cast<size_t>(y) * W;
    simd::roundF16Mul(term.data(), wr, product.data(), W);
    for (int x = 0; x < W; ++x)
      if (wr[x] != 0.f) sum += product[x];
  }
  return sum;
}

// Rebuilds the same coarse order as retrieve, since the sort is stable and the scores are
// unchanged, then ranks the shortlist by exact score. The result holds K donors, best matches
// first.
std::vector<int> TeethPass::retrieveSelect(const std::vector<float>& coarse, const std::vector<float>& exact) const {
  const std::vector<int> order = stableArgsort(coarse);
  const int S = std::min(cfg.kshort, n);
  std::vector<float> ex(S);
  for (int j = 0; j < S; ++j) ex[j] = exact[order[j]];
  const std::vector<int> rank = stableArgsort(ex);
  const int best = order[rank[0]];
  const double a0 = aperture[best];
  // The tolerance is relative to the best donor's aperture: 0.20 with a factor of 0.15 allows 0.03
  // either way, so 0.18 passes and 0.24 does not.
  const double tol = std::max(0.000001, a0) * cfg.aperture_tol;
  std::vector<int> chosen;
  for (int j = 0; j < std::min(cfg.cut, S) && static_cast<int>(chosen.size()) < cfg.K; ++j) {
    const int d = order[rank[j]];
    if (std::fabs(aperture[d] - a0) <= tol) chosen.push_back(d);
  }
  // The last accepted donor is repeated to fill the list, so with K = 4 a choice of 7, 2 becomes
  // 7, 2, 2, 2.
  if (chosen.empty()) chosen.push_back(best);
  while (static_cast<int>(chosen.size()) < cfg.K) chosen.push_back(chosen.back());
  return chosen;
}

}  // namespace qv::tessera
