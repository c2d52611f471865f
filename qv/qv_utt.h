/* Utterance session (C): speech pushed in real time, composed lip-synced frames pulled out.
 *
 *   #include <qv/qv_utt.h>
 *
 *   void speak(qv_ctx* ctx) {
 *     qv_utt_opts o = {0};
 *     o.motion_dir = "/data/motion";
 *     qv_utt* s = qv_utt_create(ctx, &o);
 *     if (!s) { fprintf(stderr, "%s\n", qv_utt_last_error()); return; }
 *     size_t cap = (size_t)qv_width(ctx) * qv_height(ctx) * 3;
 *     uint8_t* rgb = (uint8_t*)malloc(cap);
 *     int16_t pcm[640];
 *     qv_utt_frame_info info;
 *     while (next_tick()) {                                      // the host's own 25 fps clock
 *       int n = read_speech(pcm, 640);                           // 16 kHz mono as it arrives
 *       if (n > 0 && qv_utt_ready(s) == 1) qv_utt_push_audio(s, pcm, n);   // from any thread
 *       if (speech_ended()) qv_utt_end_utterance(s);             // or 600 ms without a push ends it
 *       if (qv_utt_pull_frame(s, rgb, cap, &info)) show(rgb, info.flag);   // idle frames while loading
 *     }
 *     qv_utt_destroy(s);                                         // before qv_destroy(ctx)
 *     free(rgb);
 *   }
 *
 * Every function locks the session, so one thread may push while another pulls. The render context
 * must outlive the session and must not render or paste while the session runs on it. Nothing throws.
 */
#ifndef QV_UTT_H
#define QV_UTT_H

#include <stddef.h>
#include <stdint.h>

#include "qv/qv.h"
#include "qv/qv_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_utt qv_utt;

/* Session options; zero fields take their defaults. */
typedef struct qv_utt_opts {
  const char* motion_dir;   /* required: the audio stream's models and "xs_target.bin" */
  int32_t     threads;      /* audio stream threads; < 1: the context's count */
  const char* motion_ep;    /* provider text of the audio-to-motion stream; NULL: CPU */
  const char* steady_model; /* model key of the batch renderer; NULL/"": "b24_fp32", "-": none */
  int32_t     chunk;        /* eager chunk: -2 hybrid, >= 1 fixed, else none (or hybrid by QV_UTT_HYBRID) */
  double      end_gap_s;    /* time without a push that ends an utterance: 0 = 0.6 s, < 0 never */
  int32_t     ramp_end;     /* frames back to rest after an utterance; < 1: 6 */
  int32_t     ramp_interrupt; /* frames back to rest after an interrupt; < 1: 4 */
} qv_utt_opts;

typedef struct qv_utt_stats {
  uint64_t frames_delivered;        /* frames pulled */
  uint64_t speech_frames_delivered; /* pulled frames of flag 1 */
  uint64_t first_frames;            /* utterances whose first speech frame was published */
  double   first_frame_latency_ms;  /* latest: first push of the utterance to its first frame */
  double   render_ms;               /* running mean of render + hand-over per speech frame */
  int32_t  state;                   /* 0 idle, 1 starting, 2 speaking, 3 ramp */
} qv_utt_stats;

typedef struct qv_utt_frame_info {
  uint64_t frame_number; /* running number from 0; a gap means frames dropped by an interrupt */
  int32_t  flag;         /* 0 idle, 1 speech, 2 ramp */
  int32_t  src;          /* source-frame index */
  int32_t  seq;          /* speech frame number within its utterance; -1 for idle and ramp */
} qv_utt_frame_info;

/* A session on ctx (which must outlive it); builds ctx's renderer when it has none. NULL on failure.
 * The caller frees it with qv_utt_destroy. */
QV_API qv_utt*     qv_utt_create          (qv_ctx* ctx, const qv_utt_opts* opts);
/* qv_utt_create with only motion_dir set. */
QV_API qv_utt*     qv_utt_open            (qv_ctx* ctx, const char* motion_dir);
/* Stops and frees the session; NULL does nothing. */
QV_API void        qv_utt_destroy         (qv_utt* s);
/* This thread's last session error; never NULL, "" before the first; valid until the next one. */
QV_API const char* qv_utt_last_error      (void);
/* 1 once the audio stream is loaded, 0 while loading, -1 when loading failed (text in last error)
 * or for NULL. */
QV_API int32_t     qv_utt_ready           (qv_utt* s);
/* Appends n signed 16-bit samples (16 kHz mono); 1, or 0 for NULL s, NULL pcm or n < 0. */
QV_API int32_t     qv_utt_push_audio      (qv_utt* s, const int16_t* pcm, int n);
/* Ends the current utterance now; NULL does nothing. */
QV_API void        qv_utt_end_utterance   (qv_utt* s);
/* Drops pending audio and unpulled frames and ramps back from the last pulled frame; NULL does nothing. */
QV_API void        qv_utt_interrupt       (qv_utt* s);
/* Frames ready to pull (0 to 8); 0 for NULL. */
QV_API int32_t     qv_utt_frames_available(qv_utt* s);
/* Copies the oldest frame (W x H x 3 RGB bytes) into out and fills info when not NULL: 1; 0 when
 * none is ready, for NULL s or out, or when cap is too small (the frame then stays). */
QV_API int32_t     qv_utt_pull_frame      (qv_utt* s, uint8_t* out, size_t cap, qv_utt_frame_info* info);
/* Copies the statistics into out; NULL s or out does nothing. */
QV_API void        qv_utt_get_stats       (qv_utt* s, qv_utt_stats* out);
/* Render failures into fails and the latest failure text into buf (len bytes, always terminated):
 * -1 once a fatal failure happened, else 0; 0 for NULL. */
QV_API int32_t     qv_utt_render_status   (qv_utt* s, char* buf, int len, uint64_t* fails);

/* Teeth refinement. Attaches a donor bank (the tessera members in donor order, see qv_tessera_run.h
 * for the layouts), its head weights and configuration, and the bundle's manifest text: 0 when armed,
 * 1 with the reason in err (at most err_len - 1 bytes, always terminated; nothing for NULL err or
 * err_len < 1). Every crop then goes out one frame later with its mouth refined; a frame the borrow
 * cannot refine is never delivered: the rest of its utterance (audio still pushed for it up to its
 * end included) is dropped at once and idle frames follow, without a ramp; the next utterance is
 * refined as usual. A new attach replaces the previous borrow and clears its counters. */
QV_API int32_t     qv_utt_tessera_attach  (qv_utt* s, const uint8_t* patches, int32_t n_donors,
                                           const double* cent, const double* c_canon, const double* aperture,
                                           const int32_t* stamp, const uint8_t* head, int32_t head_len,
                                           const char* head_json, const char* manifest_json, char* err,
                                           int32_t err_len);
/* Refined windows and skipped frames (each when not NULL) and the last skip or failure text: 0
 * without a borrow, -1 after a teeth failure until the next utterance starts or a new attach, else 1;
 * 0 for NULL. */
QV_API int32_t     qv_utt_tessera_stats   (qv_utt* s, uint64_t* windows, uint64_t* skipped, char* reason,
                                           int32_t reason_len);
/* The blend's synthesis weight mean and maximum over refined frames and their count: 1, or 0 without
 * a borrow, before the first refined frame or for NULL. */
QV_API int32_t     qv_utt_tessera_synth_w (qv_utt* s, double* mean, double* max, uint64_t* frames);
/* The compose geometry chosen at attach into buf: 1 with a borrow, else 0 (also for NULL or len <= 0). */
QV_API int32_t     qv_utt_tessera_geometry(qv_utt* s, char* buf, int32_t len);

#ifdef __cplusplus
}
#endif

#endif
