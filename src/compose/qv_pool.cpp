// Worker pool: one set of workers per calling thread, fork and join over contiguous chunks.
#include "qv/qv_pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "compose/qv_pool_internal.h"

namespace qv::pool {

namespace detail {

namespace {
std::atomic<int32_t> gLiveWorkers{0};
}

int32_t threadCountFrom(const char* coreThreads, const char* pasteThreads, unsigned hardwareThreads) {
  const char* text = nullptr;
  if (coreThreads && *coreThreads) {
    text = coreThreads;
  } else if (pasteThreads && *pasteThreads) {
    text = pasteThreads;
  }
  int32_t count = 4;
  if (text) {
    count = static_cast<int32_t>(std::strtol(text, nullptr, 10));
    if (count < 1) count = 1;
  }
  if (hardwareThreads > 0 && hardwareThreads < static_cast<unsigned>(count))
    count = static_cast<int32_t>(hardwareThreads);
  return count;
}

int32_t liveWorkers() { return gLiveWorkers.load(); }

}  // namespace detail

namespace {

using Job = std::function<void(size_t, size_t)>;

thread_local bool tInRegion = false;

struct RegionFlag {
  RegionFlag() { tInRegion = true; }
  ~RegionFlag() { tInRegion = false; }
};

class Pool {
 public:
  explicit Pool(int32_t threadCount) : T_(threadCount) {
    workers_.reserve(static_cast<size_t>(T_ - 1));
    // A worker that cannot be started leaves the pool smaller: it keeps, and later joins, the ones
    // that did start, and regions are cut into no more parts than it has threads.
    try {
      for (int32_t k = 1; k < T_; ++k) workers_.emplace_back([this, k] { workerLoop(k); });
    } catch (const std::system_error&) {
    }
    T_ = static_cast<int32_t>(workers_.size()) + 1;
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++generation_;
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : workers_) t.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int32_t size() const { return T_; }

  void run(size_t n, int32_t P, const Job& fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_ = &fn;
      n_ = n;
      P_ = P;
      ++generation_;
      pending_ = T_ - 1;
      error_ = nullptr;
      work_.notify_all();
    }
    const size_t c = (n + static_cast<size_t>(P) - 1) / static_cast<size_t>(P);
    std::exception_ptr callerError;
    try {
      fn(0, c < n ? c : n);
    } catch (...) {
      callerError = std::current_exception();
    }
    std::exception_ptr error;
    {
      std::unique_lock<std::mutex> lock(mu_);
      done_.wait(lock, [this] { return pending_ == 0; });
      job_ = nullptr;
      error = callerError ? callerError : error_;
      error_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
  }

 private:
  void workerLoop(int32_t k) {
    detail::gLiveWorkers.fetch_add(1);
    uint64_t seen = 0;
    for (;;) {
      const Job* job;
      size_t n;
      int32_t P;
      {
        std::unique_lock<std::mutex> lock(mu_);
        work_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (stop_) break;
        job = job_;
        n = n_;
        P = P_;
      }
      std::exception_ptr error;
      if (k < P) {
        const size_t c = (n + static_cast<size_t>(P) - 1) / static_cast<size_t>(P);
        const size_t b = static_cast<size_t>(k) * c;
        if (b < n) {
          // A nested call from the job runs inline instead of building a pool for this worker.
          RegionFlag inRegion;
          try {
            (*job)(b, b + c < n ? b + c : n);
          } catch (...) {
            error = std::current_exception();
          }
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (error && !error_) error_ = error;
        if (--pending_ == 0) done_.notify_all();
      }
    }
    detail::gLiveWorkers.fetch_sub(1);
  }

  int32_t T_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  const Job* job_ = nullptr;
  uint64_t n_ = 0;
  int32_t P_ = 1;
  int32_t pending_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;  // first exception of a worker's chunk in the current region
};

thread_local bool tPoolBuilt = false;
thread_local std::unique_ptr<Pool> tPool;  // joined when the owning thread exits

// A forked child has only the forking thread: its pool's workers are gone, so the pool is dropped
// without joining (the memory stays with the child) and the next region builds a new one.
void abandonPoolInChild() {
  if (tPool) static_cast<void>(tPool.release());
  tPoolBuilt = false;
}

Pool& threadPool() {
  if (!tPoolBuilt) {
    static std::once_flag atfork;
    std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, abandonPoolInChild); });
    tPool = std::make_unique<Pool>(threads());
    tPoolBuilt = true;
  }
  return *tPool;
}

}  // namespace

int32_t threads() {
  static const int32_t count = detail::threadCountFrom(
      std::getenv("QV_CORE_THREADS"), std::getenv("QV_PASTE_THREADS"), std::thread::hardware_concurrency());
  return count;
}

bool available() { return true; }

int32_t parts(size_t n, size_t grain) {
  const int32_t T = threads();
  if (T < 2) return 1;
  const size_t q = n / (grain ? grain : 1);
  if (q <= 1) return 1;
  return q < static_cast<size_t>(T) ? static_cast<int32_t>(q) : T;
}

void parallelRange(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn) {
  if (tInRegion) {
    fn(0, n);
    return;
  }
  int32_t P = parts(n, grain);
  if (P < 2) {
    fn(0, n);
    return;
  }
  Pool& pool = threadPool();
  if (P > pool.size()) P = pool.size();
  RegionFlag inRegion;
  if (P < 2) {
    fn(0, n);
    return;
  }
  pool.run(n, P, fn);
}

}  // namespace qv::pool
