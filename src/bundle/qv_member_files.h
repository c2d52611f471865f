// Bringing bundle members into memory: exact-size read-only mappings, whole-file and raw reads.
// Internal to the engine; every refusal is a std::runtime_error naming the path.
#ifndef QV_MEMBER_FILES_H
#define QV_MEMBER_FILES_H

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv_bundle.h"

namespace qv {

// Maps the file, which must be exactly expectedBytes long.
Mapping mapFile(const std::string& path, uint64_t expectedBytes);
void unmap(Mapping& m);

// The whole file as bytes.
std::string readFile(const std::string& path);

// Exactly n values of T as stored (little-endian on the engine's processors).
template <typename T>
std::vector<T> readRaw(const std::string& path, uint64_t n) {
  std::ifstream f(path, std::ios::binary);
  if (!f.is_open()) throw std::runtime_error("cannot open " + path);
  std::vector<T> values(n);
  const auto bytes = static_cast<std::streamsize>(n * sizeof(T));
  f.read(reinterpret_cast<char*>(values.data()), bytes);
  if (f.gcount() != bytes || f.peek() != std::ifstream::traits_type::eof())
    throw std::runtime_error("size mismatch " + path);
  return values;
}

}  // namespace qv

#endif
