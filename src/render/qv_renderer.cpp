// Renderer sessions: execution provider, session options, model bytes, input contracts, bindings, and
// the render call that fills the bound buffers and runs the director.
#include "qv/qv_renderer.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "render/qv_renderer_internal.h"

namespace qv {

std::string Manifest::modelPath(const std::string& key) const {
  return resolveMember(dir, "model_" + key + ".onnx");
}

std::string coremlCacheDir(const std::string& bundleDir) {
  const char* version = OrtGetApiBase()->GetVersionString();
  return bundleDir + "/.coreml_cache/ort" + (version && *version ? version : "unknown");
}

std::string coremlComputeUnits(const std::string& ep) {
  const std::string unit = ep.size() >= 8 ? ep.substr(7) : "all";
  if (unit == "cpu") return "CPUOnly";
  if (unit == "gpu") return "CPUAndGPU";
  if (unit == "ane") return "CPUAndNeuralEngine";
  return "ALL";
}

}  // namespace qv
