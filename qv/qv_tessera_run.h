/* Batch teeth runner (C): refines the mouth window of every frame of a clip in one call.
 *
 *   #include <qv/qv_tessera.h>
 *   #include <qv/qv_tessera_run.h>
 *
 *   // donor: the bank's patches in donor order (qv/qv_tessera.h); rgb, pi: the clip's canvases and masks
 *   int refine_clip(const qv_tessera_members* m, const uint8_t* donor, const uint8_t* rgb,
 *                   const uint8_t* pi, int frames, uint8_t* windows, int32_t* flags) {
 *     char err[256];
 *     int r = qv_tessera_run(donor, qv_tessera_members_n_donors(m), qv_tessera_members_cent(m),
 *                            qv_tessera_members_c_canon(m), qv_tessera_members_aperture(m),
 *                            qv_tessera_members_stamp(m), qv_tessera_members_head_pt(m),
 *                            qv_tessera_members_head_pt_len(m), qv_tessera_members_head_json(m),
 *                            rgb, pi, frames, windows, flags, err, sizeof err);
 *     if (r != 0) fprintf(stderr, "%s\n", err);    // windows[k] belongs to frame k where flags[k] == 0
 *     return r;
 *   }
 *
 * The bank is n stored patches in donor order (stored_h x stored_w RGB bytes each, sizes from the
 * twelve stamp integers), cent 2n doubles (x, y), c_canon 2 doubles, aperture n doubles. rgb holds
 * frames canvases of canvas_h x canvas_w RGB bytes, pi the frames' masks of one byte a pixel; out
 * receives frames windows of window_h x window_w RGB bytes. A skipped frame gets flag 1 and keeps its
 * slot of out as the caller left it. On failure err receives the text: the whole buffer is written,
 * cut to err_len - 1 bytes and zero-filled; nothing for a null err or err_len below 1.
 */
#ifndef QV_TESSERA_RUN_H
#define QV_TESSERA_RUN_H

#include <stdint.h>

#include "qv/qv_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when every frame gave a result, 1 with the failure text in err. shift: null, or dy, dx per frame
 * overriding the shift derived from the mask (dy -10000: derive it for that frame). */
QV_API int qv_tessera_run_shift(const uint8_t* bank, int n, const double* cent, const double* c_canon,
                                const double* aperture, const int32_t* stamp, const uint8_t* head_pt,
                                int head_pt_len, const char* head_json, const uint8_t* rgb, const uint8_t* pi,
                                const int32_t* shift, int frames, uint8_t* out, int32_t* out_flags, char* err,
                                int err_len);
/* qv_tessera_run_shift with shift null. */
QV_API int qv_tessera_run(const uint8_t* bank, int n, const double* cent, const double* c_canon,
                          const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                          const char* head_json, const uint8_t* rgb, const uint8_t* pi, int frames, uint8_t* out,
                          int32_t* out_flags, char* err, int err_len);

#ifdef __cplusplus
}
#endif

#endif
