// Sums the sample counts an MP4 member declares, track by track. The MOV demuxer parses a box by its
// type in whatever container it finds it (an stsz inside an edts or a sample entry still sets the
// track's count, and a moof may sit anywhere at the top level), so every byte of every top-level box
// but the media data is searched for the boxes that declare samples, rather than only the boxes a
// well-formed file nests them in.
#include "bundle/qv_mp4_samples.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "bundle/qv_member_files.h"

namespace qv {
namespace {

// Reads up to n bytes at offset into dst; returns how many it read (fewer only at the member's end).
using Reader = std::function<size_t(uint64_t offset, size_t n, uint8_t* dst)>;

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t{static_cast<uint8_t>(s[0])} << 24 | uint32_t{static_cast<uint8_t>(s[1])} << 16 |
         uint32_t{static_cast<uint8_t>(s[2])} << 8 | uint32_t{static_cast<uint8_t>(s[3])};
}

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

constexpr size_t kChunk = 1 << 16;
// The bytes read after a box type: up to the track ID of a version 1 tkhd.
constexpr size_t kFields = 24;

struct Tally {
  struct Track {
    int64_t id = -1;
    uint64_t samples = 0;
  };
  std::vector<Track> tracks;  // in the order the demuxer makes their streams
  uint64_t total = 0;
  int64_t fragmentTrack = -1;  // the track the latest tfhd names, as the demuxer's fragment state
  bool compressed = false;

  // body: the have bytes after a box's type.
  void note(uint32_t type, const uint8_t* body, size_t have) {
    auto field = [&](size_t at) -> uint64_t { return at + 4 <= have ? be32(body + at) : 0; };
    if (type == fourcc("trak")) {
      tracks.emplace_back();
    } else if (type == fourcc("tkhd")) {
      if (!tracks.empty() && have > 0) tracks.back().id = static_cast<int64_t>(field(body[0] == 1 ? 20 : 12));
    } else if (type == fourcc("stsz") || type == fourcc("stz2")) {
      const uint64_t n = field(8);
      total += n;
      if (!tracks.empty()) tracks.back().samples += n;
    } else if (type == fourcc("tfhd")) {
      fragmentTrack = have >= 8 ? static_cast<int64_t>(field(4)) : -1;
    } else if (type == fourcc("trun")) {
      const uint64_t n = field(4);
      total += n;
      const auto t = std::find_if(tracks.begin(), tracks.end(), [&](const Track& k) { return k.id == fragmentTrack; });
      if (t != tracks.end()) t->samples += n;
    } else if (type == fourcc("cmov")) {
      compressed = true;
    }
  }
};

// Every box type that starts in [begin + 4, end - 4], whatever box it sits in; buf holds
// kChunk + 4 + kFields bytes.
void searchRange(const Reader& read, uint64_t begin, uint64_t end, Tally& tally, std::vector<uint8_t>& buf) {
  for (uint64_t at = begin + 4; at + 4 <= end;) {
    const uint64_t stop = std::min<uint64_t>(at + kChunk, end - 3);
    const size_t got = read(at, static_cast<size_t>(stop - at) + 4 + kFields, buf.data());
    for (size_t i = 0; i < stop - at && i + 4 <= got; ++i) {
      const uint8_t c = buf[i];
      if (c == 't' || c == 's' || c == 'c') tally.note(be32(&buf[i]), &buf[i + 4], got - i - 4);
    }
    at = stop;
  }
}

void check(const Reader& read, uint64_t size, const std::string& name) {
  Tally tally;
  std::vector<uint8_t> buf(kChunk + 4 + kFields);
  // The top level read as the demuxer reads it: a size of 1 is followed by a 64-bit size, 0 runs to
  // the end, a box is cut at the member's end, and an impossible size ends the walk.
  for (uint64_t pos = 0; pos + 8 <= size;) {
    uint8_t head[16] = {};
    const size_t got = read(pos, sizeof head, head);
    if (got < 8) break;
    uint64_t boxSize = be32(head);
    const uint32_t type = be32(head + 4);
    uint64_t headSize = 8;
    if (boxSize == 1) {
      if (got < 16) break;
      boxSize = be64(head + 8);
      headSize = 16;
    } else if (boxSize == 0) {
      boxSize = size - pos;
    }
    if (boxSize < headSize) break;
    const uint64_t end = pos + std::min(boxSize, size - pos);
    if (type != fourcc("mdat")) searchRange(read, pos, end, tally, buf);
    pos = end;
  }
  const std::string tail = " bytes \xE2\x80\x94 refusing a sample table the file cannot hold";
  for (size_t i = 0; i < tally.tracks.size(); ++i)
    if (tally.tracks[i].samples > size)
      throw std::runtime_error(name + ": track " + std::to_string(i) + " declares " +
                               std::to_string(tally.tracks[i].samples) + " samples in a member of " +
                               std::to_string(size) + tail);
  // Tracks that each fit may still together declare more samples than the member holds.
  if (tally.total > size)
    throw std::runtime_error(name + ": its tracks declare " + std::to_string(tally.total) +
                             " samples in a member of " + std::to_string(size) + tail);
  // The demuxer inflates a compressed movie header and reads the tables inside, which no search of
  // the member's bytes can see.
  if (tally.compressed)
    throw std::runtime_error(name + " holds a compressed movie header \xE2\x80\x94 refusing sample tables that "
                                    "cannot be checked");
}

}  // namespace

void checkMp4SampleCounts(const uint8_t* data, uint64_t size, const std::string& name) {
  check(
      [&](uint64_t offset, size_t n, uint8_t* dst) -> size_t {
        if (offset >= size) return 0;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, size - offset));
        std::memcpy(dst, data + offset, take);
        return take;
      },
      size, name);
}

void checkMp4FileSampleCounts(const std::string& path, const std::string& name) {
  uint64_t size = 0;
  const Fd fd = openRegular(path, size);
  if (fd.get() < 0) return;
  check(
      [&](uint64_t offset, size_t n, uint8_t* dst) -> size_t {
        size_t done = 0;
        while (done < n) {
          const ssize_t r = ::pread(fd.get(), dst + done, n - done, static_cast<off_t>(offset + done));
          if (r <= 0) break;
          done += static_cast<size_t>(r);
        }
        return done;
      },
      size, name);
}

}  // namespace qv
