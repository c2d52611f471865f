// Example hosts: arm a session's teeth refinement from a bundle's tessera members, when it has them.
#ifndef QV_EXAMPLES_TEETH_ATTACH_H
#define QV_EXAMPLES_TEETH_ATTACH_H

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv_tessera.h"
#include "qv/qv_tessera_members.h"
#include "qv/qv_tessera_records.h"
#include "qv/qv_utt.h"

// Reads and checks the members, decodes the bank video into donor order and attaches it all to s.
// False (with a note) when the bundle carries no tessera members; throws on any refusal.
inline bool attachTeeth(const std::string& bundle, qv_utt* s) {
  qv_tessera_carriage* c = qv_tessera_carriage_open(bundle.c_str());
  const bool complete = qv_tessera_carriage_complete(c) == 1;
  qv_tessera_carriage_close(c);
  if (!complete) {
    std::fprintf(stderr, "%s carries no tessera members: the teeth stay as rendered\n", bundle.c_str());
    return false;
  }
  const qv::TesseraAttachInputs in = qv::loadTesseraMembers(bundle);
  std::ifstream f(in.bank_track_path, std::ios::binary);
  const std::vector<uint8_t> track{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  const std::vector<uint8_t> donors = qv::tessera::decodeBankTrack(
      track.data(), track.size(), in.n_donors, in.band_h, in.band_w,
      std::vector<int>(in.track_order.begin(), in.track_order.end()));
  char err[1024];
  if (qv_utt_tessera_attach(s, donors.data(), in.n_donors, in.cent.data(), in.c_canon.data(), in.aperture.data(),
                            in.stamp.data(), in.head_pt.data(), static_cast<int32_t>(in.head_pt.size()),
                            in.head_json.c_str(), in.manifest_json.c_str(), err, sizeof err) != 0)
    throw std::runtime_error(err);
  char geometry[64];
  qv_utt_tessera_geometry(s, geometry, sizeof geometry);
  std::fprintf(stderr, "teeth: %d donors attached, compose geometry %s\n", in.n_donors, geometry);
  return true;
}

#endif
