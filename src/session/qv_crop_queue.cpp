// The runner's crop queue.
#include "session/qv_crop_queue.h"

#include <algorithm>

namespace qv::stream {

// Passes crops through a ring of buffers under one mutex. pushed_ and popped_ only grow: their
// difference is the number waiting, and each modulo kSlots picks a slot, so after 5 pushes and 2
// pops 3 wait and front reads slot 2. push waits on room_, front on filled_, and fail wakes both.
CropQueue::CropQueue(size_t cropFloats) : cropFloats_(cropFloats), slots_(cropFloats * kSlots) {}

bool CropQueue::push(const float* crop) {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [&] { return pushed_ - popped_ < kSlots || failed_; });
  if (failed_) return false;
  std::copy_n(crop, cropFloats_, slots_.data() + static_cast<size_t>(pushed_ % kSlots) * cropFloats_);
  ++pushed_;
  filled_.notify_one();
  return true;
}

void CropQueue::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  filled_.notify_one();
}

const float* CropQueue::front() {
  std::unique_lock<std::mutex> lock(mutex_);
  filled_.wait(lock, [&] { return pushed_ > popped_ || done_ || failed_; });
  // Crops still waiting are delivered after finish but abandoned after fail.
  if (failed_ || pushed_ <= popped_) return nullptr;
  return slots_.data() + static_cast<size_t>(popped_ % kSlots) * cropFloats_;
}

void CropQueue::pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++popped_;
  room_.notify_one();
}

bool CropQueue::fail() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool first = !failed_;
  failed_ = true;
  filled_.notify_all();
  room_.notify_all();
  return first;
}

}  // namespace qv::stream
