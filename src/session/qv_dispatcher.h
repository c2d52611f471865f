// The dispatcher: the one thread that advances the audio stream, one posted job at a time, so the
// run thread may render while the stream works.
#ifndef QV_SESSION_DISPATCHER_H
#define QV_SESSION_DISPATCHER_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "session/qv_utt_parts.h"

namespace qv::utt {

class Dispatcher {
 public:
  // What the run thread hands over.
  struct Job {
    AudioStream* stream = nullptr;
    std::vector<float> audio;
    bool reset = false, finish = false;
    int32_t start = 0;    // source index the reset starts from
    int32_t eager = 0;    // 0: unchanged
    int32_t maxRows = 0;  // at most this many rows are pulled (at most MotionRing::kRows)
  };
  // What a finished job found; the rows stay valid until the next post.
  struct Result {
    int32_t rowsPulled = 0, avail = 0, total = -1;
    const int32_t* si = nullptr;
    const float* xs = nullptr;
    const float* xd = nullptr;
  };

  // wake is notified whenever a job finishes.
  explicit Dispatcher(std::condition_variable* wake);
  ~Dispatcher() { stop(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void start();
  // Lets a running job finish, then joins the thread.
  void stop();
  // Hands over a job; the previous one must have been taken.
  void post(Job job);
  // Waits until the posted job is done.
  void await();
  // The finished job's result: true once, after the job is done.
  bool take(Result* r);

 private:
  void loop();

  std::condition_variable* wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool posted_ = false, done_ = false, stop_ = false;
  Job job_;
  int32_t rowsPulled_ = 0, avail_ = 0, total_ = -1;
  std::vector<int32_t> si_;
  std::vector<float> xs_, xd_;
  std::thread thread_;
};

}  // namespace qv::utt

#endif
