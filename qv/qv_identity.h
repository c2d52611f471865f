// Identity members and drive track (C++): the per-source-frame blocks a bundle carries.
//
//   #include <qv/qv_identity.h>
//
//   void members(const std::string& dir, int si) {
//     qv::Manifest m = qv::loadManifest(dir);
//     qv::Identity id(m);                          // maps the members, rescales the paste transforms
//     const uint16_t* pooled = id.pooled64(si);    // 65,536 binary16 values
//     const uint16_t* prior  = id.P(si);           // 3 planes of crop x crop binary16 values
//     const float* M         = id.M(si);           // a, b, c, d, e, f in canvas pixels
//     qv::Drive d = qv::loadDrive(m);              // idle track: si, xs, xd per drive frame
//   }
//
// Refusals are std::runtime_error with the exact text.
#ifndef QV_IDENTITY_H
#define QV_IDENTITY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/qv_api.h"
#include "qv/qv_bundle.h"
#include "qv/qv_driver.h"

namespace qv {

// One identity's members by source-frame index (0 <= si < NT; indices are not tested). Owns its
// mappings and its warp-prior cursor; neither copied nor moved.
class QV_API Identity {
 public:
  explicit Identity(const Manifest& m);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // 65,536 binary16 values of source frame si, inside the mapping.
  const uint16_t* pooled64(int si) const;
  // 262,144 binary16 values of source frame si; meaningful only when "fs_red.f16" was mapped.
  const uint16_t* fsRed(int si) const;
  // Warp prior of si, crop x crop x 3 binary16 values: mapped, or pulled from prior() and then valid
  // until that cursor moves on.
  const uint16_t* P(int si) const;
  // Warp prior of si as crop x crop x 3 floats. A played prior is copied out of the cursor's ring
  // under its call lock, so another thread pulling the prior cannot move the frame mid-copy.
  void PToFloat(int si, float* out) const;
  // Six paste-transform floats of si, in canvas pixels.
  const float* M(int si) const;
  // Keeps a played warp prior in step with a frame shown without rendering; else nothing.
  void walkP(int si) const;
  // The warp-prior cursor, opened on first use (a failed opening is retried at the next call).
  DriverCursor& prior() const;
  // "mmap P.f16", the cursor's source name, or "none".
  std::string priorBackend() const;
  size_t priorResidentBytes() const;
  uint64_t priorSeeks() const;
  // Rescales the transforms from m's paste space to its W x H canvas.
  void rescaleM(const Manifest& m);

  int32_t NT = 0;
  int32_t crop = 0;
  Mapping pooledMap;
  Mapping priorMap;  // empty when the warp prior is not mapped
  Mapping fsRedMap;  // empty when not mapped
  std::vector<float> transforms;
  std::string priorPath;  // the HEVC warp-prior member when the prior is played from it
  Manifest manifest;
  // The warp-prior cursor is opened lazily, also through const access to the identity.
  mutable std::once_flag priorOnce;
  mutable std::unique_ptr<DriverCursor> priorCursor;

 private:
  void unmapAll();
};

// Refuses, before anything is mapped, members that would leave the renderer without a warp prior.
QV_API void ensureIdentityMembers(const Manifest& m);

// The idle drive track: drive frame i renders source frame si[i] with keypoints xs and xd [63 i ..].
struct QV_API Drive {
  std::vector<float> xs;
  std::vector<float> xd;
  std::vector<int32_t> si;
  int32_t frames = 0;
};

QV_API Drive loadDrive(const Manifest& m);

}  // namespace qv

#endif
