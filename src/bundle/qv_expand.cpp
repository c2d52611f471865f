// Turning a bundle path into a bundle directory: a ".opq" container is unpacked once next to itself
// (or under QV_OPQ_UNWRAP_ROOT) and stamped, so later opens reuse it while the container is unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bundle/qv_opq.h"
#include "bundle/qv_unpack_fs.h"
#include "qv/qv_bundle.h"

namespace qv {
namespace {

constexpr size_t kCopyBuffer = 8u << 20;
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

// Writes one member below the unpack directory. Every directory is entered through a descriptor
// opened without following links, so nothing planted in a shared root can redirect the write.
void extractMember(int outFd, const std::string& out, const std::string& c, const OpqEntry& e,
                   std::istream& in, std::vector<char>& buf) {
  const std::string dest = out + "/" + e.name;
  std::vector<std::string> parts;
  for (size_t b = 0;;) {
    size_t s = e.name.find('/', b);
    parts.push_back(e.name.substr(b, s - b));
    if (s == std::string::npos) break;
    b = s + 1;
  }
  const std::string leaf = parts.back();
  parts.pop_back();

  Fd dir(::dup(outFd));
  for (const std::string& comp : parts) {
    if (comp.empty() || comp == ".") continue;
    ::mkdirat(dir.get(), comp.c_str(), 0755);
    Fd sub(::openat(dir.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) throw std::runtime_error("cannot create " + dirName(dest));
    dir = std::move(sub);
  }

  in.clear();
  if (!in.seekg(static_cast<std::streamoff>(e.offset))) throw std::runtime_error(c + ": cannot seek to member " + e.name);

  // No member name holds "..", so this temporary name never meets a member's own file.
  const std::string part = leaf + "..part";
  ::unlinkat(dir.get(), part.c_str(), 0);
  Fd file(::openat(dir.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) throw std::runtime_error("cannot write " + dest + ".part");

  for (uint64_t left = e.size; left > 0;) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, buf.size())));
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) throw std::runtime_error(c + ": truncated payload for member " + e.name);
    if (::write(file.get(), buf.data(), got) != static_cast<ssize_t>(got))
      throw std::runtime_error("short write materialising " + dest);
    left -= got;
  }
  if (::close(file.release()) != 0) throw std::runtime_error("flush failed materialising " + dest);
  if (::renameat(dir.get(), part.c_str(), dir.get(), leaf.c_str()) != 0) {
    ::unlinkat(dir.get(), part.c_str(), 0);
    throw std::runtime_error("cannot place member " + dest);
  }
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
  if (outIsDir && readStamp(rootFd.get(), stampName, stampPath) == stamp) return out;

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
  ::mkdirat(rootFd.get(), base.c_str(), 0755);
  Fd outFd = openDirAt(rootFd.get(), base);
  struct stat made{};
  if (outFd.get() < 0 || ::fstat(outFd.get(), &made) != 0) throw std::runtime_error("cannot create unwrap dir " + out);
  requireOwnUnshared(made, out);
  if (!wipeContents(outFd.get())) throw std::runtime_error("cannot create unwrap dir " + out);

  {
    std::ifstream in(c, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("cannot open container " + c);
    const std::vector<OpqEntry> toc = readOpqToc(in, c);
    std::vector<char> buf(kCopyBuffer);
    for (const OpqEntry& e : toc) {
      if (isUnsafeMemberName(e.name)) throw std::runtime_error(c + ": refusing unsafe member name '" + e.name + "'");
      if (isSyntheticManifest(in, e, buf.data())) continue;
      extractMember(outFd.get(), out, c, e, in, buf);
    }
  }

  Fd stampFile = createFresh(rootFd.get(), stampName);
  if (stampFile.get() < 0) throw std::runtime_error("cannot write unwrap marker " + stampPath);
  if (!writeAllAndClose(stampFile, stamp)) throw std::runtime_error("short write on unwrap marker " + stampPath);
  std::fprintf(stderr, "[qv] unwrapped %s -> %s\n", c.c_str(), out.c_str());
  return out;
}

}  // namespace

std::string resolveBundlePath(const std::string& p) {
  if (p.empty()) return p;
  struct stat st{};
  if (isDirectory(p) && ::lstat((rstripSlash(p) + kStampSuffix).c_str(), &st) != 0) return p;
  if (p.size() > 3 && p.ends_with(".opq") && isOpqV2File(p)) return unwrapOnce(p);
  const std::string c = rstripSlash(p) + ".opq";
  if (isOpqV2File(c)) return unwrapOnce(c);
  if (isOpqV2File(p)) return unwrapOnce(p);
  return p;
}

}  // namespace qv
