/* Usage telemetry of libqv_core: the host records metrics, reads snapshots and uploads them.
 *
 *   #include <qv/qv_telemetry.h>
 *
 *   // upload: the host's hook, which sends body to its endpoint and writes the answer into response
 *   int32_t report(const char* token, qv_tel_upload_fn upload, double fps) {
 *     qv_tel_configure(1, token, upload, "2.4.0");                 // mode, access token, hook, version
 *     qv_tel_record("fps_ema", fps);
 *     qv_tel_record_str("model_key", "b1");
 *     puts(qv_tel_pending_json());                                 // {"queued":0,"snapshot":{...}}
 *     return qv_tel_flush();                                       // 0 sent, -1 off, -2 no exchange, -3 refused
 *   }
 *
 * No engine code records anything; every metric comes from the host. All functions may be called
 * from any thread at once. Nothing writes an error text; the access token never appears in any text
 * the engine prints.
 */
#ifndef QV_TELEMETRY_H
#define QV_TELEMETRY_H

#include <stddef.h>
#include <stdint.h>

#include "qv/qv_api.h"

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* The host's upload: POSTs body to path on its telemetry endpoint and returns the HTTP status, or a
 * negative value when no exchange took place (-2 for a failed exchange). It may write at most
 * response_cap bytes, NUL-terminated, into response; the telemetry ignores them. */
typedef int32_t (*qv_tel_upload_fn)(const char* path, const char* header, const char* body,
                                    char* response, size_t response_cap);

/* Installs the host's services; the texts are copied, NULL means "" and a NULL hook means none. May be
 * called again to change them. upload_mode 0 refuses uploads, 3 skips them, any other value uploads. */
QV_API void        qv_tel_configure   (int32_t upload_mode, const char* access_token,
                                       qv_tel_upload_fn hook, const char* sdk_version);
/* Stores value under name (last value wins); NULL or "" name does nothing. */
QV_API void        qv_tel_record      (const char* name, double value);
/* Stores a copy of value under name; NULL or "" name, or NULL value, does nothing. */
QV_API void        qv_tel_record_str  (const char* name, const char* value);
/* {"queued":N,"snapshot":{...}} with a fresh snapshot; the text belongs to the calling thread and
 * lives until its next call here or the thread's end. Never NULL. */
QV_API const char* qv_tel_pending_json(void);
/* Queues a fresh snapshot (the newest 256 are kept) and uploads every queued one in one batch to
 * "/v1/telemetry/ingest". 0 when accepted (those sent leave the queue) or when uploads are skipped;
 * -1 when uploads are off or no token is set; the hook's negative result, or -2 without a hook;
 * -3 when the endpoint answered with any other status. */
QV_API int32_t     qv_tel_flush       (void);

#ifdef __cplusplus
}
namespace qv::tel {
// A fresh snapshot as one JSON object without white space.
QV_API std::string snapshot_json();
}  // namespace qv::tel
#endif

#endif
