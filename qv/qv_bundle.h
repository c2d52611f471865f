// Bundle opening (C++): container unpacking, member names and files, the manifest.
//
//   #include <qv/qv_bundle.h>
//
//   std::string priorMember(const std::string& bundle) {
//     std::string dir = qv::resolveBundlePath(bundle);   // a container unpacks once, then is reused
//     qv::Manifest m  = qv::loadManifest(dir);           // throws std::runtime_error
//     return qv::resolveMember(m.dir, "P.f16");          // legacy or canonical file
//   }
#ifndef QV_BUNDLE_H
#define QV_BUNDLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qv/qv_api.h"
#include "qv/qv_paste.h"

namespace qv {

// Path of a member by its legacy name: the legacy file when it opens, else the canonical one when that
// opens, else the legacy path. Never throws.
QV_API std::string resolveMember(const std::string& dir, const std::string& name);

// Exact binary16 to float conversion of n values.
QV_API void halfToFloat(const uint16_t* src, float* dst, uint64_t n);

// The bundle directory for a bundle directory, a ".opq" container or the container's path without
// ".opq"; a container is unpacked once next to it (or under QV_OPQ_UNWRAP_ROOT). Empty for empty.
// Throws for a directory holding a link that resolves outside it, or a FIFO, socket or device.
QV_API std::string resolveBundlePath(const std::string& path);

// True when path is a regular file starting with the container magic and version 2. Never throws.
QV_API bool isOpqV2File(const std::string& path);

// A read-only private mapping of a whole member; empty when base is null. The owner unmaps it.
struct Mapping {
  const uint8_t* data = nullptr;
  void* base = nullptr;
  uint64_t length = 0;
};

struct QV_API Manifest {
  std::string dir;
  std::string agent;
  int32_t NT = 0;
  int32_t H = 0;
  int32_t W = 0;
  int32_t M_src_w = 0;
  int32_t M_src_h = 0;
  int32_t crop = 512;
  Unsharp unsharp;
  int32_t frames = 0;
  std::string lipTemplate;

  // Path of the director model of a model key: the member "model_" + key + ".onnx".
  std::string modelPath(const std::string& key) const;
};

// Reads and checks dir/manifest.json of the bundle at path (resolved as resolveBundlePath does).
QV_API Manifest loadManifest(const std::string& path);

namespace manifest_key {

struct QV_API KeyHit {
  uint64_t valuePos;  // first non-blank byte after the colon (text length when none)
  int32_t depth;      // bracket depth at the key: 1 for the top-level object
  bool scalar;        // value does not open an object or array
};

// Every occurrence of "key": in text order; strings are skipped, escapes are not decoded.
QV_API std::vector<KeyHit> keyHits(const std::string& text, const char* key);

// Value position of the key's one scalar occurrence (top level first), npos when none; throws when the
// choice would be a guess.
QV_API uint64_t scalarValuePos(const std::string& text, const char* key);

}  // namespace manifest_key
}  // namespace qv

#endif
