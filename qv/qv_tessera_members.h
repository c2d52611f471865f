// The tessera members of a bundle (C++): which of the four a bundle carries, and the checked record
// of all of them that the teeth pass starts from.
//
//   #include <qv/qv_tessera_members.h>
//
//   std::vector<uint8_t> donorPatches(const uint8_t* patchesInTrackOrder) {
//     qv::TesseraCarriage c = qv::tesseraCarriage("/data/avatar.opq");   // never refuses a manifest
//     qv::requireTesseraMembers(c);                                       // throws qv::MissingTesseraMember
//     qv::TesseraAttachInputs in = qv::loadTesseraMembers("/data/avatar.opq");   // throws on any refusal
//     std::vector<uint8_t> donors(in.n_donors * size_t(in.band_h) * in.band_w * 3);
//     qv::reorderTrackToDonor(in, patchesInTrackOrder, donors.data());
//     return donors;
//   }
//
// The four members, in slot order: the donor bank video, its sidecar, the blend-head weights and the
// head configuration. A manifest may rename them under "tessera"."members"; a rename that leaves the
// bundle directory (absolute, or holding "..") is not taken.
#ifndef QV_TESSERA_MEMBERS_H
#define QV_TESSERA_MEMBERS_H

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv_api.h"
#include "qv/qv_bundle.h"

namespace qv {

// The four slot keys: "bank_track", "bank_sidecar", "head_weights", "head_config" (static texts).
QV_API const char* const* tesseraSlotKeys();
QV_API int32_t tesseraSlotCount();

// Member file names in slot order; the defaults unless the manifest renames them.
struct QV_API TesseraSlots {
  std::string bank_track = "tessera_bank.v1.mp4";
  std::string bank_sidecar = "tessera_bank.v1.json";
  std::string head_weights = "tessera_head.v1.pt";
  std::string head_config = "tessera_head.v1.json";

  std::string& operator[](int32_t slot);
  const std::string& operator[](int32_t slot) const;
};

// What a bundle carries.
struct QV_API TesseraCarriage {
  TesseraSlots names;                 // names in force
  std::array<std::string, 4> paths;   // resolved path of each slot's member
  bool complete = false;              // no member missing
  std::vector<std::string> missing;   // slot keys of the members that do not open, in slot order
  bool declared = false;              // the manifest holds a "tessera" object
  std::vector<std::string> planes;    // string entries of "tessera"."planes", in document order

  // The resolved path of the slot named key; throws "teeth: no such member slot '<key>'" otherwise.
  std::string path(const std::string& key) const;
};

// An incomplete set of members, with the slot keys that are missing.
class QV_API MissingTesseraMember : public std::runtime_error {
 public:
  MissingTesseraMember(const std::string& what, std::vector<std::string> missing);
  ~MissingTesseraMember() override;

  std::vector<std::string> missing;
};

// The carriage of a bundle directory or container (unpacked first); only a failure to resolve the
// bundle reaches the caller, a broken or absent manifest does not.
QV_API TesseraCarriage tesseraCarriage(const std::string& bundle);
QV_API TesseraCarriage tesseraCarriage(const Manifest& manifest);

// Returns when all four members are present, else throws MissingTesseraMember.
QV_API void requireTesseraMembers(const TesseraCarriage& carriage);

// Everything the teeth pass needs from a bundle, read and cross-checked.
struct QV_API TesseraAttachInputs {
  int32_t n_donors = 0;                // 1 to 1024 after a load
  std::vector<int32_t> track_order;    // entry i: the donor slot of the bank video's frame i
  std::vector<double> cent;            // donor d's centroid x at 2d, y at 2d + 1
  std::array<double, 2> c_canon{};     // the bank's canonical centroid (x, y)
  std::vector<double> aperture;        // one per donor
  std::array<int32_t, 12> stamp{};     // the geometry stamp, in the order of tessera::kStampKeys
  std::vector<uint8_t> head_pt;        // the whole head weights member
  std::string head_json;               // the whole head configuration member
  std::string manifest_json;           // the whole manifest
  std::string bank_track_path;         // resolved path of the bank video
  std::string bank_container;          // reported, not interpreted
  std::string bank_codec;
  std::string bank_pix_fmt;
  std::string bank_packing;
  int32_t band_w = 0;                  // one stored patch: band_h x band_w x 3 bytes
  int32_t band_h = 0;
};

// Reads and cross-checks the four members and the manifest of a bundle directory or container;
// throws MissingTesseraMember or std::runtime_error naming what it found.
QV_API TesseraAttachInputs loadTesseraMembers(const std::string& bundle);
QV_API TesseraAttachInputs loadTesseraMembers(const Manifest& manifest);

// Copies n_donors patches from track order (as the bank video stores them) into donor order; both
// buffers hold n_donors x band_h x band_w x 3 bytes.
QV_API void reorderTrackToDonor(const TesseraAttachInputs& in, const uint8_t* track, uint8_t* donor);

}  // namespace qv

#endif
