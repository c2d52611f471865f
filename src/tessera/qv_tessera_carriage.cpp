// Tessera slots and carriage: which of the four members a bundle carries, under which names, and the
// one refusal of an incomplete set.
#include <exception>
#include <string>
#include <utility>

#include "bundle/qv_opq.h"
#include "qv/qv_tessera_json.h"
#include "qv/qv_tessera_members.h"
#include "tessera/qv_tessera_files.h"

namespace qv {
namespace {

// Finds out which of the four members a bundle carries and turns an incomplete set into one
// exception. tesseraCarriage resolves the bundle, lets the manifest override file names, then
// tries to open each member and records the keys of those that fail. requireTesseraMembers reads
// that record and throws if it is not complete. The slot number 0 to 3 ties everything together:
// this array, the names and the paths must keep the same order.
constexpr const char* kSlotKeys[4] = {"bank_track", "bank_sidecar", "head_weights", "head_config"};

using tessera::json::JVal;

// Renames and planes from the manifest text; a failure part-way keeps what was taken before it.
void readManifestBlock(const std::string& text, TesseraCarriage& c) {
  try {
    const JVal root = tessera::json::parse(text);
    const JVal* block = tessera::json::member(root, "tessera");
    if (!block || block->kind != JVal::Object) return;
    c.declared = true;
    // A slot that the manifest omits, or gives an unfit value for, keeps the name the record
    // already had; one bad entry does not discard the others.
    const JVal* members = tessera::json::member(*block, "members");
    if (members && members->kind == JVal::Object)
      for (int32_t s = 0; s < 4; ++s) {
        const JVal* v = tessera::json::member(*members, kSlotKeys[s]);
        // A name that would leave the bundle directory is no rename.
        if (v && v->kind == JVal::String && !v->text.empty() && !isUnsafeMemberName(v->text))
          c.names[s] = v->text;
      }
    const JVal* planes = tessera::json::member(*block, "planes");
    if (planes && planes->kind == JVal::Array)
      for (const JVal& p : planes->items)
        if (p.kind == JVal::String) c.planes.push_back(p.text);
  } catch (const std::exception&) {
    // Text that does not parse counts as no declaration, so requireTesseraMembers leaves the
    // manifest sentence out of its message.
    c.declared = false;
  }
}

}  // namespace

const char* const* tesseraSlotKeys() { return kSlotKeys; }

int32_t tesseraSlotCount() { return 4; }

// The order must match kSlotKeys, since callers use one index for both. The slot is not
// range-checked here; it must be 0 to 3.
std::string& TesseraSlots::operator[](int32_t slot) {
  std::string* all[4] = {&bank_track, &bank_sidecar, &head_weights, &head_config};
  return *all[slot];
}

const std::string& TesseraSlots::operator[](int32_t slot) const {
  return const_cast<TesseraSlots&>(*this)[slot];
}

std::string TesseraCarriage::path(const std::string& key) const {
  for (int32_t s = 0; s < 4; ++s)
    if (key == kSlotKeys[s]) return paths[s];
  throw std::runtime_error("teeth: no such member slot '" + key + "'");
}

MissingTesseraMember::MissingTesseraMember(const std::string& what, std::vector<std::string> keys)
    : std::runtime_error(what), missing(std::move(keys)) {}

MissingTesseraMember::~MissingTesseraMember() = default;

TesseraCarriage tesseraCarriage(const std::string& bundle) {
  const std::string dir = resolveBundlePath(bundle);
  TesseraCarriage c;
  std::string text;
  // Trouble reading the manifest is not fatal here: the text stays empty, no renames apply, and
  // the members are still looked for under their existing names.
  try {
    const std::string mp = tessera::detail::manifestPath(dir);
    if (!mp.empty()) text = tessera::detail::slurpText(mp);
  } catch (const std::exception&) {
    text.clear();
  }
  if (!text.empty()) readManifestBlock(text, c);
  for (int32_t s = 0; s < 4; ++s) {
    c.paths[s] = resolveMember(dir, c.names[s]);
    if (!tessera::detail::opens(c.paths[s])) c.missing.push_back(kSlotKeys[s]);
  }
  c.complete = c.missing.empty();
  return c;
}

TesseraCarriage tesseraCarriage(const Manifest& manifest) { return tesseraCarriage(manifest.dir); }

void requireTesseraMembers(const TesseraCarriage& c) {
  if (c.complete) return;
  std::string msg = "missing teeth member(s): ";
  for (size_t i = 0; i < c.missing.size(); ++i) {
    if (i) msg += ", ";
    msg += c.missing[i];
    // Adds the file name that was tried, which may be a manifest rename, so the reader sees what
    // to look for as well as the slot key.
    for (int32_t s = 0; s < 4; ++s)
      if (c.missing[i] == kSlotKeys[s]) msg += " (" + c.names[s] + ")";
  }
  // With bank_track and head_config missing, this reports 4 - 2, so "carries 2 of 4".
  msg += " — carries " + std::to_string(4 - static_cast<int64_t>(c.missing.size())) + " of 4";
  if (c.declared) msg += " and declares a manifest.tessera block the members do not keep";
  msg +=
      ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any missing = "
      "REFUSED on every plane. The borrow is a SWITCH, not a gradient — there is no rendering mode that proceeds "
      "without them (tarnith-2 IS borrowed teeth). Re-stage the bundle with the bank builder.";
  throw MissingTesseraMember(msg, c.missing);
}

}  // namespace qv
