// Every telemetry test starts from the state a fresh process has, whatever ran before it: no
// metrics, no queue, no host services, facts not yet taken, and an endpoint that holds nothing.
#ifndef QV_TESTS_TELEMETRY_TELEMETRY_FIXTURE_H
#define QV_TESTS_TELEMETRY_TELEMETRY_FIXTURE_H

#include <gtest/gtest.h>

#include <mutex>

#include "fake_endpoint.h"
#include "telemetry/qv_telemetry.h"

namespace qv::test {

struct Telemetry : ::testing::Test {
  void SetUp() override {
    FakeEndpoint::get().reset();
    auto& s = tel::state();
    std::lock_guard<std::mutex> g(s.lock);
    s.sys_taken = false;
    s.sys = {};
    s.read_facts = tel::readSystemFacts;
    s.num.clear();
    s.str.clear();
    s.pending.clear();
    s.pending_removed = 0;
    s.host = {};
  }
};

}  // namespace qv::test

#endif
