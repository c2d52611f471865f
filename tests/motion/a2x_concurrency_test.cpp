// Streams on several threads at once: creation shares the process-wide encoders under their lock,
// then every stream runs them without one. One intra-op thread per session keeps TSan's view clean.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "a2x_fixture.h"
#include "motion/qv_a2x_stream.h"
#include "qv/qv_a2x.h"

namespace {

using qv::test::MotionDir;
using qv::test::Pulled;

// Each thread creates, primes and drains its own stream over the same audio; all must agree.
void runStreams(const std::string& dir, bool pair) {
  setenv("W2V_ONNX", qv::test::a2xModel("w2v8.onnx").c_str(), 1);
  if (pair) {
    setenv("QV_A2X_W2V_WIN_ONNX", qv::test::a2xModel("trunk.onnx").c_str(), 1);
    setenv("QV_A2X_W2V_HEAD_ONNX", qv::test::a2xModel("head.onnx").c_str(), 1);
  }
  MotionDir m;
  m.meta = R"({"h": 4, "window": 1, "left": 2, "layers": 2, "silence_prime": 4})";
  const std::string d = qv::test::makeMotionDir(dir + "/m", m);
  const std::vector<float> audio = qv::test::toneBursts(48000);
  constexpr int kThreads = 4;
  std::vector<Pulled> out(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<int> shortWin(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      qv_a2x* s = qv_a2x_create(d.c_str(), 1);
      if (!s) {
        errors[i] = qv_a2x_last_error();
        return;
      }
      shortWin[i] = s->short_win;
      for (size_t at = 0; at < audio.size(); at += 4000) {
        qv_a2x_push(s, audio.data() + at, 4000);
        qv_a2x_avail(s);
        qv::test::pullInto(s, out[i], 5);
      }
      qv::test::drain(s, out[i]);
      errors[i] = qv_a2x_last_error();
      qv_a2x_destroy(s);
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(shortWin[i], pair ? 1 : 0) << i;
    ASSERT_EQ(out[i].driven.size(), 75u * 63) << i;
    EXPECT_EQ(std::memcmp(out[i].driven.data(), out[0].driven.data(), out[0].driven.size() * 4), 0) << i;
  }
}

TEST(A2xConcurrency, StreamsShareTheLongWindowEncoder) { runStreams(qv::test::scratchDir(), false); }

TEST(A2xConcurrency, StreamsShareTheShortWindowPair) { runStreams(qv::test::scratchDir(), true); }

}  // namespace
