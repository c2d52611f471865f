// The identity's members (mapped binary16 blocks, paste transforms, the warp prior) and the drive track.
#include "qv/qv_identity.h"

#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "bundle/qv_manifest_names.h"
#include "bundle/qv_member_files.h"

namespace qv {
namespace {

// Checks that a bundle can supply a warp prior, maps its binary16 blocks and loads the drive
// track. The Identity constructor runs ensureIdentityMembers before it maps anything, then settles
// on a route for the prior: a mapped P.f16, or a path kept for a cursor that is opened on first
// use. The prior accessors test priorMap.base first, so the mapping wins when both could serve.
// Paste transforms are read into memory and scaled to the canvas once, during construction.
// loadDrive works without an Identity and checks its frame indices against the manifest's NT.
constexpr uint64_t kPooledBytes = 131072, kFsRedBytes = 524288;

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string manifestText(const Manifest& m) { return readFile(m.dir + "/manifest.json"); }

// A manifest-named member, or nullopt when the key holds no string.
std::optional<std::string> namedMember(const std::string& text, const char* key) {
  std::optional<std::string> name = manifestString(text, key);
  if (name) refuseEscapingName(*name, key);
  return name;
}

}  // namespace

// Passes when P.f16 or fs_red.f16 exists; failing both, the manifest must name a P_hevc member
// that is present. This looks at existence only, not at sizes or readability.
void ensureIdentityMembers(const Manifest& m) {
  const std::string text = manifestText(m);
  const std::string rgb = namedMember(text, "P_rgb").value_or("P.f16");
  const bool haveP = exists(resolveMember(m.dir, "P.f16"));
  const bool haveFsRed = exists(resolveMember(m.dir, "fs_red.f16"));
  // Without a P_rgb key, rgb is P.f16 itself and this cannot fire. With P_rgb naming an existing
  // prior.f16 and neither mapped name present, it does.
  if (exists(resolveMember(m.dir, rgb)) && rgb != "P.f16" && !haveP && !haveFsRed)
    throw std::runtime_error("this bundle's manifest names its raw warp prior '" + rgb +
                             "' (P_rgb) but qv::Identity maps the welded name P.f16 and would find nothing \xE2\x80\x94 "
                             "it maps NOTHING silently and Identity::P(si) is then an offset from a null pointer. "
                             "REFUSING rather than rendering off a prior nothing will read.");
  if (haveP || haveFsRed) return;
  const std::optional<std::string> hevc = namedMember(text, "P_hevc");
  if (!hevc || hevc->empty())
    throw std::runtime_error("this bundle carries neither " + rgb +
                             " nor fs_red.f16, and its manifest names no P_hevc member to play one from \xE2\x80\x94 "
                             "the renderer has no warp prior and qv::Identity would hand it a null pointer. REFUSING "
                             "to create a session.");
  const std::string path = resolveMember(m.dir, *hevc);
  if (!exists(path))
    throw std::runtime_error("this bundle's manifest names P_hevc '" + *hevc + "' and the file is not there (" + path +
                             ") \xE2\x80\x94 the renderer has no warp prior. REFUSING to create a session.");
}

Identity::Identity(const Manifest& m)
    : NT(m.NT),
      crop(m.crop),
      manifest(m) {
  // Runs outside the try block: nothing is mapped yet, so a refusal here has nothing to release.
  ensureIdentityMembers(m);
  const uint64_t nt = static_cast<uint64_t>(NT);
  try {
    pooledMap = mapFile(resolveMember(m.dir, "pooled64.f16"), nt * kPooledBytes);
    const std::string prior = resolveMember(m.dir, "P.f16");
    const std::string fsRed = resolveMember(m.dir, "fs_red.f16");
    if (opensForReading(prior)) {
      // Three values per pixel at two bytes each, for NT frames: a crop of 512 takes 1572864 bytes
      // per frame. The factors are widened to 64 bits before they are multiplied.
      priorMap = mapFile(prior, nt * static_cast<uint64_t>(crop) * static_cast<uint64_t>(crop) * 6);
    } else if (!opensForReading(fsRed)) {
      std::string name = namedMember(manifestText(m), "P_hevc").value_or("");
      // Reached when P.f16 or fs_red.f16 exists but neither opens, since ensureIdentityMembers
      // otherwise insists on a non-empty P_hevc.
      if (name.empty()) name = "P_hevc.mov";
      const std::string path = resolveMember(m.dir, name);
      if (opensForReading(path)) priorPath = path;
    }
    if (opensForReading(fsRed)) fsRedMap = mapFile(fsRed, nt * kFsRedBytes);
    transforms = readRaw<float>(resolveMember(m.dir, "M.f32"), nt * 6);
    rescaleM(m);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so maps made before the failure
    // are released here.
    unmapAll();
    throw;
  }
}

Identity::~Identity() {
  unmapAll();
  priorCursor.reset();
}

void Identity::unmapAll() {
  unmap(pooledMap);
  unmap(priorMap);
  unmap(fsRedMap);
}

const uint16_t* Identity::pooled64(int si) const {
  // The stride is halved because the pointer counts two-byte values: si 2 starts 131072 values, or
  // 262144 bytes, into the map.
  return reinterpret_cast<const uint16_t*>(pooledMap.data) + static_cast<size_t>(si) * (kPooledBytes / 2);
}

const uint16_t* Identity::fsRed(int si) const {
  return reinterpret_cast<const uint16_t*>(fsRedMap.data) + static_cast<size_t>(si) * (kFsRedBytes / 2);
}

void Identity::PToFloat(int si, float* out) const {
  const size_t n = static_cast<size_t>(crop) * static_cast<size_t>(crop) * 3;
  if (priorMap.base) {
    halfToFloat(P(si), out, n);
    return;
  }
  // One staging buffer per thread, kept between calls so that a frame of the same size needs no
  // new allocation.
  thread_local std::vector<uint16_t> frame;
  frame.resize(n);
  prior().pullAt(si, reinterpret_cast<uint8_t*>(frame.data()));
  halfToFloat(frame.data(), out, n);
}

const uint16_t* Identity::P(int si) const {
  if (priorMap.base)
    return reinterpret_cast<const uint16_t*>(priorMap.data) +
           static_cast<size_t>(si) * static_cast<size_t>(crop) * static_cast<size_t>(crop) * 3;
  int got = -1;
  return reinterpret_cast<const uint16_t*>(prior().pullAt(si, &got));
}

const float* Identity::M(int si) const { return transforms.data() + static_cast<size_t>(si) * 6; }

// Moves the cursor to si without handing out the frame. With a mapped prior or no prior path it
// returns before prior() could open a cursor.
void Identity::walkP(int si) const {
  if (priorMap.base || priorPath.empty()) return;
  int got = -1;
  prior().pullAt(si, &got);
}

// Opens the cursor on the first call, once even when several threads arrive together. If opening
// throws, the once flag stays unset and the next call tries again.
DriverCursor& Identity::prior() const {
  std::call_once(priorOnce, [this] { priorCursor = DriverCursor::openPrior(manifest, 2, 11); });
  return *priorCursor;
}

// For a prior played from a file, asking for the name opens the cursor if nothing has done so yet.
std::string Identity::priorBackend() const {
  if (priorMap.base) return "mmap P.f16";
  if (!priorPath.empty()) return prior().name;
  return "none";
}

size_t Identity::priorResidentBytes() const {
  if (priorMap.base || priorPath.empty()) return 0;
  return prior().residentBytes();
}

uint64_t Identity::priorSeeks() const {
  if (priorMap.base || priorPath.empty()) return 0;
  return prior().seeks();
}

// Scales each group of six floats from the authored size to the canvas: the first three by the
// width ratio, the last three by the height ratio. Authored at 1024x1024 for a 512x768 canvas, the
// factors are 0.5 and 0.75.
void Identity::rescaleM(const Manifest& m) {
  if (m.M_src_w <= 0 || m.M_src_h <= 0)
    throw std::runtime_error(
        "qv::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) \xE2\x80\x94 refusing to paste M "
        "without knowing the space it was authored in");
  // Equal sizes leave the floats exactly as they were read.
  if (m.M_src_w == m.W && m.M_src_h == m.H) return;
  const double sx = static_cast<double>(m.W) / m.M_src_w, sy = static_cast<double>(m.H) / m.M_src_h;
  for (size_t f = 0; f + 6 <= transforms.size(); f += 6) {
    for (size_t k = 0; k < 3; ++k) transforms[f + k] = static_cast<float>(static_cast<double>(transforms[f + k]) * sx);
    for (size_t k = 3; k < 6; ++k) transforms[f + k] = static_cast<float>(static_cast<double>(transforms[f + k]) * sy);
  }
}

namespace {

// count values of T from a drive member. The count comes from the manifest, so the file's size is
// checked before the vector is made; a negative count is left to the vector's own length refusal.
template <typename T>
std::vector<T> readDriveMember(const Manifest& m, const char* name, int64_t count) {
  const std::string path = resolveMember(m.dir, name);
  struct stat st{};
  if (count >= 0 && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) != static_cast<uint64_t>(count) * sizeof(T))
    throw std::runtime_error("size mismatch " + path);
  return readRaw<T>(path, static_cast<uint64_t>(count));
}

}  // namespace

Drive loadDrive(const Manifest& m) {
  Drive d;
  d.frames = m.frames;
  // Widened before the multiply, since a large frame count times 63 does not fit 32 bits. Ten
  // frames give 630 floats, so each file must hold 2520 bytes.
  const int64_t keypoints = int64_t{d.frames} * 63;
  d.xs = readDriveMember<float>(m, "drive/xs.f32", keypoints);
  d.xd = readDriveMember<float>(m, "drive/xd.f32", keypoints);
  d.si = readDriveMember<int32_t>(m, "drive/si.i32", d.frames);
  // The Identity accessors use si as an unchecked offset into blocks of NT frames, so a bad index
  // has to be stopped here.
  for (int32_t s : d.si)
    if (s < 0 || s >= m.NT) throw std::runtime_error("drive: si out of range");
  return d;
}

}  // namespace qv
