// Pool internals reachable by the tests.
#ifndef QV_COMPOSE_POOL_INTERNAL_H
#define QV_COMPOSE_POOL_INTERNAL_H

#include <cstdint>

namespace qv::pool::detail {

// The worker count from the two variables' texts (null when unset) and the hardware thread count.
int32_t threadCountFrom(const char* coreThreads, const char* pasteThreads, unsigned hardwareThreads);

// Worker threads of every pool in the process that are running now.
int32_t liveWorkers();

}  // namespace qv::pool::detail

#endif
