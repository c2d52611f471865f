// Bringing bundle members into memory: exact-size read-only mappings, whole-file and raw reads.
// Internal to the engine; every refusal is a std::runtime_error naming the path.
#ifndef QV_MEMBER_FILES_H
#define QV_MEMBER_FILES_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qv/qv_bundle.h"

namespace qv {

// An owned file descriptor, closed with its owner; -1 when there is none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// path opened for reading when it is a regular file, with its size; invalid for anything else. Opening
// never waits on a FIFO, and a directory is not taken for a file of 2^63 - 1 bytes.
Fd openRegular(const std::string& path, uint64_t& size);

// True when path opens for reading; never waits on a FIFO.
bool opensForReading(const std::string& path);

// Reads exactly n bytes from fd; false when fewer arrive.
bool readFully(int fd, void* dst, size_t n);

// Maps the file, which must be exactly expectedBytes long.
Mapping mapFile(const std::string& path, uint64_t expectedBytes);
void unmap(Mapping& m);

// The whole file as bytes.
std::string readFile(const std::string& path);

// Exactly n values of T as stored (little-endian on the engine's processors).
template <typename T>
std::vector<T> readRaw(const std::string& path, uint64_t n) {
  uint64_t size = 0;
  Fd f = openRegular(path, size);
  if (f.get() < 0) throw std::runtime_error("cannot open " + path);
  std::vector<T> values(n);
  if (size != n * sizeof(T) || !readFully(f.get(), values.data(), n * sizeof(T)))
    throw std::runtime_error("size mismatch " + path);
  return values;
}

}  // namespace qv

#endif
