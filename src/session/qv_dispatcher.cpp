// The dispatcher's thread: reset, eager chunk, push, finish, then pull what is ready.
#include "session/qv_dispatcher.h"

#include <algorithm>

#include "session/qv_motion_ring.h"

namespace qv::utt {

Dispatcher::Dispatcher(std::condition_variable* wake)
    : wake_(wake),
      si_(MotionRing::kRows),
      xs_(static_cast<size_t>(MotionRing::kRows) * kKpFloats),
      xd_(static_cast<size_t>(MotionRing::kRows) * kKpFloats) {}

void Dispatcher::start() { thread_ = std::thread(&Dispatcher::loop, this); }

void Dispatcher::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Dispatcher::post(Job job) {
  {
    std::lock_guard<std::mutex> g(mu_);
    job_ = std::move(job);
    posted_ = true;
    done_ = false;
  }
  cv_.notify_all();
}

void Dispatcher::await() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

bool Dispatcher::take(Result* r) {
  std::lock_guard<std::mutex> g(mu_);
  if (!done_) return false;
  done_ = false;
  *r = {rowsPulled_, avail_, total_, si_.data(), xs_.data(), xd_.data()};
  return true;
}

void Dispatcher::loop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (stop_) return;
    if (!posted_) {
      cv_.wait(lk);
      continue;
    }
    posted_ = false;
    Job job = std::move(job_);
    lk.unlock();

    AudioStream* stream = job.stream;
    if (job.reset) stream->reset(job.start, 1, 1);  // forward, wrapping at the end of the drive track
    if (job.eager != 0) stream->setEager(job.eager);
    if (!job.audio.empty()) stream->push(job.audio.data(), static_cast<int32_t>(job.audio.size()));
    if (job.finish) stream->finish();
    const int32_t a = stream->avail();
    // The pull buffers are only touched here while a job runs; the run thread reads them once done.
    const int32_t pulled =
        job.maxRows >= 1 && a >= 1 ? stream->pull(si_.data(), xs_.data(), xd_.data(), std::min(job.maxRows, a)) : 0;
    const int32_t t = stream->total();

    lk.lock();
    rowsPulled_ = std::max(pulled, 0);
    avail_ = a;
    total_ = t;
    done_ = true;
    lk.unlock();
    wake_->notify_all();
    cv_.notify_all();
    lk.lock();
  }
}

}  // namespace qv::utt
