// Motion directory readers.
#include "motion/qv_motion_files.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "bundle/qv_member_files.h"
#include "compose/qv_c_number.h"

namespace qv {

// Reads numbers and raw float tables for the motion stream, reporting a failed check as a
// std::runtime_error that names the key or file. Keys are searched for with both quotes, so a key
// does not match inside a longer one. The finite check is a separate call, made on a table already
// loaded.
double motionJsonNum(const std::string& text, const std::string& key, double def, bool required) {
  const size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) {
    if (required) throw std::runtime_error("meta.json: missing " + key);
    return def;
  }
  // The search starts behind the closing quote (key length plus two quotes), so a colon inside the
  // key is not taken for the separator.
  const size_t colon = text.find(':', at + key.size() + 2);
  if (colon == std::string::npos) throw std::runtime_error("meta.json: bad " + key);
  return strtodC(text.c_str() + colon + 1);
}

std::vector<float> motionReadFloats(const std::string& path, size_t n) {
  uint64_t size = 0;
  const Fd f = openRegular(path, size);
  if (f.get() < 0) throw std::runtime_error("cannot open " + path);
  const size_t count = size / 4;
  std::vector<float> v(count);
  if (!readFully(f.get(), v.data(), count * 4)) throw std::runtime_error("short read " + path);
  // count comes from the file size: a file of 10 bytes gives 2 floats, which passes for n = 2 or n
  // = 0.
  if (n != 0 && count != n)
    throw std::runtime_error(path + ": " + std::to_string(count) + " floats, expected " + std::to_string(n));
  return v;
}

void refuseNonFinite(const std::vector<float>& values, const std::string& path) {
  for (float v : values)
    if (!std::isfinite(v)) throw std::runtime_error(path + ": non-finite value");
}

}  // namespace qv
