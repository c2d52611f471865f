// Dispatch: the one thread that advances the audio stream, fed one job at a time by the run thread,
// and the 32-row motion ring the job's rows are collected into.
#include <algorithm>
#include <cstring>

#include "session/qv_utt_session.h"

using qv::utt::kKp;

void qv_utt::dispatchLoop() {
  std::unique_lock<std::mutex> lk(dmu_);
  std::vector<float> audio;
  for (;;) {
    if (job_.stop) return;
    if (!job_.posted) {
      dcv_.wait(lk);
      continue;
    }
    job_.posted = false;
    qv::utt::AudioStream* stream = job_.stream;
    audio.swap(job_.audio);
    const bool reset = job_.reset, finish = job_.finish;
    job_.reset = job_.finish = false;
    const int32_t start = job_.start, direction = job_.direction, eager = job_.eager, maxRows = job_.maxRows;
    lk.unlock();

    if (reset) stream->reset(start, direction, 1);
    if (eager != 0) stream->setEager(eager);
    if (!audio.empty()) stream->push(audio.data(), static_cast<int32_t>(audio.size()));
    if (finish) stream->finish();
    const int32_t a = stream->avail();
    // The pull buffers are only touched here while a job runs; the run thread reads them once done.
    const int32_t pulled = maxRows >= 1 && a >= 1 ? stream->pull(job_.si.data(), job_.xs.data(), job_.xd.data(),
                                                                  std::min(maxRows, a))
                                                  : 0;
    const int32_t t = stream->total();

    lk.lock();
    job_.rowsPulled = std::max(pulled, 0);
    job_.avail = a;
    job_.total = t;
    job_.done = true;
    lk.unlock();
    cv_.notify_all();
    dcv_.notify_all();
    lk.lock();
    audio.clear();
  }
}

void qv_utt::postJob(qv::utt::AudioStream* stream, int32_t chunk) {
  {
    std::lock_guard<std::mutex> g(dmu_);
    job_.stream = stream;
    job_.audio.swap(staging_);
    job_.reset = resetPending_;
    job_.start = cur_;
    job_.direction = 1;
    job_.finish = ending_ && !finishSent_;
    job_.eager = chunk != lastEager_ ? chunk : 0;
    job_.maxRows = kRing - fill();
    job_.posted = true;
    job_.done = false;
  }
  staging_.clear();
  if (ending_) finishSent_ = true;
  lastEager_ = chunk;
  jobGen_ = synced_;
  inFlight_ = true;
  resetPending_ = false;
  dcv_.notify_all();
}

void qv_utt::awaitJob() {
  std::unique_lock<std::mutex> lk(dmu_);
  dcv_.wait(lk, [&] { return job_.done; });
}

bool qv_utt::collectJob() {
  std::lock_guard<std::mutex> g(dmu_);
  if (!inFlight_ || !job_.done) return false;
  job_.done = false;
  inFlight_ = false;
  if (jobGen_ != synced_) return false;  // posted before an interrupt: its rows belong to nobody

  const int32_t n = job_.rowsPulled;
  if (n > 0) {
    if (count_ + n > kRing && head_ > 0) {
      const int32_t keep = count_ - head_;
      std::memmove(ringSi_.data(), ringSi_.data() + head_, sizeof(int32_t) * keep);
      std::memmove(ringXs_.data(), ringXs_.data() + static_cast<size_t>(head_) * kKp, sizeof(float) * kKp * keep);
      std::memmove(ringXd_.data(), ringXd_.data() + static_cast<size_t>(head_) * kKp, sizeof(float) * kKp * keep);
      count_ = keep;
      head_ = 0;
    }
    std::memcpy(ringSi_.data() + count_, job_.si.data(), sizeof(int32_t) * n);
    std::memcpy(ringXs_.data() + static_cast<size_t>(count_) * kKp, job_.xs.data(), sizeof(float) * kKp * n);
    std::memcpy(ringXd_.data() + static_cast<size_t>(count_) * kKp, job_.xd.data(), sizeof(float) * kKp * n);
    count_ += n;
    rowsReceived_ += n;
  }
  // A failing stream may answer a negative count; no rows are waiting then.
  rowsLeft_ = std::max(job_.avail - n, 0);
  streamTotal_ = job_.total;
  // After the finish every pushed sample is ready, so a job that finds nothing to pull means the stream
  // has no more rows to give, whatever total it claims.
  if (finishSent_ && job_.avail < 1) streamDry_ = true;
  // Only rows are progress: a pass after a job that found none waits for more speech instead of
  // asking the stream again at once.
  return n > 0;
}

bool qv_utt::exhausted() const {
  return finishSent_ && !inFlight_ && (streamDry_ || (streamTotal_ >= 0 && rowsReceived_ >= streamTotal_));
}
