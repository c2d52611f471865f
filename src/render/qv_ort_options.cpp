// The inference runtime's settings shared by the renderer and the audio streams.
#include "render/qv_ort_options.h"

#include <onnxruntime_session_options_config_keys.h>

#include <cstdlib>
#include <filesystem>

#include "qv/qv_pool.h"
#include "qv/qv_renderer.h"

namespace qv {

// Prepares the options an ONNX Runtime session is created with. The base options come first, then
// the external-data folder and the CoreML provider are added to the same object, all before the
// session is created from it. The other helpers turn a provider text, thread request or bundle
// folder into values for those steps.
Ort::SessionOptions ortSessionOptions(const OrtSessionSettings& s) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(s.threads);
  o.SetInterOpNumThreads(1);
  o.SetGraphOptimizationLevel(s.level);
  const char* spin = std::getenv("QV_ORT_SPIN");
  const bool spinAsked = spin && spin[0] == '1';
  if (s.spin == OrtSpin::Off || (s.spin == OrtSpin::ByEnv && !spinAsked))
    o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  if (s.profilePrefix) o.EnableProfiling(s.profilePrefix);
  return o;
}

void externalDataBeside(Ort::SessionOptions& o, const std::string& modelPath) {
  // A bare name such as m.onnx has an empty parent path, which is passed on as the current folder.
  const std::string dir = std::filesystem::path(modelPath).parent_path().string();
  o.AddConfigEntry(kOrtSessionOptionsModelExternalInitializersFileFolderPath, dir.empty() ? "." : dir.c_str());
}

int32_t workerThreads(int32_t requested) { return requested < 1 ? pool::threads() : requested; }

// The unit starts at index 7: coreml:gpu gives gpu, while coreml and coreml: are shorter than 8
// characters and give all.
std::string coremlUnit(const std::string& ep) { return ep.size() >= 8 ? ep.substr(7) : "all"; }

std::string coremlComputeUnits(const std::string& ep) {
  const std::string unit = coremlUnit(ep);
  if (unit == "cpu") return "CPUOnly";
  if (unit == "gpu") return "CPUAndGPU";
  if (unit == "ane") return "CPUAndNeuralEngine";
  return "ALL";
}

std::string coremlCacheDir(const std::string& bundleDir) {
  // With the runtime's version in the path, models compiled under one version are not picked up by
  // another.
  const char* version = OrtGetApiBase()->GetVersionString();
  return bundleDir + "/.coreml_cache/ort" + (version && *version ? version : "unknown");
}

void appendCoreml(Ort::SessionOptions& o, const std::string& ep, const std::string& cacheDir) {
  o.AppendExecutionProvider(
      "CoreML", {{"ModelFormat", "MLProgram"}, {"MLComputeUnits", coremlComputeUnits(ep)}, {"ModelCacheDirectory", cacheDir}});
}

}  // namespace qv
