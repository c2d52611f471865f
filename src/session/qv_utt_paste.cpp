// Paste stage and output ring: a frame's driver image with its crop composited in, published into
// one of 8 slots with a running number; on the run thread, or on the paste thread through a queue.
#include <chrono>
#include <cstring>
#include <exception>

#include "session/qv_utt_session.h"

using qv::utt::kKp;

namespace {

constexpr auto kRoomStep = std::chrono::milliseconds(2);

void copyKp(float* dst, const float* kp) {
  if (kp)
    std::memcpy(dst, kp, sizeof(float) * kKp);
  else
    std::memset(dst, 0, sizeof(float) * kKp);
}

}  // namespace

bool qv_utt::enqueue(const float* crop, int flag, int src, int seq, const float* kp, double* time) {
  // The teeth stage sits here when a borrow is attached.
  return enqueueRaw(crop, flag, src, seq, kp, time);
}

bool qv_utt::enqueueRaw(const float* crop, int flag, int src, int seq, const float* kp, double* time) {
  if (cfg_.pipeline) return enqueuePipe(crop, flag, src, seq, kp, time);
  Slot* slot;
  {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (stop_ || generation_ != synced_) return false;
      if (published_ - pulled_ < kSlots) break;
      cv_.wait_for(lk, kRoomStep);
    }
    slot = &slots_[published_ % kSlots];
  }
  const double t0 = now();
  const bool pasted = pasteSlot(*slot, src, crop);
  if (time) *time += now() - t0;
  if (!pasted) {
    // The frame is lost, not retried: a source frame that cannot be decoded would stall the walk.
    pauseAfterFailure(synced_);
    return true;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (stop_ || generation_ != synced_) return false;
  publish(*slot, flag, src, seq, kp);
  return true;
}

bool qv_utt::enqueuePipe(const float* crop, int flag, int src, int seq, const float* kp, double* time) {
  const double t0 = now();
  PasteJob job;
  if (crop) job.crop.assign(crop, crop + cropFloats());
  job.has_crop = crop != nullptr;
  job.flag = flag;
  job.src = src;
  job.seq = seq;
  copyKp(job.kp, kp);
  job.gen = synced_;
  job.t0 = t0;
  {
    std::unique_lock<std::mutex> lk(mu_);
    const double w0 = now();
    for (;;) {
      if (stop_ || generation_ != synced_) return false;
      if (pasteQ_.size() < kSlots) break;
      cv_.wait_for(lk, kRoomStep);
    }
    handWait_ += now() - w0;
    pasteQ_.push_back(std::move(job));
  }
  pasteCv_.notify_one();
  if (time) *time += now() - t0;
  return true;
}

void qv_utt::pasteLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    pasteCv_.wait(lk, [&] { return pasteStop_ || stop_ || !pasteQ_.empty(); });
    if (pasteStop_ || stop_) return;
    PasteJob job = std::move(pasteQ_.front());
    pasteQ_.pop_front();
    cv_.notify_all();
    if (job.gen != generation_) continue;
    lk.unlock();
    pasteInto(job.has_crop ? job.crop.data() : nullptr, job.flag, job.src, job.seq, job.kp, job.gen, job.t0);
    lk.lock();
    ++jobsC_;
    cv_.notify_all();
  }
}

void qv_utt::pasteInto(const float* crop, int flag, int src, int seq, const float* kp, uint64_t gen, double t0) {
  Slot* slot;
  {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (stop_ || gen != generation_) return;
      if (published_ - pulled_ < kSlots) break;
      cv_.wait_for(lk, kRoomStep);
    }
    slot = &slots_[published_ % kSlots];
  }
  const double p0 = now();
  const bool pasted = pasteSlot(*slot, src, crop);
  const double pasteMs = now() - p0;
  if (!pasted) {
    pauseAfterFailure(gen);
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  stageCSum_ += pasteMs;
  if (stop_ || gen != generation_) return;
  publish(*slot, flag, src, seq, kp);
  if (t0 > 0.0 && flag == 1) {
    ++deliverCount_;
    deliverSum_ += now() - t0;
  }
}

bool qv_utt::pasteSlot(Slot& slot, int src, const float* crop) {
  slot.rgb.resize(frameBytes());
  try {
    parts_.paster->pasteSlot(src, crop, slot.rgb.data());
    return true;
  } catch (const std::exception& e) {
    noteRenderFail("paste", e.what(), true);
  } catch (...) {
    noteRenderFail("paste", "unknown failure", true);
  }
  return false;
}

// Under the main lock.
void qv_utt::publish(Slot& slot, int flag, int src, int seq, const float* kp) {
  slot.flag = flag;
  slot.src = src;
  slot.seq = seq;
  copyKp(slot.kp, kp);
  slot.number = published_++;
  if (flag == 1 && seq == 0) {
    ++stats_.first_frames;
    stats_.first_frame_latency_ms = now() - uttFirstPush_;
  }
  cv_.notify_all();
}

int32_t qv_utt::framesAvailable() {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int32_t>(published_ - pulled_);
}

int32_t qv_utt::pull(uint8_t* out, size_t cap, qv_utt_frame_info* info) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (published_ == pulled_) return 0;
    Slot& slot = slots_[pulled_ % kSlots];
    if (cap < slot.rgb.size()) return -1;
    std::memcpy(out, slot.rgb.data(), slot.rgb.size());
    if (info) *info = {slot.number, slot.flag, slot.src, slot.seq};
    lastValid_ = true;
    lastFlag_ = slot.flag;
    lastSrc_ = slot.src;
    std::memcpy(lastKp_, slot.kp, sizeof(lastKp_));
    ++pulled_;
    ++stats_.frames_delivered;
    if (slot.flag == 1) ++stats_.speech_frames_delivered;
  }
  cv_.notify_all();
  return 1;
}
