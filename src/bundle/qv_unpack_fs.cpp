// Descriptor-based walks of the unpack directory.
#include "bundle/qv_unpack_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace qv {
namespace {

// Lists, empties and vets directories through descriptors, telling them apart by device and inode
// rather than by path. wipeContents uses most of the helpers: it lists a level, unlinks what is
// not a directory, descends through openDirAt and compares identities when it climbs. liesWithin
// climbs the same way, but towards the root and without changing anything.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Names in the directory dirFd other than "." and "..".
std::vector<std::string> entriesOf(int dirFd) {
  std::vector<std::string> names;
  // Reopening "." gives the listing its own read position; a dup would share dirFd's, and a second
  // listing would start where the first ended. closedir then closes this descriptor, not the
  // caller's.
  Fd copy(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (copy.get() < 0) return names;
  DIR* d = ::fdopendir(copy.release());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

}  // namespace

Fd openDirAt(int dirFd, const std::string& name) {
  return Fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool isEmptyDir(int dirFd) {
  struct stat st{};
  return dirFd >= 0 && ::fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && entriesOf(dirFd).empty();
}

// Depth-first without a descriptor per level: the walk climbs back through ".." and checks that it
// reached the directory it came from, so a tree of any depth goes without running out of descriptors.
bool wipeContents(int dirFd) {
  struct Level {
    struct stat parent;
    std::string name;
  };
  std::vector<Level> path;
  Fd cur(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return false;
  // Each pass lists the current directory afresh. For a/b/f, the passes enter a, enter b, unlink f
  // and remove b, remove a, then find the top empty.
  for (;;) {
    std::string subdir;
    for (const std::string& n : entriesOf(cur.get())) {
      struct stat st{};
      if (::fstatat(cur.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // A failed unlink needs no check here: the leftover entry makes the later directory removal
      // or the final emptiness test fail.
      if (!S_ISDIR(st.st_mode)) ::unlinkat(cur.get(), n.c_str(), 0);
      else if (subdir.empty()) subdir = n;
    }
    if (!subdir.empty()) {
      Fd sub = openDirAt(cur.get(), subdir);
      if (sub.get() < 0) {
        // Swapped for a link or a file since it was listed: remove that instead, never its target.
        if (::unlinkat(cur.get(), subdir.c_str(), 0) != 0) return false;
        continue;
      }
      Level l{{}, subdir};
      // Recorded before descending, as the identity the climb must meet again.
      if (::fstat(cur.get(), &l.parent) != 0) return false;
      path.push_back(std::move(l));
      cur = std::move(sub);
      continue;
    }
    if (path.empty()) return isEmptyDir(cur.get());
    Fd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    // If the directory was moved meanwhile, ".." leads elsewhere, and the removal below would act
    // in a foreign directory.
    if (up.get() < 0 || ::fstat(up.get(), &st) != 0 || !sameFile(st, path.back().parent)) return false;
    if (::unlinkat(up.get(), path.back().name.c_str(), AT_REMOVEDIR) != 0) return false;
    path.pop_back();
    cur = std::move(up);
  }
}

void requireOwnUnshared(const struct stat& st, const std::string& path) {
  if (st.st_uid == ::geteuid() && (st.st_mode & S_IWOTH) == 0) return;
  char mode[8];
  // The mask drops the file type, so 041777 prints as 1777.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  throw std::runtime_error("refusing to use " + path + " (owner uid " + std::to_string(st.st_uid) + ", mode " + mode +
                           "): an unpack directory and its stamp must belong to the calling user and not be writable "
                           "by all users");
}

// The first open follows links and ".." climbs real parents, so a link to a directory below target
// counts as within. Errors give false.
bool liesWithin(const std::string& dir, const struct stat& target) {
  Fd cur(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st{};
  if (cur.get() < 0 || ::fstat(cur.get(), &st) != 0) return false;
  for (;;) {
    if (sameFile(st, target)) return true;
    Fd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat upSt{};
    // At the root ".." is the root itself, which ends the climb.
    if (up.get() < 0 || ::fstat(up.get(), &upSt) != 0 || sameFile(upSt, st)) return false;
    cur = std::move(up);
    st = upSt;
  }
}

}  // namespace qv
