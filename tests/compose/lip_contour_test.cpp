/*
 * Checks a lip contour from template JSON to finished mask: loading and its refusals, placing the
 * polygon from a keypoint frame, filling it, feathering it outward and combining it with the pi
 * mask. Small helpers build the JSON as text, so a case can spoil one field and compare the exact
 * message. Frames with a known mouth position give expected pixels by arithmetic, while the fill
 * is held against separate point-in-polygon geometry. The last tests compare the two delivery
 * calls, look for state left over between frames, and feed in empty, off-canvas and non-finite
 * mouths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv_tessera_geometry.h"
#include "error_of.h"
#include "tessera_test_util.h"

namespace {

using qv::tessera::Box;
using qv::tessera::LipContour;
using qv::tessera::UnifiedPi;
using qv::test::Kd;
using qv::test::mouthFrame;

// Used both as the canvas the bundle composes on and as the one the templates declare. The JSON
// texts spell out 128, so the two have to change together.
constexpr int kCanvas = 128;
// Expected before every load refusal, so the case tables list only the reason.
const std::string kPrefix = "lip_template.v1.json: ";

// An octagon of radius 1 around the lip centre.
const char* kOctagon =
    "[[1,0],[0.7071,0.7071],[0,1],[-0.7071,0.7071],[-1,0],[-0.7071,-0.7071],[0,-1],[0.7071,-0.7071]]";

std::string tmpl(const std::string& body) { return "{" + body + "}"; }

// The extra text goes directly after the u_canon array, so it must bring its own leading comma.
// The polygon is raw JSON as well, which lets a case pass an empty or malformed one.
std::string baseBody(const std::string& extra = "", const char* uCanon = kOctagon) {
  return "\"format\":\"lip-template-v1\",\"edge\":\"outward\",\"canvas\":128,\"feather_px\":4,"
         "\"u_canon\":" + std::string(uCanon) + extra;
}

// A lip map over the octagon: nv = 8, so W is 16 rows of 2 x (map rows) coefficients.
std::string mapJson(const std::string& head, int mapRows, const std::string& wItem = "0.5",
                    int wRows = 16, int bRows = 16) {
  // Coefficients are pasted in as raw text, so a case can use inf or a quoted number. The row
  // counts of W and b are separate parameters, so they can be made to disagree.
  std::string w = "[";
  for (int r = 0; r < wRows; ++r) {
    w += r ? ",[" : "[";
    // Each map row contributes an x and a y column: 4 rows make W 8 wide.
    for (int c = 0; c < 2 * mapRows; ++c) w += (c ? "," : "") + wItem;
    w += "]";
  }
  w += "]";
  std::string b = "[";
  for (int r = 0; r < bRows; ++r) b += r ? ",0" : "0";
  b += "]";
  // The leading comma lets the result serve directly as the extra text of baseBody.
  return ",\"lip_map\":{" + head + ",\"W\":" + w + ",\"b\":" + b + "}";
}

// Cases that test a missing or wrong schema or kind write their own head instead.
const std::string kMapHead = "\"schema\":\"lip-map-v1\",\"kind\":\"anchor-linear\"";

// An empty result means that the template loaded, which is how the accepted cases are checked.
std::string loadError(const std::string& text, int canvas = kCanvas) {
  return qv::test::errorOf([&] { LipContour::fromTemplateJson(text, canvas); });
}

struct Refusal {
  std::string text;
  std::string want;  // empty: loads; else the reason after the prefix
};

TEST(LipContour, TemplateRefusals) {
  const std::string noU = "carries no non-empty `u_canon` array";
  const std::string notOne = "lip_map lip_idx is not 1..8 kd rows";
  const std::string outside = "lip_map lip_idx names a row outside 0..20";
  const std::string nine = "[0,1,2,3,4,5,6,7,8]";
  // Many texts stop right after the field under test, so the rows also fix the order of the
  // checks. Rows with an empty reason record what is tolerated: a missing or non-string edge, a
  // fractional canvas such as 128.7, and entries 20.9 or -0.5 in the template's lip_idx, while the
  // map's own list refuses 2.5. A feather of 1e-60 is refused because it is zero as a float. Nine
  // template rows pass once a map is present, since the map then supplies the anchors.
  const Refusal cases[] = {
      {tmpl(baseBody()), ""},
      {"", "is not parseable JSON (teeth: JSON truncated)"},
      {"{\"format\" [1 2]}", "is not parseable JSON (teeth: malformed JSON array)"},
      {"[1]", "is not a JSON object"},
      {tmpl("\"canvas\":128"), "carries no string `format`"},
      {tmpl("\"format\":1"), "carries no string `format`"},
      {tmpl("\"format\":\"lip-template-v2\""),
       "declares format 'lip-template-v2', not 'lip-template-v1' — this runtime cannot read it"},
      {tmpl("\"format\":\"lip-template-v1\",\"edge\":\"inward\""),
       "declares edge 'inward', and the contour feather is OUTWARD — refusing to serve a mask this "
       "runtime does not compute"},
      {tmpl("\"format\":\"lip-template-v1\",\"edge\":5,\"canvas\":128,\"feather_px\":4,\"u_canon\":[[0,0]]"), ""},
      {tmpl("\"format\":\"lip-template-v1\",\"canvas\":128,\"feather_px\":4,\"u_canon\":[[0,0]]"), ""},
      {tmpl("\"format\":\"lip-template-v1\",\"canvas\":\"128\""), "carries no numeric `canvas`"},
      {tmpl("\"format\":\"lip-template-v1\",\"canvas\":128.7,\"feather_px\":4,\"u_canon\":[[0,0]]"), ""},
      {tmpl("\"format\":\"lip-template-v1\",\"canvas\":512"),
       "was baked on a 512 canvas but this bundle composes on 128 — refusing to deform a polygon onto a "
       "canvas it does not name"},
      {tmpl("\"format\":\"lip-template-v1\",\"canvas\":128"), "carries no numeric `feather_px`"},
      {tmpl("\"format\":\"lip-template-v1\",\"canvas\":128,\"feather_px\":0"),
       "declares feather_px 0.000000, which is not positive"},
      {tmpl("\"format\":\"lip-template-v1\",\"canvas\":128,\"feather_px\":-2.5"),
       "declares feather_px -2.500000, which is not positive"},
      {tmpl("\"format\":\"lip-template-v1\",\"canvas\":128,\"feather_px\":nan"),
       "declares feather_px nan, which is not positive"},
      {tmpl("\"format\":\"lip-template-v1\",\"canvas\":128,\"feather_px\":1e-60"),
       "declares feather_px 0.000000, which is not positive"},
      {tmpl("\"format\":\"lip-template-v1\",\"canvas\":128,\"feather_px\":4"), noU},
      {tmpl(baseBody("", "[]")), noU},
      {tmpl(baseBody("", "{}")), noU},
      {tmpl(baseBody("", "[[0,0],[1,2,3]]")),
       "u_canon row 1 is not a 2-vector — this is not an nv x 2 template"},
      {tmpl(baseBody("", "[[0,0],5]")), "u_canon row 1 is not a 2-vector — this is not an nv x 2 template"},
      {tmpl(baseBody("", "[[0,0],[nan,1]]")), "u_canon row 1 is not a finite 2-vector"},
      {tmpl(baseBody("", "[[inf,0]]")), "u_canon row 0 is not a finite 2-vector"},
      {tmpl(baseBody("", "[[\"a\",null]]")), ""},
      {tmpl(baseBody(",\"lip_idx\":[]")), "carries a `lip_idx` that is not a non-empty array"},
      {tmpl(baseBody(",\"lip_idx\":17")), "carries a `lip_idx` that is not a non-empty array"},
      {tmpl(baseBody(",\"lip_idx\":[17,-1]")), "lip_idx names keypoint row -1, and a kd row is 0..20"},
      {tmpl(baseBody(",\"lip_idx\":[21]")), "lip_idx names keypoint row 21, and a kd row is 0..20"},
      {tmpl(baseBody(",\"lip_idx\":[20.9,-0.5,\"x\"]")), ""},
      {tmpl(baseBody(",\"lip_idx\":" + nine)), "lip_idx names 9 keypoint rows, and a contour is anchored on 1..8"},
      {tmpl(baseBody(",\"lip_idx\":" + nine + mapJson(kMapHead, 4))), ""},
      {tmpl(baseBody(",\"lip_map\":[]")), "lip_map is not a JSON object"},
      {tmpl(baseBody(mapJson("\"kind\":\"anchor-linear\"", 4))),
       "lip_map declares schema '?', not 'lip-map-v1' — this runtime cannot evaluate it"},
      {tmpl(baseBody(mapJson("\"schema\":\"lip-map-v0\",\"kind\":\"anchor-linear\"", 4))),
       "lip_map declares schema 'lip-map-v0', not 'lip-map-v1' — this runtime cannot evaluate it"},
      {tmpl(baseBody(mapJson("\"schema\":\"lip-map-v1\"", 4))), "lip_map kind is not 'anchor-linear'"},
      {tmpl(baseBody(mapJson(kMapHead + ",\"lip_idx\":[]", 4))), notOne},
      {tmpl(baseBody(mapJson(kMapHead + ",\"lip_idx\":" + nine, 9))), notOne},
      {tmpl(baseBody(mapJson(kMapHead + ",\"lip_idx\":[2.5]", 1))), outside},
      {tmpl(baseBody(mapJson(kMapHead + ",\"lip_idx\":[21]", 1))), outside},
      {tmpl(baseBody(mapJson(kMapHead + ",\"lip_idx\":[\"3\"]", 1))), outside},
      {tmpl(baseBody(mapJson(kMapHead + ",\"lip_idx\":[0,20]", 2))), ""},
      {tmpl(baseBody(",\"lip_map\":{" + kMapHead + ",\"W\":[]}")), "lip_map carries no W/b arrays"},
      {tmpl(baseBody(mapJson(kMapHead, 4, "0.5", 15, 16))), "lip_map W/b have 15/16 rows, not 2*nv=16"},
      {tmpl(baseBody(mapJson(kMapHead, 4, "0.5", 16, 17))), "lip_map W/b have 16/17 rows, not 2*nv=16"},
      {tmpl(baseBody(mapJson(kMapHead, 3))), "lip_map W row 0 is not 8 wide"},
      {tmpl(baseBody(mapJson(kMapHead, 4, "inf"))), "lip_map carries a non-finite coefficient"},
      {tmpl(baseBody(mapJson(kMapHead, 4, "\"1\""))), "lip_map carries a non-finite coefficient"},
      {tmpl(baseBody(mapJson(kMapHead + ",\"canvas\":256", 4))),
       "lip_map was fitted on another canvas than this bundle composes on"},
      {tmpl(baseBody(mapJson(kMapHead + ",\"canvas\":\"128\"", 4))),
       "lip_map was fitted on another canvas than this bundle composes on"},
      {tmpl(baseBody(mapJson(kMapHead + ",\"canvas\":128.5", 4))), ""},
  };
  // The JSON is printed on failure because the cases have no names.
  for (const Refusal& c : cases)
    EXPECT_EQ(loadError(c.text), c.want.empty() ? "" : kPrefix + c.want) << c.text;
}

TEST(LipContour, ConstructorAndAttachMapHoldTheirLimits) {
  const double u[4] = {0, 0, 1, 1};
  // Nine valid rows, so that asking for 9 breaks only the limit on the count and not the range of
  // a row.
  const int32_t rows[9] = {17, 18, 19, 20, 0, 1, 2, 3, 4};
  EXPECT_NO_THROW(LipContour(kCanvas, 2.f, u, 2, rows, 8));
  EXPECT_THROW(LipContour(kCanvas, 2.f, u, 2, rows, 9), std::runtime_error);
  EXPECT_THROW(LipContour(kCanvas, 2.f, u, 2, rows, 0), std::runtime_error);
  // The first row number past the valid 0..20.
  const int32_t bad[1] = {21};
  EXPECT_THROW(LipContour(kCanvas, 2.f, u, 2, bad, 1), std::runtime_error);
  EXPECT_THROW(LipContour(kCanvas, 0.f, u, 2, rows, 4), std::runtime_error);
  const double nanU[2] = {std::nan(""), 0};
  EXPECT_THROW(LipContour(kCanvas, 2.f, nanU, 1, rows, 4), std::runtime_error);

  // Two vertices need 2 * 2 = 4 map rows, and one keypoint row needs 2 columns.
  LipContour lc(kCanvas, 2.f, u, 2, rows, 4);
  std::vector<double> W(4 * 2, 0.0), b(4, 0.0);
  try {
    // Claims 4 columns for a single keypoint row. W holds only 8 values where 4 x 4 would need 16,
    // so the shape has to be refused before any coefficient is read.
    lc.attachMap(W.data(), b.data(), 4, 4, rows, 1);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), kPrefix + "lip_map shape does not match the template");
  }
  // The pointer is moved on to the entry with value 0. Attaching replaces the four rows given to
  // the constructor with the map's single one.
  lc.attachMap(W.data(), b.data(), 4, 2, rows + 4, 1);
  EXPECT_EQ(lc.lip_idx, std::vector<int32_t>{0});
  EXPECT_EQ(lc.map_cols, 2);
}

// Pixel centres of a frame row r in canvas pixels, as the polygon places them.
double px(const Kd& kd, int r) { return (kd[3 * r] + 1.0) * kCanvas * 0.5; }
// Coordinates from -1 to 1 span the canvas, so 0 lands on (0 + 1) * 128 * 0.5 = 64. A frame holds
// three values per row, and the third plays no part in the polygon checks.
double py(const Kd& kd, int r) { return (kd[3 * r + 1] + 1.0) * kCanvas * 0.5; }

TEST(LipContour, PolygonIsScaledToTheLipSpread) {
  // Four unit vectors along the axes pick out the mouth's extremes one at a time; the fifth point
  // lies inside and shows that offsets scale in proportion.
  const LipContour lc = LipContour::fromTemplateJson(
      tmpl(baseBody("", "[[1,0],[0,1],[-1,0],[0,-1],[0.5,0.25]]")), kCanvas);
  // The centre is at x = 1.1 * 64 = 70.4 and the half width is 0.3 * 64 = 19.2, so the corners lie
  // at 51.2 and 89.6.
  const Kd kd = mouthFrame(0.1f, -0.2f, 0.3f, 0.1f);
  double v[10];
  lc.polygon(kd.data(), v);
  // The unit offsets land on the mouth corners and on the lips' top and bottom.
  EXPECT_NEAR(v[0], px(kd, 18), 1e-4);
  // Vertex values alternate x and y. Vertex 0 points sideways, so its y is the height of the mouth
  // corners; vertex 1 points down the canvas and must reach row 20.
  EXPECT_NEAR(v[1], py(kd, 17), 1e-4);
  EXPECT_NEAR(v[3], py(kd, 20), 1e-4);
  EXPECT_NEAR(v[4], px(kd, 17), 1e-4);
  EXPECT_NEAR(v[7], py(kd, 19), 1e-4);
  const double cx = (px(kd, 17) + px(kd, 18)) / 2;
  // Half the unit offset gives half the way to the corner: 70.4 + 9.6 = 80.
  EXPECT_NEAR(v[8], cx + 0.5 * (px(kd, 18) - cx), 1e-4);
}

TEST(LipContour, IdentityMapPlacesVerticesOnTheAnchors) {
  // nv = 4 vertices, 4 map rows: W = identity, b = 0 puts vertex j on lip row j.
  std::string w = "[";
  // Rows 2j and 2j + 1 of W produce x and y of vertex j, and the columns are ordered the same way
  // by anchor. An identity matrix therefore copies anchor j to vertex j.
  for (int r = 0; r < 8; ++r) {
    w += r ? ",[" : "[";
    for (int c = 0; c < 8; ++c) w += std::string(c ? "," : "") + (r == c ? "1" : "0");
    w += "]";
  }
  w += "]";
  // The anchors 3..6 are not the mouth rows used elsewhere, so falling back to those would be
  // noticed. The single 0.5 in b belongs to the y of the last vertex and shows that b is in canvas
  // pixels.
  const std::string t = tmpl(baseBody(",\"lip_map\":{" + kMapHead + ",\"lip_idx\":[3,4,5,6],\"W\":" + w +
                                          ",\"b\":[0,0,0,0,0,0,0,0.5]}",
                                      "[[1,0],[0,1],[-1,0],[0,-1]]"));
  const LipContour lc = LipContour::fromTemplateJson(t, kCanvas);
  EXPECT_EQ(lc.lip_idx, (std::vector<int32_t>{3, 4, 5, 6}));
  std::mt19937 rng(3);
  // A random frame has unrelated anchor positions, so two mixed-up rows would not agree by chance.
  const Kd kd = qv::test::randomFrame(rng);
  double v[8];
  lc.polygon(kd.data(), v);
  for (int j = 0; j < 4; ++j) {
    EXPECT_NEAR(v[2 * j], px(kd, 3 + j), 1e-9);
    EXPECT_NEAR(v[2 * j + 1], py(kd, 3 + j) + (j == 3 ? 0.5 : 0.0), 1e-9);
  }
}

// Random convex polygons with integer vertices: every pixel strictly inside is filled, no pixel
// farther than one pixel outside is.
TEST(LipContour, FillCoversTheInteriorAndNothingFarOutside) {
  const int32_t rows[1] = {0};
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> ang(0, 2 * M_PI), rad(4, 28);
  for (int trial = 0; trial < 200; ++trial) {
    // Between 3 and 12 vertices.
    const int n = 3 + static_cast<int>(rng() % 10);
    std::vector<double> a(n);
    for (double& x : a) x = ang(rng);
    // Points on a circle taken in order of angle form a convex polygon; unsorted angles would make
    // its edges cross.
    std::sort(a.begin(), a.end());
    if (trial % 2) std::reverse(a.begin(), a.end());  // either winding
    const double r = rad(rng);
    std::vector<double> verts;
    for (double t : a) {
      // With a radius below 28 around 32, all vertices stay between 4 and 60, inside the 64 px
      // box. Rounding can make neighbouring vertices coincide, so edges of zero length do occur.
      verts.push_back(std::round(32 + r * std::cos(t)));
      verts.push_back(std::round(32 + r * std::sin(t)));
    }
    LipContour lc(64, 2.f, verts.data(), n, rows, 1);  // only nv matters for the fill
    const Box box{0, 0, 64, 64};
    // The fill value 7 is neither 0 nor 255, so a pixel that the scanline fill leaves unwritten
    // fails the check below.
    std::vector<uint8_t> out(64 * 64, 7);
    lc.fillScanline(verts.data(), box, out.data());
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        // Even-odd point in polygon and the distance to the outline, in exact pixel coordinates.
        bool in = false;
        double dist = 1e9;
        for (int j = 0; j < n; ++j) {
          const int k = (j + 1) % n;
          const double ax = verts[2 * j], ay = verts[2 * j + 1], bx = verts[2 * k], by = verts[2 * k + 1];
          // Comparing with > at both ends counts a vertex shared by two edges once. It also skips
          // horizontal edges, which would otherwise divide by zero.
          if ((ay > y) != (by > y) && x < ax + (y - ay) * (bx - ax) / (by - ay)) in = !in;
          const double ex = bx - ax, ey = by - ay, l2 = ex * ex + ey * ey;
          // Projects the pixel onto the edge and clamps to its ends, so the distance is to the
          // segment and not to the endless line. A zero-length edge is treated as its single
          // point.
          const double t = l2 > 0 ? std::clamp(((x - ax) * ex + (y - ay) * ey) / l2, 0.0, 1.0) : 0.0;
          dist = std::min(dist, std::hypot(x - (ax + t * ex), y - (ay + t * ey)));
        }
        // Pixels on the outline or up to 1.5 px outside it are left unjudged apart from being 0 or
        // 255, because drawing the outline itself may claim them.
        const bool inside = in && dist > 0.01;
        const bool farOutside = !in && dist > 1.5;
        const uint8_t v = out[y * 64 + x];
        ASSERT_TRUE(v == 0 || v == 255);
        if (inside) {
          ASSERT_EQ(v, 255) << trial << " " << x << "," << y;
        }
        if (farOutside) {
          ASSERT_EQ(v, 0) << trial << " " << x << "," << y;
        }
      }
  }
}

TEST(LipContour, DegeneratePolygonIsItsOutlineWithVerticesRoundedHalfToEven) {
  const double verts[6] = {2.5, 5.0, 7.5, 5.0, 5.0, 5.0};  // one row: 2.5 -> 2, 7.5 -> 8
  const int32_t rows[1] = {0};
  // The constructor's template is not used for placement here; fillScanline receives the vertices
  // directly, and only their count comes from the object.
  const LipContour lc(16, 2.f, verts, 3, rows, 1);
  std::vector<uint8_t> out(16 * 16, 9);
  lc.fillScanline(verts, Box{0, 0, 16, 16}, out.data());
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      EXPECT_EQ(out[y * 16 + x], (y == 5 && x >= 2 && x <= 8) ? 255 : 0) << x << "," << y;
  // In box coordinates: the box origin shifts the rounded vertices.
  std::vector<uint8_t> small(4 * 4, 9);
  // Rounding has to come before the shift by the box origin. 7.5 becomes 8 and then column 3, so
  // the whole row is filled; shifting first would give 2.5, which rounds to 2 and leaves column 3
  // empty. The left end falls outside the box and is cut off.
  lc.fillScanline(verts, Box{5, 4, 9, 8}, small.data());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(small[y * 4 + x], y == 1 ? 255 : 0) << x << "," << y;
}

TEST(LipContour, ContourIsOneInsideAndZeroFromTheFeatherOn) {
  // A square template on a mouth of half width 20 px and half height 10 px: x 44..84, y 54..74.
  const LipContour lc = LipContour::fromTemplateJson(
      tmpl("\"format\":\"lip-template-v1\",\"canvas\":128,\"feather_px\":4,"
           "\"u_canon\":[[-1,-1],[1,-1],[1,1],[-1,1]]"),
      kCanvas);
  // One keypoint unit is 64 px, so the pixel sizes are divided by 64.
  const Kd kd = mouthFrame(0.f, 0.f, 20.f / 64, 10.f / 64);
  // The fill value 5 lies outside 0..1, so the range check at the end also catches pixels that
  // were never written.
  std::vector<float> c(kCanvas * kCanvas, 5.f);
  lc.contourF32Canvas(kd.data(), c.data());
  auto at = [&](int x, int y) { return c[y * kCanvas + x]; };
  // Both ends are included: pixels on the polygon's edge count as inside.
  for (int y = 54; y <= 74; ++y)
    for (int x = 44; x <= 84; ++x) ASSERT_EQ(at(x, y), 1.f) << x << "," << y;
  // Straight out of the right edge the chamfer distance is 0.955 per pixel: zero once >= 4.
  float last = 1.f;
  // Values must fall strictly with each step. At k = 4 the distance is 3.82, still below the
  // feather of 4, so the value stays positive; at k = 5 it is 4.775 and the contour is zero.
  for (int k = 1; k <= 4; ++k) {
    const float v = at(84 + k, 64);
    EXPECT_LT(v, last);
    last = v;
    if (k * 0.955f >= 4.f) {
      EXPECT_EQ(v, 0.f) << k;
    } else {
      EXPECT_GT(v, 0.f) << k;
    }
  }
  EXPECT_EQ(at(84 + 5, 64), 0.f);
  EXPECT_EQ(at(0, 0), 0.f);
  EXPECT_EQ(at(127, 127), 0.f);
  for (float v : c) ASSERT_TRUE(v >= 0.f && v <= 1.f);
}

TEST(LipContour, CollapsedLipsGiveOnePixelAndItsFeather) {
  const LipContour lc = LipContour::fromTemplateJson(tmpl(baseBody()), kCanvas);
  const Kd kd = mouthFrame(0.f, 0.f, 0.f, 0.f);  // every lip row on (64, 64)
  double v[16];
  lc.polygon(kd.data(), v);
  for (int j = 0; j < 8; ++j) {
    // The lip spread is zero here, so the scaled offsets may add only a tiny amount to the centre.
    EXPECT_NEAR(v[2 * j], 64.0, 2e-6);
    EXPECT_NEAR(v[2 * j + 1], 64.0, 2e-6);
  }
  std::vector<float> c(kCanvas * kCanvas);
  lc.contourF32Canvas(kd.data(), c.data());
  int ones = 0, nonZero = 0;
  for (float x : c) {
    // Adds one for each true comparison.
    ones += x == 1.f;
    nonZero += x > 0.f;
  }
  EXPECT_EQ(ones, 1);
  EXPECT_EQ(c[64 * kCanvas + 64], 1.f);
  EXPECT_GT(nonZero, 1);
  // 81 is a 9 x 9 square reaching 4 px each way. The feather is smaller than that, since it is
  // zero at distance 4 and beyond.
  EXPECT_LT(nonZero, 81);  // within the feather of 4 px around the pixel
}

TEST(LipContour, DeliveredMaskEqualsTheShiftCallsMaskAndHasNoStaleScratch) {
  const UnifiedPi pi = UnifiedPi::fromManifestJson(qv::test::piManifest(qv::test::kPiBlock), kCanvas);
  const std::string text = tmpl(baseBody());
  // This contour is reused for all frames, while a new one is loaded for each frame below. If
  // scratch memory kept anything from an earlier frame, the two would differ.
  const LipContour used = LipContour::fromTemplateJson(text, kCanvas);
  std::mt19937 rng(5);
  std::vector<uint8_t> a(kCanvas * kCanvas), b(kCanvas * kCanvas), fresh(kCanvas * kCanvas);
  std::vector<float> ca(kCanvas * kCanvas), cf(kCanvas * kCanvas);
  const double target[2] = {64, 64};
  int kept = 0;
  for (int i = 0; i < 200; ++i) {
    const Kd kd = qv::test::randomFrame(rng);
    used.deliveredU8(kd.data(), pi, a.data());
    int32_t dy = 0, dx = 0;
    // The result tells whether a shift could be formed. The mask must be the same either way, so
    // it is compared before the result is counted.
    const bool ok = used.deliveredU8AndShift(kd.data(), pi, target, b.data(), &dy, &dx);
    ASSERT_EQ(a, b) << i;
    kept += ok;
    const LipContour once = LipContour::fromTemplateJson(text, kCanvas);
    once.deliveredU8(kd.data(), pi, fresh.data());
    ASSERT_EQ(a, fresh) << i;
    // The contour plane is compared as well, because a leftover there could be hidden where the pi
    // mask is zero.
    used.contourF32Canvas(kd.data(), ca.data());
    once.contourF32Canvas(kd.data(), cf.data());
    ASSERT_EQ(ca, cf) << i;
    // The delivered mask never exceeds the pi mask.
    pi.piU8(kd.data(), fresh.data());
    for (int p = 0; p < kCanvas * kCanvas; ++p) ASSERT_LE(a[p], fresh[p]);
  }
  // Guards against a run in which no frame yields a usable mask and the comparisons only see blank
  // ones.
  EXPECT_GT(kept, 0);
}

TEST(LipContour, ShiftCallIsFalseWithoutAPiOrWithoutOverlap) {
  const UnifiedPi pi = UnifiedPi::fromManifestJson(qv::test::piManifest(qv::test::kPiBlock), kCanvas);
  const LipContour lc = LipContour::fromTemplateJson(tmpl(baseBody()), kCanvas);
  std::vector<uint8_t> out(kCanvas * kCanvas);
  const double target[2] = {64, 64};
  int32_t dy = 0, dx = 0;
  const Kd open = mouthFrame(0.f, 0.2f, 0.25f, 0.06f);
  // The normal case first, so that the false results below cannot come from a call that fails for
  // every frame.
  EXPECT_TRUE(lc.deliveredU8AndShift(open.data(), pi, target, out.data(), &dy, &dx));
  // Lips off the canvas: no pixel of 128 or more.
  const Kd off = mouthFrame(3.f, 3.f, 0.1f, 0.05f);
  EXPECT_FALSE(lc.deliveredU8AndShift(off.data(), pi, target, out.data(), &dy, &dx));
  // The output is cleared even when the call returns false, although it held the earlier mouth's
  // mask.
  for (uint8_t v : out) ASSERT_EQ(v, 0);
  // A map that moves the polygon 60 px away from the lips: no pixel survives the contour.
  std::string w = "[";
  // With W all zero, only b places the vertices. Its even rows are x and its odd rows y, so all
  // eight vertices share one point.
  for (int r = 0; r < 16; ++r) w += std::string(r ? "," : "") + "[0,0,0,0,0,0,0,0]";
  w += "]";
  std::string b = "[";
  for (int r = 0; r < 16; ++r) b += std::string(r ? "," : "") + (r % 2 ? "0" : "60");
  b += "]";
  const LipContour away = LipContour::fromTemplateJson(
      tmpl(baseBody(",\"lip_map\":{" + kMapHead + ",\"W\":" + w + ",\"b\":" + b + "}")), kCanvas);
  const Kd centre = mouthFrame(0.f, 0.f, 0.1f, 0.06f);
  // The pi mask alone finds this mouth, so the false result on the next line must come from the
  // contour.
  EXPECT_TRUE(pi.piU8AndShift(centre.data(), target, out.data(), &dy, &dx));
  EXPECT_FALSE(away.deliveredU8AndShift(centre.data(), pi, target, out.data(), &dy, &dx));
  for (uint8_t v : out) ASSERT_EQ(v, 0);
}

TEST(LipContour, NonFiniteOrHugeKeypointsDrawNothingAndNeverFault) {
  const UnifiedPi pi = UnifiedPi::fromManifestJson(qv::test::piManifest(qv::test::kPiBlock), kCanvas);
  const LipContour lc = LipContour::fromTemplateJson(tmpl(baseBody()), kCanvas);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The frames cover NaN, infinity, finite values too large for pixel integers, and a mouth of 3e4
  // * 64 = 1,920,000 px half width, which still converts to an integer.
  const Kd frames[] = {mouthFrame(nan, 0.f, 0.1f, 0.1f), mouthFrame(0.f, 0.f, inf, 0.1f),
                       mouthFrame(1e30f, 0.f, 1e30f, 0.f), mouthFrame(0.f, 0.f, 3e4f, 2e4f)};
  std::vector<float> c(kCanvas * kCanvas);
  std::vector<uint8_t> out(kCanvas * kCanvas);
  const double target[2] = {64, 64};
  for (const Kd& kd : frames) {
    lc.contourF32Canvas(kd.data(), c.data());
    for (float v : c) ASSERT_TRUE(v >= 0.f && v <= 1.f);
    lc.deliveredU8(kd.data(), pi, out.data());
    int32_t dy = 0, dx = 0;
    // The result is ignored on purpose: for these frames the calls only have to return.
    lc.deliveredU8AndShift(kd.data(), pi, target, out.data(), &dy, &dx);
  }
  // Only the NaN frame is required to be blank; the others are held to the range 0..1.
  lc.contourF32Canvas(frames[0].data(), c.data());
  for (float v : c) ASSERT_EQ(v, 0.f);
}

}  // namespace
