// File operations of the unpack directory, all through descriptors: nothing planted in a shared root
// (a link, a directory of another user) redirects what the unpack writes, removes or trusts.
#ifndef QV_UNPACK_FS_H
#define QV_UNPACK_FS_H

#include <sys/stat.h>

#include <string>
#include <utility>

namespace qv {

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

// The directory name below dirFd, entered without following a link; invalid when it is not one.
Fd openDirAt(int dirFd, const std::string& name);

// True when dirFd is a directory with no entries.
bool isEmptyDir(int dirFd);

// Removes everything below the directory dirFd, never following a link and at any depth. True when
// the directory is empty afterwards.
bool wipeContents(int dirFd);

// Throws unless st (of path) belongs to the calling user and is not writable by all users.
void requireOwnUnshared(const struct stat& st, const std::string& path);

// True when the directory dir is the directory identified by target or lies below it.
bool liesWithin(const std::string& dir, const struct stat& target);

}  // namespace qv

#endif
