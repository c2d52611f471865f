// Teeth pass: construction, donor shifts, the pooled binary16 donor index and the small numeric
// routines the frame pipeline shares.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>

#include "compose/qv_tessera_numbers.h"
#include "qv/qv_pool.h"
#include "qv/qv_simd.h"
#include "qv/qv_teeth.h"
#include "tessera/qv_tessera_alloc.h"

namespace qv::tessera {

namespace {

// rint to an int32, saturating: a wild centroid must not make the conversion undefined; the window
// reads clamp the shift to the pad anyway.
int32_t shiftOf(double v) {
  const double r = detail::roundHalfEven(v);
  if (!(r == r)) return 0;
  return static_cast<int32_t>(std::clamp(r, -1.0e9, 1.0e9));
}

// Per-frame bytes one blend candidate holds while a frame is emitted, per window pixel: its window as
// bytes (3) and as float planes (12), its weight plane (4), and in the head its input (7 planes at
// half resolution, 7), two hidden layers (16 planes each, 16 + 16) and its score (1); plus its entries
// in the donor, candidate, score and order lists (8 lists of 4 bytes).
constexpr int64_t kCandidateBytesPerPixel = 3 + 12 + 4 + 7 + 16 + 16 + 1;
constexpr int64_t kCandidateListBytes = 8 * 4;
// What one frame's candidates may hold: far above a bank's usual 64 candidates on a mouth window.
constexpr int64_t kCandidateBudget = int64_t{1} << 30;

}  // namespace

void avgPool(const float* src, int C, int H, int W, int k, std::vector<float>* out) {
  const int oh = H / k, ow = W / k;
  out->assign(static_cast<size_t>(C) * oh * ow, 0.f);
  float* o = out->data();
  for (int c = 0; c < C; ++c) {
    const float* s = src + static_cast<size_t>(c) * H * W;
    float* oc = o + static_cast<size_t>(c) * oh * ow;
    for (int ky = 0; ky < k; ++ky)
      for (int kx = 0; kx < k; ++kx)
        for (int y = 0; y < oh; ++y)
          for (int x = 0; x < ow; ++x) oc[y * ow + x] += s[static_cast<size_t>(y * k + ky) * W + x * k + kx];
  }
  const float inv = 1.f / static_cast<float>(k * k);
  for (float& v : *out) v *= inv;
}

std::vector<int> stableArgsort(const std::vector<float>& v) {
  std::vector<int> idx(v.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return v[a] < v[b]; });
  return idx;
}

TeethPass::TeethPass(const BankData& bank, const HeadWeights& headWeights, const ServeConfig& config)
    : stamp(bank.stamp), cfg(config), head(headWeights), n(bank.n) {
  stamp.validate();
  const int64_t need = int64_t{n} * storedH() * storedW() * 3;
  if (need < 0 || bank.patches.size() != static_cast<uint64_t>(need))
    throw std::runtime_error("teeth: reference track is " + std::to_string(bank.patches.size()) +
                             " bytes, the stamp requires " +
                             std::to_string(need) +
                             " (n * stored_h * stored_w * 3) — a decoder that delivered a different "
                             "pixel format would land here");
  if (bank.aperture.size() != static_cast<size_t>(n) || bank.cent.size() != 2 * static_cast<size_t>(n))
    throw std::runtime_error("teeth: bank sidecar arrays disagree with n_donors");
  // Retrieval needs a best donor, the blend at least one candidate and windows it can halve.
  if (n < 1) throw std::runtime_error("teeth: the bank holds no donors — nothing to borrow teeth from");
  if (cfg.kshort < 1)
    throw std::runtime_error("teeth: retrieval kshort " + std::to_string(cfg.kshort) +
                             " shortlists no donor — refusing to serve");
  if (cfg.K < 1)
    throw std::runtime_error("teeth: retrieval K " + std::to_string(cfg.K) +
                             " gives the blend no candidate — refusing to serve a black mouth");
  // Every frame blends K candidates (repeating donors when the bank has fewer), so K alone sizes the
  // frame's buffers; kshort's shortlist never exceeds the bank.
  int64_t perCandidate = 0, frameBytes = 0;
  if (__builtin_mul_overflow(int64_t{stamp.window_h} * stamp.window_w, kCandidateBytesPerPixel, &perCandidate) ||
      __builtin_add_overflow(perCandidate, kCandidateListBytes, &perCandidate))
    perCandidate = INT64_MAX;
  if (__builtin_mul_overflow(perCandidate, int64_t{cfg.K}, &frameBytes)) frameBytes = INT64_MAX;
  if (frameBytes > kCandidateBudget)
    throw std::runtime_error("teeth: retrieval K " + std::to_string(cfg.K) + " asks for " +
                             std::to_string(frameBytes) + " bytes of candidate buffers a frame (" +
                             std::to_string(perCandidate) + " a candidate on the " +
                             std::to_string(stamp.window_h) + "x" + std::to_string(stamp.window_w) +
                             " window), over the budget of " + std::to_string(kCandidateBudget) +
                             " — refusing to serve");
  if (stamp.window_h % 2 != 0 || stamp.window_w % 2 != 0)
    throw std::runtime_error("teeth: window " + std::to_string(stamp.window_h) + "x" +
                             std::to_string(stamp.window_w) +
                             " is odd — the blend head works at half resolution");

  using detail::allocating;
  allocating("the donor patches", bank.patches.size(), [&] { patches = bank.patches; });
  aperture = bank.aperture;
  c_canon[0] = bank.c_canon[0];
  c_canon[1] = bank.c_canon[1];
  allocating("the donor shifts", 8 * static_cast<uint64_t>(n), [&] {
    shift_y.resize(n);
    shift_x.resize(n);
  });
  for (int i = 0; i < n; ++i) {
    shift_x[i] = shiftOf(bank.cent[2 * i] - c_canon[0]);
    shift_y[i] = shiftOf(bank.cent[2 * i + 1] - c_canon[1]);
  }
  win_h = stamp.window_h;
  win_w = stamp.window_w;
  pool_h = win_h / 4;
  pool_w = win_w / 4;
  const uint64_t windowPixels = static_cast<uint64_t>(win_h) * static_cast<uint64_t>(win_w);
  allocating("the band mask", windowPixels, [&] { band_mask.assign(windowPixels, 0); });
  for (int y = stamp.band_r0; y < stamp.band_r1; ++y)
    std::fill_n(band_mask.begin() + static_cast<size_t>(y) * win_w + stamp.band_c0,
                stamp.band_c1 - stamp.band_c0, uint8_t{1});
  buildIndex();
}

TeethPass::Placement TeethPass::place(int donor, int dy, int dx) const {
  const int64_t p = stamp.pad;
  return {std::clamp<int64_t>(p + shift_y[donor] - int64_t{dy}, 0, 2 * p),
          std::clamp<int64_t>(p + shift_x[donor] - int64_t{dx}, 0, 2 * p)};
}

void TeethPass::coveredCols(const Placement& at, int* x0, int* x1) const {
  *x0 = static_cast<int>(std::clamp<int64_t>(C0() - at.ox, 0, win_w));
  *x1 = static_cast<int>(std::clamp<int64_t>(C0() + storedW() - at.ox, 0, win_w));
}

void TeethPass::canonicalWindowF16(int donor, uint16_t* out) const {
  std::fill_n(out, static_cast<size_t>(3) * win_h * win_w, uint16_t{0});
  canonicalWindowF16Rows(donor, out, 0, win_h);
}

void TeethPass::canonicalWindowF16Rows(int donor, uint16_t* out, int y0, int y1) const {
  const size_t plane = static_cast<size_t>(win_h) * win_w;
  for (int c = 0; c < 3; ++c)
    for (int y = std::max(0, y0); y < std::min(win_h, y1); ++y)
      std::fill_n(out + c * plane + static_cast<size_t>(y) * win_w, win_w, uint16_t{0});
  const Placement at = place(donor, 0, 0);
  int x0, x1;
  coveredCols(at, &x0, &x1);
  if (x1 <= x0) return;
  const uint8_t* patch = donorPatch(donor);
  for (int y = std::max(0, y0); y < std::min(win_h, y1); ++y) {
    const int64_t sr = at.oy + y - R0();
    if (sr < 0 || sr >= storedH()) continue;
    const uint8_t* src = patch + (static_cast<size_t>(sr) * storedW() + (at.ox + x0 - C0())) * 3;
    simd::rgb8ToPlanarF16(src, out + static_cast<size_t>(y) * win_w + x0, plane, x1 - x0);
  }
}

void TeethPass::buildIndex() {
  using detail::allocating;
  const size_t slice = static_cast<size_t>(3) * pool_h * pool_w;
  allocating("the donor index", static_cast<uint64_t>(n) * slice * 2, [&] { index.assign(n * slice, 0); });
  const size_t win = static_cast<size_t>(3) * win_h * win_w;
  pool::parallelRange(static_cast<size_t>(n), 1, [&](size_t b, size_t e) {
    std::vector<uint16_t> half;
    std::vector<float> full, pooled;
    allocating("the donor window scratch", static_cast<uint64_t>(win) * 6, [&] {
      half.resize(win);
      full.resize(win);
    });
    for (size_t d = b; d < e; ++d) {
      canonicalWindowF16(static_cast<int>(d), half.data());
      simd::f16ToF32(half.data(), full.data(), win);
      avgPool(full.data(), 3, win_h, win_w, 4, &pooled);
      simd::f32ToF16(pooled.data(), index.data() + d * slice, slice);
    }
  });
}

}  // namespace qv::tessera
