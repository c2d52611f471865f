// Streaming teeth borrow (C++): the teeth pass frame by frame over rendered face crops, the mouth
// mask and shift derived from each frame's keypoints, refined windows written back into the crops.
//
//   #include <qv/qv_tessera_stream.h>
//
//   // crops: each frame's rendered crop, side S; kps: each frame's driven keypoint frame
//   void borrowTeeth(const qv::tessera::BankData& bank, const qv::tessera::HeadWeights& head,
//                    const qv::tessera::ServeConfig& cfg, const qv::tessera::UnifiedPi& pi,
//                    const std::string& lipTemplateText, float* const* crops, const float* const* kps,
//                    int frames, int S) {
//     qv::tessera::StreamBorrow borrow(bank, head, cfg, pi, lipTemplateText);   // throws on refusal
//     qv::tessera::FrameResult r;
//     for (int i = 0; i < frames; ++i)
//       if (borrow.push(crops[i], kps[i], &r))                      // r belongs to the previous crop
//         borrow.writeWindowDelta(crops[i - 1], S, r, borrow.teeth.stamp);
//     if (borrow.flush(&r)) borrow.writeWindowDelta(crops[frames - 1], S, r, borrow.teeth.stamp);
//   }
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
