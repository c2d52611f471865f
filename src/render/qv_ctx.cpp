// Opening a bundle for rendering: manifest, identity, drive track, paste mask and stage, driver video.
#include "render/qv_ctx.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "bundle/qv_member_files.h"
#include "qv/qv_pool.h"

namespace {

// The paste mask is crop x crop bytes under the member name "mask_512.u8" whatever the crop. The
// member's size is checked first: the crop comes from the manifest and may promise gigabytes.
std::vector<uint8_t> readPasteMask(const qv::Manifest& m) {
  const uint64_t bytes = static_cast<uint64_t>(m.crop) * static_cast<uint64_t>(m.crop);
  uint64_t size = 0;
  const qv::Fd f = qv::openRegular(qv::resolveMember(m.dir, "mask_512.u8"), size);
  if (f.get() < 0 || size < bytes) throw std::runtime_error("mask read failed");
  std::vector<uint8_t> mask(bytes, 0);
  if (!qv::readFully(f.get(), mask.data(), mask.size())) throw std::runtime_error("mask read failed");
  return mask;
}

}  // namespace

qv_ctx::qv_ctx(const std::string& bundle, const std::string& modelKey, int threads, const std::string& ep,
               bool threadsChosen)
    : manifest(qv::loadManifest(bundle)),
      identity(manifest),
      drive(qv::loadDrive(manifest)),
      paste(std::make_unique<qv::Paste>(readPasteMask(manifest), manifest.crop, manifest.unsharp)),
      threads(threads),
      ep(ep),
      threadsChosen(threadsChosen),
      modelKey(modelKey),
      cursor(qv::DriverCursor::open(manifest, 2, 11)),
      frame(static_cast<size_t>(manifest.W) * static_cast<size_t>(manifest.H) * 3, 0) {}

qv::Renderer& qv_ctx::ensureRenderer() {
  if (renderer) return *renderer;
  int intraOp = threads;
  if (!threadsChosen && ep.empty()) {
    // Nobody chose: keep the director small so an utterance session's other stages get cores.
    intraOp = std::min(threads, 2);
    std::fprintf(stderr, "[qv] director intra-op %d of pool %d: the caller did not choose, the core sized it for the qv_utt pipeline\n",
                 intraOp, threads);
  }
  renderer = std::make_unique<qv::Renderer>(manifest, identity, modelKey, intraOp, ep);
  return *renderer;
}
