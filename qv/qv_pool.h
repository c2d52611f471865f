// Worker pool (C++): fork-and-join loops over a range of items.
//
//   #include <qv/qv_pool.h>
//
//   std::vector<float> squares(size_t n) {
//     std::vector<float> out(n);
//     qv::pool::parallelRange(n, 4096, [&](size_t b, size_t e) {    // chunk 0 runs on this thread
//       for (size_t i = b; i < e; ++i) out[i] = float(i) * i;       // write only your own [b, e)
//     });                                                            // returns when every chunk is done
//     return out;
//   }
//
// Every calling thread owns its workers (threads() - 1 of them), made on its first split call and
// joined when that thread ends; chunk k of a region always runs on worker k.
#ifndef QV_POOL_H
#define QV_POOL_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "qv/qv_api.h"

namespace qv::pool {

// The engine's worker count, at least 1: QV_CORE_THREADS, else QV_PASTE_THREADS, else 4, at most the
// hardware thread count. Fixed by the first call in the process.
QV_API int32_t threads();

// Always true.
QV_API bool available();

// How many parts parallelRange cuts n items into when no part should hold fewer than grain items
// (grain 0 counts as 1): 1 unless n / grain >= 2, and never more than threads().
QV_API int32_t parts(size_t n, size_t grain);

// Calls fn on contiguous half-open sub-ranges that cover [0, n) once, chunk 0 on this thread, and
// returns when all have returned. fn is borrowed for the call and must not throw; if it throws
// anyway, the first exception is rethrown here once every chunk has finished. A call from inside a
// job runs fn(0, n) inline.
QV_API void parallelRange(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn);

}  // namespace qv::pool

#endif
