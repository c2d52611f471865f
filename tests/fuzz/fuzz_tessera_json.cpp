// libFuzzer target: the tessera JSON reader over arbitrary bytes, then the compose-geometry loader
// that walks its trees.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "qv/qv_tessera_geometry.h"
#include "qv/qv_tessera_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size buffer with nothing after end: the reader must stay inside [p, end).
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  qv::tessera::json::JParser ps{exact.get(), exact.get() + size};
  try {
    ps.val();
    if (ps.p < exact.get() || ps.p > exact.get() + size) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    qv::tessera::UnifiedPi::fromManifestJson(text, 64);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
