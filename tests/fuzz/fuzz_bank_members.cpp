// libFuzzer target: the members loader's sidecar and manifest checks, then the bank track decoder on
// the values they accepted, over one input cut at its first two 0x01 bytes (sidecar, manifest, track).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "qv/qv_tessera_records.h"
#include "tessera/qv_tessera_sidecar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  av_log_set_level(AV_LOG_QUIET);
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t a = all.find('\x01');
  if (a == std::string::npos) return 0;
  const size_t b = all.find('\x01', a + 1);
  if (b == std::string::npos) return 0;
  qv::TesseraAttachInputs in;
  in.manifest_json = all.substr(a + 1, b - a - 1);
  try {
    qv::tessera::detail::readSidecar(in, all.substr(0, a), "sidecar", "manifest", "dir");
  } catch (const std::runtime_error&) {
    return 0;
  }
  try {
    const std::vector<uint8_t> bank = qv::tessera::decodeBankTrack(data + b + 1, size - b - 1, in.n_donors, in.band_h,
                                                                   in.band_w, in.track_order);
    if (bank.size() != static_cast<size_t>(in.n_donors) * in.band_h * in.band_w * 3) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
