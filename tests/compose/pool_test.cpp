// Worker pool: chunk layout, thread placement, nesting, concurrent callers, no allocation per
// region, workers joined at thread exit, forked children. The process runs with 8 threads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "compose/qv_pool_internal.h"
#include "qv/qv_pool.h"

namespace {

// Before main: the worker count is read once per process.
const bool kEnvSet = [] { return setenv("QV_CORE_THREADS", "8", 1) == 0; }();

// Counts calls to operator new from every thread in the process. Relaxed order is enough, since
// the counter is not used to publish other data.
std::atomic<long> gAllocations{0};

}  // namespace

// Replaces the global operator new for the whole program, so allocations inside the pool and the
// standard library are counted as well. The default array form forwards to this one.
void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new must return a valid pointer even for size 0, so at
  // least one byte is requested.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both forms of delete have to be replaced along with new, because memory from malloc must go back
// through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using qv::pool::detail::threadCountFrom;

// The requested 8 threads are capped by the hardware: 4 cores give 4. A reported 0 means the count
// is unknown, and then no cap applies.
int32_t expectedThreads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return (hw > 0 && hw < 8) ? static_cast<int32_t>(hw) : 8;
}

TEST(Pool, ThreadCountRules) {
  // The first variable wins over the second even when it is unusable: "abc" gives 1, not the
  // default. Leading blanks and trailing text are tolerated, so "  12x" reads as 12 and is then
  // capped to 8 cores. The default of 4 is capped as well, while hw 0 lifts the cap.
  const struct {
    const char* core;
    const char* paste;
    unsigned hw;
    int32_t want;
  } cases[] = {
      {nullptr, nullptr, 16, 4}, {nullptr, nullptr, 2, 2},   {nullptr, nullptr, 0, 4},
      {"", "6", 16, 6},          {"3", "9", 16, 3},          {nullptr, "5", 16, 5},
      {"0", nullptr, 16, 1},     {"-3", nullptr, 16, 1},     {"abc", nullptr, 16, 1},
      {"  12x", nullptr, 8, 8},  {"+5", nullptr, 16, 5},     {"12", nullptr, 8, 8},
      {"", "", 16, 4},           {"", nullptr, 3, 3},        {"7", nullptr, 0, 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(threadCountFrom(c.core, c.paste, c.hw), c.want)
        << (c.core ? c.core : "(unset)") << " / " << (c.paste ? c.paste : "(unset)") << " hw " << c.hw;
}

TEST(Pool, ThreadsIsFixedByTheFirstCall) {
  ASSERT_TRUE(kEnvSet);
  EXPECT_EQ(qv::pool::threads(), expectedThreads());
  // The changed value must be ignored because the count is already fixed. It is put back
  // afterwards so the environment again matches what was set before main.
  setenv("QV_CORE_THREADS", "2", 1);
  EXPECT_EQ(qv::pool::threads(), expectedThreads());
  setenv("QV_CORE_THREADS", "8", 1);
  EXPECT_TRUE(qv::pool::available());
}

TEST(Pool, PartsRules) {
  const int32_t T = qv::pool::threads();
  EXPECT_EQ(qv::pool::parts(0, 1), 1);
  EXPECT_EQ(qv::pool::parts(1, 1), 1);
  EXPECT_EQ(qv::pool::parts(1, 0), 1);
  EXPECT_EQ(qv::pool::parts(2, 0), std::min(2, T));
  // The number of parts is n / grain rounded down, held between 1 and the thread count: 100 / 30
  // gives 3 and 59 / 30 gives 1. A grain of 0 behaves like 1.
  EXPECT_EQ(qv::pool::parts(100, 30), std::min(3, T));
  EXPECT_EQ(qv::pool::parts(59, 30), 1);
  EXPECT_EQ(qv::pool::parts(1000000, 1), T);
}

struct Chunk {
  size_t begin, end;
  std::thread::id thread;
};

// Runs a region and returns its chunks ordered by start. Chunks finish in any order and on several
// threads, so the list is filled under a mutex and sorted afterwards.
std::vector<Chunk> runRegion(size_t n, size_t grain) {
  std::mutex mu;
  std::vector<Chunk> chunks;
  qv::pool::parallelRange(n, grain, [&](size_t b, size_t e) {
    std::lock_guard<std::mutex> lock(mu);
    chunks.push_back({b, e, std::this_thread::get_id()});
  });
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& x, const Chunk& y) { return x.begin < y.begin; });
  return chunks;
}

TEST(Pool, ChunksAreContiguousCeilSizedAndPinnedToTheirWorker) {
  const int32_t T = qv::pool::threads();
  ASSERT_GE(T, 2);
  std::map<size_t, std::thread::id> workerOfChunk;
  const std::tuple<size_t, size_t> shapes[] = {{10, 1}, {9, 1}, {100, 30}, {1000, 1}, {17, 2}, {64, 1}};
  for (int round = 0; round < 20; ++round)
    for (auto [n, grain] : shapes) {
      const int32_t P = qv::pool::parts(n, grain);
      // Rounding the chunk size up can use up the range before all parts have one. With 8 threads,
      // n = 17 and grain 2 give P = 8 and c = 3, so chunks start at 0, 3, 6, 9, 12 and 15, and the
      // last two parts get nothing.
      const size_t c = (n + P - 1) / P;
      const std::vector<Chunk> chunks = runRegion(n, grain);
      std::vector<std::pair<size_t, size_t>> want;
      for (int32_t k = 0; k < P; ++k)
        if (k * c < n) want.push_back({k * c, std::min((k + 1) * c, n)});
      ASSERT_EQ(chunks.size(), want.size()) << "n=" << n;
      for (size_t k = 0; k < chunks.size(); ++k) {
        EXPECT_EQ(chunks[k].begin, want[k].first);
        EXPECT_EQ(chunks[k].end, want[k].second);
        if (k == 0) {
          EXPECT_EQ(chunks[k].thread, std::this_thread::get_id()) << "chunk 0 runs on the caller";
        } else {
          EXPECT_NE(chunks[k].thread, std::this_thread::get_id());
          // emplace keeps the first thread seen for a chunk index, so each later round and shape
          // is compared with that one.
          auto [it, fresh] = workerOfChunk.emplace(k, chunks[k].thread);
          EXPECT_EQ(it->second, chunks[k].thread) << "chunk " << k << " moved to another worker";
        }
      }
    }
  std::set<std::thread::id> distinct;
  for (auto& [k, id] : workerOfChunk) distinct.insert(id);
  // Equal sizes mean that no worker served two different chunk indexes.
  EXPECT_EQ(distinct.size(), workerOfChunk.size());
  EXPECT_EQ(qv::pool::detail::liveWorkers(), T - 1);
}

TEST(Pool, DocumentedLayoutsWithEightThreads) {
  if (qv::pool::threads() != 8) GTEST_SKIP() << "needs 8 threads";
  auto ranges = [](size_t n, size_t grain) {
    std::vector<std::pair<size_t, size_t>> r;
    for (const Chunk& c : runRegion(n, grain)) r.push_back({c.begin, c.end});
    return r;
  };
  using R = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(ranges(9, 1), (R{{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 9}}));
  EXPECT_EQ(ranges(100, 30), (R{{0, 34}, {34, 68}, {68, 100}}));
}

TEST(Pool, EmptyAndSmallRangesRunInlineWithoutAPool) {
  // An empty range still calls the function once, with begin and end both 0, so callers must cope
  // with an empty chunk.
  std::vector<Chunk> chunks = runRegion(0, 1);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].begin, 0u);
  EXPECT_EQ(chunks[0].end, 0u);
  EXPECT_EQ(chunks[0].thread, std::this_thread::get_id());
  chunks = runRegion(1, 1);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].end, 1u);
  chunks = runRegion(59, 30);
  ASSERT_EQ(chunks.size(), 1u);
  // The worker count covers the whole process, and a thread's pool lives until that thread exits.
  // The check therefore needs a process where no earlier region has built a pool.
  EXPECT_EQ(qv::pool::detail::liveWorkers(), 0) << "no pool for inline calls";
}

TEST(Pool, NestedCallsRunInlineOnTheCallerAndOnWorkers) {
  std::mutex mu;
  std::vector<std::tuple<size_t, size_t, bool>> inner;  // begin, end, same thread as the outer chunk
  qv::pool::parallelRange(64, 1, [&](size_t, size_t) {
    const auto outer = std::this_thread::get_id();
    qv::pool::parallelRange(1000, 1, [&](size_t b, size_t e) {
      std::lock_guard<std::mutex> lock(mu);
      inner.push_back({b, e, std::this_thread::get_id() == outer});
    });
  });
  // Each outer chunk adds one inner entry. A nested call that split its range would add more
  // entries than there are threads.
  ASSERT_EQ(inner.size(), static_cast<size_t>(qv::pool::threads()));
  for (auto [b, e, same] : inner) {
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(e, 1000u);
    EXPECT_TRUE(same);
  }
  EXPECT_EQ(qv::pool::detail::liveWorkers(), qv::pool::threads() - 1) << "workers built no pools";
}

TEST(Pool, TwoCallersRunRegionsAtTheSameTimeOnTheirOwnWorkers) {
  const int32_t T = qv::pool::threads();
  // Used twice: first to start both callers together, then to hold each one until the other is
  // done. The second wait keeps both pools alive, so the caller that builds its pool last is sure
  // to see 2 * (T - 1) workers.
  std::barrier both(2);
  std::atomic<bool> sawBothPools{false};
  auto caller = [&](std::vector<long>& sums) {
    std::vector<long> part(T, 0);
    both.arrive_and_wait();
    for (int r = 0; r < 200; ++r) {
      std::vector<long> local(1000);
      qv::pool::parallelRange(1000, 1, [&](size_t b, size_t e) {
        // Chunks write separate indexes of a vector owned by this caller, so no lock is needed.
        for (size_t i = b; i < e; ++i) local[i] = static_cast<long>(i) * r;
      });
      long s = 0;
      for (long v : local) s += v;
      sums.push_back(s);
      if (qv::pool::detail::liveWorkers() == 2 * (T - 1)) sawBothPools = true;
    }
    both.arrive_and_wait();
  };
  std::vector<long> s1, s2;
  std::thread a(caller, std::ref(s1)), b(caller, std::ref(s2));
  a.join();
  b.join();
  ASSERT_EQ(s1.size(), 200u);
  EXPECT_EQ(s1, s2);
  // The numbers 0 to 999 add up to 499500, and round r multiplies each by r. A lost chunk, or one
  // run with another round's function, would change the sum.
  for (int r = 0; r < 200; ++r) EXPECT_EQ(s1[r], 499500L * r);
  EXPECT_TRUE(sawBothPools);
  EXPECT_EQ(qv::pool::detail::liveWorkers(), 0) << "both callers' workers were joined";
}

TEST(Pool, NoAllocationPerRegionAfterWarmUp) {
  std::vector<float> data(4096, 1.0f);
  // The std::function is built once, before counting starts. Passing a lambda directly would
  // convert it on each call, and that conversion may allocate.
  const std::function<void(size_t, size_t)> job = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) data[i] = data[i] * 1.5f;
  };
  qv::pool::parallelRange(data.size(), 64, job);  // builds the pool
  const long before = gAllocations.load();
  for (int r = 0; r < 1000; ++r) qv::pool::parallelRange(data.size(), 64, job);
  EXPECT_EQ(gAllocations.load() - before, 0);
}

TEST(Pool, WorkersAreJoinedWhenTheirThreadExits) {
  const int32_t T = qv::pool::threads();
  const int32_t base = qv::pool::detail::liveWorkers();
  int32_t during = -1;
  std::thread t([&] {
    qv::pool::parallelRange(100, 1, [](size_t, size_t) {});
    // Read while the thread still owns its pool. The join below makes the plain int visible to the
    // main thread without an atomic.
    during = qv::pool::detail::liveWorkers();
  });
  t.join();
  EXPECT_EQ(during, base + T - 1);
  EXPECT_EQ(qv::pool::detail::liveWorkers(), base);
}

TEST(Pool, AThrowingChunkReachesTheCallerAfterEveryChunkFinished) {
  std::atomic<int> finished{0};
  const int32_t P = qv::pool::parts(80, 10);
  for (size_t thrower : {size_t{0}, size_t{30}}) {  // chunk 0 on the caller, chunk 3 on a worker
    finished = 0;
    try {
      qv::pool::parallelRange(80, 10, [&](size_t b, size_t) {
        if (b == thrower) throw std::runtime_error("boom");
        // The delay keeps the other chunks busy after the throw. If the exception reached the
        // caller before they finished, the count would fall short of P - 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++finished;
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_EQ(finished.load(), P - 1);
  }
  // The pool is still usable.
  EXPECT_EQ(runRegion(80, 10).size(), static_cast<size_t>(P));
}

#if defined(__SANITIZE_THREAD__)
#define QV_UNDER_TSAN 1
#else
#define QV_UNDER_TSAN 0
#endif

TEST(Pool, AForkedChildBuildsAFreshPool) {
  if (QV_UNDER_TSAN) GTEST_SKIP() << "ThreadSanitizer does not follow threads across fork";
  runRegion(100, 1);  // this thread owns a pool now
  // Only the calling thread exists in the child. The copied pool state describes workers that were
  // left behind in the parent, so waiting for them would hang.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a hang shows as a signal, not as a stuck test
    std::vector<int> seen(100, 0);
    // The copied count still includes the parent's workers, so the child expects it to grow by T -
    // 1 instead of starting from 0.
    const int32_t inherited = qv::pool::detail::liveWorkers();  // the parent's count, copied
    qv::pool::parallelRange(100, 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) seen[i]++;
    });
    // The child reports through its exit code: 2 for an element not visited exactly once, 3 for a
    // wrong worker count. _exit skips exit handlers and static destructors, so the copied test
    // runner does no cleanup of its own here.
    for (int v : seen)
      if (v != 1) _exit(2);
    _exit(qv::pool::detail::liveWorkers() == inherited + qv::pool::threads() - 1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Checked before the exit code, which has meaning only after a normal exit; a child stopped by
  // the alarm fails here with its signal number.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
