// The inference runtime's settings as every area builds them: the worker-count fallback, the base
// session options and the CoreML provider with its compiled-model cache.
#ifndef QV_RENDER_ORT_OPTIONS_H
#define QV_RENDER_ORT_OPTIONS_H

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <string>

#include "qv/qv_api.h"

namespace qv {

// Intra-op spinning: off, off unless QV_ORT_SPIN starts with '1', or left to the runtime.
enum class OrtSpin { Off, ByEnv, RuntimeDefault };

struct OrtSessionSettings {
  int32_t threads = 1;  // intra-op; there is always one inter-op thread
  OrtSpin spin = OrtSpin::Off;
  GraphOptimizationLevel level = ORT_ENABLE_ALL;
  const char* profilePrefix = nullptr;  // profiling into files of this prefix when not null
};

Ort::SessionOptions ortSessionOptions(const OrtSessionSettings& s);

// A session made from the bytes of the model at modelPath reads the model's external data beside
// that file; without this the runtime looks in the host's working directory.
void externalDataBeside(Ort::SessionOptions& o, const std::string& modelPath);

// requested, or the worker pool's count when requested is below 1.
int32_t workerThreads(int32_t requested);

// The unit of a "coreml[:unit]" provider text ("all" when it names none), and the CoreML
// "MLComputeUnits" option for it.
std::string coremlUnit(const std::string& ep);
std::string coremlComputeUnits(const std::string& ep);

// Hosts find this in qv/qv_renderer.h; the areas above the renderer take it from here.
QV_API std::string coremlCacheDir(const std::string& bundleDir);

// Appends the CoreML provider for a "coreml[:unit]" text, compiling its models into cacheDir.
void appendCoreml(Ort::SessionOptions& o, const std::string& ep, const std::string& cacheDir);

}  // namespace qv

#endif
