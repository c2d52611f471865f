// The run loop: starts utterances, feeds the stream, renders speech, ends utterances, ramps back to
// the target keypoints, walks the idle driver frames and recovers from interrupts.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "session/qv_utt_session.h"

using qv::kKpFloats;
using qv::utt::FrameKind;
using qv::utt::FrameTag;
using qv::utt::UttState;

namespace {

const char* textOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace

void qv_utt::setState(UttState s) {
  std::lock_guard<std::mutex> g(mu_);
  state_ = s;
}

UttState qv_utt::stateNow() {
  std::lock_guard<std::mutex> g(mu_);
  return state_;
}

void qv_utt::run() {
  std::vector<float> taken;
  for (;;) {
    const Intake in = intake(&taken);
    if (in.stop) return;
    if (in.interrupted) {
      recoverInterrupt();
      continue;
    }
    if (in.teethFailed) {
      dropFailedUtterance();
      continue;
    }
    bool progress = collectJob();
    acceptSpeech(&taken, in);
    decideEnd(in);
    if (speechStep(in, &progress) || restStep(in)) continue;
    if (!progress) waitPass();
  }
}

qv_utt::Intake qv_utt::intake(std::vector<float>* taken) {
  // Audio and end marks wait while a ramp runs or while the utterance in hand is being finished: they
  // belong to the next utterance. After an interrupt they wait for the recovery.
  taken->clear();
  Intake in;
  std::lock_guard<std::mutex> g(mu_);
  in.stop = stop_;
  in.interrupted = generation_ != synced_;
  in.teethFailed = teethFailedLocked();
  if (!in.interrupted && !in.teethFailed && state_ != UttState::Ramp && !(active_ && ending_)) {
    in.endTaken = !endMarks_.empty();
    if (!in.endTaken) {
      taken->swap(pending_);
    } else {
      // Up to the first end mark only: what came after it waits for the next utterance.
      const size_t upTo = endMarks_.front();
      endMarks_.pop_front();
      taken->assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(upTo));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(upTo));
      for (size_t& m : endMarks_) m -= upTo;
    }
  }
  in.lastPush = lastPush_;
  in.firstPush = firstPush_;
  in.stream = stream_.get();
  steadyRun_ = steady_.get();
  in.out = ring_.size();
  in.queued = cfg_.pipeline ? static_cast<int>(pasteQ_.size() + teethQ_.size()) : 0;
  return in;
}

void qv_utt::acceptSpeech(std::vector<float>* taken, const Intake& in) {
  if (taken->empty()) return;
  if (!in.stream) {
    std::lock_guard<std::mutex> g(mu_);
    pushed_ = false;  // no stream yet: the speech is dropped
    return;
  }
  if (discarding_) return;  // the rest of a failed utterance
  if (!active_) startUtterance(in.firstPush);
  staging_.insert(staging_.end(), taken->begin(), taken->end());
}

void qv_utt::decideEnd(const Intake& in) {
  if (!active_ || ending_) return;
  const bool gap = cfg_.endGapMs >= 0.0 && now() - in.lastPush >= cfg_.endGapMs;
  if (!in.endTaken && !gap) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A push that came in since the intake keeps the utterance going unless the host ended it.
    if (in.endTaken || now() - lastPush_ >= cfg_.endGapMs) {
      ending_ = finishing_ = true;
      pushed_ = false;  // the next push opens the next utterance
    }
  }
  // A failed utterance's audio has all come: it ends as it stands, idle, without a ramp.
  if (ending_ && discarding_) dropFailedUtterance();
}

int32_t qv_utt::chooseChunk(int out) {
  if (!cfg_.hybrid) return cfg_.chunk;
  // Small chunks while the backlog is short, large ones once it runs long; the gap between the two
  // marks keeps the choice from flapping.
  const int32_t backlog = rowsLeft_ + motion_.fill() + out;
  if (hybridLarge_ && backlog <= 11) hybridLarge_ = false;
  if (!hybridLarge_ && backlog > 23) hybridLarge_ = true;
  return hybridLarge_ ? 24 : 3;
}

bool qv_utt::speechStep(const Intake& in, bool* progress) {
  if (!in.stream || !active_ || discarding_) return false;
  const int32_t chunk = chooseChunk(in.out);
  bool dry = exhausted();
  const int32_t b = speechProduced_ && steadyRun_ ? steadyRun_->batch() : 0;
  const bool batchWanted = b > std::max(motion_.fill(), 0) && rowsLeft_ + motion_.fill() >= b;

  if (!inFlight_ &&
      (!staging_.empty() || (ending_ && !finishSent_) || batchWanted || (!dry && motion_.fill() < 8))) {
    postJob(in.stream, chunk);
    if (!cfg_.hybrid) {
      awaitJob();
      *progress = collectJob() || *progress;
      dry = exhausted();
    }
  }
  if (motion_.fill() >= 1 && in.out < qv::utt::OutputRing::kSlots) {
    setState(UttState::Speaking);
    int n = 1;
    if (b <= motion_.fill()) {
      n = std::max(b, 1);
    } else if (b <= rowsLeft_ + motion_.fill() && inFlight_) {
      // Hold back while a job in flight may complete the batch.
      if (!*progress) waitPass();
      return true;
    }
    if (!renderSpeech(n)) pauseAfterFailure(synced_);
    return true;
  }
  if (motion_.fill() == 0 && dry) {
    endOfUtterance(in.queued, in.out);
    return true;
  }
  return false;
}

bool qv_utt::restStep(const Intake& in) {
  const UttState state = stateNow();
  if (state == UttState::Ramp && rampLeft_ >= 1 && in.out < qv::utt::OutputRing::kSlots) {
    produceRamp();
    if (stateNow() == UttState::Idle && in.queued + in.out == 0) deliverIdle();
    return true;
  }
  if (state == UttState::Idle && in.queued + in.out == 0) {
    deliverIdle();
    return true;
  }
  return false;
}

void qv_utt::startUtterance(double firstPush) {
  clearUtterance();
  active_ = true;
  resetPending_ = true;
  std::lock_guard<std::mutex> g(mu_);
  teeth_.failed = false;  // a teeth failure is reported until the next utterance
  ++utt_;
  uttFirstPush_ = firstPush;
  if (state_ == UttState::Idle) state_ = UttState::Starting;
}

void qv_utt::clearUtterance() {
  if (inFlight_) jobOrphaned_ = true;
  seq_ = 0;
  active_ = ending_ = resetPending_ = finishSent_ = speechProduced_ = discarding_ = false;
  motion_.clear();
  rowsReceived_ = rowsLeft_ = 0;
  streamTotal_ = -1;
  streamDry_ = false;
  hybridLarge_ = false;
}

void qv_utt::waitPass() {
  std::unique_lock<std::mutex> lk(mu_);
  const bool intakeOpen = state_ != UttState::Ramp && !(active_ && ending_);
  if (intakeOpen && (!pending_.empty() || !endMarks_.empty())) return;
  if (!stop_ && generation_ == synced_) cv_.wait_for(lk, std::chrono::milliseconds(2));
}

void qv_utt::pauseAfterFailure(uint64_t gen) {
  constexpr int kRetryPauseMs = 50;
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, std::chrono::milliseconds(kRetryPauseMs),
               [&] { return stop_ || pasteStop_ || generation_ != gen || teethFailedLocked(); });
}

bool qv_utt::renderSpeech(int n) {
  const int k = std::min(motion_.fill(), n);
  if (k < 1) return true;
  const size_t cf = cropFloats();
  const float* batch = nullptr;
  double batchMs = 0.0;
  if (k > 1 && steadyRun_ && k <= steadyRun_->batch()) {
    const double t0 = now();
    try {
      batch = steadyRun_->render(motion_.si(), motion_.xs(), motion_.xd(), k);
    } catch (...) {
      noteRenderFail("b24 chunk", textOf(std::current_exception()), false);
      batch = nullptr;
    }
    batchMs = now() - t0;
  }
  for (int j = 0; j < k; ++j) {
    const int32_t src = *motion_.si();
    const float* xd = motion_.xd();
    const float* crop;
    double time;
    if (batch) {
      crop = batch + static_cast<size_t>(j) * cf;
      time = batchMs / k;
    } else {
      const double t0 = now();
      try {
        crop = parts_.renderer->render(&src, motion_.xs(), xd, 1);
      } catch (...) {
        noteRenderFail("render", textOf(std::current_exception()), true);
        return false;
      }
      time = now() - t0;
    }
    cur_ = lastSpeechSrc_ = src;
    std::memcpy(lastSpeechKp_, xd, sizeof(lastSpeechKp_));
    {
      std::lock_guard<std::mutex> g(mu_);
      handWait_ = 0.0;
    }
    if (!enqueue(crop, FrameTag(FrameKind::Speech, src, seq_, lastSpeechKp_, utt_), &time)) return j > 0;
    motion_.popFront();
    ++seq_;
    speechProduced_ = true;
    std::lock_guard<std::mutex> g(mu_);
    stageAWait_ += handWait_;
    stageASum_ += time;
    ++stageACount_;
    stats_.render_ms = stats_.render_ms == 0.0 ? time : 0.9 * stats_.render_ms + 0.1 * time;
  }
  cur_ = nextIndex(cur_);
  return true;
}

void qv_utt::produceRamp() {
  const int32_t i = cur_;
  const int32_t N = rampLen_, k = rampLeft_;
  const float w = 1.0f - static_cast<float>(N - k + 1) / static_cast<float>(N);
  float d[kKpFloats];
  for (int j = 0; j < kKpFloats; ++j) d[j] = w * rampDelta_[j] + target(i)[j];
  const float* crop = nullptr;
  bool failed = false;
  try {
    crop = parts_.renderer->render(&i, target(i), d, 1);
  } catch (...) {
    noteRenderFail("ramp", textOf(std::current_exception()), true);
    failed = true;
  }
  std::memcpy(lastSpeechKp_, d, sizeof(d));
  lastSpeechSrc_ = i;
  if (!failed && crop && !enqueue(crop, FrameTag(FrameKind::Ramp, i, -1, d, utt_), nullptr)) return;
  cur_ = nextIndex(cur_);
  rampLeft_ -= 1;
  if (k == 1) setState(UttState::Idle);
}

void qv_utt::deliverIdle() {
  // The teeth stage, when attached, drains its held frame first.
  if (enqueue(nullptr, FrameTag(FrameKind::Idle, cur_, -1, nullptr), nullptr)) cur_ = nextIndex(cur_);
}

void qv_utt::endOfUtterance(int q, int out) {
  // The pushed flag was cleared when the end was decided.
  active_ = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    finishing_ = false;
  }
  if (speechProduced_ && !parts_.targets.empty()) {
    startRamp(lastSpeechSrc_, lastSpeechKp_, cfg_.rampEnd);
    return;
  }
  setState(UttState::Idle);
  if (q + out == 0) deliverIdle();
}

void qv_utt::recoverInterrupt() {
  bool valid;
  FrameTag last;
  {
    std::lock_guard<std::mutex> g(mu_);
    const FrameTag* pulled = ring_.lastPulled();
    valid = pulled != nullptr;
    if (valid) last = *pulled;
    synced_ = generation_;
    finishing_ = false;
  }
  const int32_t src = last.src;
  tessDropHeld();
  clearUtterance();
  staging_.clear();
  if (last.flag == FrameKind::Idle) {
    if (valid) cur_ = nextIndex(src);
    setState(UttState::Idle);
    return;
  }
  if (valid && !parts_.targets.empty()) {
    startRamp(src, last.kp, cfg_.rampInterrupt);
    return;
  }
  setState(UttState::Idle);
}

void qv_utt::dropFailedUtterance() {
  // Audio the host is still pushing for it is swallowed until its end mark or end gap.
  const bool open = active_ && !ending_;
  clearUtterance();
  discarding_ = active_ = open;
  staging_.clear();
  rampLeft_ = 0;
  std::lock_guard<std::mutex> g(mu_);
  if (!open) finishing_ = false;
  ++utt_;  // a later ramp (after an interrupt) is not the failed utterance's
  state_ = UttState::Idle;
}

void qv_utt::startRamp(int32_t src, const float* kp, int32_t frames) {
  cur_ = nextIndex(src);
  for (int j = 0; j < kKpFloats; ++j) rampDelta_[j] = kp[j] - target(src)[j];
  rampLeft_ = rampLen_ = frames;
  setState(UttState::Ramp);
}
