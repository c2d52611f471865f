// A scripted upload hook: records every request and answers with the next scripted status.
#ifndef QV_TESTS_TELEMETRY_FAKE_ENDPOINT_H
#define QV_TESTS_TELEMETRY_FAKE_ENDPOINT_H

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "qv/qv_telemetry.h"

namespace qv::test {

struct Request {
  std::string path, header, body;
};

class FakeEndpoint {
 public:
  static FakeEndpoint& get() {
    static FakeEndpoint e;
    return e;
  }
  // No requests, no script, no hold: as the endpoint starts.
  void reset() {
    std::lock_guard<std::mutex> g(m_);
    script_.clear();
    fallback_ = 200;
    gate_ = SIZE_MAX;
    requests_.clear();
  }
  // The hook answers these statuses in turn, then `fallback`.
  void script(std::deque<int32_t> statuses, int32_t fallback = 200) {
    std::lock_guard<std::mutex> g(m_);
    script_ = std::move(statuses);
    fallback_ = fallback;
  }
  // Requests from now on wait, once recorded, until release() lets them answer, one per call, in
  // the order they arrived.
  void hold() {
    std::lock_guard<std::mutex> g(m_);
    gate_ = requests_.size();
  }
  void release() {
    std::lock_guard<std::mutex> g(m_);
    ++gate_;
    cv_.notify_all();
  }
  void waitForRequests(size_t n) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return requests_.size() >= n; });
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }

  static int32_t hook(const char* path, const char* header, const char* body, char* response, size_t cap) {
    return get().answer(path, header, body, response, cap);
  }

 private:
  int32_t answer(const char* path, const char* header, const char* body, char* response, size_t cap) {
    std::unique_lock<std::mutex> g(m_);
    const size_t index = requests_.size();
    requests_.push_back({path, header, body});
    cv_.notify_all();
    int32_t status = fallback_;
    if (!script_.empty()) {
      status = script_.front();
      script_.pop_front();
    }
    cv_.wait(g, [&] { return index < gate_; });
    if (cap > 0) std::snprintf(response, cap, "{\"ok\":%d}", status);  // ignored by the telemetry
    return status;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<int32_t> script_;
  int32_t fallback_ = 200;
  size_t gate_ = SIZE_MAX;  // requests with a lower index may answer
  std::vector<Request> requests_;
};

}  // namespace qv::test

#endif
