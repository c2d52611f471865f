// With one thread every region runs inline and no worker is ever started.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "compose/qv_pool_internal.h"
#include "qv/qv_pool.h"

namespace {

const bool kEnvSet = [] {
  unsetenv("QV_CORE_THREADS");
  return setenv("QV_PASTE_THREADS", "1", 1) == 0;
}();

TEST(PoolOneThread, EveryCallRunsInlineOnTheCaller) {
  ASSERT_TRUE(kEnvSet);
  ASSERT_EQ(qv::pool::threads(), 1);
  EXPECT_EQ(qv::pool::parts(1000000, 1), 1);
  int calls = 0;
  qv::pool::parallelRange(1000000, 1, [&](size_t b, size_t e) {
    ++calls;
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(e, 1000000u);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(qv::pool::detail::liveWorkers(), 0);
}

}  // namespace
