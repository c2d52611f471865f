// Turning a bundle path into a bundle directory: a ".opq" container is unpacked once next to itself
// (or under QV_OPQ_UNWRAP_ROOT) and stamped, so later opens reuse it while the container is unchanged.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bundle/qv_opq.h"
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

bool exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

bool isDirectory(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRealDirectory(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isEmptyDirectory(const std::string& p) {
  DIR* d = ::opendir(p.c_str());
  if (!d) return false;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") { empty = false; break; }
  }
  ::closedir(d);
  return empty;
}

void rmTree(const std::string& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(p.c_str());
    return;
  }
  if (DIR* d = ::opendir(p.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) rmTree(p + "/" + n);
  }
  ::rmdir(p.c_str());
}

bool mkdirs(const std::string& p) {
  if (p.empty() || p == "." || p == "/" || isDirectory(p)) return true;
  std::string parent = dirName(p);
  if (parent != p && !mkdirs(parent)) return false;
  return ::mkdir(p.c_str(), 0755) == 0 || isDirectory(p);
}

std::string readStamp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string s{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(ws) - b + 1);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A new file at path, never following a link planted there.
Fd createFresh(const std::string& path) {
  ::unlink(path.c_str());
  return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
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

  const std::string part = leaf + ".part";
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
  const std::string root = env && *env ? std::string(env) : dirName(rstripSlash(c));
  const std::string out = rstripSlash(root) + "/" + base;
  const std::string stampPath = out + kStampSuffix;

  static std::mutex unwrapMutex;
  std::lock_guard<std::mutex> lock(unwrapMutex);

  struct stat st{};
  if (::lstat(c.c_str(), &st) != 0) throw std::runtime_error("cannot stat container " + c);
  const std::string stamp = "opq-unwrapped.v2 " + baseName(c) + " " + std::to_string(static_cast<long long>(st.st_size)) +
                            " " + std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec) +
                            " " + std::to_string(static_cast<unsigned long long>(st.st_ino));

  if (isRealDirectory(out) && readStamp(stampPath) == stamp) return out;

  // Only a directory this engine unpacked (it has a stamp file) is wiped; anything else is the host's.
  if (exists(out) && !exists(stampPath) && !isEmptyDirectory(out))
    throw std::runtime_error("refusing to replace " + out + ": it was not unpacked from a container (no " +
                             stampPath + ")");
  if (!mkdirs(dirName(out))) throw std::runtime_error("cannot create unwrap dir " + out);
  if (Fd marker = createFresh(stampPath); marker.get() < 0 || !writeAllAndClose(marker, kUnpackingMarker))
    throw std::runtime_error("cannot write unwrap marker " + stampPath);
  rmTree(out);
  if (!mkdirs(out)) throw std::runtime_error("cannot create unwrap dir " + out);
  Fd outFd(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (outFd.get() < 0) throw std::runtime_error("cannot create unwrap dir " + out);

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

  Fd stampFile = createFresh(stampPath);
  if (stampFile.get() < 0) throw std::runtime_error("cannot write unwrap marker " + stampPath);
  if (!writeAllAndClose(stampFile, stamp)) throw std::runtime_error("short write on unwrap marker " + stampPath);
  std::fprintf(stderr, "[qv] unwrapped %s -> %s\n", c.c_str(), out.c_str());
  return out;
}

}  // namespace

std::string resolveBundlePath(const std::string& p) {
  if (p.empty()) return p;
  if (isDirectory(p) && !exists(rstripSlash(p) + kStampSuffix)) return p;
  if (p.size() > 3 && p.ends_with(".opq") && isOpqV2File(p)) return unwrapOnce(p);
  const std::string c = rstripSlash(p) + ".opq";
  if (isOpqV2File(c)) return unwrapOnce(c);
  if (isOpqV2File(p)) return unwrapOnce(p);
  return p;
}

}  // namespace qv
