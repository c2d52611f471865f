// The bank sidecar and the manifest's tessera block, read and checked against each other.
#include "tessera/qv_tessera_sidecar.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "compose/qv_tessera_numbers.h"
#include "qv/qv_tessera_json.h"
#include "qv/qv_tessera_records.h"
#include "tessera/qv_tessera_files.h"

namespace qv::tessera::detail {
namespace {

using json::JVal;

// Every check in readSidecar ends here or in validate(). Being noreturn, it lets parseJson and
// manifestCrop finish without a return value, and lets code after a failed null test use the
// pointer.
[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

// Rethrows whatever the parser reports with the name of the text in front, so a refusal tells the
// sidecar from the manifest.
JVal parseJson(const std::string& text, const std::string& what) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    refuse("teeth: " + what + " is not readable JSON: " + e.what());
  }
}

// A null obj, an absent key and a value that is not a string all give the fallback. A string that
// is present but empty is returned as it stands.
std::string optStr(const JVal* obj, const char* key, const std::string& fallback) {
  const JVal* v = obj ? json::member(*obj, key) : nullptr;
  return v && v->kind == JVal::String ? v->text : fallback;
}

double reqNum(const JVal& obj, const char* key, const std::string& what) {
  const JVal* v = json::member(obj, key);
  if (!v || v->kind != JVal::Number) refuse("teeth: " + what + " lacks numeric '" + key + "'");
  return v->number;
}

// A stamp of twelve numbers truncated toward zero; one that no 32-bit integer holds is refused
// rather than converted into some other value.
std::array<int32_t, kStampFieldCount> readStamp(const JVal& geometry, const std::string& what) {
  std::array<int32_t, kStampFieldCount> st{};
  for (int32_t i = 0; i < kStampFieldCount; ++i) {
    // Truncation comes before the range test, so 2147483647.9 becomes 2147483647 and passes, and
    // 3.9 is stored as 3.
    const double t = std::trunc(reqNum(geometry, kStampKeys[i], what));
    // Written as a negated range so that NaN, which fails every comparison, is refused before the
    // cast.
    if (!(t >= -2147483648.0 && t <= 2147483647.0))
      refuse("teeth: " + what + " '" + kStampKeys[i] + "'=" + truncText(t) + " does not fit a 32-bit integer");
    st[i] = static_cast<int32_t>(t);
  }
  return st;
}

// The crop side the bundle renders, under either of the names the bundle's manifest reader takes.
int64_t manifestCrop(const JVal& manifest, const std::string& what) {
  // The first key with a numeric value decides, even when it is zero or negative; "crop_size" is
  // consulted only if "crop" is absent or not a number.
  for (const char* key : {"crop", "crop_size"}) {
    const JVal* v = json::member(manifest, key);
    if (v && v->kind == JVal::Number) {
      const double side = std::trunc(v->number);
      // The cap keeps the cast in range for huge or infinite sides. A result of 0 is not refused
      // here: the caller's canvas check fails on it, since a validated canvas is at least 1 wide.
      return side > 0 ? static_cast<int64_t>(std::min(side, 2147483647.0)) : 0;  // NaN gives 0
    }
  }
  refuse("teeth: " + what + " lacks numeric 'crop'");
}

// Absent and wrongly typed members both come back as null, so the caller can refuse them with one
// test.
const JVal* arrayMember(const JVal& obj, const char* key) {
  const JVal* v = json::member(obj, key);
  return v && v->kind == JVal::Array ? v : nullptr;
}

}  // namespace

// in.manifest_json must be filled before the call. Fields of in are assigned as their checks pass,
// so after a throw in may be partly filled and must not be used. The stamp is settled first, then
// the donor count, then the arrays whose lengths depend on that count.
void readSidecar(TesseraAttachInputs& in, const std::string& sidecarText, const std::string& sc,
                 const std::string& manifestPathText, const std::string& dir) {
  const JVal side = parseJson(sidecarText, sc);
  const JVal manifest = parseJson(in.manifest_json, manifestPathText);

  // Checked before any other key is read. A missing or non-string format becomes the empty string
  // and is refused like an unknown one.
  const std::string format = optStr(&side, "format", "");
  if (format != "tessera_bank.v1")
    refuse(sc + " declares format '" + format +
           "', not 'tessera_bank.v1' — this reader does not know that generation and will not guess at its keys.");

  const JVal* geometry = json::member(side, "geometry");
  if (!geometry || geometry->kind != JVal::Object) refuse(sc + " carries no `geometry` stamp");
  in.stamp = readStamp(*geometry, sc + ".geometry");

  const JVal* block = json::member(manifest, "tessera");
  // A tessera member that is not an object counts as absent: the geometry comparison is skipped
  // and the bank_* fields take their fallbacks.
  if (block && block->kind != JVal::Object) block = nullptr;
  const JVal* mgeom = block ? json::member(*block, "geometry") : nullptr;
  // The manifest's copy of the stamp is optional, but when it is an object it must hold all twelve
  // numbers. Both sides are compared after truncation, so 10.2 and 10.9 agree.
  if (mgeom && mgeom->kind == JVal::Object) {
    const auto ms = readStamp(*mgeom, "manifest.tessera.geometry");
    if (ms != in.stamp)
      refuse("teeth geometry DISAGREES between the manifest and the bank sidecar — manifest " + stampStr(ms.data()) +
             " vs " + sc + " " + stampStr(in.stamp.data()) +
             "; refusing to place a window on a rectangle the two halves of the bundle do not agree on.");
  }

  // In 64 bits: differences of 32-bit stamp values may not fit 32 bits.
  const GeometryStamp st = GeometryStamp::fromArray(in.stamp.data());
  const int64_t bw = st.storedW(), bh = st.storedH();
  if (bw < 1 || bh < 1)
    refuse("teeth stamp yields a non-positive stored patch (" + std::to_string(bw) + "x" + std::to_string(bh) + ")");
  // The patch sizes every bank buffer: it must lie in the window, the window in the canvas, and the
  // canvas in the crop the bundle renders, so a sidecar cannot ask for more than the frames it refines.
  st.validate();
  // validate() holds the band plus its margin only to the window plus padding, and sets no upper
  // limit on pad. With canvas and window 100 wide, band columns 0 to 100, and pad and shift_margin
  // 50, it accepts a widened band of 200, so the canvas limit is needed as well.
  if (bw > st.canvas_w || bh > st.canvas_h)
    refuse("teeth stamp yields a stored patch (" + std::to_string(bw) + "x" + std::to_string(bh) +
           ") larger than its canvas (" + std::to_string(st.canvas_w) + "x" + std::to_string(st.canvas_h) + ")");
  const int64_t crop = manifestCrop(manifest, manifestPathText);
  if (st.canvas_w > crop || st.canvas_h > crop)
    refuse("teeth stamp canvas " + std::to_string(st.canvas_w) + "x" + std::to_string(st.canvas_h) +
           " is larger than the " + std::to_string(crop) + "x" + std::to_string(crop) + " crop of " +
           manifestPathText + " — a bank sized for frames the bundle never renders");
  // Both values now lie between 1 and a 32-bit canvas side, so the narrowing loses nothing.
  in.band_w = static_cast<int32_t>(bw);
  in.band_h = static_cast<int32_t>(bh);

  const double nd = std::trunc(reqNum(side, "n_donors", sc));
  // Refuses NaN as well as anything that truncates below 1, such as 0.9.
  if (!(nd >= 1)) refuse(sc + " says n_donors=" + truncText(nd));
  if (nd > 1024)
    refuse(sc + " carries n_donors=" + truncText(nd) +
           ", over the owner's cap of 1024 (ruling 2026-08-28). This reader REFUSES rather than capping: the selector "
           "is the bank's BUILD-time cap selector, and a second one here would change which donors reach the mouth "
           "while every count-based check stayed green. Rebuild the bank.");
  // nd is a whole number from 1 to 1024 here, so the cast is exact.
  const int32_t n = static_cast<int32_t>(nd);
  in.n_donors = n;

  const JVal* order = arrayMember(side, "track_order");
  const JVal* cent = arrayMember(side, "cent");
  const JVal* aperture = arrayMember(side, "aperture");
  const JVal* canon = arrayMember(side, "c_canon");
  if (!order || !cent || !aperture || !canon)
    refuse(sc + " lacks one of track_order/cent/aperture/c_canon as an array");
  const size_t un = static_cast<size_t>(n);
  // The loops below index all three arrays up to un without further length checks, so they rely on
  // this equality.
  if (order->items.size() != un || cent->items.size() != un || aperture->items.size() != un)
    refuse(sc + " says n_donors=" + std::to_string(n) + " but carries track_order=" +
           std::to_string(order->items.size()) + ", cent=" + std::to_string(cent->items.size()) +
           ", aperture=" + std::to_string(aperture->items.size()) + " — a count mismatch silently mis-orders the donors.");
  if (canon->items.size() != 2) refuse(sc + " c_canon is not a pair");

  // With exactly un entries, each in [0, un) and none repeated, every reference must occur once.
  // For three donors [2,0,1] passes, while [2,0,2] is refused at index 2.
  std::vector<bool> seen(un, false);
  in.track_order.assign(un, 0);
  for (size_t i = 0; i < un; ++i) {
    const double v = std::trunc(order->items[i].number);
    // The negated test also stops NaN, whose conversion to size_t would be undefined.
    if (!(v >= 0 && v < nd))
      refuse(sc + " track_order[" + std::to_string(i) + "]=" + truncText(v) + " is outside [0," + std::to_string(n) +
             ")");
    const auto t = static_cast<size_t>(v);
    if (seen[t])
      refuse(sc + " track_order is not a permutation (reference " + std::to_string(t) +
             " appears twice) — the inverse permutation would leave a reference slot never written and the pass "
             "would blend uninitialised memory into a real mouth.");
    seen[t] = true;
    in.track_order[i] = static_cast<int32_t>(t);
  }
  // Interleaved pairs: donor d has x at 2d and y at 2d + 1, so donor 3 occupies slots 6 and 7.
  in.cent.assign(2 * un, 0.0);
  for (size_t d = 0; d < un; ++d) {
    const JVal& c = cent->items[d];
    // The count check above covered only the outer array; each entry's own length must be known
    // before its two items are read.
    if (c.kind != JVal::Array || c.items.size() != 2) refuse(sc + " cent[" + std::to_string(d) + "] is not an (x,y) pair");
    in.cent[2 * d] = c.items[0].number;
    in.cent[2 * d + 1] = c.items[1].number;
  }
  in.aperture.assign(un, 0.0);
  for (size_t d = 0; d < un; ++d) in.aperture[d] = aperture->items[d].number;
  in.c_canon = {canon->items[0].number, canon->items[1].number};

  in.bank_container = optStr(block, "bank_container", "mp4");
  in.bank_packing = optStr(block, "bank_packing", "rgb24_frames");
  const JVal* codec = json::member(side, "codec");
  if (codec && codec->kind != JVal::Object) codec = nullptr;
  // The manifest's block wins over the sidecar's codec object, which in turn wins over the empty
  // string. A block without bank_pix_fmt beside a codec whose pix_fmt is "rgb24" gives "rgb24".
  in.bank_codec = optStr(block, "bank_codec", optStr(codec, "codec", ""));
  in.bank_pix_fmt = optStr(block, "bank_pix_fmt", optStr(codec, "pix_fmt", ""));
  // Only the pixel format is mandatory; bank_codec may stay empty, and the container and packing
  // have defaults.
  if (in.bank_pix_fmt.empty())
    refuse(dir + ": neither manifest.tessera.bank_pix_fmt nor " + sc +
           ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format negotiates one, and "
           "the one it settles on is 4:2:0 — lossy chroma on reference pixels IS the borrow degrading. Refusing rather "
           "than letting it guess.");
}

}  // namespace qv::tessera::detail
