#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error_of.h"
#include "render/qv_source_ring.h"

namespace {

using qv::test::errorOf;

// Each row renders a source sequence with a fresh predictor and lists the prediction after each frame.
TEST(SourcePredictor, FollowsBouncesAndWraps) {
  struct Case {
    int nt;
    std::vector<int> sources, predictions;
  };
  const Case cases[] = {
      {10, {0, 1, 2}, {1, 2, 3}},
      {10, {8, 9, 8, 7}, {9, 8, 7, 6}},        // bounce at the end, then the walk goes down
      {10, {1, 0}, {2, 1}},                     // bounce at the start
      {10, {9, 0, 1, 9}, {8, 1, 2, 0}},         // a seen wrap makes later predictions wrap
      {10, {3, 7}, {4, 8}},                     // a jump keeps the old step
      {10, {5, 4, 8}, {6, 3, 7}},
      {1, {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    qv::SourcePredictor p;
    for (size_t i = 0; i < c.sources.size(); ++i)
      EXPECT_EQ(p.next(c.sources[i], c.nt), c.predictions[i]) << "nt " << c.nt << " step " << i;
  }
}

float first(Ort::Value& v) { return v.GetTensorMutableData<float>()[0]; }

// A prep that writes the frame number into every value and counts its runs.
struct CountingPrep {
  std::atomic<int> runs{0};
  qv::SourceConeRing::Prep fn() {
    return [this](int32_t si, Ort::Value& out) {
      ++runs;
      float* d = out.GetTensorMutableData<float>();
      const size_t n = out.GetTensorTypeAndShapeInfo().GetElementCount();
      for (size_t i = 0; i < n; ++i) d[i] = static_cast<float>(si);
    };
  }
};

TEST(SourceConeRing, SlotsHoldTheirFramesAndTheStaticShape) {
  CountingPrep prep;
  qv::SourceConeRing ring({1, 2, 3, 5}, prep.fn());
  Ort::Value& a = ring.acquire(4);
  EXPECT_EQ(a.GetTensorTypeAndShapeInfo().GetShape(), (std::vector<int64_t>{1, 2, 3, 5}));
  EXPECT_EQ(first(a), 4.0f);
  EXPECT_EQ(prep.runs, 1);
  EXPECT_EQ(first(ring.acquire(4)), 4.0f);  // a hit runs nothing
  EXPECT_EQ(prep.runs, 1);
  ring.request(4);                           // already held: no request
  ring.request(5);                           // the prefetch thread fills the other slot
  EXPECT_EQ(first(ring.acquire(5)), 5.0f);
  EXPECT_EQ(first(ring.acquire(4)), 4.0f);   // both frames stay in the ring
  EXPECT_EQ(prep.runs, 2);
}

TEST(SourceConeRing, AFailedPrepFailsEveryLaterAcquire) {
  int calls = 0;
  qv::SourceConeRing ring({1, 1, 1, 1}, [&](int32_t si, Ort::Value&) {
    ++calls;
    if (si == 2) throw std::runtime_error("boom");
  });
  EXPECT_EQ(errorOf([&] { ring.acquire(1); }), "");
  const std::string failed = "Renderer: the hoisted source cone failed in ORT \xE2\x80\x94 boom";
  EXPECT_EQ(errorOf([&] { ring.acquire(2); }), failed);
  EXPECT_EQ(errorOf([&] { ring.acquire(1); }), failed);  // even a held frame
  ring.request(3);                                        // no request after a failure
  EXPECT_EQ(errorOf([&] { ring.acquire(3); }), failed);
  EXPECT_EQ(calls, 2);
}

// A prep that fails on the prefetch thread: the acquire that waits for the request, or finds it
// failed, throws its text, and so does every later acquire, even of a frame the ring holds.
TEST(SourceConeRing, AFailedPrefetchFailsEveryLaterAcquire) {
  std::atomic<int> calls{0};
  std::atomic<bool> failedElsewhere{false};
  const std::thread::id caller = std::this_thread::get_id();
  qv::SourceConeRing ring({1, 1, 1, 1}, [&](int32_t si, Ort::Value&) {
    ++calls;
    if (si != 2) return;
    failedElsewhere = std::this_thread::get_id() != caller;
    throw std::runtime_error("prefetch boom");
  });
  EXPECT_EQ(errorOf([&] { ring.acquire(1); }), "");
  ring.request(2);
  const std::string failed = "Renderer: the hoisted source cone failed in ORT \xE2\x80\x94 prefetch boom";
  EXPECT_EQ(errorOf([&] { ring.acquire(2); }), failed);
  EXPECT_TRUE(failedElsewhere);
  EXPECT_EQ(errorOf([&] { ring.acquire(1); }), failed);
  ring.request(3);
  EXPECT_EQ(errorOf([&] { ring.acquire(3); }), failed);
  EXPECT_EQ(calls, 2);
}

// The prefetch thread and the caller share the ring over random sequences: whatever the interleaving,
// a slot acquired for a frame holds that frame's values until the next acquire.
TEST(SourceConeRing, PrefetchNeverHandsOutAWrongSlot) {
  CountingPrep prep;
  qv::SourceConeRing ring({1, 3, 8, 8}, prep.fn());
  std::mt19937 rng(11);
  qv::SourcePredictor predictor;
  int s = 0;
  for (int i = 0; i < 400; ++i) {
    const int r = static_cast<int>(rng() % 10);
    s = r < 6 ? std::min(s + 1, 19) : r < 8 ? std::max(s - 1, 0) : static_cast<int>(rng() % 20);
    Ort::Value& v = ring.acquire(s);
    ring.request(predictor.next(s, 20));
    const float* d = v.GetTensorData<float>();
    for (size_t k = 0; k < 3 * 8 * 8; k += 37) ASSERT_EQ(d[k], static_cast<float>(s)) << "render " << i;
  }
  EXPECT_GE(prep.runs, 1);
}

}  // namespace
