// A session on a render context: the context's renderer, its driver video and paste stage, the
// motion directory's stream and target keypoint frames.
#include <mutex>
#include <set>
#include <stdexcept>

#include "motion/qv_motion_files.h"
#include "qv/qv_bundle.h"
#include "render/qv_ctx.h"
#include "session/qv_utt_session.h"

using qv::kKpFloats;

namespace {

class RendererCrops final : public qv::utt::CropRenderer {
 public:
  explicit RendererCrops(qv::Renderer* r) : r_(r) {}
  explicit RendererCrops(std::unique_ptr<qv::Renderer> own) : own_(std::move(own)), r_(own_.get()) {}
  int32_t batch() const override { return r_->batch(); }
  std::string ep() const override { return r_->ep(); }
  const float* render(const int32_t* si, const float* xs, const float* xd, int32_t n) override {
    return r_->render(si, xs, xd, n);
  }

 private:
  std::unique_ptr<qv::Renderer> own_;
  qv::Renderer* r_;
};

class ContextPaster final : public qv::utt::SlotPaster {
 public:
  explicit ContextPaster(qv_ctx* ctx) : ctx_(ctx) {}
  void pasteSlot(int32_t src, const float* crop, uint8_t* rgb) override {
    ctx_->cursor->pullAt(src, rgb);
    if (crop)
      ctx_->paste->composite(crop, 255.0f, ctx_->identity.M(src), rgb, ctx_->manifest.W, ctx_->manifest.H);
    else
      ctx_->identity.walkP(src);  // keeps a played warp prior in step with the driver
  }

 private:
  qv_ctx* ctx_;
};

// The member's NT frames, read as the audio-to-motion stream reads it (bytes short of a float at the
// end are ignored); none when it holds another count or does not open.
std::vector<float> readTargets(const std::string& motionDir, int32_t NT) {
  if (NT < 1) return {};
  try {
    return qv::motionReadFloats(qv::resolveMember(motionDir, "xs_target.bin"), static_cast<size_t>(NT) * kKpFloats);
  } catch (const std::runtime_error&) {
    return {};
  }
}

// One session per render context: the context's renderer, paste stage and driver cursor keep
// scratch buffers and serve one caller at a time.
std::mutex g_claimsMu;
std::set<const qv_ctx*> g_claimed;

std::shared_ptr<void> claimContext(const qv_ctx* ctx) {
  std::lock_guard<std::mutex> lock(g_claimsMu);
  if (!g_claimed.insert(ctx).second)
    throw std::runtime_error("another utterance session runs on this render context; destroy it first");
  return std::shared_ptr<void>(nullptr, [ctx](void*) {
    std::lock_guard<std::mutex> release(g_claimsMu);
    g_claimed.erase(ctx);
  });
}

}  // namespace

namespace qv::utt {

Parts contextParts(qv_ctx* ctx, const Config& cfg) {
  qv::utt::Parts b;
  b.claim = claimContext(ctx);
  const qv::Manifest& m = ctx->manifest;
  b.NT = m.NT;
  b.W = m.W;
  b.H = m.H;
  b.crop = m.crop;
  b.targets = readTargets(cfg.motionDir, m.NT);
  b.lipTemplate = m.lipTemplate;
  b.renderer = std::make_unique<RendererCrops>(&ctx->ensureRenderer());
  b.paster = std::make_unique<ContextPaster>(ctx);
  b.openStream = [cfg](std::string* err) {
    return qv::utt::openAudioStream(cfg.kind, cfg.motionDir, cfg.threads, cfg.motionEp, err);
  };
  b.openSteady = [ctx, key = cfg.steadyKey]() -> std::unique_ptr<qv::utt::CropRenderer> {
    try {
      return std::make_unique<RendererCrops>(
          std::make_unique<qv::Renderer>(ctx->manifest, ctx->identity, key, ctx->threads, ctx->ep));
    } catch (...) {
      return nullptr;  // without it every frame is rendered alone
    }
  };
  if (ctx->drive.frames >= 1) {
    b.warmUp = true;
    b.warmSi = ctx->drive.si[0];
    b.warmKp.assign(ctx->drive.xs.begin(), ctx->drive.xs.begin() + kKpFloats);
  }
  return b;
}

}  // namespace qv::utt

qv_utt::qv_utt(qv_ctx* ctx, const qv_utt_opts* opts) : qv_utt(ctx, qv::utt::readConfig(*opts, ctx->threads)) {}

qv_utt::qv_utt(qv_ctx* ctx, qv::utt::Config cfg) : qv_utt(qv::utt::contextParts(ctx, cfg), cfg) {}
