// The ".opq" container: header and table of contents. The engine only reads containers.
#ifndef QV_OPQ_H
#define QV_OPQ_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace qv {

struct OpqEntry {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Header and table of contents of the container c, read from in; refusals name c.
std::vector<OpqEntry> readOpqToc(std::istream& in, const std::string& c);

// Empty, absolute, backslash-led, holding ".." anywhere or a zero byte.
bool isUnsafeMemberName(const std::string& name);

// A generated placeholder manifest, which is not extracted. Only an entry named "manifest.json" of 1 to
// kOpqSyntheticMax bytes may be one, and only such an entry's payload is read to tell; buf must hold at
// least kOpqSyntheticMax bytes.
constexpr uint64_t kOpqSyntheticMax = 4u << 20;
bool mayBeSyntheticManifest(const OpqEntry& e);
bool isSyntheticManifest(std::istream& in, const OpqEntry& e, char* buf);

}  // namespace qv

#endif
