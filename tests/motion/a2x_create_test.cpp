// Creation of an a2x stream: files, meta keys, environment, thread count and every refusal text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "a2x_fixture.h"
#include "tests/bundle/opq_writer.h"
#include "motion/qv_a2x_stream.h"
#include "qv/qv_a2x.h"
#include "qv/qv_pool.h"

namespace {

using qv::test::MotionDir;
using qv::test::makeMotionDir;

// Builds motion directories on disk, opens streams from them and judges each creation by three
// things: the returned handle, the calling thread's last error text and the captured stderr. The
// fixture names an encoder through W2V_ONNX and gives each test a scratch directory; a test then
// alters a MotionDir or the environment before it calls qv_a2x_create. The encoder is shared by
// the whole process and, once loaded, serves creations even with W2V_ONNX unset or changed. The
// tests that expect a refusal for the unset variable therefore need a process in which nothing has
// loaded it yet.
struct A2xCreate : ::testing::Test {
  void SetUp() override {
    setenv("W2V_ONNX", qv::test::a2xModel("w2v8.onnx").c_str(), 1);
    dir = qv::test::scratchDir();
  }
  std::string dir;
};

TEST_F(A2xCreate, RefusalsCarryTheirExactTexts) {
  // Each case edits a default MotionDir, so just the edited field can cause the refusal. The table
  // files are refused when too short but not when too long: h 4 needs 2 x 4 = 8 position floats
  // and one row gives 4; the norm needs 63 means plus 63 scales, so 126 passes and 125 fails; a
  // target of 64 floats holds one frame of 63 and 62 holds none. In the large window case
  // 1073741824 x 6 is 6442450944, which would wrap to -2147483648 in 32 bits.
  struct Case {
    const char* name;
    std::function<void(MotionDir&)> change;
    std::string expect;  // empty: the stream is created
  } cases[] = {
      {"ok", [](MotionDir&) {}, ""},
      {"zero reach", [](MotionDir& m) { m.meta = R"({"h": 4, "window": 0, "left": 0})"; }, ""},
      {"no left", [](MotionDir& m) { m.meta = R"({"h": 4, "window": 1})"; },
       "qv_a2x_create: meta lacks causal window/left (not a streaming a2x)"},
      {"window -1", [](MotionDir& m) { m.meta = R"({"h": 4, "window": -1, "left": 2})"; },
       "qv_a2x_create: meta lacks causal window/left (not a streaming a2x)"},
      {"layers -1", [](MotionDir& m) { m.meta = R"({"h": 4, "window": 1, "left": 2, "layers": -1})"; },
       "qv_a2x_create: meta layers negative"},
      {"pos short", [](MotionDir& m) { m.posRows = 1; }, "qv_a2x_create: pos/norm/xs_target read failed"},
      {"h 0", [](MotionDir& m) { m.meta = R"({"h": 0, "window": 1, "left": 2})"; },
       "qv_a2x_create: pos/norm/xs_target read failed"},
      {"h negative", [](MotionDir& m) { m.meta = R"({"h": -4, "window": 1, "left": 2})"; },
       "qv_a2x_create: pos/norm/xs_target read failed"},
      {"norm 126", [](MotionDir& m) { m.norm.assign(126, 1.0f); }, ""},
      {"norm 125", [](MotionDir& m) { m.norm.assign(125, 1.0f); }, "qv_a2x_create: pos/norm/xs_target read failed"},
      {"target 64", [](MotionDir& m) { m.targetFloats = 64; }, ""},
      {"target 62", [](MotionDir& m) { m.targetFloats = 62; }, "qv_a2x_create: pos/norm/xs_target read failed"},
      {"target empty", [](MotionDir& m) { m.targetFloats = 0; }, "qv_a2x_create: pos/norm/xs_target read failed"},
      // Spans are window or left times layers: formed in 32 bits they would overflow.
      {"window x layers beyond any stream",
       [](MotionDir& m) { m.meta = R"({"h": 4, "window": 1073741824, "left": 2, "layers": 6})"; },
       "qv_a2x_create: meta window/left x layers too large: 6442450944/12 frames"},
      {"window beyond 32 bits", [](MotionDir& m) { m.meta = R"({"h": 4, "window": 4294967297, "left": 2})"; },
       "qv_a2x_create: a2x_meta.json: \"window\" 4294967297 out of range"},
  };
  for (const Case& c : cases) {
    MotionDir m;
    c.change(m);
    // Every case needs a directory of its own: makeMotionDir copies the models with copy_file,
    // which throws when the destination already exists.
    const std::string d = makeMotionDir(dir + "/" + c.name, m);
    qv_a2x* s = qv_a2x_create(d.c_str(), 1);
    if (c.expect.empty()) {
      EXPECT_NE(s, nullptr) << c.name << ": " << qv_a2x_last_error();
    } else {
      EXPECT_EQ(s, nullptr) << c.name;
      EXPECT_EQ(std::string(qv_a2x_last_error()), c.expect) << c.name;
    }
    // Runs after refusals too, so destroy has to accept null.
    qv_a2x_destroy(s);
  }

  std::filesystem::create_directories(dir + "/nometa");
  EXPECT_EQ(qv_a2x_create((dir + "/nometa").c_str(), 1), nullptr);
  EXPECT_EQ(std::string(qv_a2x_last_error()), "qv_a2x_create: a2x_meta.json missing in " + dir + "/nometa");
  // A meta file of zero length is reported with the same text as one that is not there.
  MotionDir emptyMeta;
  emptyMeta.meta = "";
  makeMotionDir(dir + "/emptymeta", emptyMeta);
  EXPECT_EQ(qv_a2x_create((dir + "/emptymeta").c_str(), 1), nullptr);
  EXPECT_EQ(std::string(qv_a2x_last_error()), "qv_a2x_create: a2x_meta.json missing in " + dir + "/emptymeta");

  EXPECT_EQ(qv_a2x_create(nullptr, 1), nullptr);
  // rfind with position 0 matches at the start or not at all, so this is a prefix test; the
  // wording after the prefix is left open.
  EXPECT_EQ(std::string(qv_a2x_last_error()).rfind("qv_a2x_create: ", 0), 0u);
  EXPECT_EQ(qv_a2x_create("", 1), nullptr);
  EXPECT_EQ(std::string(qv_a2x_last_error()), "qv_a2x_create: empty motion directory");

  // Target keypoints feed every pulled frame: one NaN among them is refused, naming the file.
  const std::string nanTarget = makeMotionDir(dir + "/nantarget");
  std::vector<float> target(4 * 63, 1.0f);
  // Index 70 is frame 1, coordinate 7 (63 + 7), so a check of the first frame alone would miss it.
  target[70] = std::nanf("");
  qv::test::writeFloats(nanTarget + "/xs_target.bin", target);
  EXPECT_EQ(qv_a2x_create(nanTarget.c_str(), 1), nullptr);
  EXPECT_EQ(std::string(qv_a2x_last_error()), "qv_a2x_create: " + nanTarget + "/xs_target.bin: non-finite value");

  // No fixture model has this name, so makeMotionDir copies none and the directory ends up without
  // an encoder file.
  MotionDir badEnc;
  badEnc.enc = "missing.onnx";
  makeMotionDir(dir + "/badenc", badEnc);
  EXPECT_EQ(qv_a2x_create((dir + "/badenc").c_str(), 1), nullptr);
  EXPECT_EQ(std::string(qv_a2x_last_error()).rfind("qv_a2x_create: ", 0), 0u);
  // The prefix "qv_a2x_create: " is 15 characters long, so a longer text proves that a reason
  // follows it without fixing its words.
  EXPECT_GT(std::string(qv_a2x_last_error()).size(), 15u);

  // The runtime would block for ever opening a FIFO as its model.
  const std::string fifoEnc = makeMotionDir(dir + "/fifoenc", badEnc);
  // mkfifo fails on an existing name; it works here because the badEnc settings left the encoder's
  // name free. The assertion stops the test if the FIFO could not be made.
  ASSERT_EQ(::mkfifo((fifoEnc + "/a2x_enc_stream.onnx").c_str(), 0600), 0);
  EXPECT_EQ(qv_a2x_create(fifoEnc.c_str(), 1), nullptr);
  EXPECT_EQ(std::string(qv_a2x_last_error()), "qv_a2x_create: " + fifoEnc +
                                                  ": a2x_enc_stream.onnx is neither a regular file nor a directory "
                                                  "\xE2\x80\x94 refusing");
}

TEST_F(A2xCreate, MetaDefaultsAndTables) {
  MotionDir m;
  m.meta = R"({"window": 3, "left": 5})";  // h 256, six layers
  // makeMotionDir writes kH = 4 floats a row, so 512 / 4 = 128 rows give the 512 floats that h 256
  // needs, with none to spare.
  m.posRows = 2 * 256 / qv::test::kH;      // exactly 2 x h floats
  m.targetFloats = 4 * 63 + 10;            // a partial frame is ignored
  std::vector<float> norm(130);
  // Each value equals its own index, so the checks below show where the table is split: 0 to 62
  // are means, 63 to 125 are scales, and the last four floats are ignored.
  for (int i = 0; i < 130; ++i) norm[i] = static_cast<float>(i);
  m.norm = norm;
  qv_a2x* s = qv_a2x_create(makeMotionDir(dir + "/m", m).c_str(), 1);
  ASSERT_NE(s, nullptr) << qv_a2x_last_error();
  EXPECT_EQ(s->h, 256);
  // Spans are the meta value times the layer count, here the default of six: left 5 x 6 = 30 and
  // window 3 x 6 = 18.
  EXPECT_EQ(s->left_span, 30);
  EXPECT_EQ(s->right_span, 18);
  // With the long-window encoder the lag is the right context alone, 12 frames by default; the
  // short-window pair adds its block of 8 and gets 20.
  EXPECT_EQ(s->lag, 12);
  EXPECT_FALSE(s->short_win);
  // 262 floats hold four frames of 63; the remaining 10 are dropped.
  EXPECT_EQ(qv_a2x_nt(s), 4);
  EXPECT_EQ(s->mean.front(), 0.0f);
  EXPECT_EQ(s->mean.back(), 62.0f);
  EXPECT_EQ(s->stdev.front(), 63.0f);
  EXPECT_EQ(s->stdev.back(), 125.0f);
  // The total is unknown, reported as -1, until finish fixes the end of the audio; with nothing
  // pushed it then becomes 0.
  EXPECT_EQ(qv_a2x_total(s), -1);
  EXPECT_EQ(qv_a2x_width(s), 0);
  EXPECT_EQ(qv_a2x_avail(s), 0);  // no audio: runs nothing
  qv_a2x_finish(s);
  EXPECT_EQ(qv_a2x_avail(s), 0);
  EXPECT_EQ(qv_a2x_total(s), 0);
  EXPECT_STREQ(qv_a2x_last_error(), "");
  qv_a2x_destroy(s);
  qv_a2x_destroy(nullptr);
  EXPECT_EQ(qv_a2x_nt(nullptr), 0);
}

TEST_F(A2xCreate, ThreadCountIsCappedAtTheWorkerCount) {
  const std::string d = makeMotionDir(dir + "/m");
  const int32_t workers = qv::pool::threads();
  // Zero, negative and too large requests all become the worker count, while 1 is kept. The
  // expectation also holds on a machine with a single worker, where both outcomes are 1.
  for (int32_t requested : {0, -3, workers, workers + 5, 1}) {
    qv_a2x* s = qv_a2x_create(d.c_str(), requested);
    ASSERT_NE(s, nullptr) << qv_a2x_last_error();
    EXPECT_EQ(s->threads, requested == 1 ? 1 : workers) << requested;
    qv_a2x_destroy(s);
  }
}

TEST_F(A2xCreate, CadenceLineOnceAndWidthWarning) {
  MotionDir m;
  m.meta = R"({"h": 4, "window": 1, "left": 2, "layers": 2, "width": true})";
  const std::string d = makeMotionDir(dir + "/m", m);
  // One capture spans both creations, so a cadence line printed by each of them would show up
  // twice.
  testing::internal::CaptureStderr();
  qv_a2x* a = qv_a2x_create(d.c_str(), 1);
  qv_a2x* b = qv_a2x_create(d.c_str(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string cadence =
      "[qv_a2x] live cadence: block-320 (one trunk window per 8 frames), push-size invariant, threads=1\n";
  // Equal first and last positions mean at most one occurrence, but they are also equal when the
  // line is absent, so the next check is needed as well.
  EXPECT_EQ(err.find(cadence), err.rfind(cadence));
  EXPECT_NE(err.find(cadence), std::string::npos);
  EXPECT_NE(err.find("[qv_a2x] WARNING: a2x_meta width=1 but the encoder declares 1 output(s) — serving the "
                     "GRAPH (width=0). Repackage this bundle.\n"),
            std::string::npos);
  // The meta asks for a width, but the encoder has one output; the graph decides, so the stream
  // serves none.
  EXPECT_EQ(qv_a2x_width(a), 0);
  EXPECT_EQ(a->w2v, b->w2v);  // one process-wide encoder
  qv_a2x_destroy(a);
  qv_a2x_destroy(b);

  MotionDir wn;
  wn.enc = "enc_wn.onnx";  // two outputs, no "width" key: serves the width and warns
  testing::internal::CaptureStderr();
  qv_a2x* c = qv_a2x_create(makeMotionDir(dir + "/wn", wn).c_str(), 1);
  const std::string err2 = testing::internal::GetCapturedStderr();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(qv_a2x_width(c), 1);
  EXPECT_NE(err2.find("a2x_meta width=0 but the encoder declares 2 output(s) — serving the GRAPH (width=1)"),
            std::string::npos);
  qv_a2x_destroy(c);
}

TEST_F(A2xCreate, CudaRequestFallsBackToTheCpu) {
  setenv("QV_A2X_CUDA", "1", 1);  // this runtime has no CUDA provider library
  testing::internal::CaptureStderr();
  qv_a2x* s = qv_a2x_create(makeMotionDir(dir + "/m").c_str(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr) << qv_a2x_last_error();
  // The runtime's own reason stands between the two checked fragments and is not pinned; the full
  // text is printed when a check fails.
  EXPECT_NE(err.find("[qv_a2x] CUDA EP append failed (w2v): "), std::string::npos) << err;
  EXPECT_NE(err.find(" -- falling back to CPU\n"), std::string::npos) << err;
  const std::vector<float> a = qv::test::ramp(6400);
  qv_a2x_push(s, a.data(), 6400);
  qv::test::Pulled out;
  qv::test::drain(s, out);
  // 6400 samples at 640 a frame make 10 frames, which shows that the stream still runs after the
  // fallback and is not merely created.
  EXPECT_EQ(out.index.size(), 10u);
  qv_a2x_destroy(s);
}

TEST_F(A2xCreate, EnvironmentRightContext) {
  const std::string d = makeMotionDir(dir + "/m");
  setenv("QV_A2X_W2V_RIGHT", "-5", 1);
  qv_a2x* s = qv_a2x_create(d.c_str(), 1);
  ASSERT_NE(s, nullptr);
  // A negative right context is clamped to 0 instead of being refused.
  EXPECT_EQ(s->lag, 0);
  qv_a2x_destroy(s);
  // The hold-back is R + 8 frames: a right context no stream can wait for is refused.
  setenv("QV_A2X_W2V_RIGHT", "2147483647", 1);
  // The upper end is refused, not clamped: adding the block of 8 to 2147483647 would no longer fit
  // in 32 signed bits.
  EXPECT_EQ(qv_a2x_create(d.c_str(), 1), nullptr);
  EXPECT_EQ(std::string(qv_a2x_last_error()), "qv_a2x_create: QV_A2X_W2V_RIGHT 2147483647 too large");
  // The environment belongs to the process, so a value left set would make later creations in it
  // fail.
  unsetenv("QV_A2X_W2V_RIGHT");
}

TEST_F(A2xCreate, ContainerMotionDirectory) {
  const std::string d = makeMotionDir(dir + "/m");
  // The container holds the same six files under the names they have in the directory, and its
  // path is passed where a directory's would be. The count of 4 below shows that the target table
  // was read out of it.
  std::vector<qv::test::OpqMember> members;
  for (const char* name : {"a2x_meta.json", "a2x_pos.f32", "a2x_norm.f32", "xs_target.bin", "a2x_enc_stream.onnx",
                           "a2x_dec.onnx"})
    members.push_back({name, qv::test::readText(d + "/" + name)});
  qv::test::writeText(dir + "/motion.opq", qv::test::opqBytes(members));
  qv_a2x* s = qv_a2x_create((dir + "/motion.opq").c_str(), 1);
  ASSERT_NE(s, nullptr) << qv_a2x_last_error();
  EXPECT_EQ(qv_a2x_nt(s), 4);
  qv_a2x_destroy(s);
}

TEST(A2xCreateNoEncoder, UnsetEncoderRefuses) {
  // Refusal depends on both conditions: the variable is unset and no encoder has been loaded in
  // this process.
  unsetenv("W2V_ONNX");
  const std::string d = makeMotionDir(qv::test::scratchDir() + "/m");
  EXPECT_EQ(qv_a2x_create(d.c_str(), 1), nullptr);
  EXPECT_STREQ(qv_a2x_last_error(), "qv_a2x_create: $W2V_ONNX not set");
}

TEST(A2xCreateNoEncoder, PreloadServesCreationWithoutTheVariable) {
  unsetenv("W2V_ONNX");
  // Null and the empty string both mean "use the variable", so with it unset they give the same
  // text.
  EXPECT_EQ(qv_a2x_preload_w2v(nullptr), 0);
  EXPECT_STREQ(qv_a2x_last_error(), "qv_a2x_preload_w2v: no path and $W2V_ONNX unset");
  EXPECT_EQ(qv_a2x_preload_w2v(""), 0);
  EXPECT_STREQ(qv_a2x_last_error(), "qv_a2x_preload_w2v: no path and $W2V_ONNX unset");
  // A failed load must leave nothing behind, since the preload with a real path further down has
  // to succeed in the same process.
  EXPECT_EQ(qv_a2x_preload_w2v("/nonexistent/w2v.onnx"), 0);
  EXPECT_EQ(std::string(qv_a2x_last_error()).rfind("qv_a2x_preload_w2v: ", 0), 0u);
  EXPECT_GT(std::string(qv_a2x_last_error()).size(), 20u);

  EXPECT_EQ(qv_a2x_preload_w2v(qv::test::a2xModel("w2v8.onnx").c_str()), 1);
  EXPECT_EQ(qv_a2x_preload_w2v("/nonexistent/w2v.onnx"), 1);  // the loaded session is returned
  EXPECT_EQ(qv_a2x_w2v8_lazy(), 1);

  const std::string d = makeMotionDir(qv::test::scratchDir() + "/m");
  qv_a2x* s = qv_a2x_create(d.c_str(), 1);
  // W2V_ONNX is still unset here, so the encoder can only be the preloaded one; 16000 samples then
  // have to yield 16000 / 640 = 25 frames.
  ASSERT_NE(s, nullptr) << qv_a2x_last_error();
  std::vector<float> a = qv::test::ramp(16000);
  qv_a2x_push(s, a.data(), static_cast<int32_t>(a.size()));
  qv::test::Pulled out;
  qv::test::drain(s, out);
  EXPECT_EQ(out.index.size(), 25u);
  qv_a2x_destroy(s);
}

TEST(A2xCreateNoEncoder, FirstEncoderPathWins) {
  setenv("W2V_ONNX", qv::test::a2xModel("w2v8.onnx").c_str(), 1);
  const std::string d = makeMotionDir(qv::test::scratchDir() + "/m");
  qv_a2x* a = qv_a2x_create(d.c_str(), 1);
  ASSERT_NE(a, nullptr);
  // This path does not exist, so the second creation can succeed only by reusing the loaded
  // encoder; the pointer comparison below confirms it.
  setenv("W2V_ONNX", "/nonexistent/other.onnx", 1);
  qv_a2x* b = qv_a2x_create(d.c_str(), 1);
  ASSERT_NE(b, nullptr) << qv_a2x_last_error();
  EXPECT_EQ(a->w2v, b->w2v);
  qv_a2x_destroy(a);
  qv_a2x_destroy(b);
}

TEST(A2xCreateNoEncoder, LastErrorIsPerThread) {
  unsetenv("W2V_ONNX");
  EXPECT_EQ(qv_a2x_create("/nonexistent", 1), nullptr);
  // Starts as a text that no check accepts, so the empty result must have come from the new
  // thread's own error slot.
  std::string other = "unset";
  std::thread([&] { other = qv_a2x_last_error(); }).join();
  EXPECT_EQ(other, "");
  // Reading the error on the other thread must not have cleared this thread's text.
  EXPECT_STRNE(qv_a2x_last_error(), "");
}

}  // namespace
