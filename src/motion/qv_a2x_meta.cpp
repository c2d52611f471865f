// Readers of the a2x motion directory and environment.
#include "motion/qv_a2x_meta.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace qv::a2x {
namespace {

// Position right after the first ':' following the first quoted key, npos when none.
size_t afterKeyColon(const std::string& meta, const char* key) {
  const size_t k = meta.find("\"" + std::string(key) + "\"");
  if (k == std::string::npos) return std::string::npos;
  const size_t colon = meta.find(':', k);
  return colon == std::string::npos ? std::string::npos : colon + 1;
}

}  // namespace

int32_t json_int(const std::string& meta, const char* key, int32_t def) {
  const size_t at = afterKeyColon(meta, key);
  if (at == std::string::npos) return def;
  return static_cast<int32_t>(std::strtol(meta.c_str() + at, nullptr, 10));
}

bool metaWidthFlag(const std::string& meta) {
  size_t at = afterKeyColon(meta, "width");
  if (at == std::string::npos) return false;
  while (at < meta.size() && (meta[at] == ' ' || meta[at] == '\t')) ++at;
  if (meta.compare(at, 4, "true") == 0) return true;
  if (meta.compare(at, 5, "false") == 0) return false;
  return std::strtol(meta.c_str() + at, nullptr, 10) != 0;
}

std::vector<float> read_f32(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f.is_open()) return {};
  const std::streamoff size = f.tellg();
  if (size <= 0) return {};
  f.seekg(0);
  std::vector<float> v(static_cast<size_t>(size) / 4);
  const auto bytes = static_cast<std::streamsize>(v.size() * 4);
  f.read(reinterpret_cast<char*>(v.data()), bytes);
  if (f.gcount() != bytes) return {};
  return v;
}

int32_t rightContextFromEnv() {
  const char* v = std::getenv("QV_A2X_W2V_RIGHT");
  if (!v) return 12;
  return std::max<int32_t>(static_cast<int32_t>(std::strtol(v, nullptr, 10)), 0);
}

int32_t silencePrimeFrames(int32_t metaValue) {
  const char* v = std::getenv("QV_A2X_SILENCE_PRIME");
  return v ? static_cast<int32_t>(std::strtol(v, nullptr, 10)) : metaValue;
}

}  // namespace qv::a2x
