// The runner's hand-over of rendered crops from its render thread to the thread that pastes them:
// four slots, each crop copied in, so the renderer may go on while earlier crops wait.
#ifndef QV_SESSION_CROP_QUEUE_H
#define QV_SESSION_CROP_QUEUE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qv::stream {

class CropQueue {
 public:
  static constexpr int64_t kSlots = 4;

  // Allocates the slots of cropFloats floats each.
  explicit CropQueue(size_t cropFloats);

  // Render side: waits while four crops wait, then copies crop into the next slot; false when the
  // run has failed (nothing copied).
  bool push(const float* crop);
  // Render side: no more crops will come.
  void finish();

  // Paste side: the oldest waiting crop, after waiting for one; null once the run has failed or the
  // render side finished without another crop. The slot stays the caller's until pop.
  const float* front();
  // Paste side: releases the slot front returned.
  void pop();

  // Either side: marks the run failed and wakes the other side; true for the first call.
  bool fail();

 private:
  const size_t cropFloats_;
  std::vector<float> slots_;
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable room_;
  int64_t pushed_ = 0;
  int64_t popped_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace qv::stream

#endif
