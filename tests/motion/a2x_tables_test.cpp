// Pure rules of the a2x stream: frame counts, the source-frame walks, the meta and environment
// readers, the speech window normalisation and the binary16 rounding of features.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "compose/qv_half.h"
#include "motion/qv_a2x_frames.h"
#include "motion/qv_a2x_meta.h"
#include "motion/qv_f16_round.h"
#include "motion/qv_speech_window.h"
#include "motion/qv_w2v_session.h"
#include "motion/qv_w2v_shared.h"
#include "scratch_dir.h"

namespace {

using namespace qv::a2x;

TEST(A2xFrames, ReadyFramesFollowWholeBlocksAndTheHoldBack) {
  struct Case {
    int64_t samples;
    bool finished;
    int32_t rightSpan, lag;
    int64_t U;
    int32_t Fu, ready;
  } cases[] = {
      {0, false, 0, 12, 0, 0, 0},
      {4480, false, 0, 0, 0, 0, 0},
      {4481, false, 0, 0, 4481, 8, 8},
      {5120, false, 0, 0, 5120, 8, 8},
      {9600, false, 0, 0, 5120, 8, 8},
      {9601, false, 0, 0, 9601, 16, 16},
      {160000, false, 0, 12, 158720, 248, 236},
      {160000, false, 30, 12, 158720, 248, 218},
      {160000, true, 30, 12, 160000, 250, 250},
      {1, true, 0, 12, 1, 1, 1},
      // 37 hours of audio: the frame arithmetic must not wrap in 32 bits.
      {int64_t(1) << 31, true, 0, 0, int64_t(1) << 31, 3355444, 3355444},
  };
  for (const Case& c : cases) {
    // Frames are samples / 640 rounded up. An unfinished stream cuts them down to a multiple of 8:
    // 9601 samples make 16 usable frames, while 9600 make 15, which drop to 8 and 5120 samples.
    // The larger of rightSpan and lag, not their sum, is then held back: 248 - 30 = 218. Finishing
    // lifts both limits.
    const FrameCounts fc = frameCounts(c.samples, c.finished, c.rightSpan, c.lag);
    EXPECT_EQ(fc.usableSamples, c.U) << c.samples;
    EXPECT_EQ(fc.usableFrames, c.Fu) << c.samples;
    EXPECT_EQ(fc.ready, c.ready) << c.samples;
  }
}

TEST(A2xFrames, WalksWrapOrRunBackAndForth) {
  struct Case {
    int32_t start, direction, wrap, nt;
    std::vector<int32_t> expect;
  } cases[] = {
      {0, 1, 1, 4, {0, 1, 2, 3, 0, 1}},
      {0, 1, 0, 4, {0, 1, 2, 3, 2, 1, 0, 1}},
      {2, -1, 0, 4, {2, 1, 0, 1, 2, 3, 2}},
      {2, -1, 1, 4, {2, 1, 0, 3, 2}},
      {7, 1, 1, 4, {3, 0, 1}},
      {0, 1, 0, 2, {0, 1, 0, 1}},
      {5, -1, 0, 1, {0, 0, 0}},
      {5, 1, 1, 1, {0, 0, 0}},
  };
  // With wrap the position is taken modulo nt. Without it the walk has a period of 2 * nt - 2,
  // which is 6 for four frames: 0 1 2 3 2 1. A single frame would make that period 0, so nt = 1
  // needs its own answer, index 0.
  for (const Case& c : cases)
    for (size_t p = 0; p < c.expect.size(); ++p)
      EXPECT_EQ(walkIndex(static_cast<int64_t>(p), c.start, c.direction, c.wrap, c.nt), c.expect[p])
          << "start " << c.start << " dir " << c.direction << " wrap " << c.wrap << " p " << p;
}

TEST(A2xFrames, WalksStayInRangeFarOut) {
  const int32_t big = std::numeric_limits<int32_t>::max();
  for (int32_t wrap : {0, 1})
    for (int32_t dir : {-1, 1})
      for (int64_t p : {int64_t(big), int64_t(big) - 1}) {
        // start + p reaches 2^32 - 2 here, so the sum needs 64 bits before the remainder is taken.
        const int32_t i = walkIndex(p, big, dir, wrap, 5);
        EXPECT_GE(i, 0);
        EXPECT_LT(i, 5);
      }
  // q = -(2^31 - 1) + 3 wraps to a non-negative remainder, not a negative index.
  EXPECT_EQ(walkIndex(big, 3, -1, 1, 4), ((3 - int64_t(big)) % 4 + 4) % 4);
}

TEST(A2xMeta, KeyScanQuirks) {
  struct Case {
    const char* meta;
    const char* key;
    int32_t def, expect;
  } cases[] = {
      {R"({"window": 4})", "window", -1, 4},
      {R"({"window":-3})", "window", -1, -3},
      {R"({"left": 2})", "window", -1, -1},
      {R"({"h": "wide", "x": 7})", "h", 256, 0},          // a non-number reads 0
      {R"({"name": "h", "h": 64})", "h", 256, 64},
      {R"({"label": "h", "v": 9, "h": 5})", "h", 256, 9},
      {R"({"inner": {"layers": 3}, "layers": 8})", "layers", 6, 3},
      {R"({"h" 16})", "h", 256, 256},                      // no colon at all after the key
      {R"({"h":   12, "x": 1})", "h", 256, 12},
  };
  // The first quoted match of the key counts, at any depth and even when it is a value, and the
  // number after the next colon is read. With label "h" that colon belongs to "v", so 9 comes
  // back. The default applies only when the key or a colon is missing.
  for (const Case& c : cases) EXPECT_EQ(json_int(c.meta, c.key, c.def), c.expect) << c.meta;
}

TEST(A2xMeta, WidthFlag) {
  struct Case {
    const char* meta;
    bool expect;
  } cases[] = {
      {R"({"width": true})", true},   {R"({"width":false})", false}, {R"({"width": 1})", true},
      {R"({"width": 0})", false},     {"{\"width\":\t2}", true},    {"{\"width\":\ntrue}", false},
      {R"({"h": 4})", false},         {R"({"width": "yes"})", false},
  };
  // A non-zero number or the word true sets the flag. A space or tab may come before the value,
  // but true after a newline is not recognised, and a quoted string reads as false.
  for (const Case& c : cases) EXPECT_EQ(metaWidthFlag(c.meta), c.expect) << c.meta;
}

TEST(A2xMeta, FloatFilesReadWholeValuesOnly) {
  const std::string dir = qv::test::scratchDir();
  qv::test::writeText(dir + "/nine.f32", std::string(9, '\0'));
  // Nine bytes hold two whole floats and the spare byte is dropped. A missing file also gives an
  // empty vector, so the result alone does not tell it from an empty file.
  EXPECT_EQ(read_f32(dir + "/nine.f32").size(), 2u);
  qv::test::writeText(dir + "/empty.f32", "");
  EXPECT_TRUE(read_f32(dir + "/empty.f32").empty());
  EXPECT_TRUE(read_f32(dir + "/missing.f32").empty());
}

TEST(A2xEnv, RightContextAndSilencePrime) {
  struct Case {
    const char* value;  // null: unset
    int32_t right, prime;
  } cases[] = {{nullptr, 12, 7}, {"-5", 0, -5}, {"", 0, 0}, {"abc", 0, 0}, {"20", 20, 20}, {"0", 0, 0}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("QV_A2X_W2V_RIGHT", c.value, 1);
      setenv("QV_A2X_SILENCE_PRIME", c.value, 1);
    } else {
      unsetenv("QV_A2X_W2V_RIGHT");
      unsetenv("QV_A2X_SILENCE_PRIME");
    }
    // Both variables get the same text but treat it differently: the right context clamps -5 to 0,
    // whereas the prime length passes it on. Text without a number reads 0 in both, so the
    // default, 12 or the argument 7, appears only when the variable is unset.
    EXPECT_EQ(rightContextFromEnv(), c.right) << (c.value ? c.value : "unset");
    EXPECT_EQ(silencePrimeFrames(7), c.prime) << (c.value ? c.value : "unset");
  }
}

TEST(A2xEnv, CudaMemoryLimit) {
  struct Case {
    const char* value;
    uint64_t bytes;
  } cases[] = {{nullptr, 3221225472ull}, {"4096", 4294967296ull}, {"0", 3221225472ull},
               {"-5", 3221225472ull},    {"lots", 3221225472ull}, {"1", 1048576ull}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("QV_A2X_CUDA_MEM_MIB", c.value, 1);
    else
      unsetenv("QV_A2X_CUDA_MEM_MIB");
    // The variable counts MiB: 4096 * 1048576 = 4294967296, which no longer fits 32 bits. Values
    // that are not positive numbers fall back to 3072 MiB.
    EXPECT_EQ(cudaMemLimitBytes(), c.bytes) << (c.value ? c.value : "unset");
  }
}

TEST(A2xEnv, CudaIsAskedForOnlyByExactlyOne) {
  // This runtime has no CUDA provider library: an append attempt shows as the fallback line.
  struct Case {
    const char* value;
    const char* label;
    bool attempted;
  } cases[] = {{"1", "w2v", true}, {"true", "w2v", false}, {"01", "w2v", false}, {"1 ", "w2v", false},
               {"1", "enc", false}};
  for (const Case& c : cases) {
    setenv("QV_A2X_CUDA", c.value, 1);
    Ort::SessionOptions o;
    testing::internal::CaptureStderr();
    // The value must match exactly, so "01" and "1 " do not count, and the label matters as well:
    // "enc" makes no attempt even with "1". A failed append does not throw; it leaves a line on
    // stderr.
    qv_a2x_maybe_cuda(o, c.label);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[qv_a2x] CUDA EP append failed (w2v): ") == 0, c.attempted) << c.value << err;
    EXPECT_EQ(err.empty(), !c.attempted) << c.value << err;
  }
}

TEST(A2xSession, OnlyAFloat16GeluRefusalIsRetriedAtTheBasicLevel) {
  struct Case {
    const char* model;
    bool retried;
  } cases[] = {{"refused_both.onnx", true}, {"refused_gelu.onnx", false}, {"refused_f16.onnx", false},
               {"refused_none.onnx", false}};
  // The captured stderr is compared whole below, so the runtime's own logging is kept down to
  // fatal messages.
  Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "test");
  for (const Case& c : cases) {
    const std::string path = std::string(QV_A2X_FIXTURES) + "/" + c.model;
    Ort::SessionOptions o;
    testing::internal::CaptureStderr();
    std::string refusal;
    try {
      // The retried model is refused at the basic level too, so an exception reaches the test in
      // each case and only the stderr line shows whether a retry took place.
      qv_a2x_open_session(env, path.c_str(), o);
    } catch (const Ort::Exception& e) {
      refusal = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(refusal.find("Erf"), std::string::npos) << c.model << ": " << refusal;  // the runtime's own text
    const std::string line = "[qv_a2x] " + path +
                             ": ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this runtime has "
                             "no CPU kernel for; reopening at ORT_ENABLE_BASIC\n";
    EXPECT_EQ(err, c.retried ? line : "") << c.model;
  }
  // A model the runtime accepts opens at once.
  Ort::SessionOptions o;
  EXPECT_NO_THROW(qv_a2x_open_session(env, (std::string(QV_A2X_FIXTURES) + "/dec.onnx").c_str(), o));
}

TEST(A2xFiles, SizesAndSiblingPairs) {
  const std::string dir = qv::test::scratchDir();
  qv::test::writeText(dir + "/empty", "");
  qv::test::writeText(dir + "/five", "12345");
  // -1 means no such file, a null path included, and stays distinct from 0 for a file without
  // content.
  EXPECT_EQ(w2v_file_bytes((dir + "/missing").c_str()), -1);
  EXPECT_EQ(w2v_file_bytes((dir + "/empty").c_str()), 0);
  EXPECT_EQ(w2v_file_bytes((dir + "/five").c_str()), 5);
  EXPECT_EQ(w2v_file_bytes(""), -1);
  EXPECT_EQ(w2v_file_bytes(nullptr), -1);

  // A first-row trunk without its head makes the second row the candidate.
  qv::test::writeText(dir + "/audio_encoder_fp16_window_trunk.onnx", "t");
  EXPECT_FALSE(w2v_win_sibling_pair(dir + "/w2v8.onnx"));
  qv::test::writeText(dir + "/w2v_trunk32.onnx", "t");
  qv::test::writeText(dir + "/w2v_head32.onnx", "h");
  auto p = w2v_win_sibling_pair(dir + "/w2v8.onnx");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->trunk, dir + "/w2v_trunk32.onnx");
  EXPECT_EQ(p->head, dir + "/w2v_head32.onnx");
  qv::test::writeText(dir + "/audio_encoder_fp16_window_head.onnx", "h");
  // Both pairs are complete now, and the first row is preferred over the second.
  p = w2v_win_sibling_pair(dir + "/w2v8.onnx");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->trunk, dir + "/audio_encoder_fp16_window_trunk.onnx");

  // A path without a slash looks in the current directory.
  std::filesystem::current_path(dir);
  p = w2v_win_sibling_pair("w2v8.onnx");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->trunk, "./audio_encoder_fp16_window_trunk.onnx");
}

// The normalisation as written out: double sums, single-precision scale.
std::vector<float> normalisedReference(std::vector<float> x) {
  long double s = 0;
  for (float v : x) s += v;
  const double mean = static_cast<double>(s) / static_cast<double>(x.size());
  double q = 0;
  for (float v : x) q += (v - mean) * (v - mean);
  // The 1e-7 keeps a constant window from dividing by zero; the scale is then about 3162 and the
  // samples, already at the mean, stay 0.
  const float inv = 1.0f / sqrtf(static_cast<float>(q / x.size()) + 1e-7f);
  for (float& v : x) v = static_cast<float>((v - mean) * inv);
  return x;
}

TEST(A2xSpeechWindow, NormalisesOverTheWholeWindow) {
  std::vector<float> w(128000, 0.0f);
  // Only 40000 of the 128000 samples carry sound. The rest count in the statistics and end up at
  // -mean * inv rather than 0.
  for (int i = 0; i < 40000; ++i) w[i] = 0.25f * std::sin(i * 0.01f) + 0.1f;  // zeros past the audio
  const std::vector<float> ref = normalisedReference(w);
  std::vector<float> got = w;
  normalizeSpeechWindow(got.data(), got.size());
  double mean = 0, var = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], ref[i], 2e-6f * std::fabs(ref[i]) + 1e-7f) << i;
    mean += got[i];
  }
  mean /= got.size();
  for (float v : got) var += (v - mean) * (v - mean);
  EXPECT_NEAR(mean, 0.0, 1e-5);
  EXPECT_NEAR(var / got.size(), 1.0, 1e-4);

  std::vector<float> zeros(32000, 0.0f);
  normalizeSpeechWindow(zeros.data(), zeros.size());
  for (float v : zeros) ASSERT_EQ(v, 0.0f);
}

TEST(A2xF16, FeatureRoundingMatchesTheScalarRule) {
  std::vector<float> v = {0.0f, -0.0f, 1.0f, 1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 65504.0f, 65520.0f, 1e-8f,
                          5.96e-8f, -2.98e-8f, std::numeric_limits<float>::infinity(), 0.1f, -123.456f};
  // These values have at most 9 significant bits and run from subnormal halves up to 31872. With
  // the 13 above, the length is 3013, not a multiple of 8, so a batched conversion has to handle a
  // remainder too.
  for (int i = 0; i < 3000; ++i) v.push_back(std::ldexp(static_cast<float>(i % 997) - 498.0f, i % 23 - 16));
  std::vector<float> got(v.size());
  roundToF16(v.data(), got.data(), v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const float want = qv::half::round(v[i]);
    // Comparing bytes tells -0 from 0, which == would accept.
    ASSERT_EQ(std::memcmp(&got[i], &want, 4), 0) << v[i];
  }
  EXPECT_EQ(got[3], 1.0f);              // tie to even
  EXPECT_EQ(got[4], 1.0f + 4.0f / 2048);  // tie to even upwards
  // 65520 lies halfway between 65504, the largest finite half, and 65536, so it rounds to
  // infinity.
  EXPECT_TRUE(std::isinf(got[6]));
}

}  // namespace
