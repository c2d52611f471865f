// Load-time rewrites and analyses of a director model's bytes (C++): one serialised ONNX ModelProto
// in a byte vector, read and rebuilt in memory by the engine's own wire-format reader.
//
//   #include <qv/qv_model_rewrite.h>
//
//   void rewrite(std::vector<uint8_t>& bytes) {                  // a model_*.onnx, read whole
//     size_t n = qv::rewriteGridSampleToFast(bytes);             // 0: bytes untouched
//     std::string boundary, err;
//     if (qv::findSourceConeBoundary(bytes, boundary) == 1) {
//       std::vector<uint8_t> prep;
//       if (!qv::buildSourceConePrep(bytes, boundary, prep, err)) puts(err.c_str());
//     }
//   }
//
// Every rewrite builds its result in a second buffer and replaces the caller's bytes only when it is
// complete: a refusal (0, false, or a text in err) or an exception leaves them exactly as they were.
// Malformed bytes throw std::runtime_error ("onnx: bad varint", "onnx: truncated",
// "onnx: bad wire type"). Nothing keeps state; calls on different buffers may run on any threads.
#ifndef QV_MODEL_REWRITE_H
#define QV_MODEL_REWRITE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qv/qv_api.h"

namespace qv {

// Turns every standard GridSample with mode bilinear/linear, padding_mode border and align_corners
// 0 (or absent) into com.corvatel::GridSampleFast, importing that domain when the model does not.
// Returns the number of nodes rewritten.
QV_API size_t rewriteGridSampleToFast(std::vector<uint8_t>& model);

// Turns the attribute-less two-input MatMul named "/s2/blend" into a Gemm. Returns the count.
QV_API size_t normaliseStudentBlend(std::vector<uint8_t>& model);

// True when a node of the graph is com.corvatel::GridSampleFast. Only reads.
QV_API bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model);

// Replaces the one cubic half-pixel 2x Resize that feeds one Conv by Pad(edge, 2), a depthwise 5x5
// Conv and DepthToSpace(2, CRD). Returns 1 when rewritten, 0 when untouched.
QV_API size_t rewriteHeadCubicResize(std::vector<uint8_t>& model);

// Adds the graph input "lip_delivery" [B, 1, S, S] and blends with min(alpha, lip_delivery) in place
// of the compose alpha. canvas and batch (either may be null) get S and B on success, 0 otherwise.
// False with the reason in err leaves model unchanged.
QV_API bool rewriteBindLipContour(std::vector<uint8_t>& model, std::string& err, int* canvas, int* batch);

// The number of Concat nodes reading "P_rgb" with a named first output; boundary (cleared first)
// holds that output when the count is 1.
QV_API size_t findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& boundary);

// The model that computes only the boundary from "P_rgb" (its one input and one output). Both split
// models keep only the initializers and Constant nodes they read. False with the reason in err leaves
// out untouched; err is written only on failure.
QV_API bool buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& boundary,
                                std::vector<uint8_t>& out, std::string& err);

// The model without the source cone, reading the boundary as its last input with ndims dims (a dim
// below 1 is symbolic). Refusals as for the prep model.
QV_API bool buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& boundary,
                                    const int64_t* dims, size_t ndims, std::vector<uint8_t>& out,
                                    std::string& err);

// The warp block: the cone's tip, the grid the sampler reads, the one value leaving the block, and
// the sampler plus recombination node count.
struct QV_API WarpBlock {
  std::string tip;
  std::string grid;
  std::string exit;
  size_t nodes = 0;
};

// The block's node count with *out filled; 0 with the reason in err (cleared first) when refused.
QV_API size_t findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* out, std::string& err);

// Replaces the cone, the sampler, the recombination and the nodes left dead by one
// com.corvatel::WarpDirector node. Returns the nodes removed; 0 with the reason in err (model unchanged).
QV_API size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& err);

}  // namespace qv

#endif
