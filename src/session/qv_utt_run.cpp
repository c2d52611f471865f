// The run loop: starts utterances, feeds the stream, renders speech, ends utterances, ramps back to
// the target keypoints, walks the idle driver frames and recovers from interrupts.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "session/qv_utt_session.h"

using qv::utt::FrameKind;
using qv::utt::FrameTag;
using qv::utt::kKp;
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
    // 1. The host's intake. Audio and end marks wait while a ramp runs or while the utterance in hand is
    // being finished: they belong to the next utterance. After an interrupt they wait for the recovery.
    taken.clear();
    bool endTaken = false, stop, interrupted;
    double lastPush, firstPush;
    qv::utt::AudioStream* stream;
    int out, q;
    {
      std::lock_guard<std::mutex> g(mu_);
      stop = stop_;
      interrupted = generation_ != synced_;
      if (!interrupted && state_ != UttState::Ramp && !(active_ && ending_)) {
        taken.swap(pending_);
        endTaken = endFlag_;
        endFlag_ = false;
      }
      lastPush = lastPush_;
      firstPush = firstPush_;
      stream = stream_.get();
      steadyRun_ = steady_.get();
      out = ring_.size();
      q = cfg_.pipeline ? static_cast<int>(pasteQ_.size()) : 0;
    }
    if (stop) return;
    if (interrupted) {
      recoverInterrupt();
      continue;
    }
    bool c = collectJob();

    if (!taken.empty()) {
      if (!stream) {
        std::lock_guard<std::mutex> g(mu_);
        pushed_ = false;  // no stream yet: the speech is dropped
      } else {
        if (!active_) startUtterance(firstPush);
        staging_.insert(staging_.end(), taken.begin(), taken.end());
      }
    }

    if (active_ && !ending_) {
      const bool gap = cfg_.endGapMs >= 0.0 && now() - lastPush >= cfg_.endGapMs;
      if (endTaken || gap) {
        std::lock_guard<std::mutex> g(mu_);
        // A push that came in since step 1 keeps the utterance going unless the host ended it.
        if (endTaken || now() - lastPush_ >= cfg_.endGapMs) {
          ending_ = true;
          pushed_ = false;  // the next push opens the next utterance
        }
      }
    }
    bool dry = exhausted();

    int32_t chunk = cfg_.chunk;
    if (cfg_.hybrid) {
      if (active_) {
        const int32_t backlog = rowsLeft_ + motion_.fill() + out;
        if (hybridState_ == 1 && backlog <= 11) hybridState_ = 0;
        if (hybridState_ == 0 && backlog > 23) hybridState_ = 1;
      }
      chunk = hybridState_ == 1 ? 24 : 3;
    }

    int32_t b = 0;
    bool batchWanted = false;
    if (speechProduced_ && steadyRun_) {
      b = steadyRun_->batch();
      batchWanted = b > std::max(motion_.fill(), 0) && rowsLeft_ + motion_.fill() >= b;
    }

    if (stream && active_) {
      if (!inFlight_ && (!staging_.empty() || (ending_ && !finishSent_) || batchWanted || (!dry && motion_.fill() < 8))) {
        postJob(stream, chunk);
        if (!cfg_.hybrid) {
          awaitJob();
          c = collectJob() || c;
          dry = exhausted();
        }
      }
      if (motion_.fill() >= 1 && out < qv::utt::OutputRing::kSlots) {
        setState(UttState::Speaking);
        int n = 1;
        if (b <= motion_.fill()) {
          n = std::max(b, 1);
        } else if (b <= rowsLeft_ + motion_.fill() && inFlight_) {
          // Hold back while a job in flight may complete the batch.
          if (!c) waitPass();
          continue;
        }
        if (!renderSpeech(n)) pauseAfterFailure(synced_);
        continue;
      }
      if (motion_.fill() == 0 && dry) {
        endOfUtterance(q, out);
        continue;
      }
    }

    const UttState state = stateNow();
    if (state == UttState::Ramp && rampLeft_ >= 1 && out < qv::utt::OutputRing::kSlots) {
      produceRamp();
      if (stateNow() == UttState::Idle && q + out == 0) deliverIdle();
      continue;
    }
    if (state == UttState::Idle && q + out == 0) {
      deliverIdle();
      continue;
    }
    if (!c) waitPass();
  }
}

void qv_utt::startUtterance(double firstPush) {
  speechProduced_ = false;
  seq_ = 0;
  active_ = true;
  ending_ = false;
  resetPending_ = true;
  finishSent_ = false;
  motion_.clear();
  rowsReceived_ = rowsLeft_ = 0;
  streamTotal_ = -1;
  streamDry_ = false;
  hybridState_ = 0;
  std::lock_guard<std::mutex> g(mu_);
  uttFirstPush_ = firstPush;
  if (state_ == UttState::Idle) state_ = UttState::Starting;
}

void qv_utt::waitPass() {
  std::unique_lock<std::mutex> lk(mu_);
  const bool intakeOpen = state_ != UttState::Ramp && !(active_ && ending_);
  if (intakeOpen && (!pending_.empty() || endFlag_)) return;
  if (!stop_ && generation_ == synced_) cv_.wait_for(lk, std::chrono::milliseconds(2));
}

void qv_utt::pauseAfterFailure(uint64_t gen) {
  constexpr int kRetryPauseMs = 50;
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, std::chrono::milliseconds(kRetryPauseMs),
               [&] { return stop_ || pasteStop_ || generation_ != gen; });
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
    if (!enqueue(crop, FrameTag(FrameKind::Speech, src, seq_, lastSpeechKp_), &time)) return j > 0;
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
  float d[kKp];
  for (int j = 0; j < kKp; ++j) d[j] = w * rampDelta_[j] + target(i)[j];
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
  if (!failed && crop && !enqueue(crop, FrameTag(FrameKind::Ramp, i, -1, d), nullptr)) return;
  cur_ = nextIndex(cur_);
  rampLeft_ -= 1;
  if (k == 1) setState(UttState::Idle);
}

void qv_utt::deliverIdle() {
  // The teeth stage, when attached, drains its held frame here first.
  if (enqueueRaw(nullptr, FrameTag(FrameKind::Idle, cur_, -1, nullptr), nullptr)) cur_ = nextIndex(cur_);
}

void qv_utt::endOfUtterance(int q, int out) {
  // The pushed flag was cleared when the end was decided.
  active_ = false;
  if (speechProduced_ && !parts_.targets.empty()) {
    cur_ = nextIndex(lastSpeechSrc_);
    for (int j = 0; j < kKp; ++j) rampDelta_[j] = lastSpeechKp_[j] - target(lastSpeechSrc_)[j];
    rampLeft_ = rampLen_ = cfg_.rampEnd;
    setState(UttState::Ramp);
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
  }
  const int32_t src = last.src;
  // The teeth stage, when attached inline, drops its held frame here.
  seq_ = 0;
  active_ = ending_ = resetPending_ = finishSent_ = speechProduced_ = false;
  motion_.clear();
  staging_.clear();
  rowsReceived_ = rowsLeft_ = 0;
  streamTotal_ = -1;
  streamDry_ = false;
  hybridState_ = 0;
  if (last.flag == FrameKind::Idle) {
    if (valid) cur_ = nextIndex(src);
    setState(UttState::Idle);
    return;
  }
  if (valid && !parts_.targets.empty()) {
    cur_ = nextIndex(src);
    for (int j = 0; j < kKp; ++j) rampDelta_[j] = last.kp[j] - target(src)[j];
    rampLeft_ = rampLen_ = cfg_.rampInterrupt;
    setState(UttState::Ramp);
    return;
  }
  setState(UttState::Idle);
}
