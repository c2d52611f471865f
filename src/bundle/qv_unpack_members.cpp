// Members written below the unpack directory through descriptors, never following a link planted
// there; a payload that several members share is written once and linked, and every block written (at
// least one for each file or link: an empty file still takes an inode and a directory entry) is charged
// against the unpack's bound before it is written, as is every byte the synthetic-manifest tests read.
#include "bundle/qv_unpack_members.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "bundle/qv_member_files.h"

namespace qv {
namespace {

constexpr size_t kCopyBuffer = 8u << 20;
constexpr uint64_t kBlock = 4096;

using Span = std::pair<uint64_t, uint64_t>;  // offset and size in the container

// A member's place below the unpack directory: its directories (empty and "." parts dropped) and leaf.
struct Place {
  std::vector<std::string> dirs;
  std::string leaf;

  explicit Place(const std::string& name) {
    for (size_t b = 0;;) {
      const size_t s = name.find('/', b);
      const std::string part = name.substr(b, s - b);
      if (s == std::string::npos) {
        leaf = part;
        break;
      }
      if (!part.empty() && part != ".") dirs.push_back(part);
      b = s + 1;
    }
  }

  // The same file whatever the spelling of its name.
  std::string key() const {
    std::string k;
    for (const std::string& d : dirs) k += d + "/";
    return k + leaf;
  }
};

class Writer {
 public:
  Writer(std::istream& in, const std::string& c, uint64_t containerBytes, int outFd, const std::string& out)
      : in_(in), c_(c), containerBytes_(containerBytes), bound_(unpackBound(containerBytes)), outFd_(outFd),
        out_(out), buf_(kCopyBuffer) {}

  void add(const OpqEntry& e) {
    const Place place(e.name);
    const Span span{e.offset, e.size};
    if (const auto held = holds_.find(place.key()); held != holds_.end() && held->second == span) return;
    const std::string dest = out_ + "/" + e.name;
    const Fd dir = openDirs(place.dirs, &e, dest);
    // No member name holds "..", so this temporary name never meets a member's own file.
    const std::string part = place.leaf + "..part";
    ::unlinkat(dir.get(), part.c_str(), 0);
    const bool linked = linkShared(e, span, dir.get(), part);
    if (!linked) copy(e, dir.get(), part, dest);
    if (::renameat(dir.get(), part.c_str(), dir.get(), place.leaf.c_str()) != 0) {
      ::unlinkat(dir.get(), part.c_str(), 0);
      throw std::runtime_error("cannot place member " + dest);
    }
    holds_[place.key()] = span;
    if (!linked) sources_.insert_or_assign(span, place);
  }

  // Many entries may name one "manifest.json" payload: it is read and tested once. What the tests read
  // is charged against the same bound as the writes, counted apart, so entries over many different
  // spans cannot make an unpack read far more than the container holds.
  bool isSynthetic(const OpqEntry& e) {
    if (!mayBeSyntheticManifest(e)) return false;
    const auto [it, fresh] = synthetic_.try_emplace(Span{e.offset, e.size}, false);
    if (!fresh) return it->second;
    const uint64_t reading = read_ + readable(e);
    if (reading > bound_)
      throw std::runtime_error(c_ + ": the manifest.json members ask for " + std::to_string(reading) +
                               " bytes of reading, beyond the " + std::to_string(bound_) + " a container of " +
                               std::to_string(containerBytes_) + " bytes may read — refusing");
    read_ = reading;
    it->second = isSyntheticManifest(in_, e, buf_.data());
    return it->second;
  }

 private:
  // The payload bytes the container really holds for e; fewer than its size when it runs past the end.
  uint64_t readable(const OpqEntry& e) const {
    return e.offset >= containerBytes_ ? 0 : std::min(e.size, containerBytes_ - e.offset);
  }

  void charge(uint64_t bytes, const OpqEntry& e) {
    if (written_ + bytes > bound_)
      throw std::runtime_error(c_ + ": member " + e.name + " would take the unpack to " +
                               std::to_string(written_ + bytes) + " bytes, beyond the " + std::to_string(bound_) +
                               " a container of " + std::to_string(containerBytes_) +
                               " bytes may write (twice its size plus 1 MiB) — refusing overlapping payloads");
    written_ += bytes;
  }

  // The directory dirs below the unpack directory; with a member, missing ones are created (and
  // charged), otherwise an invalid descriptor stands for a missing one.
  Fd openDirs(const std::vector<std::string>& dirs, const OpqEntry* e, const std::string& dest) {
    Fd dir(::dup(outFd_));
    for (const std::string& d : dirs) {
      if (e && ::mkdirat(dir.get(), d.c_str(), 0755) == 0) charge(kBlock, *e);
      Fd sub(::openat(dir.get(), d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) {
        if (e) throw std::runtime_error("cannot create " + dest.substr(0, dest.rfind('/')));
        return sub;
      }
      dir = std::move(sub);
    }
    return dir;
  }

  // Links part to a file written earlier from the same payload, when one still holds it.
  bool linkShared(const OpqEntry& e, const Span& span, int dirFd, const std::string& part) {
    const auto src = sources_.find(span);
    if (src == sources_.end()) return false;
    const auto held = holds_.find(src->second.key());
    if (held == holds_.end() || held->second != span) return false;  // replaced by a later member since
    const Fd srcDir = openDirs(src->second.dirs, nullptr, "");
    if (srcDir.get() < 0) return false;
    charge(kBlock, e);
    return ::linkat(srcDir.get(), src->second.leaf.c_str(), dirFd, part.c_str(), 0) == 0;
  }

  void copy(const OpqEntry& e, int dirFd, const std::string& part, const std::string& dest) {
    charge(std::max(kBlock, diskBytes(readable(e))), e);
    in_.clear();
    if (!in_.seekg(static_cast<std::streamoff>(e.offset)))
      throw std::runtime_error(c_ + ": cannot seek to member " + e.name);
    Fd file(::openat(dirFd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) throw std::runtime_error("cannot write " + dest + ".part");
    for (uint64_t left = e.size; left > 0;) {
      in_.read(buf_.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, buf_.size())));
      const auto got = static_cast<size_t>(in_.gcount());
      if (got == 0) throw std::runtime_error(c_ + ": truncated payload for member " + e.name);
      if (::write(file.get(), buf_.data(), got) != static_cast<ssize_t>(got))
        throw std::runtime_error("short write materialising " + dest);
      left -= got;
    }
    if (::close(file.release()) != 0) throw std::runtime_error("flush failed materialising " + dest);
  }

  std::istream& in_;
  const std::string& c_;
  const uint64_t containerBytes_;
  const uint64_t bound_;
  const int outFd_;
  const std::string& out_;
  std::vector<char> buf_;
  uint64_t written_ = 0;
  uint64_t read_ = 0;  // by the synthetic-manifest tests
  std::map<Span, Place> sources_;     // a payload written in full, and the file that got it
  std::map<std::string, Span> holds_;  // the payload each file holds now
  std::map<Span, bool> synthetic_;     // "manifest.json" payloads already tested
};

}  // namespace

uint64_t unpackBound(uint64_t containerBytes) { return 2 * containerBytes + (1u << 20); }

uint64_t diskBytes(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

void unpackMembers(std::istream& in, const std::string& c, uint64_t containerBytes, const std::vector<OpqEntry>& toc,
                   int outFd, const std::string& out) {
  // Every name is checked before any payload is read or written, so an unsafe one costs nothing.
  for (const OpqEntry& e : toc)
    if (isUnsafeMemberName(e.name)) throw std::runtime_error(c + ": refusing unsafe member name '" + e.name + "'");
  Writer w(in, c, containerBytes, outFd, out);
  for (const OpqEntry& e : toc)
    if (!w.isSynthetic(e)) w.add(e);
}

}  // namespace qv
