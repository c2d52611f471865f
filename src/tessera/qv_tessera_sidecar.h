// The cross-checks of the members loader over the texts it has read. Internal; the fuzz target drives
// it without files.
#ifndef QV_TESSERA_SIDECAR_H
#define QV_TESSERA_SIDECAR_H

#include <string>

#include "qv/qv_tessera_members.h"

namespace qv::tessera::detail {

// Fills every field of in but the four file fields (head_pt, head_json, manifest_json,
// bank_track_path) from the sidecar text and in.manifest_json, checking them against each other.
// sidecarName names the sidecar in refusals, manifestPathText the manifest, dir the bundle.
void readSidecar(TesseraAttachInputs& in, const std::string& sidecarText, const std::string& sidecarName,
                 const std::string& manifestPathText, const std::string& dir);

}  // namespace qv::tessera::detail

#endif
