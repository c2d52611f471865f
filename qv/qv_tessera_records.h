// Records the teeth pass reads from a bundle's tessera members (C++): the geometry stamp and the
// serving configuration.
//
//   qv::tessera::GeometryStamp st = qv::tessera::GeometryStamp::fromArray(stamp12);
//   st.validate();                                                        // throws when incoherent
//   auto cfg  = qv::tessera::ServeConfig::fromHeadMemberJson(headJsonText);
//
// Every refusal is a std::runtime_error carrying the exact reason; nothing here keeps state, so any of
// these may run on several threads at once.
#ifndef QV_TESSERA_RECORDS_H
#define QV_TESSERA_RECORDS_H

#include <array>
#include <cstdint>
#include <string>

#include "qv/qv_api.h"

namespace qv::tessera {

inline constexpr int32_t kStampFieldCount = 12;

// Names of the stamp's fields in stamp order, as the bank sidecar and the manifest spell them.
inline constexpr const char* kStampKeys[kStampFieldCount] = {
    "canvas_w", "canvas_h", "window_x0", "window_y0", "window_w", "window_h",
    "pad",      "band_r0",  "band_r1",   "band_c0",   "band_c1",  "shift_margin"};

// Where a donor patch lies: the compose canvas, the mouth window on it, the border around the window
// (also the largest shift a mouth may have), the teeth band in window coordinates (half-open) and the
// margin stored on each side of the band. Fields in the order of kStampKeys.
struct QV_API GeometryStamp {
  int32_t canvas_w = 0;
  int32_t canvas_h = 0;
  int32_t window_x0 = 0;
  int32_t window_y0 = 0;
  int32_t window_w = 0;
  int32_t window_h = 0;
  int32_t pad = 0;
  int32_t band_r0 = 0;
  int32_t band_r1 = 0;
  int32_t band_c0 = 0;
  int32_t band_c1 = 0;
  int32_t shift_margin = 0;

  // From / to twelve integers in stamp order.
  static GeometryStamp fromArray(const int32_t* v);
  std::array<int32_t, kStampFieldCount> toArray() const;

  // Rows and columns of one stored donor patch (RGB bytes, 3 a pixel), exact in 64 bits for any
  // field values; a validated stamp gives small positive sizes.
  int64_t storedH() const { return int64_t{band_r1} - band_r0 + 2 * int64_t{shift_margin}; }
  int64_t storedW() const { return int64_t{band_c1} - band_c0 + 2 * int64_t{shift_margin}; }

  // Returns when the stamp is coherent; otherwise throws one text listing every violated rule.
  void validate() const;
};

// How widely the teeth pass searches the donor bank and how it holds its choice over time. The first
// six fields come from the head configuration member, the rest are fixed.
struct QV_API ServeConfig {
  int32_t kshort = 512;        // shortlist length of the exact retrieval term
  double aperture_tol = 0.3;   // relative aperture tolerance of donor selection
  int32_t cut = 96;            // exact-ranked donors that selection examines
  int32_t K = 64;              // donors selected and blend candidates per frame
  int32_t hysteresis = 8;      // top-weighted candidates carried to the next frame
  int32_t lookahead = 8;       // next-frame donors that join the candidates
  double luma_min = 100.0;     // least luma of a teeth pixel (0..255)
  double gr_max = 25.0;        // bound on |G - R| of a teeth pixel
  int32_t min_teeth_px = 32;   // below this many teeth pixels the weights fall back to the mask
  double weight_decay = 0.6;   // factor of the previous frame's query weights
  bool lookahead_on = true;    // whether the next frame's donors join the candidates

  // Reads the "retrieval" and "temporal" blocks (all six keys required) and checks the optional
  // "decode"."envelope_clamp_255". Throws on any refusal.
  static ServeConfig fromHeadMemberJson(const std::string& text);
};

}  // namespace qv::tessera

#endif
