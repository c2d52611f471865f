// Motion directory readers.
#include "motion/qv_motion_files.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace qv {

double motionJsonNum(const std::string& text, const std::string& key, double def, bool required) {
  const size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) {
    if (required) throw std::runtime_error("meta.json: missing " + key);
    return def;
  }
  const size_t colon = text.find(':', at + key.size() + 2);
  if (colon == std::string::npos) throw std::runtime_error("meta.json: bad " + key);
  return std::strtod(text.c_str() + colon + 1, nullptr);
}

std::vector<float> motionReadFloats(const std::string& path, size_t n) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::fseek(f.get(), 0, SEEK_END);
  const long size = std::ftell(f.get());
  std::fseek(f.get(), 0, SEEK_SET);
  const size_t count = size > 0 ? static_cast<size_t>(size) / 4 : 0;
  std::vector<float> v(count);
  if (std::fread(v.data(), 4, count, f.get()) != count) throw std::runtime_error("short read " + path);
  if (n != 0 && count != n)
    throw std::runtime_error(path + ": " + std::to_string(count) + " floats, expected " + std::to_string(n));
  return v;
}

}  // namespace qv
