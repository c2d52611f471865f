// The utterance-session family of flat functions: argument checks, the call, the thread's error text.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "qv/qv_utt.h"
#include "session/qv_utt_session.h"

namespace {

// Caller buffers get at most len - 1 bytes and always a terminator.
void copyText(const std::string& text, char* buf, int len) {
  // The length check also keeps len - 1 from wrapping. With len 4, "hello" becomes "hel" and the
  // terminator. The cut is by bytes, so it may split a multi-byte character.
  if (!buf || len < 1) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(len) - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
}

}  // namespace

extern "C" {

// Blocks until the session's threads have been joined. A null handle does nothing.
void qv_utt_destroy(qv_utt* s) { delete s; }

// The pointer leads into the calling thread's own text, and a later failure on that thread can
// invalidate it.
const char* qv_utt_last_error(void) { return qv::utt::lastError().c_str(); }

int32_t qv_utt_ready(qv_utt* s) {
  if (!s) return -1;
  std::string err;
  const int32_t r = s->ready(&err);
  // Written only on failure, so polling while the session loads leaves an earlier text alone. A
  // null handle also gives -1 but sets no text.
  if (r < 0) qv::utt::lastError() = err;
  return r;
}

int32_t qv_utt_push_audio(qv_utt* s, const int16_t* pcm, int n) {
  // A count of 0 is accepted, but the sample pointer must be set even then.
  if (!s || !pcm || n < 0) {
    qv::utt::lastError() = "qv_utt_push_audio: bad args";
    return 0;
  }
  try {
    s->pushAudio(pcm, n);
  } catch (const std::exception& e) {
    qv::utt::lastError() = std::string("qv_utt_push_audio: ") + e.what();
    return 0;
  }
  return 1;
}

void qv_utt_end_utterance(qv_utt* s) {
  if (s) s->endUtterance();
}

void qv_utt_interrupt(qv_utt* s) {
  if (s) s->interrupt();
}

int32_t qv_utt_frames_available(qv_utt* s) { return s ? s->framesAvailable() : 0; }

int32_t qv_utt_pull_frame(qv_utt* s, uint8_t* out, size_t cap, qv_utt_frame_info* info) {
  if (!s || !out) {
    qv::utt::lastError() = "qv_utt_pull_frame: bad args";
    return 0;
  }
  const int32_t r = s->pull(out, cap, info);
  // The session's negative answer becomes 0 here with a text. A plain 0 passes through without
  // touching the text, so the text alone cannot tell which of the two the latest call met.
  if (r < 0) {
    qv::utt::lastError() = "qv_utt_pull_frame: buffer too small";
    return 0;
  }
  return r;
}

void qv_utt_get_stats(qv_utt* s, qv_utt_stats* out) {
  // With a null session the caller's record keeps its old contents.
  if (s && out) *out = s->stats();
}

int32_t qv_utt_render_status(qv_utt* s, char* buf, int len, uint64_t* fails) {
  // A null session leaves buf and fails unwritten, so the caller should set them beforehand.
  if (!s) return 0;
  std::string text;
  const int32_t r = s->renderStatus(&text, fails);
  copyText(text, buf, len);
  return r;
}

// Here 0 means success and 1 a refusal, unlike the calls that return 1 for success. The cause goes
// into the caller's err buffer, not into the thread's last-error text.
int32_t qv_utt_tessera_attach(qv_utt* s, const uint8_t* patches, int32_t n_donors, const double* cent,
                              const double* c_canon, const double* aperture, const int32_t* stamp, const uint8_t* head,
                              int32_t head_len, const char* head_json, const char* manifest_json, char* err,
                              int32_t err_len) {
  if (!s) {
    copyText("qv_utt_tessera_attach: null session", err, err_len);
    return 1;
  }
  if (!patches || !cent || !c_canon || !aperture || !stamp || !head || !head_json || !manifest_json) {
    copyText("qv_utt_tessera_attach: a required member is null — this ABI has no partial-attach state", err, err_len);
    return 1;
  }
  if (n_donors <= 0) {
    copyText("qv_utt_tessera_attach: n_donors <= 0", err, err_len);
    return 1;
  }
  try {
    // The braces fill the argument record by position, so their order must follow the record's
    // fields.
    s->attachTeeth({patches, n_donors, cent, c_canon, aperture, stamp, head, head_len, head_json, manifest_json});
    return 0;
  } catch (const std::exception& e) {
    copyText(std::string("qv_utt_tessera_attach: ") + e.what(), err, err_len);
  } catch (...) {
    // Exceptions not derived from std::exception are caught too, since none may leave a C
    // function.
    copyText("qv_utt_tessera_attach: unknown failure", err, err_len);
  }
  return 1;
}

int32_t qv_utt_tessera_stats(qv_utt* s, uint64_t* windows, uint64_t* skipped, char* reason, int32_t reason_len) {
  if (!s) return 0;
  std::string text;
  const int32_t r = s->teethStats(windows, skipped, &text);
  copyText(text, reason, reason_len);
  return r;
}

int32_t qv_utt_tessera_synth_w(qv_utt* s, double* mean, double* max, uint64_t* frames) {
  // The three outputs stay unwritten for a null session.
  return s ? s->teethSynth(mean, max, frames) : 0;
}

int32_t qv_utt_tessera_geometry(qv_utt* s, char* buf, int32_t len) {
  // The buffer is required here, while the stats call accepts a null reason and still answers.
  if (!s || !buf || len <= 0) return 0;
  std::string text;
  const int32_t r = s->teethGeometry(&text);
  copyText(text, buf, len);
  return r;
}

}  // extern "C"

namespace qv::utt {

// Returned by reference, so the flat functions and the creator write and read one text per thread.
// It is constructed at a thread's first use.
std::string& lastError() {
  thread_local std::string text;
  return text;
}

}  // namespace qv::utt
