// The output ring: composed frames between the paste and the host's pull, numbered as published, and
// the tag of the frame the host pulled last. It has no lock of its own: every call but the pasting
// into next() runs under the session's main lock.
#ifndef QV_SESSION_OUTPUT_RING_H
#define QV_SESSION_OUTPUT_RING_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qv/qv_utt.h"
#include "session/qv_frame_tag.h"

namespace qv::utt {

// Waits on cv under lk, in short steps, until room() holds: true, or false once abandoned() holds.
template <class Abandoned, class Room>
bool waitForRoom(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Abandoned abandoned, Room room) {
  for (;;) {
    if (abandoned()) return false;
    if (room()) return true;
    cv.wait_for(lk, std::chrono::milliseconds(2));
  }
}

class OutputRing {
 public:
  static constexpr int kSlots = 8;

  int32_t size() const { return static_cast<int32_t>(published_ - pulled_); }
  bool full() const { return published_ - pulled_ >= kSlots; }
  // The slot the next publish fills, sized for a frame; the paste writes it outside the lock while
  // nobody else can reach it.
  std::vector<uint8_t>& next(size_t frameBytes);
  void publish(const FrameTag& tag);
  // Copies the oldest frame into out: 1, 0 when there is none, -1 when cap is too small.
  int32_t pull(uint8_t* out, size_t cap, qv_utt_frame_info* info);
  // Drops the unpulled frames; their numbers are never handed out.
  void dropUnpulled() { pulled_ = published_; }
  // The frame pulled last, when there was one.
  const FrameTag* lastPulled() const { return lastValid_ ? &last_ : nullptr; }

 private:
  struct Slot {
    std::vector<uint8_t> rgb;
    uint64_t number = 0;
    FrameTag tag;
  };
  Slot slots_[kSlots];
  uint64_t published_ = 0, pulled_ = 0;
  bool lastValid_ = false;
  FrameTag last_;
};

}  // namespace qv::utt

#endif
