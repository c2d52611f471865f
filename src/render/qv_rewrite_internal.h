// Graph tests shared between the load-time rewrites.
#ifndef QV_REWRITE_INTERNAL_H
#define QV_REWRITE_INTERNAL_H

#include <string>
#include <unordered_set>
#include <vector>

#include "render/qv_onnx_wire.h"

namespace qv {

// A standard GridSample node (payload) that GridSampleFast can stand in for: bilinear or linear mode,
// border padding, align_corners absent or 0, default domain.
bool gsIsRewritableGridSample(GsSlice node);

// Marks in inCone the nodes that compute boundary from "P_rgb", initializers and Constant nodes
// (Constant nodes stay unmarked); false with the reason in err when the cone reads anything else or
// one of its values (or "P_rgb") is read outside it.
bool gsSourceCone(const std::vector<GsNodeInfo>& nodes, const std::unordered_set<std::string>& initializers,
                  const std::unordered_set<std::string>& graphInputs, const std::string& boundary,
                  std::vector<char>& inCone, std::string& err);

// The default and "ai.onnx" domain names.
inline bool isDefaultDomain(const std::string& d) { return d.empty() || d == "ai.onnx"; }

// True when the model imports the operator-set domain (a top-level opset_import of that name).
bool gsImportsDomain(const std::vector<uint8_t>& model, const char* domain);

// Appends an opset_import of domain at version 1.
void gsPutDomainImport(std::vector<uint8_t>& out, const char* domain);

}  // namespace qv

#endif
