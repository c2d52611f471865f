// The render context behind qv_ctx: everything one bundle needs to render and paste a frame. The
// utterance session reads its members directly.
#ifndef QV_CTX_H
#define QV_CTX_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qv/qv.h"
#include "qv/qv_bundle.h"
#include "qv/qv_driver.h"
#include "qv/qv_identity.h"
#include "qv/qv_paste.h"
#include "qv/qv_renderer.h"

// Members are destroyed in reverse order: the renderer goes before the identity it borrows.
struct QV_API qv_ctx {
  qv_ctx(const std::string& bundle, const std::string& modelKey, int threads, const std::string& ep,
         bool threadsChosen);

  // The context's renderer, built on first use; a failed build leaves none and throws.
  qv::Renderer& ensureRenderer();

  qv::Manifest manifest;
  qv::Identity identity;
  qv::Drive drive;
  std::unique_ptr<qv::Renderer> renderer;
  std::unique_ptr<qv::Paste> paste;
  int32_t threads;
  std::string ep;
  bool threadsChosen;
  std::string modelKey;
  std::unique_ptr<qv::DriverCursor> cursor;
  std::vector<uint8_t> frame;
  const float* lastCrop = nullptr;
};

struct QV_API qv_prior {
  qv::Manifest manifest;
  std::unique_ptr<qv::DriverCursor> cursor;
  std::string backend;
};

#endif
