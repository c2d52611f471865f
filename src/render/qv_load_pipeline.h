// The director's load-time pipeline: which custom-operator domains a session gets, and the rewrites,
// lip binding and source-cone hoist applied to the model bytes before the session is made. Every
// decision writes one notice line to standard error.
#ifndef QV_LOAD_PIPELINE_H
#define QV_LOAD_PIPELINE_H

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

namespace tessera {
class LipContour;
}

// What the first point registered.
struct DirectorDomains {
  bool corvatel = false;   // "com.corvatel" (GridSampleFast, WarpDirector)
  bool gsRewrite = false;  // standard GridSample nodes may become GridSampleFast
};

// First point: registers the domains on o as QV_GS_FAST and QV_GS_REWRITE say. With QV_GS_FAST=0 a
// model at path that carries GridSampleFast is refused.
DirectorDomains registerDirectorDomains(Ort::SessionOptions& o, const std::string& path,
                                        const std::string& modelKey, bool coreml);

struct PipelineModel {
  const std::string& modelKey;
  const std::string& path;             // the model file the bytes came from
  bool coreml;
  std::string coremlUnit;              // "all", "gpu", "cpu", ... when coreml
  const tessera::LipContour* lip;      // null without a lip template
  int32_t crop;
  bool hasPrior;                       // the identity has a warp prior the prep can read
  DirectorDomains domains;
};

struct PipelineOutcome {
  bool changed = false;                // the bytes differ from the model file
  bool lipBound = false;
  std::unique_ptr<Ort::Session> perFrame;  // set when hoisted, with prep
  std::unique_ptr<Ort::Session> prep;
  std::string boundary;
  std::vector<int64_t> boundaryDims;
};

// Second point: rewrites bytes in place, binds the lip contour and tries the hoist; director
// sessions are made with env and options.
PipelineOutcome runLoadPipeline(std::vector<uint8_t>& bytes, const PipelineModel& model, Ort::Env& env,
                                const Ort::SessionOptions& options);

}  // namespace qv

#endif
