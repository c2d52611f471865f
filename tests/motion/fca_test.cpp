// The fca decoder against the numpy model of its arithmetic (tools/make_fca_fixtures.py), its frame
// counts and refusals, and the running loud-frame rule against the sorting one.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fca_reference.h"
#include "motion/qv_fca_loud.h"
#include "qv/qv_fca.h"

namespace {

std::string fixture(const std::string& name) { return std::string(QV_FCA_FIXTURES) + "/" + name; }

std::vector<float> readFloats(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::string b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::vector<float> v(b.size() / sizeof(float));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
  return v;
}

struct Fca {
  explicit Fca(const std::string& enc = "fca_enc.onnx", const std::string& dec = "fca_dec.onnx")
      : f(qv_fca_create(fixture(enc).c_str(), fixture(dec).c_str(), 1)) {}
  ~Fca() { qv_fca_destroy(f); }
  qv_fca* f;
};

// Bit for bit: the running mean of the loud frames, the window at the clip's edges and the carried
// state all reach the fixture decoder's output unchanged by any rounding.
TEST(FcaDecoder, MatchesTheReferenceArithmetic) {
  Fca fca;
  ASSERT_NE(fca.f, nullptr) << qv_fca_last_error();
  for (const char* name : {"long", "short"}) {
    SCOPED_TRACE(name);
    const std::vector<float> clip = readFloats(fixture(std::string(name) + ".f32"));
    const std::vector<float> want = readFloats(fixture(std::string(name) + ".expected.f32"));
    const int32_t frames = static_cast<int32_t>(want.size() / 63);
    for (int call = 0; call < 2; ++call) {  // a second call starts from zero state again
      std::vector<float> got(want.size(), -7.0f);
      ASSERT_EQ(qv_fca_deltas(fca.f, clip.data(), static_cast<int32_t>(clip.size()), got.data(), frames), frames)
          << qv_fca_last_error();
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "frame " << i / 63 << " value " << i % 63;
    }
  }
}

TEST(FcaDecoder, FrameCountsAndCapacity) {
  Fca fca;
  ASSERT_NE(fca.f, nullptr) << qv_fca_last_error();
  EXPECT_EQ(qv_fca_create("/nonexistent/enc.onnx", "/nonexistent/dec.onnx", 1), nullptr);
  const std::string before = qv_fca_last_error();
  EXPECT_EQ(before.rfind("qv_fca_create: ", 0), 0u) << before;

  const std::vector<float> clip(2000, 0.25f);
  struct Case {
    int32_t n, capacity, result;
  } cases[] = {{1, 1, 1}, {640, 1, 1}, {641, 2, 2}, {641, 1, -1}, {1281, 2, -1}, {0, 0, 0}, {-5, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<float> out(63 * 4, -7.0f);
    EXPECT_EQ(qv_fca_deltas(fca.f, clip.data(), c.n, out.data(), c.capacity), c.result);
    if (c.result <= 0) EXPECT_EQ(out, std::vector<float>(63 * 4, -7.0f));
    EXPECT_EQ(qv_fca_last_error(), before);
  }
  qv_fca_destroy(nullptr);
}

TEST(FcaDecoder, RefusesAnEncoderWithTooFewLayers) {
  Fca fca("fca_enc9.onnx");
  ASSERT_NE(fca.f, nullptr) << qv_fca_last_error();
  const std::vector<float> clip(640, 0.25f);
  std::vector<float> out(63);
  EXPECT_EQ(qv_fca_deltas(fca.f, clip.data(), 640, out.data(), 1), -1);
  EXPECT_STREQ(qv_fca_last_error(), "qv_fca_deltas: output audio_emb holds 1382400 values, needs 1536000");
}

// A decoder whose motion turns NaN or overflows is refused at the first such frame, not returned as
// deltas.
TEST(FcaDecoder, RefusesNonFiniteMotion) {
  const std::pair<const char*, const char*> cases[] = {
      {"fca_nan.onnx", "qv_fca_deltas: decoder output m of frame 3: non-finite value"},
      {"fca_inf.onnx", "qv_fca_deltas: decoder output m of frame 4: non-finite value"},
      {"fca_ramp.onnx", ""},
  };
  const std::vector<float> clip(6 * 640, 0.25f);
  for (const auto& [dec, refusal] : cases) {
    SCOPED_TRACE(dec);
    Fca fca("fca_enc.onnx", dec);
    ASSERT_NE(fca.f, nullptr) << qv_fca_last_error();
    std::vector<float> out(6 * 63);
    EXPECT_EQ(qv_fca_deltas(fca.f, clip.data(), 6 * 640, out.data(), 6), *refusal ? -1 : 6);
    if (*refusal) EXPECT_STREQ(qv_fca_last_error(), refusal);
  }
}

// The running percentile interpolates between the two order statistics around 0.2 t.
TEST(FcaLoudFrames, RunningPercentile) {
  qv::fca::RunningPercentile p;
  for (float e : {7.0f, 7.0f, 7.0f, 7.0f, 6.0f, 0.0f, 1.0f}) p.push(e);
  EXPECT_FLOAT_EQ(p.push(3.0f), 1.8f);  // t = 7: s[1] + 0.4 (s[2] - s[1]) over 0 1 3 6 7 7 7 7
  EXPECT_FLOAT_EQ(p.push(2.0f), 1.6f);  // t = 8: s[1] + 0.6 (s[2] - s[1]) over 0 1 2 3 ...
  EXPECT_FLOAT_EQ(p.push(5.0f), 1.8f);
  EXPECT_EQ(p.push(4.0f), 2.0f);        // t = 10: pos = 2, s[2] exactly
}

// The running form equals sorting, ties included; a frame whose energy equals the threshold is not
// loud, and the first seven frames count when their energy is above zero.
TEST(FcaLoudFrames, RunningFormEqualsSorting) {
  struct Case {
    const char* name;
    std::vector<float> energy;
    std::vector<uint8_t> loud;
  } cases[] = {
      {"first seven", {0, 1, 0, 2, 3, 0, 5}, {0, 1, 0, 1, 1, 0, 1}},
      {"equal to the threshold", {9, 9, 9, 9, 9, 9, 9, 1, 2, 0, 2}, {1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}},
      {"just above it", {9, 9, 9, 9, 9, 9, 9, 1, 2, 0, 2.0001f}, {1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv::fca::loudFrames(c.energy), c.loud);
    EXPECT_EQ(qv::test::loudFramesBySorting(c.energy), c.loud);
  }
  std::mt19937 rng(16);
  for (size_t n : {1u, 8u, 23u, 600u}) {
    std::vector<float> e(n);
    for (float& v : e) v = static_cast<float>(rng() % 13) * 0.25f;  // many ties
    EXPECT_EQ(qv::fca::loudFrames(e), qv::test::loudFramesBySorting(e)) << n;
    for (float& v : e) v = std::uniform_real_distribution<float>(0.0f, 3.0f)(rng);
    EXPECT_EQ(qv::fca::loudFrames(e), qv::test::loudFramesBySorting(e)) << n;
  }
}

}  // namespace
