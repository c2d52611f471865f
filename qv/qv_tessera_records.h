// Records the teeth pass reads from a bundle's tessera members (C++): the geometry stamp, the serving
// configuration, the blend-head weights and the donor bank decoded into donor order.
//
//   #include <qv/qv_tessera_members.h>
//   #include <qv/qv_tessera_records.h>
//
//   void records(const qv::TesseraAttachInputs& members, const std::vector<uint8_t>& bankVideo) {
//     qv::tessera::GeometryStamp st = qv::tessera::GeometryStamp::fromArray(members.stamp.data());
//     st.validate();                                                        // throws when incoherent
//     auto cfg  = qv::tessera::ServeConfig::fromHeadMemberJson(members.head_json);
//     auto head = qv::tessera::loadHeadPt(members.head_pt);                 // 3,489 or 4,082 params
//     std::vector<uint8_t> bank = qv::tessera::decodeBankTrack(bankVideo.data(), bankVideo.size(),
//         members.n_donors, members.band_h, members.band_w, members.track_order);
//   }
//
// Every refusal is a std::runtime_error carrying the exact reason; nothing here keeps state, so any of
// these may run on several threads at once.
#ifndef QV_TESSERA_RECORDS_H
#define QV_TESSERA_RECORDS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

// Weights of the blend head: the candidate branch (7 -> 16 -> 16 -> 1 channels) and the optional syn
// branch (3 -> 16 -> 1), every layer a 3x3 convolution stored [out][in][3][3], last index fastest.
// The syn fields are all empty or all full.
struct QV_API HeadWeights {
  std::vector<float> cand0_weight;
  std::vector<float> cand0_bias;
  std::vector<float> cand2_weight;
  std::vector<float> cand2_bias;
  std::vector<float> cand4_weight;
  std::vector<float> cand4_bias;
  std::vector<float> syn0_weight;
  std::vector<float> syn0_bias;
  std::vector<float> syn2_weight;
  std::vector<float> syn2_bias;
  float envelope = 12.0f / 255.0f;  // the envelope of record; the file does not carry it

  // Sum of the element counts of the ten arrays.
  int32_t params() const;
  ~HeadWeights();
};

// The blend head of the head weights member (an uncompressed zip holding a pickled state dictionary
// of float32 tensors). Keeps nothing of bytes.
QV_API HeadWeights loadHeadPt(const std::vector<uint8_t>& bytes);

// The bank track (a video of n frames of w x h, frame k holding donor track_order[k]) decoded from
// memory into n x h x w x 3 RGB bytes in donor order.
QV_API std::vector<uint8_t> decodeBankTrack(const uint8_t* data, unsigned long len, int n, int h, int w,
                                            const std::vector<int>& track_order);

// "libavcodec " + the version the engine was built against + " / " + the run-time configuration.
QV_API std::string bankDecoderBuild();

}  // namespace qv::tessera

#endif
