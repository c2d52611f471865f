// Reading the ".opq" container format: 8-byte header, then count table entries, little-endian.
#include "bundle/qv_opq.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "qv/qv_bundle.h"

namespace qv {
namespace {

// Decodes a container's header and table and answers questions about single entries. One helper
// assembles little-endian integers, the other turns a short read into failure. readOpqToc expects
// the stream at the header and leaves it just past the last entry, while isSyntheticManifest seeks
// for itself and so can run in any order afterwards. Offsets and sizes come back exactly as
// stored.
constexpr char kMagic[4] = {'O', 'P', 'Q', '\0'};

// Folds from the highest byte down: the bytes 34 12 give 0x12, then 0x1234. At most 8 bytes fit
// the result.
uint64_t le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool readExactly(std::istream& in, void* dst, size_t n) {
  in.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
  return static_cast<size_t>(in.gcount()) == n;
}

}  // namespace

bool isOpqV2File(const std::string& path) {
  // Tested before the open, because opening a FIFO for reading would wait for a writer.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  unsigned char h[8];
  return in.is_open() && readExactly(in, h, sizeof h) && std::memcmp(h, kMagic, 4) == 0 && le(h + 4, 2) == 2;
}

std::vector<OpqEntry> readOpqToc(std::istream& in, const std::string& c) {
  unsigned char h[8];
  if (!readExactly(in, h, sizeof h) || std::memcmp(h, kMagic, 4) != 0)
    throw std::runtime_error(c + ": not an OPQ\\0 container");
  const uint64_t version = le(h + 4, 2);
  if (version != 2) throw std::runtime_error(c + ": unsupported OPQ container version " + std::to_string(version));

  const uint64_t count = le(h + 6, 2);
  std::vector<OpqEntry> toc(count);
  for (uint64_t i = 0; i < count; ++i) {
    unsigned char len[2];
    if (!readExactly(in, len, 2)) throw std::runtime_error(c + ": truncated TOC at member " + std::to_string(i));
    // A 16-bit length holds each name to 65535 bytes before the read proves they exist.
    toc[i].name.resize(le(len, 2));
    if (!readExactly(in, toc[i].name.data(), toc[i].name.size()))
      throw std::runtime_error(c + ": truncated member name at " + std::to_string(i));
    unsigned char pos[16];
    if (!readExactly(in, pos, 16)) throw std::runtime_error(c + ": truncated TOC offsets at member " + toc[i].name);
    toc[i].offset = le(pos, 8);
    toc[i].size = le(pos + 8, 8);
  }
  return toc;
}

// Matching ".." anywhere also refuses "a..b", which keeps the unpack's "..part" temporary names
// distinct from members.
bool isUnsafeMemberName(const std::string& name) {
  return name.empty() || name[0] == '/' || name[0] == '\\' || name.find("..") != std::string::npos ||
         name.find('\0') != std::string::npos;
}

bool mayBeSyntheticManifest(const OpqEntry& e) {
  return e.name == "manifest.json" && e.size >= 1 && e.size <= kOpqSyntheticMax;
}

bool isSyntheticManifest(std::istream& in, const OpqEntry& e, char* buf) {
  if (!mayBeSyntheticManifest(e)) return false;
  // A read that hit the end leaves failbit set, and seekg would then fail.
  in.clear();
  if (!in.seekg(static_cast<std::streamoff>(e.offset)) || !readExactly(in, buf, e.size)) return false;
  return std::string_view(buf, e.size).find("_opq_synthetic_manifest") != std::string_view::npos;
}

}  // namespace qv
