/* Audio-to-motion stream (C): speech in, one keypoint row per 25 fps video frame out.
 *
 *   #include <qv/qv_motion.h>
 *
 *   int speech_to_motion(const float* samples, int n) {           // mono float, 16 kHz
 *     qv_motion* m = qv_motion_create("/data/motion", 0, "");
 *     if (!m) { fprintf(stderr, "%s\n", qv_motion_last_error()); return -1; }
 *     qv_motion_reset(m, 0, 1, 1);                                 // start frame, direction, wrap
 *     qv_motion_push(m, samples, n);                               // any chunking, as it arrives
 *     qv_motion_finish(m);                                         // after the last push
 *     int idx[8], pulled = 0, got = 1;
 *     float xs[8 * 63], xd[8 * 63];                                // source and driven keypoint frames
 *     while (pulled < qv_motion_total(m) && got > 0)
 *       pulled += got = qv_motion_pull(m, idx, xs, xd, 8);         // frames ready so far
 *     qv_motion_destroy(m);
 *     return pulled;
 *   }
 *
 * A handle serves one thread at a time; the last-error text is per thread.
 */
#ifndef QV_MOTION_H
#define QV_MOTION_H

#include "qv/qv_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_motion qv_motion;

/* A new stream on the motion directory (a plain directory path), or NULL with the last error set.
 * threads < 1 means the engine's worker count; ep NULL or "" is the CPU, "coreml[-cpu|-gpu|-ane]" CoreML. */
QV_API qv_motion*  qv_motion_create    (const char* motion_dir, int threads, const char* ep);
/* Frees the stream and its sessions; NULL is accepted. */
QV_API void        qv_motion_destroy   (qv_motion* m);
/* The calling thread's last failure text, never NULL, "" before the first; valid until the next failure. */
QV_API const char* qv_motion_last_error(void);
/* Number of source frames of the motion directory; 0 for NULL. */
QV_API int         qv_motion_nt        (const qv_motion* m);
/* Starts a new utterance at source frame start (clamped), walking forward unless dir < 0, wrapping
 * when wrap != 0 (else forth and back). Keeps the eager setting. NULL does nothing. */
QV_API void        qv_motion_reset     (qv_motion* m, int start, int dir, int wrap);
/* Appends n samples read from samples; 1, or 0 for bad arguments or a finished stream. */
QV_API int         qv_motion_push      (qv_motion* m, const float* samples, int n);
/* Early provisional output: 0 off, > 0 a fixed step in frames, < 0 an automatic step. NULL does nothing. */
QV_API void        qv_motion_set_eager (qv_motion* m, int eager);
/* Frame total once finished ((samples + 639) / 640), else -1; -1 for NULL. */
QV_API int         qv_motion_total     (const qv_motion* m);
/* Marks the end of the audio; a second call does nothing. NULL does nothing. */
QV_API void        qv_motion_finish    (qv_motion* m);
/* Runs the pending work and returns the number of frames ready to pull; 0 for NULL or on failure. */
QV_API int         qv_motion_avail     (qv_motion* m);
/* Writes up to n frames: source-frame indices to idx (may be NULL), source and driven keypoint frames
 * (63 floats each) to xs and xd, which must hold n frames. Returns the frames written, 0 on failure. */
QV_API int         qv_motion_pull      (qv_motion* m, int* idx, float* xs, float* xd, int n);

#ifdef __cplusplus
}
#endif

#endif
