// The source-cone ring and its prefetch thread: at most one prep run at a time, made either by the
// prefetch thread for a request or by the caller on a miss while no request is pending.
#include "render/qv_source_ring.h"

#include <stdexcept>

namespace qv {

// Keeps two boundary tensors so that the next source frame can be prepared while the current one
// is in use. acquire returns the slot holding a frame or fills one itself; request reserves a slot
// not in use, and prefetchLoop fills it. mu_ guards the slot tags and the request but is released
// while a prep runs, so a pending reqFrame_ is what keeps acquire from starting a second one.
// SourcePredictor guesses a coming frame from the last two and the direction seen so far.
int32_t SourcePredictor::next(int32_t s, int32_t nt) {
  if (nt < 2) {
    prevSi = s;
    return s;
  }
  const int32_t prev = prevSi;
  prevSi = s;
  if (prev == nt - 1 && s == 0) wrap = true;
  if (prev >= 0 && (s - prev == 1 || s - prev == -1)) step = s - prev;
  const int32_t n = s + step;
  // nt is added because % keeps the sign: with nt 10, n = -1 gives 9 and n = 10 gives 0. Without
  // wrap the same ends turn back to 1 and 8.
  if (wrap) return ((n % nt) + nt) % nt;
  if (n >= nt) return nt - 2;
  if (n < 0) return 1;
  return n;
}

SourceConeRing::SourceConeRing(const std::vector<int64_t>& dims, Prep prep) : prep_(std::move(prep)), ring_(2) {
  size_t elems = 1;
  for (int64_t d : dims) elems *= static_cast<size_t>(d);
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // CreateTensor borrows the buffer of data, so data must not be resized while value is in use.
  for (Slot& s : ring_) {
    s.data.assign(elems, 0.0f);
    s.value = Ort::Value::CreateTensor<float>(mem, s.data.data(), elems, dims.data(), dims.size());
  }
  prefetch_ = std::thread([this] { prefetchLoop(); });
}

SourceConeRing::~SourceConeRing() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  prefetch_.join();
}

int32_t SourceConeRing::slotHolding(int32_t si) const {
  for (size_t i = 0; i < ring_.size(); ++i)
    if (ring_[i].frame == si) return static_cast<int32_t>(i);
  return -1;
}

// Entered and left with lock held. The slot's frame must already be -1, so that slotHolding cannot
// offer it half written; si is entered only on success.
void SourceConeRing::runPrepL(int32_t si, int32_t slot, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::string err;
  try {
    prep_(si, ring_[static_cast<size_t>(slot)].value);
  } catch (const std::exception& e) {
    err = e.what();
    if (err.empty()) err = "unknown error";
  }
  lock.lock();
  if (err.empty()) ring_[static_cast<size_t>(slot)].frame = si;
  else if (prepError_.empty()) prepError_ = err;
}

Ort::Value& SourceConeRing::acquire(int32_t si) {
  std::unique_lock<std::mutex> lock(mu_);
  // Gives up the slot returned last time, which may be overwritten from here on.
  inUse_ = -1;
  while (prepError_.empty()) {
    const int32_t held = slotHolding(si);
    if (held >= 0) {
      inUse_ = held;
      return ring_[static_cast<size_t>(held)].value;
    }
    if (reqFrame_ < 0) {
      int32_t slot = -1;
      for (size_t i = 0; i < ring_.size() && slot < 0; ++i)
        if (static_cast<int32_t>(i) != inUse_ && ring_[i].frame != si) slot = static_cast<int32_t>(i);
      if (slot < 0) throw std::runtime_error("Renderer: source-cone ring exhausted");
      ring_[static_cast<size_t>(slot)].frame = -1;
      runPrepL(si, slot, lock);
    } else {
      cv_.wait(lock);
    }
  }
  throw std::runtime_error("Renderer: the hoisted source cone failed in ORT \xE2\x80\x94 " + prepError_);
}

void SourceConeRing::request(int32_t si) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (reqFrame_ >= 0 || !prepError_.empty() || slotHolding(si) >= 0) return;
    int32_t slot = -1;
    for (size_t i = 0; i < ring_.size() && slot < 0; ++i)
      if (static_cast<int32_t>(i) != inUse_) slot = static_cast<int32_t>(i);
    if (slot < 0) return;
    ring_[static_cast<size_t>(slot)].frame = -1;
    reqSlot_ = slot;
    reqFrame_ = si;
  }
  cv_.notify_one();
}

void SourceConeRing::prefetchLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stop_) return;
    while (reqFrame_ >= 0) {
      runPrepL(reqFrame_, reqSlot_, lock);
      // Cleared only after the run, under the lock, so a waiting acquire wakes to a finished slot
      // or an error.
      reqFrame_ = -1;
      reqSlot_ = -1;
      cv_.notify_all();
      if (stop_) return;
    }
    cv_.wait(lock);
  }
}

}  // namespace qv
