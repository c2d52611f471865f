// Renderer sessions: execution provider, session options, model bytes, input contracts, bindings.
#include "qv/qv_renderer.h"

#include <onnxruntime_cxx_api.h>

namespace qv {

std::string coremlCacheDir(const std::string& bundleDir) {
  const char* version = OrtGetApiBase()->GetVersionString();
  return bundleDir + "/.coreml_cache/ort" + (version && *version ? version : "unknown");
}

}  // namespace qv
