// The qv_motion_* functions: construction refusals, argument checks and the last-error rules.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "comma_locale.h"
#include "motion/qv_motion_stream.h"
#include "motion_fixture.h"

namespace {

using namespace qv::test;
namespace fs = std::filesystem;

// The size is in bytes, so a table can be cut or grown in the middle of a float. Growing pads with
// zero bytes: 4 * 25 turns the 24 emotion floats into 25 finite ones, and only the count is wrong.
// At 4 * 529 + 3 the range table keeps 529 whole floats and three leftover bytes.
void resize(const std::string& path, size_t bytes) {
  std::string b = readText(path);
  b.resize(bytes, '\0');
  writeText(path, b);
}

// The copied directory already holds a file called name, and copy_file would throw on it without
// overwrite_existing.
void replaceModel(const std::string& dir, const char* name, const char* with) {
  fs::copy_file(fixturePath(with), dir + "/" + name, fs::copy_options::overwrite_existing);
}

// One row of the creation table: edit changes a fresh copy of the fixture directory, then
// qv_motion_create runs on it with ep and the outcome is held against want.
struct CreateCase {
  const char* what;
  std::function<void(const std::string& dir)> edit;
  const char* ep;
  std::string want;  // "" loads; "DIR" stands for the motion directory; a trailing '*' matches any rest
};

// Messages are compared in full, so rewording a refusal means changing its row here. A case with a
// reason must also return no handle.
TEST(MotionCreate, RefusesBadDirectoriesWithTheirReason) {
  const std::string emo = "/emo.bin";
  const CreateCase cases[] = {
      {"fixture as is", [](const std::string&) {}, "", ""},
      {"no s_bridge", [](const std::string& d) { writeText(d + "/meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 3})"); },
       "", "qv_motion_create: meta.json: missing s_bridge"},
      {"no colon after nt",
       [](const std::string& d) { writeText(d + "/meta.json", R"({"n_src": 4, "n_emo": 3, "s_bridge": 1, "nt"})"); },
       "", "qv_motion_create: meta.json: bad nt"},
      {"n_src differs",
       [](const std::string& d) { writeText(d + "/meta.json", R"({"nt": 4, "n_src": 5, "n_emo": 3, "s_bridge": 1})"); },
       "", "qv_motion_create: qv_motion: n_src != nt unsupported"},
      {"no emotion rows",
       [](const std::string& d) { writeText(d + "/meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 0, "s_bridge": 1})"); },
       "", "qv_motion_create: qv_motion: meta.json n_emo must be at least 1"},
      {"no source frames",
       [](const std::string& d) { writeText(d + "/meta.json", R"({"nt": 0, "n_src": 0, "n_emo": 3, "s_bridge": 1})"); },
       "", "qv_motion_create: qv_motion: meta.json nt must be at least 1"},
      {"fractional nt truncates",
       [](const std::string& d) {
         // 4.9 has to become 4 to agree with n_src. Rounding would give 5 and end in the "n_src !=
         // nt" refusal instead.
         writeText(d + "/meta.json", R"({"nt": 4.9, "n_src": 4, "n_emo": 3, "s_bridge": 1})");
       },
       "", ""},
      // The stream multiplies by these: a non-finite one would turn every row to NaN.
      {"s_bridge nan",
       [](const std::string& d) { writeText(d + "/meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": nan})"); },
       "", "qv_motion_create: qv_motion: meta.json s_bridge must be finite"},
      {"s_bridge beyond float",
       [](const std::string& d) { writeText(d + "/meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": 1e300})"); },
       "", "qv_motion_create: qv_motion: meta.json s_bridge must be finite"},
      {"delta_pitch infinite",
       [](const std::string& d) {
         // The number parser has to accept "-inf" for this message to appear, otherwise the
         // refusal would be about a bad value. Rows without delta_pitch still load, so the key is
         // optional.
         writeText(d + "/meta.json", R"({"nt": 4, "n_src": 4, "n_emo": 3, "s_bridge": 1, "delta_pitch": -inf})");
       },
       "", "qv_motion_create: qv_motion: meta.json delta_pitch must be finite"},
      {"target keypoints with a NaN",
       [](const std::string& d) {
         // One NaN among the 4 * 63 target floats is enough for a refusal. The file keeps its
         // length, so the count check cannot be what fires.
         std::vector<float> target = readF32(d + "/xs_target.bin");
         target[5] = std::nanf("");
         writeF32(d + "/xs_target.bin", target);
       },
       "", "qv_motion_create: DIR/xs_target.bin: non-finite value"},
      {"meta.json a directory", [](const std::string& d) { fs::remove(d + "/meta.json"); fs::create_directory(d + "/meta.json"); },
       "", "qv_motion_create: cannot open DIR/meta.json"},
      {"a table a directory", [](const std::string& d) { fs::remove(d + "/emo.bin"); fs::create_directory(d + "/emo.bin"); },
       "", "qv_motion_create: cannot open DIR/emo.bin"},
      {"no meta.json", [](const std::string& d) { fs::remove(d + "/meta.json"); }, "",
       "qv_motion_create: cannot open DIR/meta.json"},
      {"no band matrix", [](const std::string& d) { fs::remove(d + "/hubert_stft_binmat.bin"); }, "",
       "qv_motion_create: cannot open DIR/hubert_stft_binmat.bin"},
      {"one emotion float too many", [](const std::string& d) { resize(d + "/emo.bin", 4 * 25); }, "",
       "qv_motion_create: DIR/emo.bin: 25 floats, expected 24"},
      {"two stray bytes after the emotion rows", [](const std::string& d) { resize(d + "/emo.bin", 4 * 24 + 2); }, "",
       ""},
      {"one range float short", [](const std::string& d) { resize(d + "/v_min_max.bin", 4 * 529 + 3); }, "",
       "qv_motion_create: DIR/v_min_max.bin: 529 floats, expected 530"},
      {"target keypoints under their alias",
       [](const std::string& d) { fs::rename(d + "/xs_target.bin", d + "/target_keypoints.bin"); }, "", ""},
      {"no target keypoints", [](const std::string& d) { fs::remove(d + "/xs_target.bin"); }, "",
       "qv_motion_create: cannot open DIR/xs_target.bin"},
      {"source frame 0 of scale 0",
       [](const std::string& d) {
         // A source row has 328 floats, so index 258 lies in frame 0. The fixture holds 1.25
         // there, which gives the lip ratio 1.5 / 1.25 = 1.2; with zero the division has no finite
         // result.
         std::vector<float> info = readF32(d + "/src_xs_info.bin");
         info[258] = 0.0f;
         writeF32(d + "/src_xs_info.bin", info);
       },
       "",
       "qv_motion_create: qv_motion: lip ratio 1.5 / 0 is not finite (ch_xs_info.bin scale over the scale of "
       "source frame 0 in src_xs_info.bin)"},
      {"student one frame short",
       [](const std::string& d) { replaceModel(d, "hubert_student.onnx", "bad_student.onnx"); }, "",
       "qv_motion_create: DIR/hubert_student.onnx: input 'bands' of shape [1,80,20] takes 1600 floats, the stream "
       "feeds 1680"},
      {"lmdm without its condition", [](const std::string& d) { replaceModel(d, "lmdm.onnx", "bad_lmdm.onnx"); }, "",
       "qv_motion_create: DIR/lmdm.onnx: model takes 1 inputs and 1 outputs, the stream feeds 2 and reads 1"},
      {"no stitch model", [](const std::string& d) { fs::remove(d + "/stitch.onnx"); }, "", "qv_motion_create: *"},
      {"cuda", [](const std::string&) {}, "cuda", "qv_motion_create: qv_motion: unknown ep 'cuda'"},
      {"CoreML where the runtime has none", [](const std::string&) {}, "coreml-gpu", "qv_motion_create: *"},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own copy, so a removed or replaced file cannot leak into the next case.
    const std::string dir = motionDirCopy();
    c.edit(dir);
    qv_motion* m = qv_motion_create(dir.c_str(), 1, c.ep);
    // Copied into a string at once, so that later qv_motion_* calls cannot change the text being
    // checked.
    const std::string err = qv_motion_last_error();
    if (c.want.empty()) {
      EXPECT_NE(m, nullptr) << err;
      // A successful create must also clear the message that the refused case before it left
      // behind.
      EXPECT_EQ(err, "");
      // EXPECT_NE does not stop the test, hence the guard. Every case that loads keeps four source
      // frames.
      if (m) EXPECT_EQ(qv_motion_nt(m), 4);
    } else {
      EXPECT_EQ(m, nullptr);
      std::string want = c.want;
      // Only the first DIR is replaced, which suffices as long as a message names the directory
      // once.
      if (const size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir);
      // The star is for failures whose wording comes from the model runtime: only the start of the
      // message is fixed.
      if (want.back() == '*') {
        want.pop_back();
        EXPECT_EQ(err.rfind(want, 0), 0u) << err;
        // The bare prefix is not enough, a reason has to follow. "qv_motion_create: " has 18
        // characters, so the message needs at least 24.
        EXPECT_GT(err.size(), want.size() + 5) << err;
        // Separates a known ep that cannot be used here from a name the library does not
        // recognise, such as 'cuda'.
        EXPECT_EQ(err.find("unknown ep"), std::string::npos) << err;
      } else {
        EXPECT_EQ(err, want);
      }
    }
    // Refused cases pass a null handle here, which destroy accepts.
    qv_motion_destroy(m);
  }
}

// A null and an empty directory are refused with different messages, while a null ep is accepted
// just like "".
TEST(MotionCreate, NullDirectoryAndDefaults) {
  EXPECT_EQ(qv_motion_create(nullptr, 1, ""), nullptr);
  EXPECT_STREQ(qv_motion_last_error(), "qv_motion_create: NULL motion_dir");
  EXPECT_EQ(qv_motion_create("", 1, ""), nullptr);
  EXPECT_STREQ(qv_motion_last_error(), "qv_motion_create: qv_motion: empty motion directory");
  MotionPtr m(qv_motion_create(fixturePath("motion").c_str(), 0, nullptr));
  ASSERT_TRUE(m) << qv_motion_last_error();
  EXPECT_STREQ(qv_motion_last_error(), "");
  // 0 and 0.5 are exact in binary and compared exactly. The lip ratio 1.5 / 1.25 is rounded, so it
  // gets the float tolerance.
  EXPECT_EQ(m->delta_pitch, 0.0f);
  EXPECT_EQ(m->s_bridge, 0.5f);
  EXPECT_FLOAT_EQ(m->lipRatio, 1.2f);
}

// Under a decimal-comma locale a plain strtod reads 0.5 as 0 and the lips would never move.
TEST(MotionCreate, MetaNumbersIgnoreTheHostLocale) {
  if (!qv::test::useDecimalCommaLocale()) GTEST_SKIP() << "no decimal-comma locale installed";
  ASSERT_EQ(std::strtod("0.5", nullptr), 0.0);  // the locale really is in force
  MotionPtr m(qv_motion_create(fixturePath("motion").c_str(), 1, ""));
  // The locale belongs to the whole process. It goes back to "C" before the next ASSERT, which
  // could leave the test early and hand the comma to later tests.
  std::setlocale(LC_NUMERIC, "C");
  ASSERT_TRUE(m) << qv_motion_last_error();
  EXPECT_EQ(m->s_bridge, 0.5f);
}

TEST(MotionApi, NullHandles) {
  EXPECT_EQ(qv_motion_nt(nullptr), 0);
  EXPECT_EQ(qv_motion_total(nullptr), -1);
  qv_motion_reset(nullptr, 0, 1, 1);
  qv_motion_set_eager(nullptr, 1);
  qv_motion_finish(nullptr);
  qv_motion_destroy(nullptr);
  // A valid buffer, so that the null handle is the only thing wrong with the push below.
  float x[63];
  EXPECT_EQ(qv_motion_push(nullptr, x, 1), 0);
  EXPECT_STREQ(qv_motion_last_error(), "qv_motion_push: bad args / already finished");
  // A null handle is no failure for avail: it returns 0 and clears the error the push has just
  // set.
  EXPECT_EQ(qv_motion_avail(nullptr), 0);
  EXPECT_STREQ(qv_motion_last_error(), "");
  EXPECT_EQ(qv_motion_pull(nullptr, nullptr, x, x, 1), 0);
  EXPECT_STREQ(qv_motion_last_error(), "qv_motion_pull: bad args");
}

TEST(MotionApi, PushTotalAndFinish) {
  MotionPtr m = openMotion(fixturePath("motion"));
  ASSERT_TRUE(m);
  std::vector<float> samples(1000, 0.1f);
  // A push of zero samples succeeds and stores nothing, but the pointer must be non-null even
  // then, as the next push shows.
  EXPECT_EQ(qv_motion_push(m.get(), samples.data(), 0), 1);
  EXPECT_TRUE(m->audio.empty());
  EXPECT_EQ(qv_motion_push(m.get(), nullptr, 0), 0);
  EXPECT_STREQ(qv_motion_last_error(), "qv_motion_push: bad args / already finished");
  EXPECT_EQ(qv_motion_push(m.get(), samples.data(), -1), 0);
  // The total stays -1 until finish, because more audio could still add frames.
  EXPECT_EQ(qv_motion_total(m.get()), -1);
  EXPECT_EQ(qv_motion_push(m.get(), samples.data(), 1000), 1);
  EXPECT_STREQ(qv_motion_last_error(), "");
  qv_motion_finish(m.get());
  // A frame covers 640 samples and a started one counts: 1000 / 640 = 1.56 gives 2.
  EXPECT_EQ(qv_motion_total(m.get()), 2);
  EXPECT_EQ(qv_motion_push(m.get(), samples.data(), 1), 0);
  EXPECT_STREQ(qv_motion_last_error(), "qv_motion_push: bad args / already finished");
  // Finishing twice is harmless and leaves the total alone.
  qv_motion_finish(m.get());
  EXPECT_EQ(qv_motion_total(m.get()), 2);
  // A failure stays readable until a clearing call succeeds.
  EXPECT_STREQ(qv_motion_last_error(), "qv_motion_push: bad args / already finished");
  EXPECT_EQ(qv_motion_avail(m.get()), 2);
  EXPECT_STREQ(qv_motion_last_error(), "");
  // Reset reopens a finished stream: the total is unknown again and pushes are accepted.
  qv_motion_reset(m.get(), 0, 1, 1);
  EXPECT_EQ(qv_motion_total(m.get()), -1);
  EXPECT_EQ(qv_motion_push(m.get(), samples.data(), 1000), 1);
}

TEST(MotionApi, PullArgumentsAndTheEnd) {
  MotionPtr m = openMotion(fixturePath("motion"));
  ASSERT_TRUE(m);
  std::vector<float> xs(63 * 4), xd(63 * 4);
  // Unlike push, pull treats a count of zero as a bad argument. Both keypoint buffers are required
  // too, while the index buffer may be null, as the successful pull further down shows.
  EXPECT_EQ(qv_motion_pull(m.get(), nullptr, xs.data(), xd.data(), 0), 0);
  EXPECT_STREQ(qv_motion_last_error(), "qv_motion_pull: bad args");
  EXPECT_EQ(qv_motion_pull(m.get(), nullptr, nullptr, xd.data(), 1), 0);
  EXPECT_EQ(qv_motion_pull(m.get(), nullptr, xs.data(), nullptr, 1), 0);
  // Finished without audio: nothing to hand out, and that is no failure.
  qv_motion_finish(m.get());
  EXPECT_EQ(qv_motion_total(m.get()), 0);
  EXPECT_EQ(qv_motion_avail(m.get()), 0);
  EXPECT_EQ(qv_motion_pull(m.get(), nullptr, xs.data(), xd.data(), 4), 0);
  EXPECT_STREQ(qv_motion_last_error(), "");

  qv_motion_reset(m.get(), 0, 1, 1);
  std::vector<float> samples(640 * 3, 0.1f);
  ASSERT_EQ(qv_motion_push(m.get(), samples.data(), static_cast<int>(samples.size())), 1);
  qv_motion_finish(m.get());
  // Asking for more than is left gives the 1920 / 640 = 3 frames there are. The next pull returns
  // 0 with an empty error, which is how a caller tells the end from a failure.
  EXPECT_EQ(qv_motion_pull(m.get(), nullptr, xs.data(), xd.data(), 4), 3);
  EXPECT_EQ(qv_motion_pull(m.get(), nullptr, xs.data(), xd.data(), 4), 0);
  EXPECT_STREQ(qv_motion_last_error(), "");
}

}  // namespace
