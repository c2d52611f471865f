// The qv_motion_* functions: argument checks, the stream call, the family's last-error text.
#include <exception>
#include <string>

#include "motion/qv_motion_stream.h"
#include "qv/qv_motion.h"
#include "render/qv_ort_options.h"

namespace {

// Kept per thread: a failure is visible only to the thread whose call failed.
thread_local std::string g_merr;

void fail(const char* fn, const std::exception& e) { g_merr = std::string(fn) + ": " + e.what(); }

}  // namespace

extern "C" {

// Clears the old text first, so text present afterwards belongs to this call. The null check comes
// before the path becomes a std::string, which must not be built from null; a null ep is passed on
// as an empty string.
qv_motion* qv_motion_create(const char* motion_dir, int threads, const char* ep) {
  g_merr.clear();
  if (!motion_dir) {
    g_merr = "qv_motion_create: NULL motion_dir";
    return nullptr;
  }
  try {
    return new qv_motion(motion_dir, qv::workerThreads(threads), ep ? ep : "");
  } catch (const std::exception& e) {
    fail("qv_motion_create", e);
    return nullptr;
  }
}

void qv_motion_destroy(qv_motion* m) { delete m; }

// Points into this thread's string, so the caller should copy the text before its next call.
const char* qv_motion_last_error(void) { return g_merr.c_str(); }

int qv_motion_nt(const qv_motion* m) { return m ? m->nt : 0; }

void qv_motion_reset(qv_motion* m, int start, int dir, int wrap) {
  if (m) m->reset(start, dir, wrap);
}

int qv_motion_push(qv_motion* m, const float* samples, int n) {
  g_merr.clear();
  // The order matters: push runs only once the pointers and the count have passed. A count of 0 is
  // accepted.
  if (!m || !samples || n < 0 || !m->push(samples, n)) {
    g_merr = "qv_motion_push: bad args / already finished";
    return 0;
  }
  return 1;
}

// 0 turns provisional output off, a positive value is the number of new frames between updates,
// and a negative one derives that number from the measured cost.
void qv_motion_set_eager(qv_motion* m, int eager) {
  if (m) m->eager = eager;
}

// Gives -1 while the stream is open, as the length is fixed by finish.
int qv_motion_total(const qv_motion* m) { return m && m->finished ? m->total : -1; }

void qv_motion_finish(qv_motion* m) {
  if (!m) return;
  try {
    m->finish();
  } catch (const std::exception& e) {
    fail("qv_motion_finish", e);
  }
}

// A result of 0 means either nothing ready or a failure; the error text, emptied on entry, tells
// them apart.
int qv_motion_avail(qv_motion* m) {
  g_merr.clear();
  if (!m) return 0;
  try {
    return m->avail();
  } catch (const std::exception& e) {
    fail("qv_motion_avail", e);
    return 0;
  }
}

int qv_motion_pull(qv_motion* m, int* idx, float* xs, float* xd, int n) {
  g_merr.clear();
  if (!m || !xs || !xd || n < 1) {
    g_merr = "qv_motion_pull: bad args";
    return 0;
  }
  try {
    return m->pull(idx, xs, xd, n);
  } catch (const std::exception& e) {
    fail("qv_motion_pull", e);
    return 0;
  }
}

}  // extern "C"
