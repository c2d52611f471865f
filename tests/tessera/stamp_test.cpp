/*
 * Checks that geometry stamps are validated rule by rule and survive the trip from and to twelve
 * integers. The validation table starts each case from the same coherent stamp, edits some fields
 * and compares the whole error text, so a missing rule, an extra one or a changed order fails the
 * case. The second test pins the integer order through named fields and key names, and derives the
 * stored patch size from the band and the margin.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "error_of.h"
#include "qv/qv_tessera_records.h"

namespace {

using qv::tessera::GeometryStamp;

// canvas 64x64, window 16x12 at (20, 30), pad 4, band rows [4, 8), cols [2, 14), margin 2.
GeometryStamp valid() { return {64, 64, 20, 30, 16, 12, 4, 4, 8, 2, 14, 2}; }

// Edits a fresh copy, so no case sees another's change. The result is the message validate()
// raises, and an empty string stands for a stamp it accepts.
std::string check(const std::function<void(GeometryStamp&)>& edit) {
  GeometryStamp s = valid();
  edit(s);
  return qv::test::errorOf([&] { s.validate(); });
}

TEST(GeometryStamp, ValidateNamesEveryBrokenRule) {
  const std::string head = "teeth: GeometryStamp incoherent:";
  const struct {
    const char* name;
    std::function<void(GeometryStamp&)> edit;
    std::string want;  // empty: coherent
  } cases[] = {
      {"valid", [](GeometryStamp&) {}, ""},
      {"zero margin", [](GeometryStamp& s) { s.shift_margin = 0; }, ""},
      {"window on the canvas edge", [](GeometryStamp& s) { s.window_x0 = 48; }, ""},
      {"band to the window's last row", [](GeometryStamp& s) { s.band_r1 = 12; }, ""},
      {"stored patch from the first padded row", [](GeometryStamp& s) { s.band_r0 = 0; s.shift_margin = 4; }, ""},
      {"zero pad", [](GeometryStamp& s) { s.pad = 0; s.shift_margin = 0; }, head + " pad/shift_margin must be positive;"},
      {"window over the right edge", [](GeometryStamp& s) { s.window_x0 = 49; }, head + " window x-range escapes canvas;"},
      {"window above the canvas", [](GeometryStamp& s) { s.window_y0 = -1; }, head + " window y-range escapes canvas;"},
      {"empty band", [](GeometryStamp& s) { s.band_r1 = 4; }, head + " band rows escape window;"},
      {"band past the window", [](GeometryStamp& s) { s.band_c1 = 17; }, head + " band cols escape window;"},
      {"stored rows one above the patch", [](GeometryStamp& s) { s.band_r0 = 0; s.band_r1 = 2; s.shift_margin = 5; },
       head + " stored band rows escape patch;"},
      {"stored cols past the patch", [](GeometryStamp& s) { s.band_c1 = 16; s.shift_margin = 5; },
       head + " stored band cols escape patch;"},
      {"every rule a zero width breaks", [](GeometryStamp& s) { s.window_w = 0; },
       head + " window dims must be positive; band cols escape window; stored band cols escape patch;"},
      {"rules 4 and 6", [](GeometryStamp& s) { s.shift_margin = -1; s.band_r0 = 0; s.pad = 1; s.band_r1 = 13; },
       head + " band rows escape window; pad/shift_margin must be positive;"},
      // A wrapped 32-bit sum would make this window look inside the canvas.
      {"sum past the 32-bit range", [](GeometryStamp& s) { s.window_x0 = INT_MAX; },
       head + " window x-range escapes canvas;"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.edit), c.want) << c.name;
}

TEST(GeometryStamp, ArrayFormKeepsStampOrder) {
  const int32_t v[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const GeometryStamp s = GeometryStamp::fromArray(v);
  // The round trip below would still pass if both conversions swapped the same two fields, so
  // three positions are also pinned by name.
  EXPECT_EQ(s.canvas_w, 1);
  EXPECT_EQ(s.pad, 7);
  EXPECT_EQ(s.shift_margin, 12);
  const auto back = s.toArray();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(back[i], v[i]);
  // The margin is added on both sides of the band: rows (8 - 4) + 2 * 2 = 8, columns (14 - 2) + 2
  // * 2 = 16.
  EXPECT_EQ(valid().storedH(), 8);
  EXPECT_EQ(valid().storedW(), 16);
  EXPECT_STREQ(qv::tessera::kStampKeys[0], "canvas_w");
  EXPECT_STREQ(qv::tessera::kStampKeys[11], "shift_margin");
}

}  // namespace
