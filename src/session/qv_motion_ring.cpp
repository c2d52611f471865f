// The motion ring's rows, kept in one run from the oldest waiting row.
#include "session/qv_motion_ring.h"

#include <cstring>

namespace qv::utt {

// Keeps the waiting rows contiguous, from head_ up to count_ in three parallel arrays, so the
// accessors can hand out plain pointers; an append may move the rows under them.
void MotionRing::append(const int32_t* si, const float* xs, const float* xd, int32_t n) {
  if (n <= 0) return;
  // With head_ 10, count_ 30 and n 8, 38 exceeds 32: 20 rows move down and the new ones start at
  // 20.
  if (count_ + n > kRows && head_ > 0) {
    const int32_t keep = count_ - head_;
    std::memmove(si_.data(), si_.data() + head_, sizeof(int32_t) * keep);
    std::memmove(xs_.data(), xs_.data() + static_cast<size_t>(head_) * kKpFloats, sizeof(float) * kKpFloats * keep);
    std::memmove(xd_.data(), xd_.data() + static_cast<size_t>(head_) * kKpFloats, sizeof(float) * kKpFloats * keep);
    count_ = keep;
    head_ = 0;
  }
  std::memcpy(si_.data() + count_, si, sizeof(int32_t) * n);
  std::memcpy(xs_.data() + static_cast<size_t>(count_) * kKpFloats, xs, sizeof(float) * kKpFloats * n);
  std::memcpy(xd_.data() + static_cast<size_t>(count_) * kKpFloats, xd, sizeof(float) * kKpFloats * n);
  count_ += n;
}

}  // namespace qv::utt
