/* a2x stream (C): pushed 16 kHz mono speech in, one driven keypoint frame per 640 samples out.
 *
 *   #include <qv/qv_a2x.h>
 *
 *   void speak(const float* samples, int32_t n) {           // 16 kHz mono, -1 to 1
 *     qv_a2x* s = qv_a2x_create("/data/avatar.opq", 0);   // needs $W2V_ONNX or qv_a2x_preload_w2v
 *     if (!s) { fprintf(stderr, "%s\n", qv_a2x_last_error()); return; }
 *     qv_a2x_push(s, samples, n);                          // as the speech arrives
 *     int32_t idx[8]; float src[8 * 63], drv[8 * 63];
 *     while (qv_a2x_avail(s) > 0) qv_a2x_pull(s, idx, src, drv, 8);
 *     qv_a2x_finish(s);                                    // end of the utterance
 *     while (qv_a2x_pull(s, idx, src, drv, 8) > 0) {}      // drains qv_a2x_total(s) frames
 *     qv_a2x_reset(s, -1, 1, 1);                           // next utterance continues the walk
 *     qv_a2x_destroy(s);
 *   }
 *
 * A whole clip at once: qv_a2x_deltas(s, clip, n, deltas, (n + 639) / 640) gives its 63-float deltas.
 *
 * A stream serves one thread at a time. Apart from create, destroy and nt, the functions require a
 * live stream; pull buffers must hold n indices and 63 x n floats per keypoint buffer.
 */
#ifndef QV_A2X_H
#define QV_A2X_H

#include <stdint.h>

#include "qv/qv_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_a2x qv_a2x;

/* A new stream on a motion directory (bundle directory or ".opq" container), reset to index 0,
 * direction +1, wrapping; threads < 1 means the engine's worker count. Null on failure, with the
 * reason in qv_a2x_last_error. The caller owns the stream and frees it with qv_a2x_destroy. */
QV_API qv_a2x*     qv_a2x_create(const char* motion_dir, int32_t threads);
/* Frees the stream; null is ignored. */
QV_API void        qv_a2x_destroy(qv_a2x* s);
/* This thread's last a2x failure text; never null, empty before the first failure; valid until the
 * next failure on this thread. */
QV_API const char* qv_a2x_last_error(void);

/* Starts a new utterance: drops audio and results; start < 0 continues the walk after the last
 * frame pulled; direction < 0 walks backwards; wrap 0 walks back and forth. */
QV_API void        qv_a2x_reset(qv_a2x* s, int32_t start, int32_t direction, int32_t wrap);
/* Stored only; the stream behaves the same whatever the flag. */
QV_API void        qv_a2x_set_eager(qv_a2x* s, int32_t flag);
/* Appends n samples (n < 1 appends nothing); computes nothing; returns 1. */
QV_API int32_t     qv_a2x_push(qv_a2x* s, const float* samples, int32_t n);
/* Marks the end of the audio: every pushed sample becomes ready. */
QV_API void        qv_a2x_finish(qv_a2x* s);
/* Advances by at most one step (8 or 64 frames) and returns the frames ready to pull. */
QV_API int32_t     qv_a2x_avail(qv_a2x* s);
/* Writes up to n frames: source-frame indices, source and driven keypoint frames (63 floats each);
 * returns the count. A failure of the computation shows only in qv_a2x_last_error. */
QV_API int32_t     qv_a2x_pull(qv_a2x* s, int32_t* indices, float* source, float* driven, int32_t n);
/* As qv_a2x_pull, plus one width value per frame (0 when the encoder has no width output). */
QV_API int32_t     qv_a2x_pull_wn(qv_a2x* s, int32_t* indices, float* source, float* driven,
                                  float* width, int32_t n);
/* ceil(samples / 640) once finished, else -1. */
QV_API int32_t     qv_a2x_total(qv_a2x* s);
/* Number of target keypoint frames; 0 for null. */
QV_API int32_t     qv_a2x_nt(qv_a2x* s);
/* 1 when the stream's encoder has a width output, else 0. */
QV_API int32_t     qv_a2x_width(qv_a2x* s);

/* Deltas of a whole clip of n samples at once, from the stream's models and primed state: writes
 * N = ceil(n / 640) rows of 63 floats to out (room for max_frames rows) and returns N; 0 when n < 1,
 * -2 when N > max_frames (nothing written, no text), -1 on a failure (with the text). The stream's
 * streaming state is neither read nor changed, so this may be called between any of its calls. */
QV_API int32_t     qv_a2x_deltas(qv_a2x* s, const float* samples, int32_t n, float* out, int32_t max_frames);
/* As qv_a2x_deltas, plus one width value per frame into width (room for max_frames floats); -3 when
 * the stream's encoder has no width output. */
QV_API int32_t     qv_a2x_deltas_wn(qv_a2x* s, const float* samples, int32_t n, float* out, float* width,
                                    int32_t max_frames);

/* Loads the process-wide 8 s speech encoder from path (null or empty: $W2V_ONNX); 1 when it is
 * loaded (also when it already was), 0 with qv_a2x_last_error set. */
QV_API int32_t     qv_a2x_preload_w2v(const char* path);
/* Always 1: the 8 s speech encoder is loaded on first use. */
QV_API int32_t     qv_a2x_w2v8_lazy(void);

#ifdef __cplusplus
}
#endif

#endif
