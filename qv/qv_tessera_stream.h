// Streaming teeth borrow (C++): the teeth pass frame by frame over rendered face crops, the mouth
// mask and shift derived from each frame's keypoints, refined windows written back into the crops.
//
//   qv::tessera::StreamBorrow borrow(bank, head, cfg, pi, lipTemplateText);   // throws on refusal
//   qv::tessera::FrameResult r;
//   if (borrow.push(crop, kp, &r))                                  // r belongs to the previous crop
//     borrow.writeWindowDelta(prevCrop, crop_side, r, borrow.teeth.stamp);
//   if (borrow.flush(&r)) borrow.writeWindowDelta(crop, crop_side, r, borrow.teeth.stamp);
//
// A crop is planar float RGB [3][S][S] with values 0..1; an RGBA frame S x S pixels of 4 bytes.
// One thread at a time.
#ifndef QV_TESSERA_STREAM_H
#define QV_TESSERA_STREAM_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qv/qv_api.h"
#include "qv/qv_teeth.h"
#include "qv/qv_tessera_geometry.h"

namespace qv::tessera {

class QV_API StreamBorrow {
 public:
  // Refuses a non-square stamp canvas and a compose geometry on another canvas; prints which
  // delivery mask it serves to standard error.
  StreamBorrow(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg, const UnifiedPi& pi,
               const std::string& lipTemplate);

  // True when r received the previous frame's result.
  bool push(const float* crop, const float* kp, FrameResult* r);
  bool pushRgba(const uint8_t* rgba, const float* kp, FrameResult* r);
  bool pushSynth(const float* kp, FrameResult* r);
  bool flush(FrameResult* r);

  // Writes a refined window back into the crop (or RGBA frame) it belongs to; S must be the canvas.
  void writeWindowDelta(float* crop, int S, const FrameResult& r, const GeometryStamp& stamp) const;
  void writeWindowDeltaRgba(uint8_t* rgba, int S, const FrameResult& r, const GeometryStamp& stamp) const;

  bool hostSplit(double*) const { return false; }
  const char* backend() const { return "cpu"; }

  TeethPass teeth;
  UnifiedPi pi;
  std::unique_ptr<LipContour> lip;
  double c_canon[2] = {0.0, 0.0};
  int32_t canvas = 0;
  int32_t frameIndex = 0;
  std::vector<uint8_t> rgb8;
  std::vector<uint8_t> piMask;
};

}  // namespace qv::tessera

#endif
