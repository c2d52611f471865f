// Telemetry calls from several threads while an upload is in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fake_endpoint.h"
#include "qv/qv_telemetry.h"
#include "strict_json.h"
#include "telemetry_fixture.h"

namespace {

using qv::test::FakeEndpoint;
using qv::test::Json;
using qv::test::StrictJsonReader;

int queued() { return std::stoi(StrictJsonReader::parse(qv_tel_pending_json()).at("queued").text); }

struct TelemetryConcurrency : qv::test::Telemetry {};

TEST_F(TelemetryConcurrency, AnAcceptedUploadKeepsWhatWasQueuedMeanwhile) {
  auto& endpoint = FakeEndpoint::get();
  qv_tel_configure(1, "tok", FakeEndpoint::hook, "");
  endpoint.hold();
  endpoint.script({200, -2});
  int32_t first = 1, second = 1;
  std::thread uploader([&] { first = qv_tel_flush(); });
  endpoint.waitForRequests(1);  // the first batch is in flight, held by the endpoint
  std::thread late([&] { second = qv_tel_flush(); });
  endpoint.waitForRequests(2);  // a second snapshot was queued meanwhile
  endpoint.release();
  uploader.join();
  endpoint.release();
  late.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, -2);
  // The snapshot queued while the first batch was in flight was not in it and must still be queued.
  const auto requests = endpoint.requests();
  EXPECT_EQ(StrictJsonReader::parse(requests[0].body).at("batch").items.size(), 1u);
  EXPECT_EQ(StrictJsonReader::parse(requests[1].body).at("batch").items.size(), 2u);
  EXPECT_EQ(queued(), 1);
}

TEST_F(TelemetryConcurrency, RecordSnapshotFlushAndConfigureFromManyThreads) {
  auto& endpoint = FakeEndpoint::get();
  endpoint.script({}, 503);
  qv_tel_configure(1, "tok", FakeEndpoint::hook, "v");
  constexpr int kThreads = 6, kRounds = 50;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string name = "m" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        qv_tel_record(name.c_str(), i);
        qv_tel_record_str("who", name.c_str());
        StrictJsonReader::parse(qv::tel::snapshot_json());
        StrictJsonReader::parse(qv_tel_pending_json());
        if (qv_tel_flush() == -3) ++refused;
        qv_tel_configure(1, t % 2 ? "tok" : "other", FakeEndpoint::hook, name.c_str());
      }
    });
  for (auto& th : threads) th.join();
  // Every flush was refused by the endpoint, so every snapshot queued is still there.
  EXPECT_EQ(refused.load(), kThreads * kRounds);
  EXPECT_EQ(queued(), 256);
  const Json extra = StrictJsonReader::parse(qv::tel::snapshot_json()).at("extra");
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(extra.at("m" + std::to_string(t)).text, std::to_string(kRounds - 1));
  for (const auto& r : endpoint.requests()) EXPECT_NO_THROW(StrictJsonReader::parse(r.body));
}

}  // namespace
