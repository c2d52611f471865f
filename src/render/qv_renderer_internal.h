// Renderer details that tests check directly.
#ifndef QV_RENDERER_INTERNAL_H
#define QV_RENDERER_INTERNAL_H

#include <string>

namespace qv {

// The CoreML "MLComputeUnits" option for a "coreml[:unit]" provider text.
std::string coremlComputeUnits(const std::string& ep);

}  // namespace qv

#endif
