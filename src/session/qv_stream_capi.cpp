// The exported whole-stream family: the runner's calls and the thread's last-error text.
#include <exception>
#include <string>

#include "qv/qv_stream.h"
#include "session/qv_stream_runner.h"

namespace {
// Every thread has its own text, so a failure must be read on the thread that made the failing
// call. A successful call leaves the earlier text in place.
thread_local std::string g_err;
}

extern "C" {

qv_stream* qv_stream_create(const char* bundle_dir, const char* encoder_path, int32_t threads, int32_t skip,
                            float gain) {
  // No exception may cross the C boundary. Refusal is caught before its base std::exception
  // because its text already carries the prefix, which the general handler would add a second
  // time.
  try {
    return new qv_stream(bundle_dir, encoder_path, threads, skip, gain);
  } catch (const qv::stream::Refusal& e) {
    g_err = e.what();
  } catch (const std::exception& e) {
    g_err = std::string("qv_stream_create: ") + e.what();
  }
  return nullptr;
}

int32_t qv_stream_run(qv_stream* r, const float* samples, int32_t n, qv_stream_frame_cb cb, void* user) {
  if (!r) {
    g_err = "qv_stream_run: NULL handle";
    return -1;
  }
  try {
    // A clip no longer than the skipped frames gives 0, which is not a failure; failures give -1.
    return r->run(samples, n, cb, user);
  } catch (const qv::stream::Refusal& e) {
    g_err = e.what();
  } catch (const std::exception& e) {
    g_err = std::string("qv_stream_run: ") + e.what();
  }
  return -1;
}

int32_t qv_stream_width(const qv_stream* r) { return r ? r->width : 0; }

int32_t qv_stream_height(const qv_stream* r) { return r ? r->height : 0; }

const char* qv_stream_last_error(void) { return g_err.c_str(); }

void qv_stream_destroy(qv_stream* r) { delete r; }

}  // extern "C"
