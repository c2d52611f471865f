// Reading the tessera members' files: the manifest's location, whole files, the stamp for messages.
#include "tessera/qv_tessera_files.h"

#include <stdexcept>

#include "bundle/qv_member_files.h"

#include "qv/qv_tessera_records.h"
#include "tessera/qv_tessera_alloc.h"

namespace qv::tessera::detail {

bool opens(const std::string& path) { return qv::opensForReading(path); }

std::string manifestPath(const std::string& dir) {
  for (const char* name : kManifestNames) {
    const std::string p = dir + "/" + name;
    if (opens(p)) return p;
  }
  return "";
}

std::string slurpText(const std::string& path) {
  uint64_t size = 0;
  const qv::Fd f = qv::openRegular(path, size);  // a FIFO or a directory is no member
  if (f.get() < 0) throw std::runtime_error("teeth: cannot open " + path);
  std::string text;
  allocating("the bytes of " + path, size, [&] { text.resize(size); });
  if (!qv::readFully(f.get(), text.data(), text.size())) throw std::runtime_error("teeth: short read " + path);
  return text;
}

std::string stampStr(const int32_t* stamp) {
  std::string s = "{";
  for (int32_t i = 0; i < kStampFieldCount; ++i)
    s += std::string(i ? ", " : "") + kStampKeys[i] + "=" + std::to_string(stamp[i]);
  return s + "}";
}

}  // namespace qv::tessera::detail
