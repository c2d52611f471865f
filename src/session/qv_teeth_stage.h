// The session's teeth stage: the attached streaming borrow and the frame it holds back. The armed
// state is written under the session's main lock; the held frame belongs to the one thread that runs
// the stage (the run thread inline, the teeth thread when paste is pipelined).
#ifndef QV_SESSION_TEETH_STAGE_H
#define QV_SESSION_TEETH_STAGE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv/qv_tessera_stream.h"
#include "session/qv_frame_tag.h"

namespace qv::utt {

// Frames of utterance utt go nowhere once a frame of failedUtt failed in the stage; idle frames (and a
// session that never spoke) have utterance 0 and belong to none.
inline bool ofFailedUtterance(uint64_t utt, uint64_t failedUtt) { return utt != 0 && utt == failedUtt; }

// Under the main lock.
struct TeethArmed {
  // Shared with the stage thread, which keeps the borrow it works with alive across a new attach.
  std::shared_ptr<tessera::StreamBorrow> borrow;
  uint64_t epoch = 0;  // grows at every attach and whenever the stage must start over
  std::string geometry;
  uint64_t windows = 0, skipped = 0;
  std::string reason;
  bool failed = false;  // reported until the next utterance starts or a new attach
  uint64_t failedUtt = 0;  // the utterance whose frames go nowhere since a frame of it failed
  // The borrow's weight statistics after its last emission.
  uint64_t statFrames = 0;
  double statSumMean = 0.0, statMax = 0.0;
};

// Owned by the thread that runs the stage.
struct TeethHeld {
  std::shared_ptr<tessera::StreamBorrow> borrow;
  uint64_t epoch = 0;
  bool restart = false;  // the borrow's pending frame is stale: flush it before the next push
  uint64_t gen = 0;      // the generation the borrow's pending frame belongs to
  bool held = false;
  std::vector<float> crop;
  FrameTag tag;
  uint64_t heldGen = 0;
  double heldT0 = 0.0;
  uint64_t failedUtt = 0;  // the stage's own copy, to judge the held frame without the lock
};

}  // namespace qv::utt

#endif
