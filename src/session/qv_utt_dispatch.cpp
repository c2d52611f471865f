// The run thread's side of the dispatcher: what the next job asks of the stream, and the rows a
// finished job brings into the motion ring.
#include <algorithm>

#include "session/qv_utt_session.h"

void qv_utt::postJob(qv::utt::AudioStream* stream, int32_t chunk) {
  qv::utt::Dispatcher::Job job;
  job.stream = stream;
  job.audio.swap(staging_);
  job.reset = resetPending_;
  job.start = cur_;
  job.finish = ending_ && !finishSent_;
  job.eager = chunk != lastEager_ ? chunk : 0;
  job.maxRows = motion_.room();
  dispatcher_.post(std::move(job));
  staging_.clear();
  if (ending_) finishSent_ = true;
  lastEager_ = chunk;
  inFlight_ = true;
  resetPending_ = false;
}

void qv_utt::awaitJob() { dispatcher_.await(); }

bool qv_utt::collectJob() {
  qv::utt::Dispatcher::Result r;
  if (!inFlight_ || !dispatcher_.take(&r)) return false;
  inFlight_ = false;
  if (jobOrphaned_) {
    jobOrphaned_ = false;  // posted before an interrupt or a drop: its rows belong to nobody
    return false;
  }

  const int32_t n = r.rowsPulled;
  if (n > 0) {
    motion_.append(r.si, r.xs, r.xd, n);
    rowsReceived_ += n;
  }
  // A failing stream may answer a negative count; no rows are waiting then.
  rowsLeft_ = std::max(r.avail - n, 0);
  streamTotal_ = r.total;
  // After the finish every pushed sample is ready, so a job that finds nothing to pull means the stream
  // has no more rows to give, whatever total it claims.
  if (finishSent_ && r.avail < 1) streamDry_ = true;
  // Only rows are progress: a pass after a job that found none waits for more speech instead of
  // asking the stream again at once.
  return n > 0;
}

bool qv_utt::exhausted() const {
  return finishSent_ && !inFlight_ && (streamDry_ || (streamTotal_ >= 0 && rowsReceived_ >= streamTotal_));
}
