// Turning a bundle path into a bundle directory: a ".opq" container is unpacked once next to itself
// (or under QV_OPQ_UNWRAP_ROOT) and stamped, so later opens reuse it while the container is unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bundle/qv_bundle_entries.h"
#include "bundle/qv_opq.h"
#include "bundle/qv_unpack_fs.h"
#include "bundle/qv_unpack_members.h"
#include "qv/qv_bundle.h"

namespace qv {
namespace {

constexpr const char* kStampSuffix = ".opq_unwrapped";
// Sits in the stamp file while a directory is being rebuilt: it never equals a stamp text, and its
// presence tells the next attempt that the directory is ours to wipe.
constexpr const char* kUnpackingMarker = "opq-unwrapping";

std::string rstripSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string baseName(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

std::string dirName(const std::string& p) {
  size_t s = p.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : p.substr(0, s);
}

bool isDirectory(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool mkdirs(const std::string& p) {
  if (p.empty() || p == "." || p == "/" || isDirectory(p)) return true;
  std::string parent = dirName(p);
  if (parent != p && !mkdirs(parent)) return false;
  return ::mkdir(p.c_str(), 0755) == 0 || isDirectory(p);
}

// The stamp file's text with blanks stripped from both ends; empty when it is no regular file of ours.
std::string readStamp(int rootFd, const std::string& name, const std::string& path) {
  Fd fd(::openat(rootFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  requireOwnUnshared(st, path);
  std::string s;
  char chunk[256];
  for (ssize_t got; (got = ::read(fd.get(), chunk, sizeof chunk)) > 0 && s.size() < 4096;) s.append(chunk, got);
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A new file name below dirFd, never following a link planted there.
Fd createFresh(int dirFd, const std::string& name) {
  ::unlinkat(dirFd, name.c_str(), 0);
  return Fd(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

bool writeAllAndClose(Fd& fd, const std::string& text) {
  bool whole = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd.release()) == 0 && whole;
}

// A failed unpack leaves nothing behind: on a full file system the next attempt finds the room it
// had. Only when the directory is gone does the in-progress marker go, so a directory that could not
// be emptied still counts as ours to wipe next time.
void discardUnpack(int rootFd, const std::string& base, const std::string& stampName, int outFd) {
  if (outFd >= 0 && !(wipeContents(outFd) && ::unlinkat(rootFd, base.c_str(), AT_REMOVEDIR) == 0)) return;
  ::unlinkat(rootFd, stampName.c_str(), 0);
}

std::string unwrapOnce(const std::string& c) {
  std::string base = baseName(rstripSlash(c));
  if (base.size() >= 4 && base.ends_with(".opq")) base.resize(base.size() - 4);
  if (!(base.size() >= 9 && base.ends_with(".qvbundle"))) base += ".qvbundle";
  const char* env = std::getenv("QV_OPQ_UNWRAP_ROOT");
  const std::string root = rstripSlash(env && *env ? std::string(env) : dirName(rstripSlash(c)));
  const std::string out = root + "/" + base;
  const std::string stampName = base + kStampSuffix;
  const std::string stampPath = out + kStampSuffix;

  static std::mutex unwrapMutex;
  std::lock_guard<std::mutex> lock(unwrapMutex);

  struct stat st{};
  if (::lstat(c.c_str(), &st) != 0) throw std::runtime_error("cannot stat container " + c);
  const std::string stamp = "opq-unwrapped.v2 " + baseName(c) + " " + std::to_string(static_cast<long long>(st.st_size)) +
                            " " + std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec) +
                            " " + std::to_string(static_cast<unsigned long long>(st.st_ino));

  if (!mkdirs(root)) throw std::runtime_error("cannot create unwrap dir " + out);
  Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.get() < 0) throw std::runtime_error("cannot create unwrap dir " + out);

  struct stat outSt{};
  const bool outExists = ::fstatat(rootFd.get(), base.c_str(), &outSt, AT_SYMLINK_NOFOLLOW) == 0;
  const bool outIsDir = outExists && S_ISDIR(outSt.st_mode);
  // Another user's directory (or one others may write to) is never adopted, reused or wiped.
  if (outIsDir) requireOwnUnshared(outSt, out);
  if (outIsDir && readStamp(rootFd.get(), stampName, stampPath) == stamp) {
    refuseUnsafeEntries(out);
    return out;
  }

  // Only a directory this engine unpacked (it has a stamp file) is wiped; anything else is the host's.
  struct stat stampSt{};
  const bool stamped = ::fstatat(rootFd.get(), stampName.c_str(), &stampSt, AT_SYMLINK_NOFOLLOW) == 0;
  if (outExists && !stamped && !(outIsDir && isEmptyDir(openDirAt(rootFd.get(), base).get())))
    throw std::runtime_error("refusing to replace " + out + ": it was not unpacked from a container (no " +
                             stampPath + ")");
  if (outIsDir && liesWithin(dirName(c), outSt))
    throw std::runtime_error("refusing to unpack " + c + " into " + out + ": the container lies inside it");
  if (Fd marker = createFresh(rootFd.get(), stampName); marker.get() < 0 || !writeAllAndClose(marker, kUnpackingMarker))
    throw std::runtime_error("cannot create unwrap dir " + out);
  if (outExists && !outIsDir) ::unlinkat(rootFd.get(), base.c_str(), 0);
  Fd outFd;
  try {
    ::mkdirat(rootFd.get(), base.c_str(), 0755);
    Fd opened = openDirAt(rootFd.get(), base);
    struct stat made{};
    if (opened.get() < 0 || ::fstat(opened.get(), &made) != 0) throw std::runtime_error("cannot create unwrap dir " + out);
    requireOwnUnshared(made, out);
    outFd = std::move(opened);
    if (!wipeContents(outFd.get())) throw std::runtime_error("cannot create unwrap dir " + out);

    {
      std::ifstream in(c, std::ios::binary);
      if (!in.is_open()) throw std::runtime_error("cannot open container " + c);
      in.seekg(0, std::ios::end);
      const auto containerBytes = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
      in.seekg(0);
      unpackMembers(in, c, containerBytes, readOpqToc(in, c), outFd.get(), out);
    }
    // Walked before it is stamped, so a tree that no open could use (a path too long to walk) is
    // removed like any failed unpack instead of being reused.
    refuseUnsafeEntries(out);

    Fd stampFile = createFresh(rootFd.get(), stampName);
    if (stampFile.get() < 0) throw std::runtime_error("cannot write unwrap marker " + stampPath);
    if (!writeAllAndClose(stampFile, stamp)) throw std::runtime_error("short write on unwrap marker " + stampPath);
  } catch (...) {
    discardUnpack(rootFd.get(), base, stampName, outFd.get());
    throw;
  }
  std::fprintf(stderr, "[qv] unwrapped %s -> %s\n", c.c_str(), out.c_str());
  return out;
}

}  // namespace

std::string resolveBundlePath(const std::string& p) {
  if (p.empty()) return p;
  struct stat st{};
  // An unstamped directory is the host's own. An unpack walks its directory itself, reused or fresh,
  // so a fresh one is walked once.
  const bool hostDir = isDirectory(p) && ::lstat((rstripSlash(p) + kStampSuffix).c_str(), &st) != 0;
  if (!hostDir) {
    const std::string c = rstripSlash(p) + ".opq";
    if (p.size() > 3 && p.ends_with(".opq") && isOpqV2File(p)) return unwrapOnce(p);
    if (isOpqV2File(c)) return unwrapOnce(c);
    if (isOpqV2File(p)) return unwrapOnce(p);
  }
  refuseUnsafeEntries(p);
  return p;
}

}  // namespace qv
