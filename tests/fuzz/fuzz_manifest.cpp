// libFuzzer target: the bundle manifest loader over arbitrary manifest text. A manifest that loads
// holds only values the rest of the engine can size and index with.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "qv/qv_bundle.h"

namespace {

const std::string& bundleDir() {
  static const std::string dir = [] {
    const std::filesystem::path d =
        std::filesystem::temp_directory_path() / ("qv_fuzz_manifest." + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    setenv("TARNITH2_MSRC_MISSING_OK", "1", 1);
    return d.string();
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = bundleDir();
  std::ofstream(dir + "/manifest.json", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    const qv::Manifest m = qv::loadManifest(dir);
    if (m.NT < 1 || m.H < 1 || m.W < 1 || m.crop < 1 || m.M_src_w < 1 || m.M_src_h < 1) __builtin_trap();
    if (m.unsharp.ksize < 1 || m.frames < 0) __builtin_trap();
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(uint64_t(m.crop) * uint64_t(m.crop), uint64_t(m.NT) * 6, &bytes)) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
