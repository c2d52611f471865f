// Readers of the a2x motion directory and environment.
#include "motion/qv_a2x_meta.h"

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <stdexcept>

#include "bundle/qv_member_files.h"

namespace qv::a2x {
namespace {

// Position right after the first ':' following the first quoted key, npos when none.
size_t afterKeyColon(const std::string& meta, const char* key) {
  // The quotes are part of the search, so a short key such as h does not match inside a longer
  // one.
  const size_t k = meta.find("\"" + std::string(key) + "\"");
  if (k == std::string::npos) return std::string::npos;
  const size_t colon = meta.find(':', k);
  return colon == std::string::npos ? std::string::npos : colon + 1;
}

}  // namespace

int32_t json_int(const std::string& meta, const char* key, int32_t def) {
  const size_t at = afterKeyColon(meta, key);
  if (at == std::string::npos) return def;
  // strtol skips blanks and stops at the first character that does not fit a number; text that is
  // no number gives 0, not def.
  const long v = std::strtol(meta.c_str() + at, nullptr, 10);
  if (v < INT32_MIN || v > INT32_MAX)
    throw std::runtime_error("a2x_meta.json: \"" + std::string(key) + "\" " + std::to_string(v) + " out of range");
  return static_cast<int32_t>(v);
}

bool metaWidthFlag(const std::string& meta) {
  size_t at = afterKeyColon(meta, "width");
  if (at == std::string::npos) return false;
  while (at < meta.size() && (meta[at] == ' ' || meta[at] == '\t')) ++at;
  // at may equal the length here; compare accepts that position and finds no match.
  if (meta.compare(at, 4, "true") == 0) return true;
  if (meta.compare(at, 5, "false") == 0) return false;
  return std::strtol(meta.c_str() + at, nullptr, 10) != 0;
}

std::vector<float> read_f32(const std::string& path) {
  uint64_t size = 0;
  const qv::Fd f = qv::openRegular(path, size);
  if (f.get() < 0) return {};
  // A tail shorter than 4 bytes is dropped: 4099 bytes give 1024 floats.
  std::vector<float> v(size / 4);
  // For the tables that build loads, an empty result fails its size checks.
  if (!qv::readFully(f.get(), v.data(), v.size() * 4)) return {};
  return v;
}

int32_t rightContextFromEnv() {
  const char* v = std::getenv("QV_A2X_W2V_RIGHT");
  if (!v) return 12;
  // A variable that is set but holds no number gives 0, not the default of 12.
  const long right = std::max(std::strtol(v, nullptr, 10), 0L);
  // The hold-back adds to it; a stream never holds that much audio.
  if (right > kMaxSpanFrames) throw std::runtime_error(std::string("QV_A2X_W2V_RIGHT ") + v + " too large");
  return static_cast<int32_t>(right);
}

int32_t silencePrimeFrames(int32_t metaValue) {
  const char* v = std::getenv("QV_A2X_SILENCE_PRIME");
  // A set variable wins even when it is 0, which turns priming off, since build primes for values
  // above 0.
  return v ? static_cast<int32_t>(std::strtol(v, nullptr, 10)) : metaValue;
}

}  // namespace qv::a2x
