// The render-context family of flat functions: argument checks, the call, and the thread's error text.
#include <cstring>
#include <exception>
#include <string>

#include "bundle/qv_manifest_names.h"
#include "bundle/qv_member_files.h"
#include "qv/qv.h"
#include "render/qv_ctx.h"
#include "render/qv_last_error.h"
#include "render/qv_ort_options.h"

namespace {

// Exposes the render context, the frame cursor and bundle path lookup as C functions that catch
// std::exception and report failure as null, 0 or -1. A successful render leaves its crop in
// ctx->lastCrop; qv_paste_last composites that crop over a source frame in ctx->frame, and the
// RGBA calls chain both steps and then widen the pixels. Pasting the last crop therefore needs an
// earlier successful render on the same context. The error text is held per thread, so it has to
// be read on the thread whose call failed.
thread_local std::string g_err;

void setErr(const char* fn, const std::exception& e) { g_err = std::string(fn) + ": " + e.what(); }

// Both factors are widened before multiplying, so the product is computed in size_t.
size_t pixels(const qv_ctx* ctx) {
  return static_cast<size_t>(ctx->manifest.W) * static_cast<size_t>(ctx->manifest.H);
}

bool validSource(const qv_ctx* ctx, int32_t si) { return si >= 0 && si < ctx->manifest.NT; }

// The frame pull must come first: it fills out, and the composite then draws the crop on top.
// Sizes are the caller's duty, three bytes per pixel, and exceptions pass through to the caller.
void pasteInto(qv_ctx* ctx, int32_t si, const float* crop, uint8_t* out) {
  ctx->cursor->pullAt(si, out);
  ctx->paste->composite(crop, 255.0f, ctx->identity.M(si), out, ctx->manifest.W, ctx->manifest.H);
}

int32_t pasteToRGBA(qv_ctx* ctx, int32_t si, uint8_t* out, size_t cap) {
  const size_t n = pixels(ctx);
  // Dividing cap avoids an overflow in 4 * n. For a 2x2 frame n is 4: a cap of 15 gives 3 and is
  // refused, 16 gives 4 and passes.
  if (!out || cap / 4 < n) {
    g_err = "qv_render_*_rgba: out buffer too small";
    return 0;
  }
  const uint8_t* rgb = qv_paste_last(ctx, si);
  // No text is set here because qv_paste_last has already stored its own.
  if (!rgb) return 0;
  // Pixel 2, for example, is read from bytes 6 to 8 and written to bytes 8 to 11, the last being
  // opaque alpha.
  for (size_t p = 0; p < n; ++p) {
    out[4 * p] = rgb[3 * p];
    out[4 * p + 1] = rgb[3 * p + 1];
    out[4 * p + 2] = rgb[3 * p + 2];
    out[4 * p + 3] = 255;
  }
  return 1;
}

// Copies text and its terminator when they fit; otherwise leaves out empty.
bool copyText(const std::string& text, char* out, size_t cap) {
  // The extra byte is the terminator, so "abc" needs a cap of 4. The failure branch writes out[0],
  // so callers must reject a cap of 0 beforehand.
  if (cap < text.size() + 1) {
    out[0] = 0;
    return false;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

namespace qv::render {
// g_err has internal linkage, so this is how code outside this unit sets the calling thread's
// text.
void setLastError(const std::string& text) { g_err = text; }
}  // namespace qv::render

extern "C" {

qv_ctx* qv_create(const char* bundle_dir, const char* model_key, int32_t threads, const char* ep) {
  g_err.clear();
  if (!bundle_dir || !model_key) {
    g_err = "qv_create: NULL bundle_dir/model_key";
    return nullptr;
  }
  // Must be taken before the next line overwrites threads, or a caller's explicit count could not
  // be told from a default.
  const bool chosen = threads > 0;
  threads = qv::workerThreads(threads);
  try {
    return new qv_ctx(bundle_dir, model_key, threads, ep ? ep : "", chosen);
  } catch (const std::exception& e) {
    setErr("qv_create", e);
    return nullptr;
  }
}

void qv_destroy(qv_ctx* ctx) { delete ctx; }

// The pointer refers to g_err itself, so a later call on this thread that changes the text can
// invalidate it.
const char* qv_last_error(void) { return g_err.c_str(); }

int32_t qv_host_kp_rows(void) { return qv::kHostKpRows; }

int32_t qv_nt(const qv_ctx* ctx) { return ctx ? ctx->manifest.NT : 0; }
int32_t qv_width(const qv_ctx* ctx) { return ctx ? ctx->manifest.W : 0; }
int32_t qv_height(const qv_ctx* ctx) { return ctx ? ctx->manifest.H : 0; }
int32_t qv_crop(const qv_ctx* ctx) { return ctx ? ctx->manifest.crop : 0; }
int32_t qv_drive_frames(const qv_ctx* ctx) { return ctx ? ctx->drive.frames : 0; }

const float* qv_render_kp_crop(qv_ctx* ctx, int32_t si, const float* kp_source, const float* kp_driving) {
  g_err.clear();
  if (!ctx || !kp_source || !kp_driving || !validSource(ctx, si)) {
    g_err = "qv_render_kp_crop: bad args";
    return nullptr;
  }
  try {
    // Runs before lastCrop is cleared, so if this call throws, the previous crop can still be
    // pasted.
    qv::Renderer& r = ctx->ensureRenderer();
    // The output buffer is undefined after a failed render: no crop to paste until the next success.
    ctx->lastCrop = nullptr;
    ctx->lastCrop = r.render(&si, kp_source, kp_driving, 1);
    return ctx->lastCrop;
  } catch (const std::exception& e) {
    setErr("qv_render_kp_crop", e);
    return nullptr;
  }
}

const float* qv_render_drive_crop(qv_ctx* ctx, int32_t i) {
  g_err.clear();
  if (!ctx || i < 0 || i >= ctx->drive.frames) {
    g_err = "qv_render_drive_crop: bad frame index";
    return nullptr;
  }
  // Keypoints of all drive frames lie end to end, so frame 2 starts at 2 * kKpFloats in both xs
  // and xd.
  const size_t at = static_cast<size_t>(i) * qv::kKpFloats;
  return qv_render_kp_crop(ctx, ctx->drive.si[static_cast<size_t>(i)], &ctx->drive.xs[at], &ctx->drive.xd[at]);
}

int32_t qv_paste_crop(qv_ctx* ctx, int32_t si, const float* crop, uint8_t* out, size_t cap) {
  g_err.clear();
  if (!ctx || !crop || !out || !validSource(ctx, si) || cap / 3 < pixels(ctx)) {
    g_err = "qv_paste_crop: bad args / out too small";
    return 0;
  }
  try {
    pasteInto(ctx, si, crop, out);
    return 1;
  } catch (const std::exception& e) {
    setErr("qv_paste_crop", e);
    return 0;
  }
}

// Returns the context's own frame buffer, which the next call on the same context overwrites.
const uint8_t* qv_paste_last(qv_ctx* ctx, int32_t si) {
  g_err.clear();
  if (!ctx || !ctx->lastCrop || !validSource(ctx, si)) {
    g_err = "qv_paste_last: bad args / no prior render";
    return nullptr;
  }
  try {
    pasteInto(ctx, si, ctx->lastCrop, ctx->frame.data());
    return ctx->frame.data();
  } catch (const std::exception& e) {
    setErr("qv_paste_last", e);
    return nullptr;
  }
}

int32_t qv_render_drive_rgba(qv_ctx* ctx, int32_t i, uint8_t* out, size_t cap) {
  if (!ctx || !qv_render_drive_crop(ctx, i)) return 0;
  // Indexing drive.si is in bounds here because qv_render_drive_crop has already rejected a bad i.
  return pasteToRGBA(ctx, ctx->drive.si[static_cast<size_t>(i)], out, cap);
}

int32_t qv_render_kp_rgba(qv_ctx* ctx, int32_t si, const float* kp_source, const float* kp_driving, uint8_t* out,
                          size_t cap) {
  if (!ctx || !qv_render_kp_crop(ctx, si, kp_source, kp_driving)) return 0;
  return pasteToRGBA(ctx, si, out, cap);
}

const uint8_t* qv_target_frame(qv_ctx* ctx, int32_t i) {
  g_err.clear();
  if (!ctx || !validSource(ctx, i)) {
    g_err = "qv_target_frame: bad args";
    return nullptr;
  }
  try {
    int got = -1;
    return ctx->cursor->pullAt(i, &got);
  } catch (const std::exception& e) {
    setErr("qv_target_frame", e);
    return nullptr;
  }
}

// Returns 1 when the resolved path opens for reading, 0 when it does not, and -1 on failure. With
// 0 the path is still in out, so a caller can report it.
int32_t qv_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t cap) {
  if (!bundle || !member || !out || cap == 0) return -1;
  if (qv::escapesBundle(member)) {
    out[0] = 0;
    return -1;
  }
  std::string path;
  try {
    path = qv::resolveMember(qv::resolveBundlePath(bundle), member);
  } catch (const std::exception& e) {
    out[0] = 0;
    setErr("qv_bundle_resolve_member", e);
    return -1;
  }
  if (!copyText(path, out, cap)) return -1;
  return qv::opensForReading(path) ? 1 : 0;
}

int32_t qv_bundle_resolve_handle(const char* path, char* out, size_t cap) {
  g_err.clear();
  if (!out || cap == 0 || !path) return -1;
  try {
    if (copyText(qv::resolveBundlePath(path), out, cap)) return 1;
    g_err = "qv_bundle_resolve_handle: buffer too small";
    return -1;
  } catch (const std::exception& e) {
    out[0] = 0;
    setErr("qv_bundle_resolve_handle", e);
    return -1;
  }
}

qv_prior* qv_prior_open(const char* bundle, int32_t ahead, int32_t history) {
  g_err.clear();
  if (!bundle) {
    g_err = "qv_prior_open: NULL bundle_dir";
    return nullptr;
  }
  if (history < 0) history = 0;
  // An ahead of 0 or -5 becomes 2, while an explicit 1 is kept.
  if (ahead < 1) ahead = 2;
  try {
    // The unique_ptr frees the half-built object if loading the manifest or opening the cursor
    // throws; release hands ownership to the caller, who ends it with qv_prior_close.
    auto prior = std::make_unique<qv_prior>();
    prior->manifest = qv::loadManifest(qv::resolveBundlePath(bundle));
    prior->cursor = qv::DriverCursor::openPrior(prior->manifest, ahead, history);
    prior->backend = prior->cursor->name;
    return prior.release();
  } catch (const std::exception& e) {
    setErr("qv_prior_open", e);
    return nullptr;
  }
}

int32_t qv_prior_row(qv_prior* prior, int32_t i, void* out, size_t cap) {
  g_err.clear();
  if (!prior || !out) {
    g_err = "qv_prior_row: NULL prior/out";
    return 0;
  }
  const size_t bytes = prior->cursor->frameBytes;
  // Checked before the pull, which is given no capacity.
  if (cap < bytes) {
    g_err = "qv_prior_row: cap " + std::to_string(cap) + " < row bytes " + std::to_string(bytes);
    return 0;
  }
  try {
    prior->cursor->pullAt(i, static_cast<uint8_t*>(out));
    return 1;
  } catch (const std::exception& e) {
    setErr("qv_prior_row", e);
    return 0;
  }
}

size_t qv_prior_row_bytes(const qv_prior* prior) { return prior ? prior->cursor->frameBytes : 0; }

const char* qv_prior_backend(const qv_prior* prior) { return prior ? prior->backend.c_str() : ""; }

void qv_prior_close(qv_prior* prior) { delete prior; }

}  // extern "C"
