// The creators of the utterance-session family: the context's renderer first, then the session.
#include <exception>
#include <string>

#include "qv/qv_utt.h"
#include "render/qv_ctx.h"
#include "session/qv_utt_session.h"

extern "C" {

qv_utt* qv_utt_create(qv_ctx* ctx, const qv_utt_opts* opts) {
  std::string& err = qv::utt::lastError();
  // Cleared first, so a text found after this call comes from this call.
  err.clear();
  if (!ctx || !opts) {
    err = "qv_utt_create: NULL ctx/opts";
    return nullptr;
  }
  try {
    // Builds the renderer before the session claims the context. A failure here creates no
    // session, and ctx->renderer below can be used.
    ctx->ensureRenderer();
    auto* s = new qv_utt(ctx, opts);
    const std::string note = ctx->renderer->directorNote();
    // The note does not fail the creation; it becomes a render-status record that is not fatal.
    if (!note.empty()) s->noteRenderFail("director load", note.c_str(), false);
    return s;
  } catch (const std::exception& e) {
    err = std::string("qv_utt_create: ") + e.what();
  } catch (...) {
    err = "qv_utt_create: unknown failure";
  }
  return nullptr;
}

qv_utt* qv_utt_open(qv_ctx* ctx, const char* motion_dir) {
  // Zeroed options select the defaults: the context's threads, a 600 ms end gap and ramps of 6 and
  // 4. A null directory is refused in qv_utt_create.
  qv_utt_opts o = {};
  o.motion_dir = motion_dir;
  return qv_utt_create(ctx, &o);
}

}  // extern "C"
