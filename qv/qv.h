/* Render context of libqv_core: open a bundle, render face crops, paste them into driver frames.
 *
 *   #include <qv/qv.h>
 *
 *   // xs, xd: a source and a driven keypoint frame (63 floats each) of the host's own motion
 *   void render_frames(const float* xs, const float* xd) {
 *     qv_ctx* ctx = qv_create("/data/avatar.opq", "b1", 0, NULL);
 *     if (!ctx) { fprintf(stderr, "%s\n", qv_last_error()); return; }
 *     size_t cap = (size_t)qv_width(ctx) * qv_height(ctx) * 4;
 *     uint8_t* rgba = (uint8_t*)malloc(cap);
 *     qv_render_drive_rgba(ctx, 0, rgba, cap);                  // drive frame 0, W x H x 4
 *     const float* crop = qv_render_kp_crop(ctx, 7, xs, xd);    // source frame 7: [3][crop][crop], 0..1
 *     const uint8_t* rgb = qv_paste_last(ctx, 7);               // that crop in driver frame 7, W x H x 3
 *     free(rgba);
 *     qv_destroy(ctx);
 *   }
 *
 * A context serves one thread at a time. Failures return NULL, 0 or -1 and leave a text in the
 * calling thread's qv_last_error(); nothing throws. Returned frames and crops are owned by the context.
 */
#ifndef QV_QV_H
#define QV_QV_H

#include <stddef.h>
#include <stdint.h>

#include "qv/qv_api.h"

#ifdef __cplusplus
namespace qv {
// Keypoint rows of one keypoint frame that the host feeds (63 floats a frame).
inline constexpr int32_t kHostKpRows = 21;
// Floats of one keypoint frame: kHostKpRows rows of (x, y, z).
inline constexpr int32_t kKpFloats = kHostKpRows * 3;
// 16 kHz speech samples per 25 fps video frame.
inline constexpr int32_t kFrameSamples = 640;
}  // namespace qv
extern "C" {
#endif

typedef struct qv_ctx qv_ctx;
typedef struct qv_prior qv_prior;

/* A render context on a bundle directory, ".opq" container or its stem; the director model is
 * "model_" + model_key + ".onnx". threads < 1 takes the engine's worker count; ep NULL or "" is the CPU,
 * "coreml[:cpu|gpu|ane]" asks for CoreML (the CPU when refused). NULL on failure. */
QV_API qv_ctx*     qv_create(const char* bundle_dir, const char* model_key, int32_t threads, const char* ep);
/* Frees ctx; NULL does nothing. */
QV_API void        qv_destroy(qv_ctx* ctx);
/* This thread's last render-context error; never NULL, "" before the first. Valid until the next
 * call of this family on this thread that can fail: such a call clears it at its start. */
QV_API const char* qv_last_error(void);
/* Keypoint rows per keypoint frame the host feeds: 21 (63 floats). */
QV_API int32_t     qv_host_kp_rows(void);

/* Sizes of the bundle; 0 for NULL. */
QV_API int32_t     qv_nt(const qv_ctx* ctx);            /* source frames */
QV_API int32_t     qv_width(const qv_ctx* ctx);         /* canvas width W */
QV_API int32_t     qv_height(const qv_ctx* ctx);        /* canvas height H */
QV_API int32_t     qv_crop(const qv_ctx* ctx);          /* face crop side */
QV_API int32_t     qv_drive_frames(const qv_ctx* ctx);  /* frames of the idle drive track */

/* Face crop of source frame si driven from kp_source to kp_driving (63 floats each): planar float RGB
 * [3][crop][crop], owned by the context until its next render. NULL on failure. */
QV_API const float*   qv_render_kp_crop(qv_ctx* ctx, int32_t si, const float* kp_source, const float* kp_driving);
/* The crop of drive-track frame i. */
QV_API const float*   qv_render_drive_crop(qv_ctx* ctx, int32_t i);
/* Driver frame si with crop pasted in, into out (cap >= W x H x 3 bytes). 1, or 0. */
QV_API int32_t        qv_paste_crop(qv_ctx* ctx, int32_t si, const float* crop, uint8_t* out, size_t cap);
/* The latest rendered crop pasted into driver frame si, in the context's own W x H x 3 buffer (valid
 * until the next paste_last or RGBA call). NULL on failure or before any render. */
QV_API const uint8_t* qv_paste_last(qv_ctx* ctx, int32_t si);
/* Render drive frame i and paste it as RGBA (A = 255) into out (cap >= W x H x 4). 1, or 0. */
QV_API int32_t        qv_render_drive_rgba(qv_ctx* ctx, int32_t i, uint8_t* out, size_t cap);
/* Render from keypoints and paste as RGBA into out (cap >= W x H x 4). 1, or 0. */
QV_API int32_t        qv_render_kp_rgba(qv_ctx* ctx, int32_t si, const float* kp_source, const float* kp_driving,
                                        uint8_t* out, size_t cap);
/* Driver frame i as decoded (W x H x 3), valid until the driver video is pulled again. NULL on failure. */
QV_API const uint8_t* qv_target_frame(qv_ctx* ctx, int32_t i);

/* Path of a member of a bundle (legacy names find their canonical aliases) into out: 1 when the file
 * opens, 0 when not, -1 when refused or out is too small. */
QV_API int32_t     qv_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap);
/* The bundle directory of a bundle path (a container is unpacked once) into out: 1, or -1. */
QV_API int32_t     qv_bundle_resolve_handle(const char* path, char* out, size_t cap);

/* The bundle's HEVC warp prior through a cursor of its own (ahead < 1 takes 2, history < 0 takes 0). */
QV_API qv_prior*   qv_prior_open(const char* bundle, int32_t ahead, int32_t history);
/* Copies frame i (planar binary16 R, G, B planes) into out (cap >= qv_prior_row_bytes). 1, or 0. */
QV_API int32_t     qv_prior_row(qv_prior* prior, int32_t i, void* out, size_t cap);
/* Bytes of one warp-prior frame; 0 for NULL. */
QV_API size_t      qv_prior_row_bytes(const qv_prior* prior);
/* How the frames are decoded; "" for NULL; owned by the handle. */
QV_API const char* qv_prior_backend(const qv_prior* prior);
/* Frees prior; NULL does nothing. */
QV_API void        qv_prior_close(qv_prior* prior);

#ifdef __cplusplus
}
#endif

#endif
