// The motion ring: rows the audio stream gave (source index, source and driven keypoints) waiting
// for their render. The run thread's alone.
#ifndef QV_SESSION_MOTION_RING_H
#define QV_SESSION_MOTION_RING_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "session/qv_utt_parts.h"

namespace qv::utt {

class MotionRing {
 public:
  static constexpr int kRows = 32;

  MotionRing() : si_(kRows), xs_(static_cast<size_t>(kRows) * kKpFloats), xd_(static_cast<size_t>(kRows) * kKpFloats) {}
  int32_t fill() const { return count_ - head_; }
  int32_t room() const { return kRows - fill(); }
  void clear() { head_ = count_ = 0; }
  // Appends n <= room() rows, first moving the waiting ones to the front when they would not fit.
  void append(const int32_t* si, const float* xs, const float* xd, int32_t n);
  // The oldest waiting row and the ones behind it.
  const int32_t* si() const { return si_.data() + head_; }
  const float* xs() const { return xs_.data() + static_cast<size_t>(head_) * kKpFloats; }
  const float* xd() const { return xd_.data() + static_cast<size_t>(head_) * kKpFloats; }
  void popFront() { ++head_; }

 private:
  int32_t head_ = 0, count_ = 0;
  std::vector<int32_t> si_;
  std::vector<float> xs_, xd_;
};

}  // namespace qv::utt

#endif
