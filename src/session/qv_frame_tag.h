// What a composed frame says about itself, from its render to the host's pull.
#ifndef QV_SESSION_FRAME_TAG_H
#define QV_SESSION_FRAME_TAG_H

#include <cstdint>
#include <cstring>

#include "session/qv_utt_parts.h"

namespace qv::utt {

// The host's frame flag.
enum class FrameKind : int32_t { Idle = 0, Speech = 1, Ramp = 2 };

struct FrameTag {
  FrameKind flag = FrameKind::Idle;
  int32_t src = 0;
  int32_t seq = -1;  // speech frame number within the utterance; -1 for idle and ramp
  float kp[kKpFloats] = {};
  uint64_t utt = 0;  // the session's number of the utterance a speech or ramp frame comes from; 0 idle

  FrameTag() = default;
  // kp may be null (an idle frame): zeros then.
  FrameTag(FrameKind f, int32_t s, int32_t q, const float* k, uint64_t u = 0) : flag(f), src(s), seq(q), utt(u) {
    if (k) std::memcpy(kp, k, sizeof(kp));
  }
};

}  // namespace qv::utt

#endif
