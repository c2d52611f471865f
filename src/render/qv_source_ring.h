// The hoisted source cone's two-slot ring: boundary tensors computed once per source frame, the next
// one by a prefetch thread while the director runs on the current one.
#ifndef QV_SOURCE_RING_H
#define QV_SOURCE_RING_H

#include <onnxruntime_cxx_api.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv {

// Guesses the source frame the next render will ask for: a walk that keeps its direction, bounces
// at the ends, or wraps once it has been seen to wrap.
struct SourcePredictor {
  int32_t prevSi = -1;
  int32_t step = 1;
  bool wrap = false;

  int32_t next(int32_t s, int32_t nt);
};

class SourceConeRing {
 public:
  // Computes the boundary of source frame si into out (a tensor of the ring's dims). Runs on the
  // prefetch thread or on the caller's, never on both at once.
  using Prep = std::function<void(int32_t si, Ort::Value& out)>;

  // Two slots of a static boundary shape; starts the prefetch thread.
  SourceConeRing(const std::vector<int64_t>& dims, Prep prep);
  ~SourceConeRing();  // stops and joins the prefetch thread
  SourceConeRing(const SourceConeRing&) = delete;
  SourceConeRing& operator=(const SourceConeRing&) = delete;

  // The boundary of si, computed on this thread on a miss; it stays put until the next acquire.
  // Throws the first prep failure, then and on every later call.
  Ort::Value& acquire(int32_t si);

  // Asks the prefetch thread for si unless a request is pending, a prep has failed or a slot
  // already holds si.
  void request(int32_t si);

 private:
  struct Slot {
    int32_t frame = -1;  // -1: nothing usable (free or being filled)
    std::vector<float> data;
    Ort::Value value{nullptr};
  };

  void runPrepL(int32_t si, int32_t slot, std::unique_lock<std::mutex>& lock);
  int32_t slotHolding(int32_t si) const;
  void prefetchLoop();

  Prep prep_;
  std::vector<Slot> ring_;
  std::mutex mu_;
  std::condition_variable cv_;
  int32_t reqFrame_ = -1, reqSlot_ = -1, inUse_ = -1;
  bool stop_ = false;
  std::string prepError_;
  std::thread prefetch_;
};

}  // namespace qv

#endif
