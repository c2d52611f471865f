// The exported a2x family: argument checks and the last-error text around the stream's routines.
#include "qv/qv_a2x.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>

#include "motion/qv_a2x_frames.h"
#include "motion/qv_a2x_stream.h"
#include "motion/qv_w2v_shared.h"
#include "qv/qv_pool.h"

namespace {
// Forms the C boundary of the a2x stream: handles and raw buffers come in, and the work goes on to
// create, avail, pull_core and clipDeltas. Exceptions caught here become a return code, with their
// text kept in this thread's string. A host pushes samples, polls avail, pulls frames and calls
// finish once the audio ends; the deltas calls take a separate clip instead of the pushed audio.
thread_local std::string g_err;
}

namespace qv::a2x {
void setError(const std::string& text) { g_err = text; }
}  // namespace qv::a2x

using namespace qv::a2x;

extern "C" {

qv_a2x* qv_a2x_create(const char* motion_dir, int32_t threads) { return create(motion_dir, threads); }

void qv_a2x_destroy(qv_a2x* s) { delete s; }

// The pointer goes stale when a later failure on this thread replaces the text, and nothing here
// clears an old message on success, so read it right after a failing call and on the same thread.
const char* qv_a2x_last_error(void) { return g_err.c_str(); }

void qv_a2x_reset(qv_a2x* s, int32_t start, int32_t direction, int32_t wrap) { reset(*s, start, direction, wrap); }

void qv_a2x_set_eager(qv_a2x* s, int32_t flag) { s->eager = flag; }

int32_t qv_a2x_push(qv_a2x* s, const float* samples, int32_t n) {
  if (n >= 1) s->audio.insert(s->audio.end(), samples, samples + n);
  return 1;
}

void qv_a2x_finish(qv_a2x* s) { s->finished = true; }

int32_t qv_a2x_avail(qv_a2x* s) { return avail(*s); }

int32_t qv_a2x_pull(qv_a2x* s, int32_t* indices, float* source, float* driven, int32_t n) {
  return pull_core(*s, indices, source, driven, nullptr, n);
}

int32_t qv_a2x_pull_wn(qv_a2x* s, int32_t* indices, float* source, float* driven, float* width, int32_t n) {
  return pull_core(*s, indices, source, driven, width, n);
}

int32_t qv_a2x_deltas(qv_a2x* s, const float* samples, int32_t n, float* out, int32_t max_frames) {
  if (n < 1) return 0;
  // No error text is set for -2. A partial frame counts in full: 641 samples need room for 2
  // frames.
  if (framesOf(n) > max_frames) return -2;
  try {
    clipDeltas(*s, samples, n, out);
    return framesOf(n);
  } catch (const std::exception& e) {
    setError(std::string("qv_a2x_deltas: ") + e.what());
    return -1;
  }
}

int32_t qv_a2x_deltas_wn(qv_a2x* s, const float* samples, int32_t n, float* out, float* width, int32_t max_frames) {
  if (!s->has_width) {
    setError("qv_a2x_deltas_wn: encoder declares no wn output");
    return -3;
  }
  const int32_t r = qv_a2x_deltas(s, samples, n, out, max_frames);
  if (r < 0) return r;
  // With n below 1, r is 0 and nothing is copied, even if clip_wn still holds the widths of an
  // earlier clip.
  const size_t have = std::min(static_cast<size_t>(r), s->clip_wn.size());
  std::copy_n(s->clip_wn.data(), have, width);
  std::fill(width + have, width + r, 0.0f);
  return r;
}

int32_t qv_a2x_total(qv_a2x* s) { return s->finished ? framesOf(static_cast<int64_t>(s->audio.size())) : -1; }

int32_t qv_a2x_nt(qv_a2x* s) { return s ? s->nt : 0; }

int32_t qv_a2x_width(qv_a2x* s) { return s->has_width ? 1 : 0; }

int32_t qv_a2x_preload_w2v(const char* path) {
  std::string p;
  // An empty path counts as not given and falls through to the variable.
  if (path && *path) {
    p = path;
  } else if (const char* v = std::getenv("W2V_ONNX")) {
    p = v;
  } else {
    setError("qv_a2x_preload_w2v: no path and $W2V_ONNX unset");
    return 0;
  }
  try {
    return get_shared_w2v(p.c_str(), qv::pool::threads()) ? 1 : 0;
  } catch (const std::exception& e) {
    setError(std::string("qv_a2x_preload_w2v: ") + e.what());
    return 0;
  }
}

int32_t qv_a2x_w2v8_lazy(void) { return 1; }

}  // extern "C"
