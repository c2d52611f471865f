/* Tessera members of libqv_core: which of the four teeth members a bundle carries, and the checked
 * record of all of them.
 *
 *   #include <qv/qv_tessera.h>
 *
 *   uint8_t* donor_patches(const char* bundle) {
 *     char err[512];
 *     qv_tessera_members* m = qv_tessera_members_open(bundle, err, sizeof err);
 *     if (!m) { fprintf(stderr, "%s\n", err); return NULL; }           // the loader's own refusal text
 *     size_t bytes = (size_t)qv_tessera_members_band_bytes(m);         // all patches, either order
 *     uint8_t* track = (uint8_t*)malloc(bytes);
 *     uint8_t* donor = (uint8_t*)malloc(bytes);
 *     decode_rgb24(qv_tessera_members_bank_track_path(m), track, bytes);   // the host's decoder, track order
 *     if (qv_tessera_members_reorder(m, track, donor, err, sizeof err) != 0) fprintf(stderr, "%s\n", err);
 *     free(track);
 *     qv_tessera_members_close(m);
 *     return donor;
 *   }
 *
 * Nothing throws. Functions with an error buffer write the failure text there (cut to err_len - 1
 * bytes, the rest of the buffer zero) and nothing on success; the carriage functions report no text.
 * Texts and arrays a getter returns belong to the handle and stay valid until it is closed. A handle
 * serves one thread at a time.
 */
#ifndef QV_TESSERA_H
#define QV_TESSERA_H

#include <stdint.h>

#include "qv/qv_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_tessera_carriage qv_tessera_carriage;
typedef struct qv_tessera_members qv_tessera_members;

/* Member slots: 4; the key of slot i ("bank_track", "bank_sidecar", "head_weights", "head_config"),
 * static, or NULL for i outside 0..3. */
QV_API int32_t     qv_tessera_slot_count(void);
QV_API const char* qv_tessera_slot_key(int32_t i);

/* What a bundle directory or container carries; NULL only for a NULL path (or no memory). A bundle that
 * cannot be inspected reads as carrying none of the four. Close with qv_tessera_carriage_close. */
QV_API qv_tessera_carriage* qv_tessera_carriage_open(const char* bundle_dir);
/* Frees c; NULL does nothing. */
QV_API void        qv_tessera_carriage_close(qv_tessera_carriage* c);
/* 1 when all four members are present / when the manifest holds a "tessera" object; 0 otherwise and for NULL. */
QV_API int32_t     qv_tessera_carriage_complete(const qv_tessera_carriage* c);
QV_API int32_t     qv_tessera_carriage_declared(const qv_tessera_carriage* c);
/* Resolved path of the slot named key; "" for NULL, a text that is no slot key or a failed look-up.
 * Valid until the next qv_tessera_carriage_path call on c. */
QV_API const char* qv_tessera_carriage_path(qv_tessera_carriage* c, const char* key);
/* Number of missing members (0..4), 0 for NULL; the slot key of the i-th missing one, NULL when out of range. */
QV_API int32_t     qv_tessera_carriage_missing_count(const qv_tessera_carriage* c);
QV_API const char* qv_tessera_carriage_missing(const qv_tessera_carriage* c, int32_t i);

/* The four members of a bundle read and cross-checked; NULL with the refusal in err on any failure. */
QV_API qv_tessera_members* qv_tessera_members_open(const char* bundle_dir, char* err, int32_t err_len);
/* Frees m; NULL does nothing. */
QV_API void            qv_tessera_members_close(qv_tessera_members* m);

/* Getters; 0, NULL or "" for NULL. Arrays: cent 2 x n_donors (x, y), c_canon 2, aperture n_donors (NULL
 * when empty), stamp the 12 geometry integers (canvas_w ... shift_margin). */
QV_API int32_t         qv_tessera_members_n_donors(const qv_tessera_members* m);
QV_API const double*   qv_tessera_members_cent(const qv_tessera_members* m);
QV_API const double*   qv_tessera_members_c_canon(const qv_tessera_members* m);
QV_API const double*   qv_tessera_members_aperture(const qv_tessera_members* m);
QV_API const int32_t*  qv_tessera_members_stamp(const qv_tessera_members* m);
/* The head weights member's bytes (NULL when empty) and their count. */
QV_API const uint8_t*  qv_tessera_members_head_pt(const qv_tessera_members* m);
QV_API int32_t         qv_tessera_members_head_pt_len(const qv_tessera_members* m);
/* Whole texts: head configuration, manifest; the bank video's path and its declared format. */
QV_API const char*     qv_tessera_members_head_json(const qv_tessera_members* m);
QV_API const char*     qv_tessera_members_manifest_json(const qv_tessera_members* m);
QV_API const char*     qv_tessera_members_bank_track_path(const qv_tessera_members* m);
QV_API const char*     qv_tessera_members_bank_container(const qv_tessera_members* m);
QV_API const char*     qv_tessera_members_bank_codec(const qv_tessera_members* m);
QV_API const char*     qv_tessera_members_bank_pix_fmt(const qv_tessera_members* m);
QV_API const char*     qv_tessera_members_bank_packing(const qv_tessera_members* m);
/* One stored patch is band_h x band_w x 3 bytes; band_bytes is all n_donors of them, in 64 bits. */
QV_API int32_t         qv_tessera_members_band_w(const qv_tessera_members* m);
QV_API int32_t         qv_tessera_members_band_h(const qv_tessera_members* m);
QV_API int64_t         qv_tessera_members_band_bytes(const qv_tessera_members* m);
/* Copies the decoded patches from track order into donor order (both band_bytes long). 0, or 1 with
 * the failure in err. */
QV_API int32_t         qv_tessera_members_reorder(const qv_tessera_members* m, const uint8_t* track_patches,
                                                  uint8_t* donor_patches, char* err, int32_t err_len);

#ifdef __cplusplus
}
#endif

#endif
