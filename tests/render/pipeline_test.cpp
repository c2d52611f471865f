/*
 * Builds renderers from small bundles under different environment switches, model variants and lip
 * templates, and checks both the "[qv]" notices printed while loading and the pixels rendered
 * afterwards. The expected notices come from the string builders and constants at the top, which
 * must match the engine's text byte for byte. The expected pixels come from Reference, which runs
 * model bytes directly on ONNX Runtime and gets the same inputs as the renderer. Standard error is
 * captured only around construction, because that is when the notices are printed. The switches
 * and the working directory belong to the whole process, so they have to be set before a renderer
 * is built.
 */
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qv/qv_custom_ops.h"
#include "qv/qv_identity.h"
#include "qv/qv_model_rewrite.h"
#include "qv/qv_renderer.h"
#include "qv/qv_tessera_geometry.h"
#include "tiny_bundle.h"

namespace {

// A UTF-8 em dash with a space on each side. It must stay above the other string constants:
// kWarpUnregistered and kHoistSkipped are built from it at start-up, and initialisation within one
// source file follows the order of definition.
const std::string kDash = " \xE2\x80\x94 ";

// Expected when the bundle has no lip template. Only the model key varies, so a bundle that gains
// a template needs a different expectation.
std::string ellipse(const std::string& key) {
  return "[qv] !!! compose alpha: ELLIPSE (" + key + ")" + kDash +
         "this bundle carries no lip_template.v1.json, so the director generates the over-covering elliptical "
         "region the contour replaces. BACKFILL IT: models/tarnith-2/tools/carry_lip_template_fleet";
}
// dims is the printed shape of the boundary tensor, brackets included, for example "[1,6,16,16]"
// for 'source_planes' in b1.
std::string hoisted(const std::string& boundary, const std::string& dims, const std::string& key) {
  return "[qv] source-cone hoist: '" + boundary + "' " + dims +
         " leaves the per-frame graph and is prefetched per SOURCE FRAME on one spare core (" + key + ")";
}
// reason is the whole tail after the colon, so a test pins the cause of the refusal as well as the
// refusal itself.
std::string hoistRefused(const std::string& key, const std::string& reason) {
  return "[qv] source-cone hoist NOT applied (" + key + "): " + reason;
}
// The count of 1 is fixed here, so a fixture graph with two rewritten GridSample nodes would fail
// the comparison.
std::string gsRewritten(const std::string& key) {
  return "[qv] std GridSample -> com.corvatel::GridSampleFast load-time rewrite: 1 node(s) (" + key + ")";
}
std::string headRewritten(const std::string& key) {
  return "[qv] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: 1 node(s) (" + key +
         ")" + kDash +
         "the same filter to fp32 round-off; ORT's cubic Resize kernel is the pole on every CPU-class EP and no "
         "CoreML/NNAPI EP can claim it";
}
// The key b1 is part of this text, as it is in kHoistSkipped, so neither constant can serve a case
// for another model.
const std::string kGsDisabled =
    "[qv] QV_GS_REWRITE=0: load-time std GridSample -> com.corvatel::GridSampleFast rewrite DISABLED (b1); the "
    "custom op is still registered, so a baked bundle loads and runs its baked kernel. A standard bundle now runs "
    "ORT's own GridSample.";
const std::string kWarpMoved =
    "[qv] director warp -> com.corvatel::WarpDirector (8 nodes removed, the source cone with them)";
const std::string kWarpUnregistered = "[qv] director warp NOT moved to one node (QV_GS_FAST=0 leaves "
                                      "com.corvatel::WarpDirector unregistered)" + kDash +
                                      "the graph loads exactly as it did before";
const std::string kHoistSkipped = "[qv] source-cone hoist SKIPPED (b1): the warp node subsumes the cone" + kDash +
                                  "there is nothing left to hoist";
// Closes the notice list of every build that succeeds here. A build that is refused never gets
// this far.
const std::string kCpu = "[qv] director ep=cpu (ORT CPU EP)";

// The engine's own lines of a captured standard error (the runtime's log lines are left out).
std::vector<std::string> notices(const std::string& err) {
  // Order and duplicates are kept, so a notice printed twice or too early fails the comparison. A
  // line counts only when "[qv]" stands at its very start.
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("[qv]")) lines.push_back(line);
  return lines;
}

// Null removes the variable while "" sets it to an empty value. The table below relies on the
// difference to show that an empty QV_WARP_NODE behaves like an unset one.
void setEnv(const char* name, const char* value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

// One frame of flat model inputs: pooled holds 64 x 32 x 32 = 65536 floats, prior holds 3 x crop x
// crop (768 for crop 16), and ks and kd hold 21 x 3 = 63 each.
struct Inputs {
  std::vector<float> pooled, prior, ks, kd;
};

// A file that cannot be opened gives an empty vector rather than an error, so a wrong path shows
// up later, when the runtime is handed no model.
std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A bare runtime run of model bytes, with the engine's domain registered.
class Reference {
 public:
  Reference(const std::vector<uint8_t>& bytes, int crop) : crop_(crop) {
    Ort::SessionOptions o;
    o.SetIntraOpNumThreads(1);
    o.SetInterOpNumThreads(1);
    // Needed for stored graphs that already contain com.corvatel nodes, such as "baked": without
    // the registration no kernel could be bound and the session could not be created.
    qv::registerGridSampleFast(o);
    session_ = std::make_unique<Ort::Session>(env_, bytes.data(), bytes.size(), o);
  }
  // lip: the "lip_delivery" input [1, 1, crop, crop] of a graph that has one.
  std::vector<float> run(Inputs& in, std::vector<float>* lip = nullptr) {
    // The tensors below wrap the callers' vectors without copying them, so in and lip must stay
    // alive and unresized until Run returns.
    const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const int64_t s0[] = {1, 64, 32, 32}, s1[] = {1, 3, crop_, crop_}, s2[] = {1, 21, 3};
    std::vector<Ort::Value> v;
    v.push_back(Ort::Value::CreateTensor<float>(mem, in.pooled.data(), in.pooled.size(), s0, 4));
    v.push_back(Ort::Value::CreateTensor<float>(mem, in.prior.data(), in.prior.size(), s1, 4));
    // The driving keypoints go before the source ones. The order of the pushes has to match the
    // names array, because the runtime pairs values with names by position, and swapping two
    // tensors of equal shape would raise no error.
    v.push_back(Ort::Value::CreateTensor<float>(mem, in.kd.data(), 63, s2, 3));
    v.push_back(Ort::Value::CreateTensor<float>(mem, in.ks.data(), 63, s2, 3));
    const int64_t s3[] = {1, 1, crop_, crop_};
    if (lip) v.push_back(Ort::Value::CreateTensor<float>(mem, lip->data(), lip->size(), s3, 4));
    // Five names are listed, but Run is told v.size(), so without a lip mask only the first four
    // are read and "lip_delivery" is never mentioned to a graph that lacks it.
    const char* names[] = {"pooled64", "P_rgb", "kp_driving", "kp_source", "lip_delivery"};
    const char* out[] = {"rgb"};
    auto r = session_->Run(Ort::RunOptions{}, names, v.data(), v.size(), out, 1);
    const float* p = r[0].GetTensorData<float>();
    // Copied out because the runtime's output tensor is released when r goes out of scope.
    return std::vector<float>(p, p + 3 * crop_ * crop_);
  }

 private:
  // Declared before session_ so that it is destroyed after it: a session must not outlive its
  // environment.
  Ort::Env env_{ORT_LOGGING_LEVEL_ERROR, "reference"};
  std::unique_ptr<Ort::Session> session_;
  int64_t crop_;
};

// The length is taken from b because a is the renderer's bare pointer, which must reach at least
// b.size() floats. An empty b gives 0.
float maxDiff(const float* a, const std::vector<float>& b) {
  float d = 0;
  for (size_t i = 0; i < b.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// Renders over a random walk of source frames (jumps, bounces, repeats) that must match the stored
// graph frame by frame, so a hoisted render that reads another frame's boundary shows.
void expectRendersLike(qv::Renderer& r, const std::vector<uint8_t>& stored, const qv::Identity& id,
                       const qv::Drive& d, float tolerance) {
  const size_t pElems = 3 * 16 * 16;
  Reference ref(stored, 16);
  // The fixed seed makes the walk repeatable, so the render number in a failure message leads to
  // the same frame on the next run.
  std::mt19937 rng(5);
  int s = 0;
  for (int i = 0; i < 40; ++i) {
    const int roll = static_cast<int>(rng() % 8);
    // Out of eight rolls, four step forward, two step back, one repeats the frame and one jumps
    // anywhere. Adding NT before the step back keeps the remainder non-negative: with NT = 4,
    // going back from 0 gives (0 + 4 - 1) % 4 = 3.
    s = roll < 4 ? (s + 1) % id.NT : roll < 6 ? (s + id.NT - 1) % id.NT : roll < 7 ? s : static_cast<int>(rng() % id.NT);
    // Drawn independently of the source frame, so keypoints also meet source frames that the drive
    // track never pairs them with.
    const size_t f = rng() % static_cast<size_t>(d.frames);
    Inputs in;
    in.pooled.resize(65536);
    in.prior.resize(pElems);
    qv::halfToFloat(id.pooled64(s), in.pooled.data(), in.pooled.size());
    qv::halfToFloat(id.P(s), in.prior.data(), pElems);
    // Each drive frame takes 63 consecutive floats, so frame 2 covers elements 126 to 188.
    in.ks.assign(d.xs.begin() + 63 * f, d.xs.begin() + 63 * (f + 1));
    in.kd.assign(d.xd.begin() + 63 * f, d.xd.begin() + 63 * (f + 1));
    const int32_t si = s;
    const float* out = r.render(&si, in.ks.data(), in.kd.data(), 1);
    // A failed ASSERT leaves only this helper. The calling test goes on to its next case.
    ASSERT_LE(maxDiff(out, ref.run(in)), tolerance) << "render " << i << " source " << s;
  }
}

// The inference runtime's own warnings in a captured standard error.
bool runtimeWarned(const std::string& err) { return err.find("[W:onnxruntime") != std::string::npos; }

// An empty refusal means that the build must succeed. Otherwise it is the full text of the
// exception.
struct Case {
  const char* key;
  std::vector<std::pair<const char*, const char*>> env;  // unset when the value is null
  std::string refusal;
  std::vector<std::string> lines;
  float tolerance;  // against the stored graph; below 0: not rendered
};

// Each switch of the pipeline against the graph as stored: the notices in order, no warning of the
// runtime (a split model that kept an initializer it does not read draws one), and the renders.
TEST(LoadPipeline, SwitchesNoticesAndEquivalence) {
  const std::string baked = "Renderer: QV_GS_FAST=0 (or CORVATEL_TARNITH2_GRIDSAMPLE_FAST=0, which sets it) was "
                            "asked for, but " + std::string(QV_TINY_BUNDLE) + "/model_baked.onnx has "
                            "com.corvatel::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op "
                            "registration, so there would be no kernel to bind and this session would die inside "
                            "ORT with 'GridSampleFast(-1) is not a registered function/op'. There is no "
                            "standard-GridSample arm on this bundle to measure: the artifact itself is "
                            "non-standard. Run the A/B on a STANDARD-ONNX bundle (the shipping format since "
                            "INFERENCE_STANDARDIZATION.md #1), or unset the flag to load this one.";
  const std::string cone = "'source_planes'";
  // The notices of an unswitched b1 load, in printing order. QV_WARP_NODE set to "0" or to nothing
  // must give the same list, which pins both values as off.
  const std::vector<std::string> plain = {ellipse("b1"), hoisted("source_planes", "[1,6,16,16]", "b1"),
                                          gsRewritten("b1"), headRewritten("b1"), kCpu};
  // The tolerance follows what the load changes. The head and GridSample rewrites agree with the
  // stored graph only to float round-off, hence 1e-5, while "baked" is merely hoisted and gets
  // 1e-6. The b4 case is not rendered, since the helper feeds batch 1 and that graph declares 4.
  const Case cases[] = {
      {"b1", {}, "", plain, 1e-5f},
      {"b1", {{"QV_WARP_NODE", "0"}}, "", plain, 1e-5f},
      {"b1", {{"QV_WARP_NODE", ""}}, "", plain, 1e-5f},
      {"b1", {{"QV_GS_REWRITE", "0"}}, "", {kGsDisabled, ellipse("b1"), hoisted("source_planes", "[1,6,16,16]", "b1"),
                                            headRewritten("b1"), kCpu}, 1e-5f},
      {"b1", {{"QV_GS_FAST", "0"}}, "", {ellipse("b1"), hoisted("source_planes", "[1,6,16,16]", "b1"),
                                         headRewritten("b1"), kCpu}, 1e-5f},
      // Catmull-Rom in place of the bilinear sample and its detail term: close, not equal.
      {"b1", {{"QV_WARP_NODE", "yes"}}, "", {kWarpMoved, ellipse("b1"), kHoistSkipped, headRewritten("b1"), kCpu},
       0.08f},
      {"b1", {{"QV_WARP_NODE", "1"}, {"QV_GS_FAST", "0"}}, "",
       {kWarpUnregistered, ellipse("b1"), hoisted("source_planes", "[1,6,16,16]", "b1"), headRewritten("b1"), kCpu},
       1e-5f},
      {"b4", {}, "", {ellipse("b4"), hoistRefused("b4", "batch-1 lever; this graph declares batch 4"),
                      gsRewritten("b4"), headRewritten("b4"), kCpu}, -1},
      // The prep session gets the engine's domains like the director: a baked cone hoists.
      {"baked", {}, "", {ellipse("baked"), hoisted("planes", "[1,6,16,16]", "baked"), kCpu}, 1e-6f},
      {"baked", {{"QV_GS_FAST", "0"}}, baked, {}, -1},
  };
  const qv::Manifest m = qv::loadManifest(QV_TINY_BUNDLE);
  const qv::Identity id(m);
  const qv::Drive d = qv::loadDrive(m);
  for (const Case& c : cases) {
    std::string trace = c.key;
    for (auto [k, v] : c.env) trace += std::string(" ") + k + "=" + (v ? v : "(unset)");
    SCOPED_TRACE(trace);
    // Set before the constructor runs and kept until the renders are done, so loading and
    // rendering see the same switches.
    for (auto [k, v] : c.env) setEnv(k, v);
    std::string refusal;
    std::unique_ptr<qv::Renderer> r;
    testing::internal::CaptureStderr();
    try {
      r = std::make_unique<qv::Renderer>(m, id, c.key, 1, "");
    } catch (const std::exception& e) {
      // The exception is held back so that the capture is closed before any check runs. r stays
      // null, which also skips the renders below.
      refusal = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(notices(err), c.lines) << err;
    EXPECT_FALSE(runtimeWarned(err)) << err;
    // The reference gets the file's bytes as stored, so any difference comes from what the
    // renderer did to the graph while loading.
    if (r && c.tolerance >= 0) expectRendersLike(*r, fileBytes(m.modelPath(c.key)), id, d, c.tolerance);
    // Cleared so that the next case starts without this one's switches.
    for (auto [k, v] : c.env) unsetenv(k);
  }
}

// External data is read beside the model inside the bundle, in the director, prep and per-frame
// sessions alike (the rewrites and the hoist all apply). The same bytes named in the working
// directory, in the bundle's parent or by an absolute path are not read: the build is refused.
TEST(LoadPipeline, ExternalDataIsReadOnlyBesideTheModel) {
  const std::string dir = qv::test::tinyBundleCopy();
  const std::filesystem::path scratch = std::filesystem::path(dir).parent_path();
  const std::string weights = qv::test::readText(dir + "/model_ext.weights");
  // The scratch directory is both the bundle's parent and, further down, the working directory.
  // Both copies hold valid weights, so a refusal is about where the file lies and not about
  // missing or damaged data.
  qv::test::writeText(scratch / "ext_up.weights", weights);
  qv::test::writeText(scratch / "ext_cwd.weights", weights);
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(scratch);
  const qv::Manifest m = qv::loadManifest(dir);
  const qv::Identity id(m);
  const qv::Drive d = qv::loadDrive(m);
  // The second value is a fragment that the refusal must contain, and null marks the one model
  // that has to load.
  const std::pair<const char*, const char*> cases[] = {
      {"ext", nullptr}, {"extcwd", "ext_cwd.weights"}, {"extup", "../ext_up.weights"}, {"extabs", "Absolute path"}};
  for (const auto& [key, refusalNames] : cases) {
    SCOPED_TRACE(key);
    std::string refusal;
    std::unique_ptr<qv::Renderer> r;
    testing::internal::CaptureStderr();
    try {
      r = std::make_unique<qv::Renderer>(m, id, key, 1, "");
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (refusalNames) {
      EXPECT_NE(refusal.find(refusalNames), std::string::npos) << refusal;
      continue;
    }
    // Fatal, because r is null after a refusal and is dereferenced below.
    ASSERT_EQ(refusal, "");
    EXPECT_EQ(notices(err), (std::vector<std::string>{ellipse(key), hoisted("source_planes", "[1,6,16,16]", key),
                                                      gsRewritten(key), headRewritten(key), kCpu}));
    // The reference is b1's graph, so the ext fixture has to compute the same function as b1, with
    // only its weights stored elsewhere.
    expectRendersLike(*r, fileBytes(m.modelPath("b1")), id, d, 1e-5f);
  }
  std::filesystem::current_path(cwd);
}

// With a lip template, the compose tail is bound to "lip_delivery" and every render rasterises the
// driven keypoints' lip contour into it, hoisted or not: frame after frame the crops equal the stored
// graph, bound as the pipeline binds it, fed with that contour. A graph without the tail keeps its
// ellipse; one whose compose canvas is not the crop is refused.
TEST(LoadPipeline, LipContourFeedsTheBoundAlpha) {
  const std::string dir = qv::test::tinyBundleCopy();
  // Eight points close to the unit circle (0.7071 squared twice is about 1). The canvas of 16
  // equals the bundle's crop, and the vertex count and feather reappear in the notice expected
  // from bound().
  const std::string tmpl =
      "{\"format\":\"lip-template-v1\",\"edge\":\"outward\",\"canvas\":16,\"feather_px\":2,\"u_canon\":"
      "[[1,0],[0.7071,0.7071],[0,1],[-0.7071,0.7071],[-1,0],[-0.7071,-0.7071],[0,-1],[0.7071,-0.7071]]}";
  qv::test::writeText(dir + "/lip_template.v1.json", tmpl);
  const qv::Manifest m = qv::loadManifest(dir);
  const qv::Identity id(m);
  const qv::Drive d = qv::loadDrive(m);
  // Parsed from the same text that was written to the bundle, so the test and the renderer
  // rasterise one and the same outline.
  const qv::tessera::LipContour contour = qv::tessera::LipContour::fromTemplateJson(tmpl, 16);

  testing::internal::CaptureStderr();
  const qv::Renderer plain(m, id, "b1", 1, "");
  const std::vector<std::string> b1 = notices(testing::internal::GetCapturedStderr());
  ASSERT_FALSE(b1.empty());
  EXPECT_EQ(b1[0], "[qv] !!! lip contour NOT bound to the compose alpha (b1): the graph does not carry the unified "
                   "compose tail" + kDash + "this session serves the graph's own ELLIPSE");

  std::string refusal;
  try {
    qv::Renderer wide(m, id, "lipwide", 1, "");
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  EXPECT_EQ(refusal, "Renderer: the director's compose canvas is 32 and this bundle's manifest declares crop 16" + kDash +
                         "refusing to bind a lip contour rasterised on the wrong canvas");

  auto bound = [](const std::string& key) {
    return "[qv] compose alpha: LIP CONTOUR (" + key + ")" + kDash +
           "Min(a, lip_delivery) bound at load, 8 verts, feather 2.0 px; the graph's ellipse is not reachable in this "
           "session";
  };
  // The two models differ in whether the source cone is hoisted, so the contour is checked with
  // and without a separate prep session.
  const struct {
    const char* key;
    std::vector<std::string> lines;
  } cases[] = {
      {"lip", {hoistRefused("lip", "expected exactly one Concat consuming P_rgb, found 0"), bound("lip"), kCpu}},
      {"lipcone", {hoisted("planes", "[1,6,16,16]", "lipcone"), bound("lipcone"), kCpu}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    testing::internal::CaptureStderr();
    qv::Renderer r(m, id, c.key, 1, "");
    EXPECT_EQ(notices(testing::internal::GetCapturedStderr()), c.lines);

    std::vector<uint8_t> bytes = fileBytes(m.modelPath(c.key));
    std::string err;
    // Edits bytes in place, so Reference has to be built after it. It binds the "lip_delivery"
    // input that Reference feeds as its fifth tensor.
    ASSERT_TRUE(qv::rewriteBindLipContour(bytes, err, nullptr, nullptr)) << err;
    Reference ref(bytes, 16);
    // A mask of ones leaves Min(a, 1) equal to a for any alpha up to 1, so this second reference
    // shows what the graph's own ellipse would have rendered.
    std::vector<float> lip(16 * 16), ellipse(16 * 16, 1.0f);
    int showsTheContour = 0;
    // Two passes over the drive, so each frame is rendered again after all the others and a
    // contour kept from another frame would show.
    for (int i = 0; i < 2 * d.frames; ++i) {
      const int f = i % d.frames;
      const int32_t s = d.si[static_cast<size_t>(f)];
      Inputs in;
      in.pooled.resize(65536);
      in.prior.resize(3 * 16 * 16);
      qv::halfToFloat(id.pooled64(s), in.pooled.data(), in.pooled.size());
      qv::halfToFloat(id.P(s), in.prior.data(), in.prior.size());
      in.ks.assign(d.xs.begin() + 63 * f, d.xs.begin() + 63 * (f + 1));
      in.kd.assign(d.xd.begin() + 63 * f, d.xd.begin() + 63 * (f + 1));
      // Drawn from the driving keypoints, not the source ones, and refilled for each frame before
      // the reference reads it.
      contour.contourF32Canvas(in.kd.data(), lip.data());
      const float* out = r.render(&s, in.ks.data(), in.kd.data(), 1);
      EXPECT_LE(maxDiff(out, ref.run(in, &lip)), 1e-6f) << "render " << i;
      // Adds 1 when the render is clearly different from the ellipse version. Without this count,
      // a fixture in which both masks looked alike would pass the comparison above and prove
      // nothing.
      showsTheContour += maxDiff(out, ref.run(in, &ellipse)) > 1e-3f;
    }
    EXPECT_EQ(showsTheContour, 2 * d.frames);  // the fixture tells the contour from the ellipse on every frame
  }
}

}  // namespace
