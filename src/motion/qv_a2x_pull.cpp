// Frames leaving an a2x stream: the source-frame walk, pull and reset.
#include <algorithm>

#include "motion/qv_a2x_frames.h"
#include "motion/qv_a2x_stream.h"

namespace qv::a2x {

// Decodes on demand: the models run only when each decoded frame has been pulled, and then for at
// most n more. A failure in extend leaves decoded where it was, so the call returns 0 frames.
int32_t pull_core(qv_a2x& s, int32_t* indices, float* source, float* driven, float* width, int32_t n) {
  if (s.pulled >= s.decoded)
    extend(s, static_cast<int32_t>(std::min<int64_t>(readyFrames(s), static_cast<int64_t>(s.pulled) + n)));
  const int32_t limit = std::min(readyFrames(s), s.decoded);
  if (limit <= s.pulled || n < 1) return 0;
  int32_t k = 0;
  while (k < n && s.pulled < limit) {
    const int32_t p = s.pulled;
    // Derived from the pulled count on each frame, so the walk keeps no cursor of its own.
    const int32_t index = walkIndex(p, s.start, s.direction, s.wrap, s.nt);
    indices[k] = index;
    const float* target = s.xs_target.data() + static_cast<int64_t>(index) * kKpFloats;
    const float* delta = s.deltas.data() + static_cast<int64_t>(p) * kKpFloats;
    for (int32_t j = 0; j < kKpFloats; ++j) {
      source[k * kKpFloats + j] = target[j];
      driven[k * kKpFloats + j] = target[j] + delta[j];
    }
    // Streams without a width output, and frames whose width is not stored, report 0.
    if (width) width[k] = s.has_width && p < static_cast<int32_t>(s.wn.size()) ? s.wn[p] : 0.0f;
    s.pulled = p + 1;
    ++k;
  }
  return k;
}

void reset(qv_a2x& s, int32_t start, int32_t direction, int32_t wrap) {
  // Must run before the counters are zeroed: a continued walk starts at the source frame the next
  // pull would have shown.
  if (start < 0) start = walkIndex(s.pulled, s.start, s.direction, s.wrap, s.nt);
  s.audio.clear();
  s.feat.clear();
  s.enc_h.clear();
  s.deltas.clear();
  s.wn.clear();
  s.pulled = s.decoded = s.encoded = s.win_start = s.feat_done = 0;
  s.finished = false;
  // Priming sets both vectors or clears both.
  if (!s.primed_prev.empty() && !s.primed_h.empty()) {
    s.prev = s.primed_prev;
    s.hstate = s.primed_h;
  } else {
    s.prev.assign(kKpFloats, 0.0f);
    s.hstate.assign(static_cast<size_t>(s.h), 0.0f);
  }
  s.start = start;
  s.wrap = wrap;
  s.direction = direction < 0 ? -1 : 1;
}

}  // namespace qv::a2x
