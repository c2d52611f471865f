// The utterance session's life: construction, its threads in their order, the loading thread,
// render-failure records, the host's intake calls and the shutdown.
#include "session/qv_utt_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

// The run thread starts before any stream exists: warm() opens the stream on the loading thread
// and publishes it under mu_, and ready() answers 0 until then. The host's calls change the shared
// state under mu_ and wake the threads through the condition variables.
qv_utt::qv_utt(qv::utt::Parts parts, qv::utt::Config config) : parts_(std::move(parts)), cfg_(std::move(config)) {
  // A clock handed in with the parts is kept; otherwise a steady clock is used, so that a change
  // of the system time cannot stretch or cut the end gap.
  if (!parts_.clockMs)
    parts_.clockMs = [] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  // The same value that warm() gives the new stream through setEager. postJob sends a setting only
  // when it differs from lastEager_, so the two must agree or the first job would miss a needed
  // change.
  lastEager_ = cfg_.hybrid ? 3 : cfg_.chunk;
  startThreads();
}

void qv_utt::startThreads() {
  try {
    runThread_ = std::thread(&qv_utt::run, this);
    loadThread_ = std::thread(&qv_utt::warm, this);
    dispatcher_.start();
    if (cfg_.pipeline) pasteThread_ = std::thread(&qv_utt::pasteLoop, this);
  } catch (...) {
    // Threads already running must not outlive a session that never was.
    stopAndJoin();
    // The destructor does not run for a constructor that throws, and destroying a std::thread that
    // is still joinable ends the process. Hence the join before the rethrow.
    throw;
  }
}

void qv_utt::stopAndJoin() {
  {
    // The flag is set under the mutex the waiters check it with, so a thread cannot test it, miss
    // the notification and then sleep on.
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  {
    std::lock_guard<std::mutex> g(mu_);
    teethStop_ = pasteStop_ = true;
  }
  teethCv_.notify_all();
  pasteCv_.notify_all();
  // joinable() skips threads that were never started, such as the paste thread without pipeline or
  // the later ones after a failed start.
  for (std::thread* t : {&teethThread_, &pasteThread_, &runThread_, &loadThread_})
    if (t->joinable()) t->join();
  // The order matters: the run thread posts the jobs, so it is joined before the dispatcher stops,
  // and jobs carry a raw stream pointer, so the stream goes last. With the loading thread joined
  // too, no new stream can be published after the reset.
  dispatcher_.stop();
  stream_.reset();
}

qv_utt::~qv_utt() {
  stopAndJoin();
  // The variable's presence alone turns the report on, even when its value is 0 or empty.
  if (!std::getenv("QV_UTT_STAGE_REPORT")) return;
  auto mean = [](double sum, uint64_t n) { return n ? sum / static_cast<double>(n) : 0.0; };
  const long long jobsB = static_cast<long long>(jobsB_);  // the teeth thread's jobs
  if (jobsC_ == 0) {
    std::fprintf(stderr,
                 "[qv_utt-stage] MEASURED NOTHING — the stage report was asked for and the paste-job counter never "
                 "advanced (pipe=%d jobsB=%lld jobsC=0, %lld speech frames delivered). stageA/stageB/stageC and the "
                 "deliver latency are NOT reported rather than reported as zero: on this path the paste does not run "
                 "through the counted queue.\n",
                 0, jobsB, static_cast<long long>(deliverCount_));
    return;
  }
  // Stage A's mean includes its waiting, so the work is the difference: 12 ms in all with 4 ms of
  // waiting is reported as 8 ms of work.
  const double a = mean(stageASum_, stageACount_), aw = mean(stageAWait_, stageACount_);
  std::fprintf(stderr,
               "[qv_utt-stage] pipe=%d jobsB=%lld jobsC=%lld stageA_ms=%.3f stageA_work_ms=%.3f stageA_wait_ms=%.3f "
               "stageB_ms=%.3f stageC_ms=%.3f deliver_lat_ms=%.3f over %lld speech frames\n",
               0, jobsB, static_cast<long long>(jobsC_), a, a - aw, aw, mean(stageBSum_, jobsB_), mean(stageCSum_, jobsC_),
               mean(deliverSum_, deliverCount_), static_cast<long long>(deliverCount_));
}

// Loading and warm-up run without mu_, so the host's calls are not held up by them. A stream that
// does not open ends the thread with the error kept for ready().
void qv_utt::warm() {
  std::string err;
  std::unique_ptr<qv::utt::AudioStream> stream = parts_.openStream(&err);
  if (!stream) {
    std::lock_guard<std::mutex> g(mu_);
    loadFailed_ = true;
    loadError_ = err;
    return;
  }
  stream->setEager(cfg_.hybrid ? 3 : cfg_.chunk);

  std::unique_ptr<qv::utt::CropRenderer> steady;
  // A key of "-" turns the chunk renderer off. A null result is fine too, as the session then goes
  // on without it.
  if (cfg_.steadyKey != "-" && parts_.openSteady) steady = parts_.openSteady();
  if (steady) {
    const std::string frameEp = parts_.renderer->ep(), chunkEp = steady->ep();
    // rfind with position 0 tests for a prefix. Only a coreml-native frame renderer beside a chunk
    // renderer on something else causes the drop; if the frame renderer itself runs elsewhere, the
    // chunk renderer stays whatever its ep.
    if (frameEp.rfind("coreml-native", 0) == 0 && chunkEp.rfind("coreml-native", 0) != 0) {
      std::fprintf(stderr,
                   "[qv_utt] steady chunk renderer '%s' DROPPED (rendering b1-only): this frame graph runs on ep=%s "
                   "while the chunk graph fell back to ep=%s. A chunk that gives up the bundle's own CoreML director "
                   "costs MORE per frame than the per-frame path it was meant to amortize, and letting timing choose "
                   "between two runtimes makes the delivered pixels depend on scheduling.\n",
                   cfg_.steadyKey.c_str(), frameEp.c_str(), chunkEp.c_str());
      steady.reset();
    }
  }

  if (parts_.warmUp) {
    const float* kp = parts_.warmKp.data();
    // One frame goes through each renderer and the result is discarded. The source and driven
    // keypoints are the same row. A failure is recorded as not fatal and the stream is still
    // published; if the first render throws, the steady one is not tried.
    try {
      parts_.renderer->render(&parts_.warmSi, kp, kp, 1);
      if (steady) steady->render(&parts_.warmSi, kp, kp, 1);
    } catch (const std::exception& e) {
      noteRenderFail("warm-up", e.what(), false);
    } catch (...) {
      noteRenderFail("warm-up", "unknown failure", false);
    }
  }

  {
    // Both are published in one locked step. Once ready() answers 1, the choice of steady renderer
    // is made and the warm-up is over.
    std::lock_guard<std::mutex> g(mu_);
    steady_ = std::move(steady);
    stream_ = std::move(stream);
  }
  cv_.notify_all();
}

void qv_utt::noteRenderFail(const char* stage, const char* what, bool fatal) {
  // ep() is asked before mu_ is taken, which keeps the renderer call out of the lock. Callers
  // already holding mu_ use the Locked form, since a std::mutex cannot be locked twice by one
  // thread.
  const std::string ep = parts_.renderer ? parts_.renderer->ep() : "unknown";
  std::lock_guard<std::mutex> g(mu_);
  noteRenderFailLocked(ep, stage, what, fatal);
}

void qv_utt::noteRenderFailLocked(const std::string& ep, const char* stage, const char* what, bool fatal) {
  // The count grows with each record while the text holds only the latest. A later record that is
  // not fatal replaces the text but leaves the fatal mark set.
  ++renderFails_;
  renderStatus_ = "ep=" + ep + " " + stage + ": " + (what && *what ? what : "unknown failure");
  if (fatal) renderFatal_ = true;
}

int32_t qv_utt::ready(std::string* loadError) {
  std::lock_guard<std::mutex> g(mu_);
  if (loadFailed_) {
    *loadError = loadError_;
    return -1;
  }
  return stream_ ? 1 : 0;
}

void qv_utt::pushAudio(const int16_t* pcm, int n) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Reserving first means a failed allocation throws before any sample is added, not halfway
    // through the push.
    pending_.reserve(pending_.size() + static_cast<size_t>(n));
    // Scales to [-1, 1): -32768 becomes -1.0 and 32767 just under 1.
    for (int i = 0; i < n; ++i) pending_.push_back(static_cast<float>(pcm[i]) * (1.0f / 32768.0f));
    // An empty push also counts: it moves lastPush_ and may set firstPush_.
    lastPush_ = now();
    if (!pushed_) {
      pushed_ = true;
      firstPush_ = lastPush_;
    }
  }
  cv_.notify_all();
  pasteCv_.notify_all();
}

void qv_utt::endUtterance() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // With no audio held, a mark that comes while an utterance is being finished (its end decided or
    // its ramp running) is that utterance's late end, not the end of the next one.
    if (pending_.empty() && (finishing_ || state_ == qv::utt::UttState::Ramp)) return;
    // A mark is a position in the held audio. After 1600 samples it is 1600; a second call with no
    // audio between adds nothing, and 800 more samples then give a mark at 2400.
    if (endMarks_.empty() || endMarks_.back() != pending_.size()) endMarks_.push_back(pending_.size());
  }
  cv_.notify_all();
}

void qv_utt::interrupt() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Marks are positions in pending_, so the two are cleared together. Work that a thread has
    // already taken cannot be removed here; the raised generation_ tells it apart from what
    // follows.
    pending_.clear();
    endMarks_.clear();
    ring_.dropUnpulled();
    pasteQ_.clear();
    ++generation_;
    // The next push opens a new utterance and is stamped as its first.
    pushed_ = false;
  }
  cv_.notify_all();
}

int32_t qv_utt::framesAvailable() {
  std::lock_guard<std::mutex> g(mu_);
  return ring_.size();
}

int32_t qv_utt::pull(uint8_t* out, size_t cap, qv_utt_frame_info* info) {
  {
    std::lock_guard<std::mutex> g(mu_);
    const int32_t r = ring_.pull(out, cap, info);
    // Any answer but 1 is passed on without counting a frame or waking a thread.
    if (r != 1) return r;
    ++stats_.frames_delivered;
    // lastPulled() is read under the same lock as the pull, so another puller cannot change it in
    // between.
    if (ring_.lastPulled()->flag == qv::utt::FrameKind::Speech) ++stats_.speech_frames_delivered;
  }
  cv_.notify_all();
  return 1;
}

qv_utt_stats qv_utt::stats() {
  std::lock_guard<std::mutex> g(mu_);
  // Copied under the lock, so the counters and the state belong to the same moment.
  qv_utt_stats s = stats_;
  s.state = static_cast<int32_t>(state_);
  return s;
}

int32_t qv_utt::renderStatus(std::string* text, uint64_t* fails) {
  std::lock_guard<std::mutex> g(mu_);
  *text = renderStatus_;
  if (fails) *fails = renderFails_;
  // A failure that is not fatal still shows in the text and the count, while the result stays 0.
  return renderFatal_ ? -1 : 0;
}
