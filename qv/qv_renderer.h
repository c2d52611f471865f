// The neural renderer (C++): director sessions on ONNX Runtime that turn keypoint frames into face crops.
#ifndef QV_RENDERER_H
#define QV_RENDERER_H

#include <string>

#include "qv/qv_api.h"

namespace qv {

// Where CoreML keeps compiled models for a bundle: bundleDir + "/.coreml_cache/ort" + runtime version.
// Creates nothing on disk.
QV_API std::string coremlCacheDir(const std::string& bundleDir);

}  // namespace qv

#endif
