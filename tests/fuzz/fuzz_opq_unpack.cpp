// libFuzzer target: the input is a ".opq" container in a fresh unpack root. Unpacking it (and loading
// the manifest of what came out) may refuse, but must never write or remove anything outside the root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "qv/qv_bundle.h"

namespace {

namespace fs = std::filesystem;

// A sentinel beside the root and the root itself: every run starts from the same two entries.
const fs::path& scratch() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("qv_fuzz_opq." + std::to_string(::getpid()));
    fs::create_directories(d / "root");
    std::ofstream(d / "sentinel") << "keep";
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = scratch();
  const fs::path root = dir / "root";
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string c = (root / "avatar.opq").string();
  std::ofstream(c, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    const std::string out = qv::resolveBundlePath(c);
    qv::loadManifest(out);
  } catch (const std::runtime_error&) {
  }
  // Only the root and the sentinel, untouched, may sit in the scratch directory.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++entries;
    if (e.path() != root && e.path() != dir / "sentinel") __builtin_trap();
  }
  // In the root, only the container, its unpack directory and the stamp beside it.
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name != "avatar.opq" && name != "avatar.qvbundle" && name != "avatar.qvbundle.opq_unwrapped") __builtin_trap();
  }
  std::ifstream sentinel(dir / "sentinel");
  std::string text;
  sentinel >> text;
  if (entries != 2 || text != "keep") __builtin_trap();
  return 0;
}
