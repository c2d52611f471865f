// Reading the tessera members' files: the manifest's location, whole files, the stamp for messages.
#include "tessera/qv_tessera_files.h"

#include <fstream>
#include <stdexcept>

#include "qv/qv_tessera_records.h"

namespace qv::tessera::detail {

bool opens(const std::string& path) { return std::ifstream(path, std::ios::binary).is_open(); }

std::string manifestPath(const std::string& dir) {
  for (const char* name : kManifestNames) {
    const std::string p = dir + "/" + name;
    if (opens(p)) return p;
  }
  return "";
}

std::string slurpText(const std::string& path) {
  std::string text;
  bool whole = false;
  {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f.is_open()) throw std::runtime_error("teeth: cannot open " + path);
    const std::streamoff size = f.tellg();
    whole = size >= 0;
    if (size > 0) {
      text.resize(static_cast<size_t>(size));
      f.seekg(0);
      f.read(text.data(), size);
      whole = f.gcount() == size;
    }
  }  // closed before the text is returned or refused
  if (!whole) throw std::runtime_error("teeth: short read " + path);
  return text;
}

std::string stampStr(const int32_t* stamp) {
  std::string s = "{";
  for (int32_t i = 0; i < kStampFieldCount; ++i)
    s += std::string(i ? ", " : "") + kStampKeys[i] + "=" + std::to_string(stamp[i]);
  return s + "}";
}

}  // namespace qv::tessera::detail
