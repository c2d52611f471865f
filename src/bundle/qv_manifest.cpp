// manifest.json: a key scanner that refuses to guess between colliding keys, and the manifest loader.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "bundle/qv_member_files.h"
#include "compose/qv_c_number.h"
#include "qv/qv_bundle.h"

namespace qv {
namespace manifest_key {
namespace {

// Reads manifest.json without building a tree: keyHits scans the text for one key, scalarValuePos
// settles which occurrence is meant, and the field helpers parse the string or number found there.
// loadManifest resolves the path to a directory first, then checks the format, the dimensions and
// the paste-space size. Required keys that are missing or ambiguous throw. The paste-space size
// alone can fall back to the canvas, when an environment variable permits it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

size_t skipBlanks(const std::string& t, size_t i) {
  while (i < t.size() && isBlank(t[i])) ++i;
  return i;
}

}  // namespace

// Walks the text once, tracking bracket depth, and records where the value of each matching key
// starts. Strings are skipped whole, so brackets inside them do not change the depth. In
// {"a":{"H":1},"H":2} the key H gives two hits, at depths 2 and 1.
std::vector<KeyHit> keyHits(const std::string& text, const char* key) {
  std::vector<KeyHit> hits;
  const size_t keyLen = std::strlen(key);
  int32_t depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i++];
    if (c == '[' || c == '{') { ++depth; continue; }
    if (c == ']' || c == '}') { --depth; continue; }
    if (c != '"') continue;
    // A backslash steps over two bytes, so an escaped quote does not end the string.
    const size_t start = i;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    if (i >= text.size()) break;
    const size_t end = i++;
    size_t j = skipBlanks(text, i);
    // The colon tells a key from a string value with the same text. The comparison is on raw
    // bytes, so a key spelled with escapes does not match.
    if (j < text.size() && text[j] == ':' && end - start == keyLen && text.compare(start, keyLen, key) == 0) {
      size_t v = skipBlanks(text, j + 1);
      bool scalar = v < text.size() && text[v] != '[' && text[v] != '{';
      hits.push_back({v, depth, scalar});
    }
  }
  return hits;
}

// A single top-level scalar wins even when nested blocks reuse its name. With none at the top, a
// single nested scalar is accepted; several candidates throw. No scalar at all returns the largest
// uint64_t.
uint64_t scalarValuePos(const std::string& text, const char* key) {
  std::vector<uint64_t> top, all;
  for (const KeyHit& h : keyHits(text, key)) {
    if (!h.scalar) continue;
    all.push_back(h.valuePos);
    if (h.depth == 1) top.push_back(h.valuePos);
  }
  if (top.size() == 1) return top[0];
  const std::vector<uint64_t>& listed = top.empty() ? all : top;
  if (listed.empty()) return std::numeric_limits<uint64_t>::max();
  if (listed.size() == 1) return listed[0];
  std::string where;
  for (uint64_t pos : listed) where += (where.empty() ? "byte " : ", byte ") + std::to_string(pos);
  throw std::runtime_error(
      "manifest: key \"" + std::string(key) + "\" is AMBIGUOUS \xE2\x80\x94 " + std::to_string(listed.size()) +
      " scalar occurrences (" + where +
      "). A loader that picks one silently installs a number nobody checks. Rename the colliding key (a nested "
      "block must not reuse a name the bundle loader reads: NT/frame_count, H, W, crop/crop_size, amount, "
      "sigma, ksize, frames, M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle "
      "with the legacy manifest layout.");
}

}  // namespace manifest_key

namespace {

// Stands for a missing number, so a manifest value of exactly -1e300 would also count as absent.
constexpr double kAbsent = -1e300;
// Must stay equal to what scalarValuePos returns when it finds nothing.
constexpr uint64_t kNpos = std::numeric_limits<uint64_t>::max();

// The pointer leads into text itself, so it is valid only while that string lives unchanged.
const char* findKey(const std::string& text, const char* key) {
  uint64_t pos = manifest_key::scalarValuePos(text, key);
  if (pos == kNpos) throw std::runtime_error(std::string("manifest: missing key ") + key);
  return text.c_str() + pos;
}

std::string strField(const std::string& text, const char* key) {
  // The value itself must be the string: searching on for a quote would read the next key instead.
  const char* open = findKey(text, key);
  const char* close = *open == '"' ? std::strchr(open + 1, '"') : nullptr;
  if (!close) throw std::runtime_error(std::string("manifest: bad string ") + key);
  return std::string(open + 1, close);
}

double readNumber(const char* s) { return strtodC(s); }

int32_t toInt(double v) {
  // Written as a negated range test so that NaN fails it too, because casting such a double is
  // undefined. 1e10 becomes the smallest int32_t, which the callers' checks for values below 1
  // then refuse.
  if (!(v >= -2147483648.0 && v < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The key's scalar value, or kAbsent when it has none.
double numberOrAbsent(const std::string& text, const char* key) {
  uint64_t pos = manifest_key::scalarValuePos(text, key);
  return pos == kNpos ? kAbsent : readNumber(text.c_str() + pos);
}

// The alias is looked up only when the key is absent; an ambiguous key throws before the alias is
// tried.
double numFieldEither(const std::string& text, const char* key, const char* alias) {
  double v = numberOrAbsent(text, key);
  if (v != kAbsent) return v;
  v = numberOrAbsent(text, alias);
  if (v != kAbsent) return v;
  throw std::runtime_error(std::string("manifest: missing key ") + key + "/" + alias);
}

double numField(const std::string& text, const char* key) { return readNumber(findKey(text, key)); }

// An integer key that must lie in [lo, hi]; the refusal names the key and the value as written.
int32_t intInRange(const std::string& text, const char* key, int32_t lo, int32_t hi) {
  const char* at = findKey(text, key);
  const double v = readNumber(at);
  // The upper bound is hi + 1 because the cast drops the fraction: with hi 7, 7.9 is accepted as 7
  // and 8 is refused. NaN fails both comparisons.
  if (v >= lo && v < static_cast<double>(hi) + 1.0) return static_cast<int32_t>(v);
  // The quoted value ends at a separator or after 32 bytes, which keeps the message short on
  // malformed text.
  size_t len = 0;
  while (at[len] && at[len] != ',' && at[len] != '}' && at[len] != '\n' && len < 32) ++len;
  throw std::runtime_error("manifest: bad " + std::string(key) + " " + std::string(at, len) + " (must be " +
                           std::to_string(lo) + " to " + std::to_string(hi) + ")");
}

}  // namespace

Manifest loadManifest(const std::string& path) {
  Manifest m;
  // An empty path would read manifest.json from the file-system root.
  if (path.empty()) throw std::runtime_error("manifest: empty bundle path");
  // May differ from path when a container was unpacked, so later member lookups start from m.dir.
  m.dir = resolveBundlePath(path);
  const std::string text = readFile(m.dir + "/manifest.json");
  if (strField(text, "format") != "qv-bundle-v0") throw std::runtime_error("not an qv-bundle-v0: " + m.dir);
  m.agent = strField(text, "agent");
  m.NT = toInt(numFieldEither(text, "NT", "frame_count"));
  m.H = toInt(numField(text, "H"));
  m.W = toInt(numField(text, "W"));
  m.crop = toInt(numFieldEither(text, "crop", "crop_size"));
  m.unsharp.amount = static_cast<float>(numField(text, "amount"));
  m.unsharp.sigma = static_cast<float>(numField(text, "sigma"));
  m.unsharp.ksize = intInRange(text, "ksize", 1, std::numeric_limits<int32_t>::max());
  m.frames = intInRange(text, "frames", 0, std::numeric_limits<int32_t>::max());
  // Also catches values that toInt could not represent.
  if (m.NT < 1 || m.H < 1 || m.W < 1 || m.crop < 1) throw std::runtime_error("manifest: bad dims");
  // The warp prior holds NT x crop x crop x 6 bytes: a crop whose sizes overflow can map nothing.
  uint64_t priorBytes = 0;
  // Only this last product can overflow: crop squared stays below 2^62 and NT * 6 below 2^34. NT
  // 100 with crop 512 gives 157286400 bytes.
  if (__builtin_mul_overflow(static_cast<uint64_t>(m.crop) * static_cast<uint64_t>(m.crop),
                             static_cast<uint64_t>(m.NT) * 6, &priorBytes))
    throw std::runtime_error("manifest: crop " + std::to_string(m.crop) + " with NT " + std::to_string(m.NT) +
                             " overflows the member sizes");

  double w = numberOrAbsent(text, "M_src_w");
  if (w == kAbsent) w = numberOrAbsent(text, "paste_source_width");
  double h = numberOrAbsent(text, "M_src_h");
  if (h == kAbsent) h = numberOrAbsent(text, "paste_source_height");
  // Width and height count as a pair: if either is missing, the other is not used.
  if (w == kAbsent || h == kAbsent) {
    const char* ok = std::getenv("TARNITH2_MSRC_MISSING_OK");
    if (!ok || std::strcmp(ok, "1") != 0)
      throw std::runtime_error(
          m.dir + "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka paste_source_width/height) "
          "\xE2\x80\x94 the canvas is " + std::to_string(m.W) + "x" + std::to_string(m.H) +
          ", so M cannot be placed: absence is not evidence that M was authored at that size. Re-stamp the "
          "bundle (models/tarnith-2/inference/backfill_msrc), or set TARNITH2_MSRC_MISSING_OK=1 to restore "
          "the legacy assumption.");
    std::fprintf(stderr,
                 "[qv] WARNING TARNITH2_MSRC_MISSING_OK=1: %s/manifest.json carries no paste-space stamp; ASSUMING "
                 "M was authored on this %dx%d canvas. If it was not, the face pastes off-target (kx#144) and "
                 "nothing will say so.\n",
                 m.dir.c_str(), m.W, m.H);
    // Equal to the canvas, these sizes make Identity::rescaleM return without scaling.
    m.M_src_w = m.W;
    m.M_src_h = m.H;
  } else {
    m.M_src_w = toInt(w);
    m.M_src_h = toInt(h);
    // Tested after truncation, so a width of 0.5 becomes 0 and is refused.
    if (m.M_src_w < 1 || m.M_src_h < 1)
      throw std::runtime_error("manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)");
  }

  const std::string lip = resolveMember(m.dir, "lip_template.v1.json");
  // The lip template is optional: if it does not open, the field keeps its initial value and
  // loading goes on.
  if (opensForReading(lip)) m.lipTemplate = readFile(lip);
  return m;
}

std::string Manifest::modelPath(const std::string& key) const {
  return resolveMember(dir, "model_" + key + ".onnx");
}

}  // namespace qv
