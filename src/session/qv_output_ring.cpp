// The output ring's slots: filled in publication order, handed to the host oldest first.
#include "session/qv_output_ring.h"

#include <cstring>

namespace qv::utt {

// Holds composed frames in a circle of reused buffers: next lends the slot that publish then tags
// and numbers, and pull copies out the oldest. Neither next nor publish checks for space, so the
// caller must see full() false first or an unpulled frame is overwritten.
std::vector<uint8_t>& OutputRing::next(size_t frameBytes) {
  std::vector<uint8_t>& rgb = slots_[published_ % kSlots].rgb;
  rgb.resize(frameBytes);
  return rgb;
}

void OutputRing::publish(const FrameTag& tag) {
  Slot& slot = slots_[published_ % kSlots];
  slot.tag = tag;
  slot.number = published_++;
}

int32_t OutputRing::pull(uint8_t* out, size_t cap, qv_utt_frame_info* info) {
  if (published_ == pulled_) return 0;
  const Slot& slot = slots_[pulled_ % kSlots];
  // The frame stays queued, so the host can retry with a larger buffer.
  if (cap < slot.rgb.size()) return -1;
  std::memcpy(out, slot.rgb.data(), slot.rgb.size());
  if (info) *info = {slot.number, static_cast<int32_t>(slot.tag.flag), slot.tag.src, slot.tag.seq};
  lastValid_ = true;
  last_ = slot.tag;
  ++pulled_;
  return 1;
}

}  // namespace qv::utt
