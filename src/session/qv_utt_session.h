// The utterance session behind qv_utt: a run, a loading and a dispatch thread (and a paste thread when
// paste is pipelined) between the host's pushes and pulls.
#ifndef QV_SESSION_UTT_SESSION_H
#define QV_SESSION_UTT_SESSION_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/qv_utt.h"
#include "session/qv_dispatcher.h"
#include "session/qv_frame_tag.h"
#include "session/qv_motion_ring.h"
#include "session/qv_output_ring.h"
#include "session/qv_teeth_stage.h"
#include "session/qv_utt_parts.h"

namespace qv::utt {
// The calling thread's last-error text of the session family.
std::string& lastError();

// The host's session state.
enum class UttState : int32_t { Idle = 0, Starting = 1, Speaking = 2, Ramp = 3 };
}  // namespace qv::utt

struct qv_utt {
  // Reads the options and the environment and starts the threads; throws "opts.motion_dir required".
  qv_utt(qv_ctx* ctx, const qv_utt_opts* opts);
  // The same session over parts of the caller's choosing.
  qv_utt(qv::utt::Parts parts, qv::utt::Config config);
  ~qv_utt();
  qv_utt(const qv_utt&) = delete;
  qv_utt& operator=(const qv_utt&) = delete;

  // Records one render failure; any session thread.
  void noteRenderFail(const char* stage, const char* what, bool fatal);
  // The same under the main lock, with the renderer's execution provider taken before it.
  void noteRenderFailLocked(const std::string& ep, const char* stage, const char* what, bool fatal);

  // Host calls (each takes the main lock).
  int32_t ready(std::string* loadError);
  void pushAudio(const int16_t* pcm, int n);
  void endUtterance();
  void interrupt();
  int32_t framesAvailable();
  // 1 copied, 0 no frame, -1 cap too small.
  int32_t pull(uint8_t* out, size_t cap, qv_utt_frame_info* info);
  qv_utt_stats stats();
  int32_t renderStatus(std::string* text, uint64_t* fails);

  struct PasteJob {
    std::vector<float> crop;
    bool has_crop = false;
    qv::utt::FrameTag tag;
    uint64_t gen = 0;
    double t0 = 0.0;
  };

  // Teeth stage, host side (each takes the main lock). attachTeeth throws its refusal; the pointers are
  // the flat function's checked arguments.
  struct TeethAttach {
    const uint8_t* patches;
    int32_t n;
    const double* cent;
    const double* c_canon;
    const double* aperture;
    const int32_t* stamp;
    const uint8_t* head;
    int32_t head_len;
    const char* head_json;
    const char* manifest_json;
  };
  void attachTeeth(const TeethAttach& a);
  // Arms a built borrow in place of any previous one, with the compose-geometry text it was chosen by.
  void armTeeth(std::shared_ptr<qv::tessera::StreamBorrow> borrow, const std::string& geometry);
  // 0 without a borrow, -1 when it has failed, 1 otherwise.
  int32_t teethStats(uint64_t* windows, uint64_t* skipped, std::string* reason);
  int32_t teethSynth(double* mean, double* max, uint64_t* frames);
  int32_t teethGeometry(std::string* text);

 private:
  qv_utt(qv_ctx* ctx, qv::utt::Config config);

  void startThreads();
  void stopAndJoin();
  double now() const { return parts_.clockMs(); }
  int32_t nextIndex(int32_t i) const { return parts_.NT < 1 ? 0 : (i + 1) % parts_.NT; }
  const float* target(int32_t i) const { return parts_.targets.data() + static_cast<size_t>(i) * qv::kKpFloats; }
  size_t cropFloats() const { return static_cast<size_t>(3) * parts_.crop * parts_.crop; }
  size_t frameBytes() const { return static_cast<size_t>(parts_.W) * parts_.H * 3; }
  void setState(qv::utt::UttState s);
  qv::utt::UttState stateNow();
  // Waits up to kRetryPauseMs unless the session stops or is interrupted or the utterance in hand
  // failed in the teeth stage; paces a failure that would otherwise be retried at once.
  void pauseAfterFailure(uint64_t gen);

  // Loading thread.
  void warm();

  // Dispatch (the run thread's side).
  void postJob(qv::utt::AudioStream* stream, int32_t chunk);
  void awaitJob();
  // Collects a finished job; true when it brought rows into the motion ring.
  bool collectJob();
  bool exhausted() const;

  // Run loop: one pass takes the host's intake, starts or ends the utterance, then either renders
  // speech, renders a ramp frame or walks an idle frame, or waits.
  struct Intake {
    bool stop = false, interrupted = false, endTaken = false;
    bool teethFailed = false;  // a frame of the utterance in hand failed in the teeth stage
    double lastPush = 0.0, firstPush = 0.0;
    qv::utt::AudioStream* stream = nullptr;
    int out = 0;     // frames in the output ring
    int queued = 0;  // frames waiting for the paste thread
  };
  void run();
  // The host's audio (into *taken) and marks, and a snapshot of what the pass decides on.
  Intake intake(std::vector<float>* taken);
  void acceptSpeech(std::vector<float>* taken, const Intake& in);
  void decideEnd(const Intake& in);
  // The eager chunk the next job asks for.
  int32_t chooseChunk(int out);
  // Feeds the stream and renders speech; true when the pass is done.
  bool speechStep(const Intake& in, bool* progress);
  // A ramp frame or an idle frame; true when the pass is done.
  bool restStep(const Intake& in);
  void startUtterance(double firstPush);
  void clearUtterance();
  // Eases from keypoints kp on source frame src back to the target keypoints over frames frames.
  void startRamp(int32_t src, const float* kp, int32_t frames);
  bool renderSpeech(int n);
  void produceRamp();
  void deliverIdle();
  void endOfUtterance(int q, int out);
  void recoverInterrupt();
  // After a teeth failure: the rest of the utterance (its rows, its audio, also what is still to come
  // until its end, when it is called again to close it) and its ramp go; idle frames follow and the next
  // utterance starts as from idle.
  void dropFailedUtterance();
  // Under the main lock: a frame of the utterance in hand failed in the teeth stage.
  bool teethFailedLocked() const { return qv::utt::ofFailedUtterance(utt_, teeth_.failedUtt); }
  void waitPass();

  // Paste stage. The enqueues add the hand-over (or the paste) to *time when not null; false when the
  // session stops or is interrupted first.
  bool enqueue(const float* crop, const qv::utt::FrameTag& tag, double* time);
  bool enqueueRaw(const float* crop, const qv::utt::FrameTag& tag, double* time);
  bool enqueuePipe(const float* crop, const qv::utt::FrameTag& tag, double* time);
  // Queues a job of generation gen into q once it holds fewer than bound jobs and wakes its stage;
  // time (the run thread's) gets the hand-over.
  bool handOver(std::deque<PasteJob>& q, size_t bound, std::condition_variable& wake, const float* crop,
                const qv::utt::FrameTag& tag, uint64_t gen, double t0, double* time);
  void pasteLoop();
  // Waits for room in the output ring, pastes the frame and publishes it: false when the session stops
  // or generation gen ends first. handedAt: when the frame was queued for the paste thread, 0 when the
  // run thread pastes it itself.
  bool pasteAndPublish(const float* crop, const qv::utt::FrameTag& tag, uint64_t gen, double handedAt, double* pasteMs);
  bool pasteSlot(int32_t src, const float* crop, uint8_t* rgb);

  // Teeth stage (qv_utt_teeth.cpp), between the render and the paste when a borrow is attached.
  bool enqueueTeeth(const float* crop, const qv::utt::FrameTag& tag, double* time);
  void tessLoop();
  void tessSync();  // under the main lock: takes up a new attach or a restart
  void tessRestart(uint64_t gen);
  // A frame of utterance utt failed: no frame of that utterance goes out any more.
  void tessFail(const std::string& text, bool skip, uint64_t utt);
  void tessHold(std::vector<float>&& crop, const qv::utt::FrameTag& tag, uint64_t gen, double t0);
  bool tessPush(std::vector<float>&& crop, const qv::utt::FrameTag& tag, uint64_t gen, double t0);
  bool tessEmitHeld(const qv::tessera::FrameResult& r);
  bool tessDrain();
  void tessDropHeld();

  // Configuration.
  qv::utt::Parts parts_;
  qv::utt::Config cfg_;

  // Main lock: host intake, flags, output ring, statistics, render status, paste queue, loading results.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<float> pending_;
  // Where in pending_ each end mark came, oldest first: audio pushed after a mark is the next utterance's.
  std::deque<size_t> endMarks_;
  bool finishing_ = false;  // the utterance's end is decided and it has not ended yet
  uint64_t generation_ = 0;
  bool stop_ = false;
  double lastPush_ = 0.0, firstPush_ = 0.0;
  bool pushed_ = false;
  double uttFirstPush_ = 0.0;  // written by the run thread, read at publication

  std::unique_ptr<qv::utt::AudioStream> stream_;
  std::unique_ptr<qv::utt::CropRenderer> steady_;
  bool loadFailed_ = false;
  std::string loadError_;

  qv::utt::OutputRing ring_;

  qv_utt_stats stats_ = {};
  double stageASum_ = 0, stageAWait_ = 0, stageCSum_ = 0, deliverSum_ = 0, handWait_ = 0;
  uint64_t stageACount_ = 0, jobsC_ = 0, deliverCount_ = 0;

  std::thread pasteThread_;
  std::condition_variable pasteCv_;
  bool pasteStop_ = false;
  std::deque<PasteJob> pasteQ_;

  qv::utt::TeethArmed teeth_;
  std::thread teethThread_;
  std::condition_variable teethCv_;
  bool teethStop_ = false;
  std::deque<PasteJob> teethQ_;
  uint64_t jobsB_ = 0;
  double stageBSum_ = 0;
  qv::utt::TeethHeld stage_;  // the stage thread's own

  uint64_t renderFails_ = 0;
  std::string renderStatus_;
  bool renderFatal_ = false;

  qv::utt::Dispatcher dispatcher_{&cv_};

  std::thread runThread_, loadThread_;

  // Run-thread state.
  uint64_t synced_ = 0;
  qv::utt::UttState state_ = qv::utt::UttState::Idle;  // written under the main lock (the host reads it)
  int32_t cur_ = 0;
  bool active_ = false, ending_ = false, speechProduced_ = false;
  bool discarding_ = false;  // the utterance in hand failed in the teeth stage: its audio is dropped
  int32_t seq_ = 0;
  // The number speech and ramp frames carry, new for every utterance and after a drop; written under
  // the main lock.
  uint64_t utt_ = 0;
  int32_t rampLeft_ = 0, rampLen_ = 0;
  float rampDelta_[qv::kKpFloats] = {};
  float lastSpeechKp_[qv::kKpFloats] = {};
  int32_t lastSpeechSrc_ = 0;
  bool inFlight_ = false, resetPending_ = false, finishSent_ = false;
  bool jobOrphaned_ = false;  // the job in flight belongs to an utterance that was dropped
  int32_t rowsReceived_ = 0, rowsLeft_ = 0, streamTotal_ = -1;
  bool streamDry_ = false;  // a job after the finish found nothing more to pull
  bool hybridLarge_ = false;  // hybrid chunking runs large chunks now
  int32_t lastEager_ = -1;
  std::vector<float> staging_;
  qv::utt::CropRenderer* steadyRun_ = nullptr;  // the published steady renderer, seen by the run thread
  qv::utt::MotionRing motion_;
};

#endif
