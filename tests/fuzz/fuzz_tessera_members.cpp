// libFuzzer target: the members loader's sidecar and manifest checks, the geometry stamp's coherence
// check and the head configuration reader, over texts cut from one input at its 0x01 bytes.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "qv/qv_tessera_records.h"
#include "tessera/qv_tessera_sidecar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t a = all.find('\x01');
  const size_t b = a == std::string::npos ? a : all.find('\x01', a + 1);
  const std::string sidecar = all.substr(0, a);
  const std::string manifest = a == std::string::npos ? "" : all.substr(a + 1, b - a - 1);
  const std::string config = b == std::string::npos ? "" : all.substr(b + 1);
  try {
    qv::TesseraAttachInputs in;
    in.manifest_json = manifest;
    qv::tessera::detail::readSidecar(in, sidecar, "sidecar", "manifest", "dir");
    if (in.n_donors < 1 || in.n_donors > 1024 || in.band_w < 1 || in.band_h < 1 ||
        in.track_order.size() != static_cast<size_t>(in.n_donors) || in.bank_pix_fmt.empty())
      __builtin_trap();
    qv::tessera::GeometryStamp::fromArray(in.stamp.data()).validate();
  } catch (const std::runtime_error&) {
  }
  try {
    qv::tessera::ServeConfig::fromHeadMemberJson(config);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
