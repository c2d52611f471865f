// The members loader: the four tessera members and the manifest read whole and cross-checked into one
// record, and the bank's patches put from track order into donor order.
#include <cstring>
#include <stdexcept>
#include <string>

#include "qv/qv_tessera_members.h"
#include "tessera/qv_tessera_alloc.h"
#include "tessera/qv_tessera_files.h"
#include "tessera/qv_tessera_sidecar.h"

namespace qv {

// Loads a bundle's members into one record and rearranges decoded bank patches to suit it. The
// loader first demands a complete carriage and a manifest, so a partial bundle fails before any
// large member is read. It then fills in the texts, the head bytes and the bank path, and hands
// the part-filled record to readSidecar last. reorderTrackToDonor later uses that record's
// track_order, n_donors and band sizes.
TesseraAttachInputs loadTesseraMembers(const std::string& bundle) {
  using namespace tessera::detail;
  const std::string dir = resolveBundlePath(bundle);
  const TesseraCarriage carriage = tesseraCarriage(dir);
  requireTesseraMembers(carriage);
  const std::string mp = manifestPath(dir);
  if (mp.empty())
    throw std::runtime_error(dir + " carries no " + kManifestNames[0] + " or " + kManifestNames[1] +
                             " — the compose descriptor (unified.pi) the pass places its window by lives there, and "
                             "placing a borrow window without it is guessing.");
  TesseraAttachInputs in;
  in.manifest_json = slurpText(mp);
  in.head_json = slurpText(carriage.path("head_config"));
  const std::string pt = slurpText(carriage.path("head_weights"));
  allocating("a copy of " + carriage.path("head_weights"), pt.size(), [&] { in.head_pt.assign(pt.begin(), pt.end()); });
  in.bank_track_path = carriage.path("bank_track");
  const std::string sidecar = slurpText(carriage.path("bank_sidecar"));
  readSidecar(in, sidecar, carriage.names.bank_sidecar, mp, dir);
  return in;
}

TesseraAttachInputs loadTesseraMembers(const Manifest& manifest) { return loadTesseraMembers(manifest.dir); }

void reorderTrackToDonor(const TesseraAttachInputs& in, const uint8_t* track, uint8_t* donor) {
  if (!track || !donor) throw std::runtime_error("teeth: null band buffer");
  if (in.n_donors < 0 || in.track_order.size() != static_cast<size_t>(in.n_donors))
    throw std::runtime_error("teeth: track_order does not match n_donors");
  // Positive sides are required before the casts below, where a negative value would turn into a
  // huge patch size.
  if (in.band_h <= 0 || in.band_w <= 0) throw std::runtime_error("teeth: zero reference stride");
  const size_t patch = static_cast<size_t>(in.band_h) * static_cast<size_t>(in.band_w) * 3;
  // A hand-made record whose order leaves the bank must not write outside the destination.
  for (int32_t t : in.track_order)
    if (t < 0 || t >= in.n_donors) throw std::runtime_error("teeth: track_order entry outside the bank");
  // Patch i of the track lands in donor slot track_order[i]. With order {2, 0, 1} and 96-byte
  // patches, track patch 0 goes to byte offset 192, patch 1 to 0 and patch 2 to 96. The two
  // buffers must not overlap, because memcpy is used.
  for (size_t i = 0; i < in.track_order.size(); ++i)
    std::memcpy(donor + static_cast<size_t>(in.track_order[i]) * patch, track + i * patch, patch);
}

}  // namespace qv
