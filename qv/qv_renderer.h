// The neural renderer (C++): a director session on ONNX Runtime that turns keypoint frames into face
// crops of the bundle's identity.
//
//   #include <qv/qv_identity.h>
//   #include <qv/qv_renderer.h>
//
//   void render(const qv::Manifest& m, const qv::Identity& id, const int32_t* si, const float* kpSource,
//               const float* kpDriving, int n) {
//     qv::Renderer r(m, id, "b1", 0, "");                          // throws on refusal
//     const float* crops = r.render(si, kpSource, kpDriving, n);  // [n][3][crop][crop], owned by r
//   }
#ifndef QV_RENDERER_H
#define QV_RENDERER_H

#include <cstdint>
#include <memory>
#include <string>

#include "qv/qv_api.h"
#include "qv/qv_bundle.h"

namespace qv {

class Identity;

class QV_API Renderer {
 public:
  // Builds the director session of the model "model_" + modelKey + ".onnx". threads < 1 takes the
  // worker count; ep is "" (CPU) or a "coreml[:unit]" text, which falls back to the CPU when refused.
  // The identity is borrowed and must outlive the renderer.
  Renderer(const Manifest& manifest, const Identity& identity, const std::string& modelKey, int threads,
           const std::string& ep);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  int batch() const;
  const char* ep() const;             // "cpu" or the provider text the session was built for
  const char* backend() const;        // always "ort"
  const char* directorNote() const;   // always ""

  // Renders n items (1 <= n <= batch()): si holds n source frames, kpSource and kpDriving n frames of
  // 63 floats. Returns batch() planar float RGB crops; a short batch repeats its last item. The buffer
  // is the same on every call and valid until the next render. Throws when one of the n crops holds a
  // NaN or an infinity.
  const float* render(const int32_t* si, const float* kpSource, const float* kpDriving, int n);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Where CoreML keeps compiled models for a bundle: bundleDir + "/.coreml_cache/ort" + runtime version.
// Creates nothing on disk.
QV_API std::string coremlCacheDir(const std::string& bundleDir);

}  // namespace qv

#endif
