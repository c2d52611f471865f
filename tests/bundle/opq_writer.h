// Writes ".opq" containers for tests (the engine itself only reads them).
#ifndef QV_TESTS_OPQ_WRITER_H
#define QV_TESTS_OPQ_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

struct OpqMember {
  std::string name;
  std::string bytes;
};

inline void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A member that names a span of a shared payload: offset counts from the payload's first byte.
struct OpqSpan {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Header, table of contents, then the one payload that every span points into. offsetShift moves every
// recorded offset.
inline std::string opqSpans(const std::vector<OpqSpan>& spans, const std::string& payload, uint16_t version = 2,
                            uint64_t offsetShift = 0) {
  std::string out("OPQ\0", 4);
  putLE(out, version, 2);
  putLE(out, spans.size(), 2);
  uint64_t start = out.size();
  for (const OpqSpan& m : spans) start += 2 + m.name.size() + 16;
  for (const OpqSpan& m : spans) {
    putLE(out, m.name.size(), 2);
    out += m.name;
    putLE(out, start + m.offset + offsetShift, 8);
    putLE(out, m.size, 8);
  }
  return out + payload;
}

// Header, table of contents, then the payloads in table order.
inline std::string opqBytes(const std::vector<OpqMember>& members, uint16_t version = 2, uint64_t offsetShift = 0) {
  std::vector<OpqSpan> spans;
  std::string payload;
  for (const OpqMember& m : members) {
    spans.push_back({m.name, payload.size(), m.bytes.size()});
    payload += m.bytes;
  }
  return opqSpans(spans, payload, version, offsetShift);
}

}  // namespace qv::test

#endif
