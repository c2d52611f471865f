// The host's services and the batch upload of queued snapshots through its hook.
#include <vector>

#include "telemetry/qv_telemetry.h"

namespace {

// Stores the host's upload settings and sends the queued snapshots as one batch. A flush queues a
// fresh snapshot, trims the queue and copies the body and the hook under the lock, then calls the
// hook with the lock released. It locks again only to drop an accepted batch; after a failure the
// snapshots stay queued for the next flush.
constexpr size_t kMaxPending = 256;
constexpr size_t kResponseCap = 4096;
constexpr int32_t kUploadsOff = 0;
constexpr int32_t kUploadsSkipped = 3;

}  // namespace

using qv::tel::state;

extern "C" {

QV_API void qv_tel_configure(int32_t upload_mode, const char* access_token, qv_tel_upload_fn hook,
                             const char* sdk_version) {
  std::lock_guard<std::mutex> g(state().lock);
  auto& host = state().host;
  host.upload_mode = upload_mode;
  host.access_token = access_token ? access_token : "";
  host.hook = hook;
  host.sdk_version = sdk_version ? sdk_version : "";
}

QV_API int32_t qv_tel_flush(void) {
  auto& s = state();
  std::string body;
  qv_tel_upload_fn hook;
  uint64_t sent_end;  // queue position one past the newest snapshot of this batch
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.host.upload_mode == kUploadsOff) return -1;
    if (s.host.upload_mode == kUploadsSkipped) return 0;
    if (s.host.access_token.empty()) return -1;
    s.pending.push_back(qv::tel::buildSnapshot(s));
    // The oldest go first: 256 waiting plus the new one make 257, so one is dropped and counted to
    // keep queue positions right.
    while (s.pending.size() > kMaxPending) {
      s.pending.pop_front();
      ++s.pending_removed;
    }
    body = "{\"token\":\"";
    qv::tel::appendEscaped(body, s.host.access_token);
    body += "\",\"batch\":[";
    for (size_t i = 0; i < s.pending.size(); ++i) {
      if (i) body += ',';
      body += s.pending[i];
    }
    body += "]}";
    hook = s.host.hook;
    sent_end = s.pending_removed + s.pending.size();
  }
  if (!hook) return -2;
  std::vector<char> response(kResponseCap, '\0');
  const int32_t status = hook("/v1/telemetry/ingest", "", body.c_str(), response.data(), response.size());
  if (status < 0) return status;
  if (status < 200 || status > 299) return -3;
  // Accepted: drop what this batch carried, keeping what other threads queued meanwhile.
  std::lock_guard<std::mutex> g(s.lock);
  // With 10 removed before and 3 sent, sent_end is 13. If another flush has meanwhile raised the
  // count to 12, just one more is dropped here.
  while (!s.pending.empty() && s.pending_removed < sent_end) {
    s.pending.pop_front();
    ++s.pending_removed;
  }
  return 0;
}

}  // extern "C"
