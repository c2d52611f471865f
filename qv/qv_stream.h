/* Whole-stream runner (C): a complete speech clip in, every composed RGB frame out, in order,
 * through a callback.
 *
 *   #include <qv/qv.h>
 *   #include <qv/qv_stream.h>
 *
 *   static void on_frame(void* user, int32_t i, const uint8_t* rgb, int32_t w, int32_t h) {
 *     fwrite(rgb, 3, (size_t)w * h, (FILE*)user);          // frame i, valid only during the call
 *   }
 *
 *   int32_t render_clip(const float* samples, int32_t n, FILE* out) {   // 16 kHz mono, -1 to 1
 *     qv_stream* r = qv_stream_create("/data/avatar.opq", "/models/speech_encoder.onnx", 0, 0, 1.0f);
 *     if (!r) { fprintf(stderr, "%s\n", qv_stream_last_error()); return -1; }
 *     int32_t frames = qv_stream_run(r, samples, n, on_frame, out);
 *     if (frames < 0) fprintf(stderr, "%s / %s\n", qv_stream_last_error(), qv_last_error());
 *     qv_stream_destroy(r);
 *     return frames;
 *   }
 *
 * A runner serves one call at a time. During a run one extra thread renders up to four crops ahead
 * while the calling thread pastes them and calls the callback; no thread outlives the call.
 */
#ifndef QV_STREAM_H
#define QV_STREAM_H

#include <stdint.h>

#include "qv/qv_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_stream qv_stream;

/* Called on the thread of qv_stream_run with delivered frame i (0 is the first frame after the
 * skipped ones) as W x H RGB24 bytes, valid until it returns. */
typedef void (*qv_stream_frame_cb)(void* user, int32_t index, const uint8_t* rgb, int32_t width, int32_t height);

/* A runner on a bundle (directory or ".opq" container): its render context with model key "render",
 * its fca decoder over the speech encoder at encoder_path and the bundle's "fca_stream.onnx", and the
 * bundle's target keypoint frames. threads < 1 means the engine's worker count. skip leading frames
 * of every clip are computed but not delivered (a negative skip is refused); gain scales every
 * delta. Null on failure, with the reason in qv_stream_last_error. Freed with qv_stream_destroy. */
QV_API qv_stream*  qv_stream_create(const char* bundle_dir, const char* encoder_path, int32_t threads,
                                    int32_t skip, float gain);
/* Renders the clip of n samples, ceil(n / 640) frames of which skip are dropped, and calls cb (may
 * be null) with each of the others in order. Returns the frames delivered, 0 when none are to be,
 * -1 on failure with qv_stream_last_error set: when a render or a paste failed, its cause is in
 * qv_last_error() of the calling thread, and the frames before it stay delivered. */
QV_API int32_t     qv_stream_run(qv_stream* r, const float* samples, int32_t n, qv_stream_frame_cb cb, void* user);
/* The frame width and height W and H; 0 for null. */
QV_API int32_t     qv_stream_width(const qv_stream* r);
QV_API int32_t     qv_stream_height(const qv_stream* r);
/* This thread's last runner failure text; never null, empty before the first failure; valid until
 * the next failure on this thread. */
QV_API const char* qv_stream_last_error(void);
/* Frees the runner, its fca decoder and its render context; null is ignored. */
QV_API void        qv_stream_destroy(qv_stream* r);

#ifdef __cplusplus
}
#endif

#endif
