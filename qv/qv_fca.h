/* fca decoder (C): a whole clip of 16 kHz mono speech in, one 63-float expression delta per 640
 * samples out, in one call.
 *
 *   #include <qv/qv_fca.h>
 *
 *   float* clip_deltas(const float* samples, int32_t n, int32_t* frames) {   // 16 kHz mono, -1 to 1
 *     qv_fca* f = qv_fca_create("/models/speech_encoder.onnx", "/data/avatar/fca_stream.onnx", 0);
 *     if (!f) { fprintf(stderr, "%s\n", qv_fca_last_error()); return NULL; }
 *     int32_t cap = (n + 639) / 640;                                   // frames the clip makes
 *     float* deltas = (float*)malloc(sizeof(float) * 63 * cap);
 *     *frames = qv_fca_deltas(f, samples, n, deltas, cap);             // -1: see qv_fca_last_error()
 *     qv_fca_destroy(f);
 *     return deltas;                                                   // 63 floats a frame
 *   }
 *
 * A decoder serves one thread at a time; every call starts from a zero state and keeps nothing.
 */
#ifndef QV_FCA_H
#define QV_FCA_H

#include <stdint.h>

#include "qv/qv_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_fca qv_fca;

/* A decoder over a speech-encoder model and an fca model (file paths); threads < 1 means the
 * engine's worker count, any other count is used as given. Null on failure, with the reason in
 * qv_fca_last_error. The caller owns the decoder and frees it with qv_fca_destroy. */
QV_API qv_fca*     qv_fca_create(const char* encoder_path, const char* decoder_path, int32_t threads);
/* Writes ceil(n / 640) deltas of 63 floats to out (room for capacity frames) and returns their count;
 * 0 when n < 1; -1 when capacity is too small (no text) or on a failure (with the text). samples
 * holds n floats; the decoder must be live. */
QV_API int32_t     qv_fca_deltas(qv_fca* f, const float* samples, int32_t n, float* out, int32_t capacity);
/* Frees the decoder; null is ignored. */
QV_API void        qv_fca_destroy(qv_fca* f);
/* This thread's last fca failure text; never null, empty before the first failure; valid until the
 * next failure on this thread. */
QV_API const char* qv_fca_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
