// The geometry stamp: its array form and the coherence check run before any size is derived from it.
#include <string>
#include <stdexcept>

#include "qv/qv_tessera_records.h"

namespace qv::tessera {

GeometryStamp GeometryStamp::fromArray(const int32_t* v) {
  return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]};
}

std::array<int32_t, kStampFieldCount> GeometryStamp::toArray() const {
  return {canvas_w, canvas_h, window_x0, window_y0, window_w, window_h,
          pad,      band_r0,  band_r1,   band_c0,   band_c1,  shift_margin};
}

void GeometryStamp::validate() const {
  // Sums in 64 bits: a stamp read from a file may hold any 32-bit values, and a wrapped sum would
  // let an escaping window pass.
  using I = int64_t;
  const struct {
    bool ok;
    const char* text;
  } rules[] = {
      {window_w > 0 && window_h > 0, "window dims must be positive"},
      {window_x0 >= 0 && I{window_x0} + window_w <= canvas_w, "window x-range escapes canvas"},
      {window_y0 >= 0 && I{window_y0} + window_h <= canvas_h, "window y-range escapes canvas"},
      {band_r0 >= 0 && band_r0 < band_r1 && band_r1 <= window_h, "band rows escape window"},
      {band_c0 >= 0 && band_c0 < band_c1 && band_c1 <= window_w, "band cols escape window"},
      {shift_margin >= 0 && pad > 0, "pad/shift_margin must be positive"},
      {I{band_r0} + pad >= shift_margin && I{band_r1} + pad + shift_margin <= I{window_h} + 2 * I{pad},
       "stored band rows escape patch"},
      {I{band_c0} + pad >= shift_margin && I{band_c1} + pad + shift_margin <= I{window_w} + 2 * I{pad},
       "stored band cols escape patch"},
  };
  std::string msg;
  for (const auto& r : rules)
    if (!r.ok) msg += std::string(" ") + r.text + ";";
  if (!msg.empty()) throw std::runtime_error("teeth: GeometryStamp incoherent:" + msg);
}

}  // namespace qv::tessera
