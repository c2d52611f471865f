/*
 * Builds renderers from a tiny bundle and checks what a caller can observe: the provider name, the
 * exact refusal text, the lines printed to standard error, and the contents of the output buffer.
 * Most tests go through build(), which turns one construction into plain strings, so that success
 * and refusal are compared in the same way. The last test instead keeps a renderer alive and calls
 * render() on it repeatedly. QV_CONV_BACKEND is shared by the whole process, so the provider test
 * sets or clears it for each case and clears it again at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "qv/qv_identity.h"
#include "qv/qv_renderer.h"
#include "render/qv_ort_options.h"
#include "tiny_bundle.h"

namespace {

// A construction that throws leaves ep empty, and one that succeeds leaves refusal empty, so a
// test can tell the two outcomes apart by comparing strings.
struct Built {
  std::string ep;       // ep() of the renderer, empty when refused
  std::string refusal;  // what() of the refusal
  std::string err;      // standard error of the construction
};

// The manifest and the identity are loaded outside the try block, so an exception from either
// reaches the test itself and is not recorded as a refusal of the renderer.
Built build(const std::string& dir, const std::string& key, const std::string& ep) {
  qv::Manifest m = qv::loadManifest(dir);
  qv::Identity id(m);
  Built b;
  // Capture begins after the loading, so err holds nothing the loaders print. gtest allows only
  // one stderr capture at a time, which is why the catch below falls through to
  // GetCapturedStderr() and does not return early.
  testing::internal::CaptureStderr();
  try {
    // The renderer lives only inside the try block, so it is destroyed before the capture ends and
    // anything its destructor prints lands in err too.
    qv::Renderer r(m, id, key, 1, ep);
    b.ep = r.ep();
    EXPECT_STREQ(r.backend(), "ort");
    EXPECT_STREQ(r.directorNote(), "");
  } catch (const std::exception& e) {
    b.refusal = e.what();
  }
  b.err = testing::internal::GetCapturedStderr();
  return b;
}

const std::string kCpuLine = "[qv] director ep=cpu (ORT CPU EP)\n";
const std::string kNeonLine = "[qv] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n";

TEST(Renderer, ExecutionProviderTexts) {
  // The text starts with the quote that closes the provider name, so the cases below supply
  // "Renderer: ep 'xnnpack" or the same with ":fp16" and append this shared tail.
  const std::string xnnpack =
      "' is REFUSED. This renderer rewrites its graph to corvatel custom-domain nodes "
      "(com.corvatel::GridSampleFast, and com.corvatel::WarpDirector wherever QV_WARP_NODE is on), and ORT's "
      "XNNPACK execution provider SEGFAULTS while partitioning a graph that carries them \xE2\x80\x94 measured "
      "2026-09-15 on a published tarnith2-android AAR, null deref inside libonnxruntime.so at session create, on "
      "both a door-served and a hand-staged copy of the same identity. It is a signal, not an exception, so it "
      "cannot be caught and reported. Use the default ep (\"\", the ORT CPU EP), which opens the same bundle on "
      "the same bytes.";
  struct Case {
    const char* ep;
    const char* convBackend;
    std::string ep_;       // expected ep(), empty when refused
    std::string refusal;
    std::string errPrefix; // expected start of standard error
  };
  // NEON can be requested by argument or by environment with the same notice, while "neon2" in the
  // environment is passed over without it. "cpu" is what ep() reports but is not accepted as a
  // request, and it is refused without the NEON notice even when the environment asks for neon.
  const Case cases[] = {
      {"", nullptr, "cpu", "", ""},
      {"neon", nullptr, "cpu", "", kNeonLine},
      {"", "neon", "cpu", "", kNeonLine},
      {"", "neon2", "cpu", "", ""},
      {"cpu", nullptr, "", "Renderer: unknown ep 'cpu'", ""},
      {"cpu", "neon", "", "Renderer: unknown ep 'cpu'", ""},
      {"xnnpack", nullptr, "", "Renderer: ep 'xnnpack" + xnnpack, ""},
      {"xnnpack:fp16", nullptr, "", "Renderer: ep 'xnnpack:fp16" + xnnpack, ""},
      {"coreml", nullptr, "cpu", "", "[qv] CoreML EP session refused: "},
      {"coreml:gpu", nullptr, "cpu", "", "[qv] CoreML EP session refused: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ep '") + c.ep + "'" + (c.convBackend ? std::string(" QV_CONV_BACKEND=") + c.convBackend : ""));
    // Clearing the variable matters as much as setting it: otherwise the "neon" of one case would
    // still be in force for the next case that has no value.
    if (c.convBackend) setenv("QV_CONV_BACKEND", c.convBackend, 1);
    else unsetenv("QV_CONV_BACKEND");
    Built b = build(QV_TINY_BUNDLE, "b1", c.ep);
    EXPECT_EQ(b.ep, c.ep_);
    EXPECT_EQ(b.refusal, c.refusal);
    EXPECT_EQ(b.err.substr(0, c.errPrefix.size()), c.errPrefix);
    // An empty prefix makes the comparison above succeed for whatever was printed, so these cases
    // check separately that the NEON notice is absent.
    if (c.errPrefix.empty()) EXPECT_EQ(b.err.find(kNeonLine), std::string::npos);
    // The load-time pipeline's notices come between; the provider line ends every build.
    if (!b.ep.empty()) EXPECT_TRUE(b.err.ends_with(kCpuLine)) << b.err;
    // The reason for the refusal stands between the expected prefix and this tail and is not
    // compared. These cases need an environment in which the CoreML session cannot be created.
    if (std::string(c.ep).starts_with("coreml")) {
      EXPECT_NE(b.err.find(" \xE2\x80\x94 falling back to the ORT CPU EP\n"), std::string::npos) << b.err;
    }
  }
  unsetenv("QV_CONV_BACKEND");
}

TEST(Renderer, CoreMlComputeUnits) {
  // An empty or unknown suffix falls back to ALL, and "coreml/gpu" gives the same units as
  // "coreml:gpu", so the separator need not be a colon.
  const std::pair<const char*, const char*> cases[] = {
      {"coreml", "ALL"}, {"coreml:", "ALL"}, {"coreml:cpu", "CPUOnly"}, {"coreml:gpu", "CPUAndGPU"},
      {"coreml:ane", "CPUAndNeuralEngine"}, {"coreml:xyz", "ALL"}, {"coreml/gpu", "CPUAndGPU"},
  };
  for (auto [ep, units] : cases) EXPECT_EQ(qv::coremlComputeUnits(ep), units) << ep;
  EXPECT_EQ(qv::coremlCacheDir("/b"), "/b/.coreml_cache/ort1.26.0");
}

TEST(Renderer, InputContracts) {
  const std::string path = std::string(QV_TINY_BUNDLE) + "/model_";
  // Whatever is passed as extra is placed directly before "REFUSING", so it must be empty or end
  // with a space, as widthRow does.
  auto mismatch = [&](const std::string& key, const std::string& name, int rows, const std::string& extra) {
    return "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + path + key + ".onnx \xE2\x80\x94 the graph declares " +
           name + " with " + std::to_string(rows) + " keypoint rows, and this renderer feeds 21 (qv::kHostKpRows, "
           "qv/qv). " + extra + "REFUSING AT LOAD rather than dying inside ORT at the first Run. This build must "
           "not have been published to a host that links this renderer: training/recipe/host_kp_contract is the "
           "publish gate that exists to prevent it.";
  };
  const std::string widthRow =
      "That is the recipe_v4 / kd_v4 shape: row 21 is the WIDTH ROW (wn, seal, 0), fed from the a2x encoder's "
      "second output. This engine has no width feed (see qv_a2x_width / qv_a2x_pull_wn in qv/qv_a2x, which "
      "nothing on this path calls yet), so it cannot drive this director. ";
  // The key selects the file, so "kp20" loads model_kp20.onnx, and an empty refusal means that the
  // construction must succeed. The batch cases sit on both sides of the limit: 32 is accepted and
  // 33 is refused.
  const std::pair<const char*, std::string> cases[] = {
      {"kp20", mismatch("kp20", "kp_driving", 20, "")},
      {"kp22", mismatch("kp22", "kp_driving", 22, widthRow)},
      {"kpopen", ""},
      {"openbatch", "pooled64 input not found / bad shape"},
      {"batch32", ""},
      {"batch33", "Renderer: " + path + "batch33.onnx declares a batch of 33 on pooled64; this renderer serves "
                  "batches of 1 to 32"},
      {"batch100000", "Renderer: " + path + "batch100000.onnx declares a batch of 100000 on pooled64; this "
                      "renderer serves batches of 1 to 32"},
      {"fs", "FeatSynth graph but bundle lacks fs_red.f16"},
      {"none", "Renderer: cannot open " + path + "none.onnx"},
  };
  for (const auto& [key, refusal] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(build(QV_TINY_BUNDLE, key, "").refusal, refusal);
  }
}

// A feature-synth member without P.f16 satisfies the identity, but not a graph that wants P_rgb.
TEST(Renderer, NoWarpPriorIsRefused) {
  // The test deletes and adds files, so it works on a copy and leaves the bundle used by the other
  // tests as it was.
  const std::string dir = qv::test::tinyBundleCopy();
  std::filesystem::remove(dir + "/P.f16");
  // The file has 4 * 524288 = 2097152 bytes. It lets the identity load without P.f16, and it is
  // also what the "fs" graph was refused for lacking in InputContracts, so the same directory
  // refuses "b1" and accepts "fs".
  qv::test::writeText(dir + "/fs_red.f16", std::string(4 * 524288, '\0'));
  EXPECT_EQ(build(dir, "b1", "").refusal,
            "m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor fs_red.f16, nor a "
            "P_hevc.mov to play in place is present, so qv::Identity mapped NOTHING and Identity::P(si) would be an "
            "offset from a null pointer \xE2\x80\x94 a SEGFAULT on the first frame, not a refusal. REFUSING to "
            "create a session.");
  EXPECT_EQ(build(dir, "fs", "").refusal, "");
}

// A short batch repeats its last item, and every output item depends on its inputs.
TEST(Renderer, ShortBatchRepeatsTheLastItem) {
  qv::Manifest m = qv::loadManifest(QV_TINY_BUNDLE);
  qv::Identity id(m);
  qv::Drive d = qv::loadDrive(m);
  qv::Renderer r(m, id, "b4", 1, "");
  ASSERT_EQ(r.batch(), 4);
  // Number of floats in one output item: 3 * 16 * 16 = 768.
  const size_t item = 3 * 16 * 16;
  const int32_t si[2] = {0, 3};
  // Two items of 21 keypoint rows with 3 values each make 2 * 21 * 3 = 126 floats. They are copied
  // so that kd can be changed below without touching the loaded drive.
  std::vector<float> ks(d.xs.begin(), d.xs.begin() + 126), kd(d.xd.begin(), d.xd.begin() + 126);
  const float* out = r.render(si, ks.data(), kd.data(), 2);
  // A copy is needed because render() hands out the same buffer on the next call, as checked
  // below, and would overwrite these results.
  std::vector<float> first(out, out + 4 * item);
  EXPECT_NE(std::memcmp(&first[0], &first[item], item * sizeof(float)), 0);
  for (int k = 2; k < 4; ++k) EXPECT_EQ(std::memcmp(&first[item], &first[k * item], item * sizeof(float)), 0) << k;

  // Same pointer, new contents; one changed keypoint changes the crop.
  kd[0] += 0.25f;
  // The source index is still 0, so the changed keypoint is the only difference from the inputs
  // that gave item 0 of the first call. With n = 1 only that item is compared.
  EXPECT_EQ(r.render(si, ks.data(), kd.data(), 1), out);
  EXPECT_NE(std::memcmp(out, first.data(), item * sizeof(float)), 0);
  // Now the keypoints stay and the source index goes from 0 to 1, which shows that the output
  // depends on the index as well.
  const int32_t other[1] = {1};
  std::vector<float> again(out, out + item);
  r.render(other, ks.data(), kd.data(), 1);
  EXPECT_NE(std::memcmp(out, again.data(), item * sizeof(float)), 0);

  // With a batch of 4, the values 0 and 5 lie just outside the accepted range of 1 to 4.
  for (int n : {0, 5}) {
    try {
      r.render(si, ks.data(), kd.data(), n);
      ADD_FAILURE() << n;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "render: bad n");
    }
  }
  // Index 3 was accepted in the first call and 4 must throw. Only the exception type is checked
  // here, not its text.
  const int32_t outside[1] = {4};
  EXPECT_THROW(r.render(outside, ks.data(), kd.data(), 1), std::runtime_error);
}

}  // namespace
