// libFuzzer target: the input is a ".opq" container in a fresh unpack root. Unpacking it (and loading
// the manifest of what came out) may refuse, but must never write or remove anything outside the root,
// never put more on disk than the unpack bound, and leave nothing behind when it refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "bundle/qv_unpack_members.h"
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

// What the tree below dir takes on disk, each file once however many links it has.
uint64_t diskUse(const fs::path& dir) {
  std::set<std::pair<uint64_t, uint64_t>> seen;
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
    bytes += S_ISDIR(st.st_mode) ? qv::diskBytes(1) : qv::diskBytes(static_cast<uint64_t>(st.st_size));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = scratch();
  const fs::path root = dir / "root";
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string c = (root / "avatar.opq").string();
  std::ofstream(c, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::string out;
  try {
    out = qv::resolveBundlePath(c);
  } catch (const std::runtime_error&) {
    // A refused unpack removes its members, ".part" files and marker.
    for (const auto& e : fs::directory_iterator(root))
      if (e.path().filename() != "avatar.opq") __builtin_trap();
  }
  if (fs::is_directory(out)) {
    if (diskUse(out) > qv::unpackBound(size)) __builtin_trap();
    try {
      qv::loadManifest(out);
    } catch (const std::runtime_error&) {
    }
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
