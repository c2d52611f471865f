// Manifest-supplied member names.
#include "bundle/qv_manifest_names.h"

#include <stdexcept>

#include "qv/qv_bundle.h"

namespace qv {

// Extracts raw string values from the manifest text and detects names that climb out of the bundle
// directory. manifestString leaves the choice of key to scalarValuePos.
std::optional<std::string> manifestString(const std::string& text, const char* key) {
  const uint64_t pos = manifest_key::scalarValuePos(text, key);
  // The bound check also covers the not-found position, which is the largest uint64_t.
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  const size_t close = text.find('"', pos + 1);
  if (close == std::string::npos) return std::nullopt;
  return text.substr(pos + 1, close - pos - 1);
}

bool escapesBundle(const std::string& name) {
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    // Compares whole components: a/../b is caught, while a..b is an ordinary name.
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

void refuseEscapingName(const std::string& name, const char* key) {
  if (escapesBundle(name))
    throw std::runtime_error("manifest: \"" + std::string(key) + "\" names '" + name +
                             "', a path that leaves the bundle directory \xE2\x80\x94 refusing");
}

}  // namespace qv
