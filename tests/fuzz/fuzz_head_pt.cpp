// libFuzzer target: the head weights reader over arbitrary archives.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "qv/qv_tessera_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    const qv::tessera::HeadWeights h = qv::tessera::loadHeadPt(bytes);
    if (h.params() != 4082 && h.params() != 3489) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
