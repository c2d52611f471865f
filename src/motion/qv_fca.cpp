// The exported fca family: the call, its refusals and the thread's last-error text.
#include "qv/qv_fca.h"

#include <exception>
#include <string>

#include "motion/qv_fca_decoder.h"

namespace {
// Per thread, so a failure must be read on the thread that made the call.
thread_local std::string g_err;
}

extern "C" {

qv_fca* qv_fca_create(const char* encoder_path, const char* decoder_path, int32_t threads) {
  try {
    return new qv_fca(encoder_path, decoder_path, threads);
  } catch (const std::exception& e) {
    g_err = std::string("qv_fca_create: ") + e.what();
    return nullptr;
  }
}

// capacity counts frames of 63 floats, not floats: 1000 samples make 2 frames and need room for
// 126 floats. Exceptions end here, since they must not cross the C boundary.
int32_t qv_fca_deltas(qv_fca* f, const float* samples, int32_t n, float* out, int32_t capacity) {
  const int64_t frames = qv::fca::framesOf(n);
  if (frames == 0) return 0;
  if (frames > capacity) return -1;
  try {
    qv::fca::clipDeltas(*f, samples, n, out);
    return static_cast<int32_t>(frames);
  } catch (const std::exception& e) {
    g_err = std::string("qv_fca_deltas: ") + e.what();
    return -1;
  }
}

void qv_fca_destroy(qv_fca* f) { delete f; }

// The pointer refers to this thread's string and may dangle after its next failure.
const char* qv_fca_last_error(void) { return g_err.c_str(); }

}  // extern "C"
