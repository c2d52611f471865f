// The director's load-time pipeline: domain registration, then the warp-block, GridSample,
// student-blend and head-resize rewrites, the lip-contour binding and the source-cone hoist, in that
// order. Each rewrite replaces the bytes only when its new bytes are complete.
#include "render/qv_load_pipeline.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "bundle/qv_member_files.h"
#include "qv/qv_custom_ops.h"
#include "qv/qv_model_rewrite.h"
#include "qv/qv_tessera_geometry.h"
#include "render/qv_ort_options.h"

namespace qv {

namespace {

// Unset and empty values give false, and just the first character is tested, so "0", "0.5" and
// "01" all count as zero.
bool startsWithZero(const char* v) { return v && v[0] == '0'; }

// Called for the director's options and again for the prep session's, so that the graph and the
// cone cut from it find the same kernels. The int8 convolution is registered whatever the flags
// say; the grid-sample one follows d.corvatel.
void addDomains(Ort::SessionOptions& o, const DirectorDomains& d) {
  if (d.corvatel) registerGridSampleFast(o);
  registerInt8ConvVNNI(o);
}

// The model file's bytes; empty when it does not open or reads short.
std::vector<uint8_t> readWhole(const std::string& path) {
  uint64_t size = 0;
  const Fd f = openRegular(path, size);
  // A file that does not open gives an empty buffer here, and a short read below clears it, so
  // callers test for empty alone and do not meet a partial model.
  std::vector<uint8_t> bytes(f.get() < 0 ? 0 : size);
  if (!bytes.empty() && !readFully(f.get(), bytes.data(), bytes.size())) bytes.clear();
  return bytes;
}

const char* orNoReason(const std::string& reason) { return reason.empty() ? "no reason given" : reason.c_str(); }

std::vector<int64_t> shapeOf(const Ort::TypeInfo& info) { return info.GetTensorTypeAndShapeInfo().GetShape(); }

// The cone split off into a prep session and a per-frame session; false with the reason otherwise.
bool hoist(const std::vector<uint8_t>& bytes, const PipelineModel& model, Ort::Env& env,
           const Ort::SessionOptions& options, PipelineOutcome& out, std::string& reason) {
  std::string name;
  const size_t count = findSourceConeBoundary(bytes, name);
  if (count != 1) {
    reason = "expected exactly one Concat consuming P_rgb, found " + std::to_string(count);
    return false;
  }
  std::vector<uint8_t> prepBytes;
  if (!buildSourceConePrep(bytes, name, prepBytes, reason)) return false;
  try {
    Ort::SessionOptions prepOptions = ortSessionOptions({1, OrtSpin::Off, ORT_ENABLE_ALL, nullptr});
    prepOptions.AddConfigEntry("mlas.disable_kleidiai", "1");
    // The session is created from memory, which tells ONNX Runtime nothing about a file location;
    // model.path supplies it for weights stored outside the model.
    externalDataBeside(prepOptions, model.path);
    // The cone may carry the engine's own operators like the rest of the graph.
    addDomains(prepOptions, model.domains);
    // This session is made before the per-frame one because its output shape is what the per-frame
    // builder below needs.
    auto prep = std::make_unique<Ort::Session>(env, prepBytes.data(), prepBytes.size(), prepOptions);
    const std::vector<int64_t> inDims = shapeOf(prep->GetInputTypeInfo(0));
    const std::vector<int64_t> outDims = shapeOf(prep->GetOutputTypeInfo(0));
    int64_t elems = 1;
    // ONNX Runtime reports a dynamic dimension as -1. Counting it as 0 zeroes the product, so [1,
    // 64, -1, 256] is refused below; multiplying the raw values would let two of them cancel into
    // a positive count.
    for (int64_t d : outDims) elems *= d < 0 ? 0 : d;
    if (inDims.size() != 4 || inDims[0] != 1) {
      reason = "batch-1 lever; this graph declares batch " + std::to_string(inDims.empty() ? 0 : inDims[0]);
      return false;
    }
    if (outDims.size() != 4 || elems == 0) {
      reason = "boundary shape is not static";
      return false;
    }
    std::vector<uint8_t> frameBytes;
    if (!buildSourceConePerFrame(bytes, name, outDims.data(), 4, frameBytes, reason)) return false;
    auto perFrame = std::make_unique<Ort::Session>(env, frameBytes.data(), frameBytes.size(), options);
    // The hoisted render fills one item: a per-frame graph of a larger batch would serve stale items.
    Ort::AllocatorWithDefaultOptions alloc;
    for (size_t i = 0; i < perFrame->GetInputCount(); ++i) {
      // Just this input is tested for its batch. A graph without it passes, and so does one whose
      // batch is dynamic, as -1 is not above 1.
      if (std::string(perFrame->GetInputNameAllocated(i, alloc).get()) != "pooled64") continue;
      const std::vector<int64_t> s = shapeOf(perFrame->GetInputTypeInfo(i));
      if (s.size() == 4 && s[0] > 1) {
        reason = "batch-1 lever; this graph declares batch " + std::to_string(s[0]);
        return false;
      }
    }
    // out is filled after the last check, so a refusal leaves it untouched and the caller sees no
    // half-made pair of sessions.
    out.perFrame = std::move(perFrame);
    out.prep = std::move(prep);
    out.boundary = name;
    out.boundaryDims = outDims;
    std::fprintf(stderr,
                 "[qv] source-cone hoist: '%s' [%lld,%lld,%lld,%lld] leaves the per-frame graph and is prefetched "
                 "per SOURCE FRAME on one spare core (%s)\n",
                 name.c_str(), static_cast<long long>(outDims[0]), static_cast<long long>(outDims[1]),
                 static_cast<long long>(outDims[2]), static_cast<long long>(outDims[3]), model.modelKey.c_str());
    return true;
  } catch (const std::exception& e) {
    // A session that cannot be created becomes a reason, not a failed load: runLoadPipeline prints
    // it and goes on with the unsplit graph.
    reason = e.what();
    return false;
  }
}

}  // namespace

// Both switches are on unless their variable begins with 0. With neither set, corvatel and
// gsRewrite are true; QV_GS_REWRITE=0 clears gsRewrite alone; QV_GS_FAST=0 leaves both false and
// QV_GS_REWRITE unread. The result has to reach runLoadPipeline in PipelineModel::domains, so that
// no rewrite inserts an operator that was left unregistered here.
DirectorDomains registerDirectorDomains(Ort::SessionOptions& o, const std::string& path,
                                        const std::string& modelKey, bool coreml) {
  DirectorDomains d;
  if (!startsWithZero(std::getenv("QV_GS_FAST"))) {
    const bool noRewrite = startsWithZero(std::getenv("QV_GS_REWRITE"));
    d.corvatel = true;
    d.gsRewrite = !noRewrite;
    addDomains(o, d);
    // CoreML sessions get no notice because runLoadPipeline skips the GridSample rewrite for them
    // in either case.
    if (noRewrite && !coreml)
      std::fprintf(stderr,
                   "[qv] QV_GS_REWRITE=0: load-time std GridSample -> com.corvatel::GridSampleFast rewrite DISABLED "
                   "(%s); the custom op is still registered, so a baked bundle loads and runs its baked kernel. A "
                   "standard bundle now runs ORT's own GridSample.\n",
                   modelKey.c_str());
    return d;
  }
  // The search comes before any session is made, so the refusal can name the cause. A file that
  // could not be read counts as not baked.
  const std::vector<uint8_t> bytes = readWhole(path);
  bool baked = false;
  try {
    baked = !bytes.empty() && graphHasBakedGridSampleFast(bytes);
  } catch (const std::exception&) {
    // A graph that cannot be parsed is not known to lack the operator, so it is refused like a
    // baked one.
    baked = true;
  }
  if (baked)
    throw std::runtime_error(
        "Renderer: QV_GS_FAST=0 (or CORVATEL_TARNITH2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but " + path +
        " has com.corvatel::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op registration, so "
        "there would be no kernel to bind and this session would die inside ORT with 'GridSampleFast(-1) is not a "
        "registered function/op'. There is no standard-GridSample arm on this bundle to measure: the artifact "
        "itself is non-standard. Run the A/B on a STANDARD-ONNX bundle (the shipping format since "
        "INFERENCE_STANDARDIZATION.md #1), or unset the flag to load this one.");
  addDomains(o, d);
  return d;
}

// The rewrites edit bytes in turn, each working on what the one before it left. A warp rewrite,
// lip binding or hoist that reports failure costs a notice, not the load; a contour bound on the
// wrong canvas throws.
PipelineOutcome runLoadPipeline(std::vector<uint8_t>& bytes, const PipelineModel& model, Ort::Env& env,
                                const Ort::SessionOptions& options) {
  PipelineOutcome out;
  const char* key = model.modelKey.c_str();

  size_t removed = 0;
  bool warpApplied = false;
  const char* warpNode = std::getenv("QV_WARP_NODE");
  // This rewrite is opt-in, unlike the GridSample one: unset, empty and values beginning with 0
  // leave it off, while "1" turns it on. CoreML sessions skip it without a notice.
  if (warpNode && warpNode[0] != '\0' && warpNode[0] != '0' && !model.coreml) {
    std::string reason;
    // Without the com.corvatel domain a WarpDirector node would have no kernel to bind.
    if (!model.domains.corvatel) reason = "QV_GS_FAST=0 leaves com.corvatel::WarpDirector unregistered";
    else removed = rewriteWarpBlockToCustomOp(bytes, reason);
    if (removed > 0) {
      warpApplied = true;
      std::fprintf(stderr, "[qv] director warp -> com.corvatel::WarpDirector (%zu nodes removed, the source cone with them)\n",
                   removed);
    } else {
      std::fprintf(stderr, "[qv] director warp NOT moved to one node (%s) \xE2\x80\x94 the graph loads exactly as it did before\n",
                   orNoReason(reason));
    }
  }
  const size_t gsCount = !model.coreml && model.domains.gsRewrite ? rewriteGridSampleToFast(bytes) : 0;
  const size_t blendCount = normaliseStudentBlend(bytes);
  const size_t headCount = rewriteHeadCubicResize(bytes);

  bool ok = false;
  if (model.lip) {
    std::string reason;
    int canvas = 0, batchOut = 0;
    ok = rewriteBindLipContour(bytes, reason, &canvas, &batchOut);
    // A failed bind falls back to the ellipse, but a bind on the wrong canvas stops the load,
    // because by then bytes already carry the contour. A canvas of 512 with a manifest crop of 256
    // throws.
    if (ok && canvas != model.crop)
      throw std::runtime_error("Renderer: the director's compose canvas is " + std::to_string(canvas) +
                               " and this bundle's manifest declares crop " + std::to_string(model.crop) +
                               " \xE2\x80\x94 refusing to bind a lip contour rasterised on the wrong canvas");
    if (!ok)
      std::fprintf(stderr,
                   "[qv] !!! lip contour NOT bound to the compose alpha (%s): %s \xE2\x80\x94 this session serves the "
                   "graph's own ELLIPSE\n",
                   key, orNoReason(reason));
  } else {
    std::fprintf(stderr,
                 "[qv] !!! compose alpha: ELLIPSE (%s) \xE2\x80\x94 this bundle carries no %s, so the director generates "
                 "the over-covering elliptical region the contour replaces. BACKFILL IT: "
                 "models/tarnith-2/tools/carry_lip_template_fleet\n",
                 key, "lip_template.v1.json");
  }

  if (model.coreml && (model.coremlUnit == "all" || model.coremlUnit == "gpu")) {
    std::fprintf(stderr,
                 "[qv] source-cone hoist NOT applied (%s): CoreML unit set '%s' can place the director on the GPU and "
                 "the 12.58 MB boundary input would cross that partition every frame (measured 0.61x on an M4) "
                 "\xE2\x80\x94 the cone stays in the graph\n",
                 key, model.coremlUnit.c_str());
  } else if (warpApplied) {
    std::fprintf(stderr,
                 "[qv] source-cone hoist SKIPPED (%s): the warp node subsumes the cone \xE2\x80\x94 there is nothing "
                 "left to hoist\n",
                 key);
  } else if (model.hasPrior && !bytes.empty()) {
    // hoist builds its two sessions from bytes as they stand, so the earlier rewrites must be
    // finished. It does not modify them; after a refusal the same bytes still serve as one
    // complete graph.
    std::string reason;
    if (!hoist(bytes, model, env, options, out, reason))
      std::fprintf(stderr, "[qv] source-cone hoist NOT applied (%s): %s\n", key, reason.c_str());
  }

  if (gsCount)
    std::fprintf(stderr, "[qv] std GridSample -> com.corvatel::GridSampleFast load-time rewrite: %zu node(s) (%s)\n",
                 gsCount, key);
  if (blendCount)
    std::fprintf(stderr,
                 "[qv] L3 student blend MatMul -> Gemm load-time normalisation: %zu node(s) (%s) \xE2\x80\x94 a "
                 "pre-2026-09-11 student; as MatMul this graph aborts Apple's MPSGraph compiler on every CoreML unit "
                 "that includes the GPU\n",
                 blendCount, key);
  if (headCount)
    std::fprintf(stderr,
                 "[qv] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: %zu node(s) "
                 "(%s) \xE2\x80\x94 the same filter to fp32 round-off; ORT's cubic Resize kernel is the pole on every "
                 "CPU-class EP and no CoreML/NNAPI EP can claim it\n",
                 headCount, key);
  // ok can be true only if the lip branch ran, which is what makes model.lip non-null here.
  if (ok)
    std::fprintf(stderr,
                 "[qv] compose alpha: LIP CONTOUR (%s) \xE2\x80\x94 Min(a, lip_delivery) bound at load, %d verts, "
                 "feather %.1f px; the graph's ellipse is not reachable in this session\n",
                 key, model.lip->nv, static_cast<double>(model.lip->feather_px));
  out.lipBound = ok;
  // The hoist is not counted, since it leaves bytes as they were; its result shows in out.perFrame
  // and out.prep.
  out.changed = removed || gsCount || blendCount || headCount || ok;
  return out;
}

}  // namespace qv
