// Renderer sessions: execution provider, session options, model bytes, input contracts, bindings, and
// the render call that fills the bound buffers and runs the director.
#include "qv/qv_renderer.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "bundle/qv_member_files.h"
#include "qv/qv.h"
#include "qv/qv_identity.h"
#include "qv/qv_tessera_geometry.h"
#include "render/qv_load_pipeline.h"
#include "render/qv_ort_options.h"
#include "render/qv_source_ring.h"

namespace qv {

namespace {

// Opens a director model and runs it on batches of source frames and keypoints. Construction goes
// in a fixed order: build the session, read batch and graph kind from its inputs, size the host
// buffers, then bind those buffers to the session. Each render call fills the bound buffers in
// place, runs the session, checks the crops and returns a pointer into the output buffer. A graph
// whose source part was hoisted gets a second session, run through a ring that supplies its result
// per source frame. Everything is shared through one Impl, so calls on a renderer must not
// overlap.
constexpr size_t kPooledElems = 64 * 32 * 32;
constexpr size_t kFsRedElems = 64 * 64 * 64;
// No caller hands over more items at once: the render context renders one, a session's steady
// renderer a chunk of its 32-row motion ring. The host buffers grow with the batch a model declares.
constexpr int64_t kMaxBatch = 32;

const std::string kXnnpackRefusal =
    "' is REFUSED. This renderer rewrites its graph to corvatel custom-domain nodes (com.corvatel::GridSampleFast, "
    "and com.corvatel::WarpDirector wherever QV_WARP_NODE is on), and ORT's XNNPACK execution provider SEGFAULTS "
    "while partitioning a graph that carries them \xE2\x80\x94 measured 2026-09-15 on a published tarnith2-android "
    "AAR, null deref inside libonnxruntime.so at session create, on both a door-served and a hand-staged copy of "
    "the same identity. It is a signal, not an exception, so it cannot be caught and reported. Use the default ep "
    "(\"\", the ORT CPU EP), which opens the same bundle on the same bytes.";

std::string kpContractRefusal(const std::string& path, const std::string& name, int64_t rows) {
  const std::string kRows = std::to_string(kHostKpRows);
  std::string extra;
  if (rows == kHostKpRows + 1)
    extra = "That is the recipe_v4 / kd_v4 shape: row " + kRows +
            " is the WIDTH ROW (wn, seal, 0), fed from the a2x encoder's second output. This engine has no width "
            "feed (see qv_a2x_width / qv_a2x_pull_wn in qv/qv_a2x, which nothing on this path calls yet), so it "
            "cannot drive this director. ";
  return "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + path + " \xE2\x80\x94 the graph declares " + name +
         " with " + std::to_string(rows) + " keypoint rows, and this renderer feeds " + kRows +
         " (qv::kHostKpRows, qv/qv). " + extra +
         "REFUSING AT LOAD rather than dying inside ORT at the first Run. This build must not have been published "
         "to a host that links this renderer: training/recipe/host_kp_contract is the publish gate that exists to "
         "prevent it.";
}

// NaN and infinity have every exponent bit set. The paste would turn them into a black face that
// reads as a good frame, so the crop is looked at before anyone pastes it.
bool holdsNonFinite(const float* v, size_t n) {
  // Comparing bits keeps the check working even where compiler flags let float tests assume there
  // is no NaN. 1.0f is 0x3f800000 and fails the mask test; infinity is 0x7f800000 and passes it.
  constexpr uint32_t kExponent = 0x7f800000u;
  uint32_t found = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, v + i, sizeof bits);
    // Hits are gathered without leaving the loop early, so the cost is the same for every crop and
    // the loop can be vectorised.
    found |= (bits & kExponent) == kExponent;
  }
  return found != 0;
}

// The steady clock has an arbitrary start, so only the difference between two readings means
// anything.
double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Members are destroyed in reverse order, so the sessions go before the environment they were
// created in. The bound tensors only wrap the memory of the float vectors: after bindBuffers those
// vectors may be written but must not be resized or reassigned.
struct Renderer::Impl {
  std::string ep;
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "qv"};
  Ort::SessionOptions options{nullptr};
  std::unique_ptr<Ort::Session> session;
  std::unique_ptr<Ort::IoBinding> binding;
  Ort::RunOptions runOptions;
  bool profiling = false;
  double runMs = 0;
  int64_t runs = 0;
  // Borrowed from the constructor's caller, and must outlive the renderer.
  const Identity* identity = nullptr;
  int32_t batch = 0;
  int32_t crop = 0;
  // Floats in one crop: three channels of crop x crop.
  size_t pElems = 0;
  bool featureSynth = false;
  std::vector<float> pooled, P, fsRed, kpDriving, kpSource, out;
  std::vector<Ort::Value> bound;
  std::unique_ptr<tessera::LipContour> lip;
  std::vector<float> lipCanvas;  // batch x crop x crop, the "lip_delivery" input when lipBound
  bool lipBound = false;
  // Hoisted source cone: the prep session computes the boundary input per source frame.
  std::unique_ptr<Ort::Session> prep;
  std::unique_ptr<Ort::IoBinding> prepBinding;
  // Wraps P, which the ring's callback fills before it runs the prep session.
  Ort::Value prepInput{nullptr};
  // Name and shape of the tensor that the prep session writes and the per-frame session reads;
  // empty when the graph was not split.
  std::string boundary;
  std::vector<int64_t> boundaryDims;
  std::unique_ptr<SourceConeRing> ring;
  SourcePredictor predictor;

  ~Impl();
  void buildSession(const Manifest& m, const std::string& modelKey, int threads, const std::string& e);
  // The graph's kind and batch from its inputs; refuses keypoint inputs of other rows than the host's.
  void readInputContracts(const Manifest& m, const std::string& modelKey);
  // The host buffers, sized once; refuses a graph whose source inputs the bundle cannot feed.
  void sizeBuffers();
  // Binds every input and the output to the host buffers, and the prep session when there is one.
  void bindBuffers(const Manifest& m, const std::string& modelKey);
};

Renderer::Impl::~Impl() {
  ring.reset();  // joins the prefetch thread before anything it reads goes
  if (!profiling) return;
  // An exception leaving a destructor would end the process, so a failure to finish the profile is
  // only printed.
  try {
    if (runs > 0)
      std::fprintf(stderr, "[qv_ort_profile] %ld frames: %.2f ms/frame in Session::Run\n", static_cast<long>(runs),
                   runMs / static_cast<double>(runs));
    if (session) {
      Ort::AllocatorWithDefaultOptions alloc;
      Ort::AllocatedStringPtr file = session->EndProfilingAllocated(alloc);
      std::fprintf(stderr, "[qv_ort_profile] %s\n", file.get());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[qv_ort_profile] FAILED: %s\n", e.what());
  }
}

// May run twice on one Impl: the constructor calls it again with an empty provider text when a
// CoreML attempt throws. It therefore replaces the options and clears the split-graph state
// instead of relying on a fresh object.
void Renderer::Impl::buildSession(const Manifest& m, const std::string& modelKey, int threads,
                                  const std::string& e) {
  const bool coreml = e.starts_with("coreml");
  prep.reset();
  boundary.clear();
  boundaryDims.clear();
  const char* profile = std::getenv("QV_ORT_PROFILE");
  // An empty variable counts as unset. Otherwise its text is the prefix of the profile file, which
  // the destructor closes and names on stderr.
  profiling = profile && *profile;
  options = ortSessionOptions({threads, OrtSpin::ByEnv, ORT_ENABLE_ALL, profiling ? profile : nullptr});
  options.AddConfigEntry("mlas.disable_kleidiai", "1");
  if (!e.empty()) {
    // Tested ahead of the unknown-provider check so that this provider gets its own explanation.
    if (e.starts_with("xnnpack")) throw std::runtime_error("Renderer: ep '" + e + kXnnpackRefusal);
    if (!coreml) throw std::runtime_error("Renderer: unknown ep '" + e + "'");
    appendCoreml(options, e, coremlCacheDir(m.dir));
  }

  const std::string path = m.modelPath(modelKey);
  // Needed because a rewritten model is opened from memory, where the runtime has no model path to
  // resolve external data against.
  externalDataBeside(options, path);
  // Custom operators must be on the options before a session is created from them, and the
  // pipeline below already receives these options.
  const DirectorDomains domains = registerDirectorDomains(options, path, modelKey, coreml);
  uint64_t size = 0;
  const Fd f = openRegular(path, size);
  if (f.get() < 0) throw std::runtime_error("Renderer: cannot open " + path);
  std::vector<uint8_t> bytes(size);
  if (!readFully(f.get(), bytes.data(), bytes.size())) throw std::runtime_error("Renderer: short read on " + path);

  // The unit is empty off CoreML. The flag after crop says whether the bundle has a warp prior,
  // mapped or as a path, which is the same condition sizeBuffers later demands of a graph that is
  // not feature-synth.
  const PipelineModel model{modelKey, path, coreml, coreml ? coremlUnit(e) : std::string(), lip.get(), crop,
                            identity->priorMap.base != nullptr || !identity->priorPath.empty(), domains};
  PipelineOutcome outcome = runLoadPipeline(bytes, model, env, options);
  lipBound = outcome.lipBound;
  // Three outcomes: a split graph arrives as two finished sessions, a changed graph is opened from
  // the edited bytes, and an unchanged one is opened from its path.
  if (outcome.prep) {
    session = std::move(outcome.perFrame);
    prep = std::move(outcome.prep);
    boundary = outcome.boundary;
    boundaryDims = outcome.boundaryDims;
  } else if (outcome.changed) {
    session = std::make_unique<Ort::Session>(env, bytes.data(), bytes.size(), options);
  } else {
    session = std::make_unique<Ort::Session>(env, path.c_str(), options);
  }
  // After a CoreML fallback the text is empty here, so ep() reports cpu and not the provider first
  // asked for.
  ep = e.empty() ? "cpu" : e;
  std::fprintf(stderr, "[qv] director ep=%s (%s)\n", ep.c_str(),
               coreml ? "ORT CoreML EP; unclaimed nodes on the CPU EP; std GridSample kept in the graph"
                      : "ORT CPU EP");
}

void Renderer::Impl::readInputContracts(const Manifest& m, const std::string& modelKey) {
  Ort::AllocatorWithDefaultOptions alloc;
  std::vector<std::string> names;
  for (size_t i = 0; i < session->GetInputCount(); ++i) {
    names.push_back(session->GetInputNameAllocated(i, alloc).get());
    // The scan over all names ends before any shape is read, because the graph kind decides which
    // input names are looked up below.
    if (names.back() == "fs_red") featureSynth = true;
  }
  auto shapeOf = [&](size_t i) { return session->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape(); };

  const char* pooledName = featureSynth ? "pooled" : "pooled64";
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != pooledName) continue;
    const std::vector<int64_t> s = shapeOf(i);
    // The runtime reports a symbolic dimension as -1, so a graph with a free batch size is skipped
    // here, leaves batch at 0 and is refused after the loop.
    if (s.size() != 4 || s[0] < 1) continue;
    // The host buffers are sized from this number, so it is bounded first: 32 is accepted, 33 is
    // refused.
    if (s[0] > kMaxBatch)
      throw std::runtime_error("Renderer: " + m.modelPath(modelKey) + " declares a batch of " + std::to_string(s[0]) +
                               " on " + pooledName + "; this renderer serves batches of 1 to " +
                               std::to_string(kMaxBatch));
    batch = static_cast<int32_t>(s[0]);
  }
  if (batch < 1) throw std::runtime_error(std::string(pooledName) + " input not found / bad shape");

  const std::string kdName = featureSynth ? "kd" : "kp_driving";
  const std::string ksName = featureSynth ? "ks" : "kp_source";
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != kdName && names[i] != ksName) continue;
    const std::vector<int64_t> s = shapeOf(i);
    // Only a fixed row count can be judged at load. A symbolic one (-1) or a shape of another rank
    // passes this check.
    if (s.size() == 3 && s[1] >= 1 && s[1] != kHostKpRows)
      throw std::runtime_error(kpContractRefusal(m.modelPath(modelKey), names[i], s[1]));
  }
}

// Needs batch and crop to be known. With batch 2 and crop 256, pElems is 3 x 256 x 256 = 196608
// and out holds 393216 floats. Only one of fsRed and P is allocated, depending on the graph kind.
void Renderer::Impl::sizeBuffers() {
  const size_t n = static_cast<size_t>(batch);
  const size_t c = static_cast<size_t>(crop);
  pElems = 3 * c * c;
  pooled.assign(n * kPooledElems, 0.0f);
  kpDriving.assign(n * kKpFloats, 0.0f);
  kpSource.assign(n * kKpFloats, 0.0f);
  out.assign(n * pElems, 0.0f);
  if (featureSynth) {
    if (!identity->fsRedMap.base) throw std::runtime_error("FeatSynth graph but bundle lacks fs_red.f16");
    fsRed.assign(n * kFsRedElems, 0.0f);
  } else {
    if (!identity->priorMap.base && identity->priorPath.empty())
      throw std::runtime_error(
          "m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor fs_red.f16, nor a "
          "P_hevc.mov to play in place is present, so qv::Identity mapped NOTHING and Identity::P(si) would be an "
          "offset from a null pointer \xE2\x80\x94 a SEGFAULT on the first frame, not a refusal. REFUSING to "
          "create a session.");
    P.assign(n * pElems, 0.0f);
  }
}

// Must follow sizeBuffers, since each tensor takes the address and size its vector has now.
void Renderer::Impl::bindBuffers(const Manifest& m, const std::string& modelKey) {
  const int64_t b = batch, c = crop;
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  binding = std::make_unique<Ort::IoBinding>(*session);
  if (prep) {
    // The hoisted render fills neither fs_red nor P for the director.
    if (featureSynth)
      throw std::runtime_error("Renderer: " + m.modelPath(modelKey) +
                               " is a feature-synth graph with a hoistable source cone; this renderer serves "
                               "one or the other, not both");
    prepBinding = std::make_unique<Ort::IoBinding>(*prep);
    const int64_t prepShape[] = {b, 3, c, c};
    prepInput = Ort::Value::CreateTensor<float>(mem, P.data(), P.size(), prepShape, 4);
    prepBinding->BindInput("P_rgb", prepInput);
    // The callback uses identity, P, prep and prepBinding, which is why the ring is torn down
    // first. While a ring exists, render leaves P alone, so the callback is its only writer. The
    // output is bound anew on each call because the ring passes in the tensor to fill.
    ring = std::make_unique<SourceConeRing>(boundaryDims, [this](int32_t si, Ort::Value& out) {
      identity->PToFloat(si, P.data());
      prepBinding->BindOutput(boundary.c_str(), out);
      prep->Run(Ort::RunOptions(), *prepBinding);
    });
  }
  // The tensor does not own its data: buf does. CreateTensor throws if buf holds fewer elements
  // than the shape needs.
  auto bind = [&](const char* name, std::vector<float>& buf, std::vector<int64_t> shape, bool output = false) {
    bound.push_back(Ort::Value::CreateTensor<float>(mem, buf.data(), buf.size(), shape.data(), shape.size()));
    if (output) binding->BindOutput(name, bound.back());
    else binding->BindInput(name, bound.back());
  };
  if (featureSynth) {
    bind("fs_red", fsRed, {b, 64, 64, 64});
    bind("pooled", pooled, {b, 64, 32, 32});
    bind("kd", kpDriving, {b, kHostKpRows, 3});
    bind("ks", kpSource, {b, kHostKpRows, 3});
  } else {
    bind("pooled64", pooled, {b, 64, 32, 32});
    // With a ring, the per-frame session takes the boundary tensor in place of P_rgb, and render
    // binds that for each frame.
    if (!ring) bind("P_rgb", P, {b, 3, c, c});
    bind("kp_driving", kpDriving, {b, kHostKpRows, 3});
    bind("kp_source", kpSource, {b, kHostKpRows, 3});
  }
  bind("rgb", out, {b, 3, c, c}, true);
  // Any graph the binding rewrote reads the canvas, feature-synth ones too.
  if (lipBound) {
    // The canvas is allocated before bind takes its address. Its initial ones are overwritten for
    // every batch item before a run.
    lipCanvas.assign(static_cast<size_t>(b) * static_cast<size_t>(c) * static_cast<size_t>(c), 1.0f);
    bind("lip_delivery", lipCanvas, {b, 1, c, c});
  }
}

// Either completes with a session ready to run or throws. Crop, identity and the lip contour are
// set before buildSession because the load pipeline reads them.
Renderer::Renderer(const Manifest& m, const Identity& identity, const std::string& modelKey, int threads,
                   const std::string& epText)
    : impl_(std::make_unique<Impl>()) {
  Impl& r = *impl_;
  r.identity = &identity;
  r.crop = m.crop;
  threads = workerThreads(threads);

  std::string e = epText;
  const char* convBackend = std::getenv("QV_CONV_BACKEND");
  // The environment variable counts only when the caller names no provider; an explicit neon
  // request is handled the same way. Both end up on the default CPU provider.
  if (epText == "neon" || (epText.empty() && convBackend && std::strcmp(convBackend, "neon") == 0)) {
    std::fprintf(stderr, "[qv] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n");
    e.clear();
  }
  if (!m.lipTemplate.empty())
    r.lip = std::make_unique<tessera::LipContour>(tessera::LipContour::fromTemplateJson(m.lipTemplate, m.crop));

  try {
    r.buildSession(m, modelKey, threads, e);
  } catch (const std::exception& ex) {
    // Only a CoreML request has a fallback. For any other provider the error goes to the caller
    // unchanged.
    if (!e.starts_with("coreml")) throw;
    std::fprintf(stderr, "[qv] CoreML EP session refused: %s \xE2\x80\x94 falling back to the ORT CPU EP\n", ex.what());
    // The input contracts are checked after this block, so a keypoint or batch mismatch is never
    // retried on the CPU.
    r.session.reset();
    r.buildSession(m, modelKey, threads, "");
  }

  r.readInputContracts(m, modelKey);
  r.sizeBuffers();
  r.bindBuffers(m, modelKey);
}

Renderer::~Renderer() = default;

int Renderer::batch() const { return impl_->batch; }
const char* Renderer::ep() const { return impl_->ep.c_str(); }
const char* Renderer::backend() const { return "ort"; }
const char* Renderer::directorNote() const { return ""; }

// si holds n source indices, and both keypoint arrays hold n x kKpFloats floats. The result points
// to n consecutive crops in the renderer's own buffer, valid until the next call or the renderer's
// destruction.
const float* Renderer::render(const int32_t* si, const float* kpSource, const float* kpDriving, int n) {
  Impl& r = *impl_;
  if (n < 1 || n > r.batch) throw std::runtime_error("render: bad n");
  // An index outside the identity would read outside its mappings.
  for (int k = 0; k < n; ++k)
    if (si[k] < 0 || si[k] >= r.identity->NT) throw std::runtime_error("render: bad si " + std::to_string(si[k]));

  const size_t canvas = static_cast<size_t>(r.crop) * static_cast<size_t>(r.crop);
  if (r.ring) {
    // The hoist is made for batch-1 graphs only.
    r.binding->BindInput(r.boundary.c_str(), r.ring->acquire(si[0]));
    halfToFloat(r.identity->pooled64(si[0]), r.pooled.data(), kPooledElems);
    std::copy_n(kpSource, kKpFloats, r.kpSource.data());
    std::copy_n(kpDriving, kKpFloats, r.kpDriving.data());
    if (r.lipBound) r.lip->contourF32Canvas(kpDriving, r.lipCanvas.data());
    // Requested before the run, so the ring's prefetch thread can prepare the predicted source
    // while this frame is being inferred.
    r.ring->request(r.predictor.next(si[0], r.identity->NT));
  } else {
    // The graph's batch is fixed, so short calls are padded with the last real item. With batch 4
    // and n = 2, slots 0 and 1 are filled from the caller, slot 2 copies slot 1 and slot 3 copies
    // slot 2.
    for (int k = 0; k < r.batch; ++k) {
      const int j = std::min(k, n - 1);
      const size_t item = static_cast<size_t>(k);
      // Copies the slot before this one, which avoids converting the same source again. It is
      // called only for k >= n >= 1, so item - 1 cannot wrap below zero.
      auto repeat = [&](std::vector<float>& v, size_t elems) {
        std::copy_n(v.begin() + static_cast<ptrdiff_t>((item - 1) * elems), elems,
                    v.begin() + static_cast<ptrdiff_t>(item * elems));
      };
      if (k < n) {
        halfToFloat(r.identity->pooled64(si[j]), &r.pooled[item * kPooledElems], kPooledElems);
        if (r.featureSynth) halfToFloat(r.identity->fsRed(si[j]), &r.fsRed[item * kFsRedElems], kFsRedElems);
        else r.identity->PToFloat(si[j], &r.P[item * r.pElems]);
        if (r.lipBound) r.lip->contourF32Canvas(kpDriving + static_cast<size_t>(j) * kKpFloats, &r.lipCanvas[item * canvas]);
      } else {
        repeat(r.pooled, kPooledElems);
        if (r.featureSynth) repeat(r.fsRed, kFsRedElems);
        else repeat(r.P, r.pElems);
        if (r.lipBound) repeat(r.lipCanvas, canvas);
      }
      // Padded slots take their keypoints from the caller's item j = n - 1, matching the image
      // data repeated above.
      std::copy_n(kpSource + static_cast<size_t>(j) * kKpFloats, kKpFloats, &r.kpSource[item * kKpFloats]);
      std::copy_n(kpDriving + static_cast<size_t>(j) * kKpFloats, kKpFloats, &r.kpDriving[item * kKpFloats]);
    }
  }

  const double t0 = nowMs();
  r.session->Run(r.runOptions, *r.binding);
  // Covers the session run alone, without input filling or the check below; the destructor prints
  // the mean when profiling.
  r.runMs += nowMs() - t0;
  r.runs += 1;
  // Only the n requested crops are checked; padded ones are not part of the result. One bad crop
  // fails the whole call.
  for (int k = 0; k < n; ++k)
    if (holdsNonFinite(&r.out[static_cast<size_t>(k) * r.pElems], r.pElems))
      throw std::runtime_error("Renderer: the director's crop " + std::to_string(k) +
                               " holds a non-finite value (NaN or infinity) \xE2\x80\x94 refusing to paste it");
  return r.out.data();
}

}  // namespace qv
