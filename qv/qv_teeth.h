// Teeth pass (C++): refines the mouth window of frames on the compose canvas with donor teeth from a
// bank, one frame late.
//
//   #include <qv/qv_teeth.h>
//
//   void refine(const qv::tessera::BankData& bank, const qv::tessera::HeadWeights& head,
//               const qv::tessera::ServeConfig& cfg, const uint8_t* const* rgb, const uint8_t* const* pi,
//               int frames) {
//     qv::tessera::TeethPass pass(bank, head, cfg);          // throws std::runtime_error on a bad bank
//     qv::tessera::FrameResult r;
//     for (int i = 0; i < frames; ++i)
//       if (pass.push(i, rgb[i], pi[i], nullptr, &r)) use(i - 1, r);   // the previous frame's result
//     if (pass.flush(&r)) use(frames - 1, r);
//   }
//
// A canvas is canvas_h rows of canvas_w RGB pixels (3 bytes, R first); a pi mask one byte per canvas
// pixel. A result's window is window_h x window_w RGB pixels at (window_x0, window_y0) of the canvas.
// A pass serves one thread at a time; its loops run on that thread's worker pool.
#ifndef QV_TEETH_H
#define QV_TEETH_H

#include <cstdint>
#include <string>
#include <vector>

#include "qv/qv_api.h"
#include "qv/qv_tessera_records.h"

namespace qv::tessera {

// The donor bank: n stored patches (stamp.storedH() x stamp.storedW() RGB bytes each, donor after
// donor), their mouth centroids (x, y per donor, canvas pixels) and apertures.
struct QV_API BankData {
  std::vector<uint8_t> patches;
  std::vector<double> cent;
  double c_canon[2] = {0.0, 0.0};
  std::vector<double> aperture;
  GeometryStamp stamp;
  int32_t n = 0;
};

// One emitted frame: the refined window, or a skip with its reason ("empty-pi", "shift-out-of-range").
struct QV_API FrameResult {
  std::vector<uint8_t> window;
  bool skipped = false;
  std::string reason;
  int32_t candidates = 0;
  float weightMean = 0.f;
  float weightMax = 0.f;
};

// Float planes v[c][y][x] of C planes H x W pooled by k x k blocks (truncating), summed plane, block
// row, block column, output in that order, then scaled by 1 / (k k).
QV_API void avgPool(const float* src, int C, int H, int W, int k, std::vector<float>* out);
// Indices of v by ascending value, equal values in index order.
QV_API std::vector<int> stableArgsort(const std::vector<float>& v);

class QV_API TeethPass {
 public:
  struct Pending {
    int32_t idx = 0;
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> pi;
    std::vector<int> donors;
    int32_t dy = 0, dx = 0;
    bool ok = false;
    std::string reason;
  };
  struct RetrieveWork {
    std::vector<float> w;
    std::vector<uint16_t> pooled_win;
    std::vector<uint16_t> pooled_w;
    float wsum = 1.f;
    float pooled_wsum = 0.0001f;
    int32_t row_lo = 0, row_hi = 0;
    int32_t win_y = 0, win_x = 0;
  };

  // Refuses an incoherent stamp, a patch buffer or sidecar arrays of the wrong size, an empty bank,
  // settings that leave selection without a donor and windows the head cannot halve.
  TeethPass(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg);

  // Takes a frame (shift: null to derive it from the mask, else dy, dx); true when the previous
  // frame's result went to out.
  bool push(int idx, const uint8_t* rgb, const uint8_t* pi, const int* shift, FrameResult* out);
  // Emits the pending frame; false when none was pending.
  bool flush(FrameResult* out);
  void emit(const Pending& frame, const std::vector<int>* next, FrameResult* out);
  // Candidate windows aligned with a frame shifted by (dy, dx): ncand x H x W x 3 bytes.
  std::vector<uint8_t> gatherWindowsU8(const std::vector<int>& cands, int dy, int dx) const;

  bool deriveShift(const uint8_t* pi, const int* shift, int* dy, int* dx, std::string* reason) const;
  // |h(h(s / 255) - h(q / 255))| at [q * 256 + s], h rounding to binary16; built once per process.
  static const float* dTable();
  void retrievePrepare(const uint8_t* rgb, const uint8_t* pi, int dy, int dx, RetrieveWork* work);
  std::vector<int> retrieve(const uint8_t* rgb, const uint8_t* pi, int dy, int dx);
  float exactTermFromBand(int donor, const uint8_t* rgb, int win_y, int win_x, int stride, const float* w,
                          int row_lo, int row_hi) const;
  std::vector<int> retrieveSelect(const std::vector<float>& coarse, const std::vector<float>& exact) const;

  // The blend head on ncand candidate windows and the frame window (planar floats 0..1); image gets
  // 3 x H x W values, weights (ncand + 1) x H x W (the last plane, synthesis, is zero).
  void headForward(const std::vector<float>& cand, int ncand, const std::vector<float>& frame,
                   const std::vector<uint8_t>& valid, std::vector<float>* image,
                   std::vector<float>* weights) const;

  void buildIndex();
  void canonicalWindowF16(int donor, uint16_t* out) const;
  void canonicalWindowF16Rows(int donor, uint16_t* out, int y0, int y1) const;

  GeometryStamp stamp;
  ServeConfig cfg;
  HeadWeights head;
  int32_t n = 0;
  std::vector<uint8_t> patches;
  std::vector<int32_t> shift_y;
  std::vector<int32_t> shift_x;
  std::vector<double> aperture;
  double c_canon[2] = {0.0, 0.0};
  int32_t win_h = 0, win_w = 0;
  int32_t pool_h = 0, pool_w = 0;
  std::vector<uint16_t> index;
  std::vector<uint8_t> band_mask;
  std::vector<float> prev_w;
  bool has_prev_w = false;
  std::vector<int> prev_chosen;
  int32_t prev_idx = -2;
  bool has_pending = false;
  Pending pending;
  uint64_t stat_frames = 0;
  uint64_t stat_pixels = 0;
  double stat_sum_mean = 0.0;
  double stat_max = 0.0;

 private:
  // Where donor d's stored patch starts in a window viewed through shift (dy, dx), and the stored
  // patch's own first padded row and column.
  // In 64 bits: a coherent stamp may still hold a pad near the 32-bit limit.
  struct Placement {
    int64_t oy, ox;
  };
  Placement place(int donor, int dy, int dx) const;
  // Window columns [x0, x1) that a donor placed at ox covers; empty when x1 <= x0.
  void coveredCols(const Placement& at, int* x0, int* x1) const;
  int64_t storedH() const { return stamp.storedH(); }
  int64_t storedW() const { return stamp.storedW(); }
  int64_t R0() const { return int64_t{stamp.band_r0} + stamp.pad - stamp.shift_margin; }
  int64_t C0() const { return int64_t{stamp.band_c0} + stamp.pad - stamp.shift_margin; }
  const uint8_t* donorPatch(int donor) const {
    return patches.data() + static_cast<size_t>(donor) * storedH() * storedW() * 3;
  }
  size_t canvasPixels() const { return static_cast<size_t>(stamp.canvas_w) * stamp.canvas_h; }
};

}  // namespace qv::tessera

#endif
