// libFuzzer target: the head weights reader over arbitrary archives. Whatever it makes of an archive,
// the heap it takes stays a small multiple of the archive's size; the sanitizer's allocation hooks
// measure that apart from the reader's own accounting.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "qv/qv_tessera_records.h"

namespace {

// Signed: blocks taken before the hooks were installed may be released after.
std::atomic<int64_t> g_live{0}, g_peak{0};

void onMalloc(const volatile void*, size_t n) {
  const int64_t live = g_live += static_cast<int64_t>(n);
  for (int64_t peak = g_peak; live > peak && !g_peak.compare_exchange_weak(peak, live);) {
  }
}

void onFree(const volatile void* p) {
  g_live -= static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

const bool g_hooked = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const int64_t before = g_live;
  g_peak = before;
  try {
    const qv::tessera::HeadWeights h = qv::tessera::loadHeadPt(bytes);
    if (h.params() != 4082 && h.params() != 3489) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  if (g_hooked && g_peak - before > static_cast<int64_t>(32 * size + (2u << 20))) __builtin_trap();
  return 0;
}
