// The paste stage: a frame's driver image with its crop composited in, published into the output
// ring; on the run thread, or on the paste thread through a queue.
#include <exception>

#include "session/qv_utt_session.h"

using qv::utt::FrameKind;
using qv::utt::FrameTag;

bool qv_utt::enqueue(const float* crop, const FrameTag& tag, double* time) {
  return enqueueTeeth(crop, tag, time);
}

// Without the pipeline the paste runs right here. The 0.0 passed as hand-over time keeps the frame
// out of stageCSum_ and the delivery figures, and *time grows by the paste alone, not by the wait
// for a ring slot.
bool qv_utt::enqueueRaw(const float* crop, const FrameTag& tag, double* time) {
  if (cfg_.pipeline) return enqueuePipe(crop, tag, time);
  double pasteMs = 0.0;
  const bool kept = pasteAndPublish(crop, tag, synced_, 0.0, &pasteMs);
  if (time) *time += pasteMs;
  return kept;
}

bool qv_utt::enqueuePipe(const float* crop, const FrameTag& tag, double* time) {
  return handOver(pasteQ_, qv::utt::OutputRing::kSlots, pasteCv_, crop, tag, synced_, now(), time);
}

bool qv_utt::handOver(std::deque<PasteJob>& q, size_t bound, std::condition_variable& wake, const float* crop,
                      const FrameTag& tag, uint64_t gen, double t0, double* time) {
  const double h0 = now();
  PasteJob job;
  // Copied before the lock is taken, so the job outlives the caller's buffer and mu_ is not held
  // for the copy. A null crop is remembered in has_crop, so that pasteLoop can pass null on again.
  if (crop) job.crop.assign(crop, crop + cropFloats());
  job.has_crop = crop != nullptr;
  job.tag = tag;
  job.gen = gen;
  job.t0 = t0;
  {
    std::unique_lock<std::mutex> lk(mu_);
    const double w0 = now();
    // Room is awaited on cv_, which the consuming loop notifies after each pop; wake only tells
    // that loop of new work.
    if (!qv::utt::waitForRoom(lk, cv_, [&] { return stop_ || generation_ != gen; },
                              [&] { return q.size() < bound; }))
      return false;
    if (time) handWait_ += now() - w0;
    q.push_back(std::move(job));
  }
  wake.notify_one();
  if (time) *time += now() - h0;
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
    // A job queued before an interrupt is dropped here and not counted in jobsC_.
    if (job.gen != generation_) continue;
    // pasteAndPublish locks mu_ itself, so holding it here would deadlock.
    lk.unlock();
    double pasteMs = 0.0;
    pasteAndPublish(job.has_crop ? job.crop.data() : nullptr, job.tag, job.gen, job.t0, &pasteMs);
    lk.lock();
    ++jobsC_;
    cv_.notify_all();
  }
}

bool qv_utt::pasteAndPublish(const float* crop, const FrameTag& tag, uint64_t gen, double handedAt, double* pasteMs) {
  std::vector<uint8_t>* rgb;
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (!qv::utt::waitForRoom(lk, cv_, [&] { return stop_ || generation_ != gen; }, [&] { return !ring_.full(); }))
      return false;
    // The slot is filled after the lock is released, which relies on one thread pasting at a time:
    // the run thread or the paste thread.
    rgb = &ring_.next(frameBytes());
  }
  const double p0 = now();
  const bool pasted = pasteSlot(tag.src, crop, rgb->data());
  *pasteMs = now() - p0;
  if (!pasted) {
    // The frame is lost, not retried: a source frame that cannot be decoded would stall the walk.
    pauseAfterFailure(gen);
    // True makes the callers move on: renderSpeech pops the row and deliverIdle advances cur_.
    return true;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (handedAt > 0.0) stageCSum_ += *pasteMs;
  // An interrupt may have come during the unlocked paste; its stale frame stays unpublished,
  // though its paste time is already counted.
  if (stop_ || generation_ != gen) return false;
  ring_.publish(tag);
  if (tag.flag == FrameKind::Speech) {
    if (tag.seq == 0) {
      ++stats_.first_frames;
      stats_.first_frame_latency_ms = now() - uttFirstPush_;
    }
    if (handedAt > 0.0) {
      ++deliverCount_;
      deliverSum_ += now() - handedAt;
    }
  }
  cv_.notify_all();
  return true;
}

// Exceptions become false here, because one escaping pasteLoop would terminate the process.
bool qv_utt::pasteSlot(int32_t src, const float* crop, uint8_t* rgb) {
  try {
    parts_.paster->pasteSlot(src, crop, rgb);
    return true;
  } catch (const std::exception& e) {
    noteRenderFail("paste", e.what(), true);
  } catch (...) {
    noteRenderFail("paste", "unknown failure", true);
  }
  return false;
}
