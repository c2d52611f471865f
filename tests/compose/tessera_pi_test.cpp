/*
 * Checks how a UnifiedPi geometry is loaded from manifest JSON, how it turns keypoint frames into
 * byte masks, and how a corpus geometry is picked by its centroid. Most tests build a manifest
 * around kPiBlock, load it for a given canvas, and pass 63-float frames from mouthFrame to the
 * mask, box, shift or centroid calls. Refusals are compared by their full text in most places, so
 * rewording a message means changing the expectation here too. Sentinel values in output variables
 * show whether a failed call wrote to them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "compose/qv_corpus_geom.h"
#include "error_of.h"
#include "tessera_test_util.h"
#include "qv/qv_tessera_geometry.h"

namespace {

using qv::tessera::Box;
using qv::tessera::UnifiedPi;
using qv::test::Kd;
using qv::test::kPiBlock;
using qv::test::mouthFrame;
using qv::test::piManifest;

// The crop blocks and one expected message in the refusal table spell out 128, so this value
// cannot change alone.
constexpr int kCanvas = 128;

// Loads the manifest and hands back the error text; the tables below use an empty string for a
// load that succeeds.
std::string loadError(const std::string& text, int canvas = kCanvas) {
  return qv::test::errorOf([&] { UnifiedPi::fromManifestJson(text, canvas); });
}

std::string piWith(const std::string& key, const std::string& value) {
  // kPiBlock with one key's value replaced, or the key removed for an empty value.
  std::string b = kPiBlock;
  // The search needs the key in kPiBlock with its colon directly after the closing quote, since
  // the result of find is used as it is.
  const std::string k = "\"" + key + "\":";
  const size_t at = b.find(k);
  size_t stop = at + k.size();
  int depth = 0;
  // Finds the end of the old value. Commas inside brackets sit at depth 1 and are passed over, so
  // an array such as [17,18] is taken whole; the scan stops at the first comma or closing brace at
  // depth 0.
  for (; stop < b.size(); ++stop) {
    const char c = b[stop];
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (depth == 0 && (c == ',' || c == '}')) break;
  }
  if (value.empty()) {
    // Removal takes the key, its value and the comma after it, if there is one.
    const size_t from = at, to = b[stop] == ',' ? stop + 1 : stop;
    b.erase(from, to - from);
    // Removing the last key leaves the comma before it: {"a":1,"b":2} without b is first {"a":1,}
    // and this step makes it {"a":1}. With that comma left in, the reader would fail on the JSON
    // before the missing key could be reported.
    if (b[from - 1] == ',' && b[from] == '}') b.erase(from - 1, 1);
  } else {
    // The replaced length is that of the old value alone, so the key before it and the delimiter
    // after it stay.
    b.replace(at + k.size(), stop - at - k.size(), value);
  }
  return piManifest(b);
}

struct Refusal {
  std::string text;
  std::string want;  // empty: the manifest loads
};

TEST(UnifiedPi, ManifestRefusals) {
  const std::string noUnified =
      "teeth-pi: manifest has no `unified` block — this bundle predates the unified compose and "
      "cannot state the pi geometry it was baked with; refusing to guess one";
  const std::string geomText = "teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]";
  // Fractions are cut toward zero before they are checked: canvas 128.9 matches 128, and lip_idx
  // values 20.9 and -0.5 pass as rows 20 and 0. A missing key is reported by the member lookup,
  // while a wrong type or range gets a teeth-pi text that names the field.
  const Refusal cases[] = {
      {piManifest(kPiBlock), ""},
      {piManifest(kPiBlock, ",\"crop\":{\"canvas\":128.9}"), ""},
      {piManifest(kPiBlock, ",\"crop\":{\"other\":1}"), ""},
      {piManifest(kPiBlock, ",\"crop\":{\"canvas\":512}"),
       "teeth-pi: engine renders at canvas 128 but unified.crop.canvas is 512"},
      {"{}", noUnified},
      {"[1]", noUnified},
      {"{\"unified\":{}}", "teeth: member JSON lacks key 'pi'"},
      {"{\"unified\":{\"pi\":5}}", "teeth: member JSON lacks key 'mode'"},
      {"{\"unified\":", "teeth: JSON truncated"},
      {piWith("mode", ""), "teeth: member JSON lacks key 'mode'"},
      {piWith("mode", "1"), "teeth-pi: unified.pi.mode is not a string"},
      {piWith("mode", "\"ellipse\""),
       "teeth-pi: unified.pi.mode 'ellipse' is a compose-mask geometry this port cannot name — fail "
       "loud, never adapt (the stamped-geometry rule)"},
      {piWith("corner_recovery", ""), ""},
      {piWith("corner_recovery", "true"), ""},
      {piWith("corner_recovery", "\"lip_landmark_half\""), ""},
      {piWith("corner_recovery", "1"),
       "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot "
       "name must never be guessed"},
      {piWith("corner_recovery", "\"other\""),
       "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot "
       "name must never be guessed"},
      {piWith("prop_gate_scale", ""), "teeth: member JSON lacks key 'prop_gate_scale'"},
      {piWith("prop_gate_scale", "0"), "teeth-pi: unified.pi.prop_gate_scale is not a positive finite number"},
      {piWith("prop_gate_scale", "-1"), "teeth-pi: unified.pi.prop_gate_scale is not a positive finite number"},
      {piWith("prop_gate_scale", "nan"), "teeth-pi: unified.pi.prop_gate_scale is not a positive finite number"},
      {piWith("lip_idx", ""), "teeth: member JSON lacks key 'lip_idx'"},
      {piWith("lip_idx", "[]"), "teeth-pi: unified.pi.lip_idx is not a non-empty array"},
      {piWith("lip_idx", "17"), "teeth-pi: unified.pi.lip_idx is not a non-empty array"},
      {piWith("lip_idx", "[17,20.9,-0.5]"), ""},
      {piWith("lip_idx", "[17,21]"), "teeth-pi: unified.pi.lip_idx names keypoint row 21, and a kd row is 0..20"},
      {piWith("lip_idx", "[-1]"), "teeth-pi: unified.pi.lip_idx names keypoint row -1, and a kd row is 0..20"},
      {piWith("lip_idx", "[1e10]"),
       "teeth-pi: unified.pi.lip_idx names keypoint row 10000000000, and a kd row is 0..20"},
      {piWith("lip_idx", "[nan]"), "teeth-pi: unified.pi.lip_idx names keypoint row nan, and a kd row is 0..20"},
      {piWith("lip_geom_params", ""), "teeth: member JSON lacks key 'lip_geom_params'"},
      {piWith("lip_geom_params", "[0.1,0.1]"), geomText},
      {piWith("lip_geom_params", "[0.1,0.1,0.1,0.1]"), geomText},
      {piWith("lip_geom_params", "[0.1,inf,0.1]"), geomText},
      {piWith("lip_geom_params", "{\"a\":1}"), geomText},
  };
  for (const Refusal& c : cases) EXPECT_EQ(loadError(c.text), c.want) << c.text;
  // The manifest itself is good here, so the refusal comes from the canvas argument alone.
  EXPECT_EQ(loadError(piManifest(kPiBlock), 0), "teeth-pi: canvas 0 is not a positive pixel size");
}

TEST(UnifiedPi, ManifestFieldsAreRead) {
  const UnifiedPi g = UnifiedPi::fromManifestJson(
      piManifest("{\"mode\":\"prop\",\"mode\":\"other\",\"corner_recovery\":\"lip_landmark_half\","
                 "\"prop_gate_scale\":0.75,\"lip_idx\":[19,\"x\",20.7],\"lip_geom_params\":[0.1,0.2,0.3]}"),
      5);
  EXPECT_EQ(g.mode, "prop");  // the first of two "mode" members counts
  EXPECT_TRUE(g.corner_recovery);
  EXPECT_EQ(g.prop_gate_scale, 0.75f);
  // A string among the indices reads as row 0 rather than being refused, and 20.7 is cut to 20.
  EXPECT_EQ(g.lip_idx, (std::vector<int32_t>{19, 0, 20}));
  EXPECT_EQ(g.pad_x, 0.1f);
  EXPECT_EQ(g.pad_y, 0.2f);
  EXPECT_EQ(g.down, 0.3f);
  // Pixel coordinates run from -1 to 1 with both ends included, so five pixels are 2 / (5 - 1) =
  // 0.5 apart.
  EXPECT_EQ(g.gx, (std::vector<float>{-1.f, -0.5f, 0.f, 0.5f, 1.f}));
  EXPECT_EQ(g.gy, g.gx);
  // One pixel has no spacing to divide by, and its coordinate is the start of the range, -1.
  EXPECT_EQ(UnifiedPi::fromManifestJson(piManifest(kPiBlock), 1).gx, std::vector<float>{-1.f});
}

// The support box holds every non-zero pixel: the boxed mask equals the whole-canvas one.
TEST(UnifiedPi, BoxedMaskEqualsWholeCanvasMask) {
  // The fixed seed gives the same frames on every run with the same library, so a reported frame
  // number can be reproduced.
  std::mt19937 rng(7);
  // The blocks vary the shape: the second turns corner recovery on with a wider gate, and the
  // third has no padding, a negative drop and a gate scale below 1.
  const char* blocks[] = {
      kPiBlock,
      "{\"mode\":\"prop\",\"corner_recovery\":true,\"prop_gate_scale\":1.5,"
      "\"lip_idx\":[17,18,19,20],\"lip_geom_params\":[0.1,0.08,0.074]}",
      "{\"mode\":\"prop\",\"prop_gate_scale\":0.6,\"lip_idx\":[18,19],\"lip_geom_params\":[0,0,-0.05]}",
  };
  std::vector<uint8_t> full(kCanvas * kCanvas), boxed(kCanvas * kCanvas);
  for (const char* block : blocks) {
    const UnifiedPi g = UnifiedPi::fromManifestJson(piManifest(block), kCanvas);
    // Counts non-zero pixels over all 300 frames, because two empty masks would also compare
    // equal.
    int nonEmpty = 0;
    for (int i = 0; i < 300; ++i) {
      const Kd kd = qv::test::randomFrame(rng);
      g.piU8(kd.data(), full.data());
      // boxed still holds the previous frame's mask, so the boxed call must also clear the pixels
      // outside its box; leftovers there would show up as a mismatch.
      g.piU8Boxed(kd.data(), boxed.data());
      ASSERT_EQ(full, boxed) << block << " frame " << i;
      for (uint8_t v : full) nonEmpty += v != 0;
    }
    EXPECT_GT(nonEmpty, 0);
  }
}

// Lips past the crop's edge with a wide gate: the lip ellipse's box is empty beyond the canvas while
// the gate's is not; their union must still stay on the canvas.
TEST(UnifiedPi, SupportBoxStaysOnTheCanvasForLipsPastTheEdge) {
  const UnifiedPi g = UnifiedPi::fromManifestJson(
      piManifest("{\"mode\":\"prop\",\"prop_gate_scale\":3,\"lip_idx\":[17,18,19,20],"
                 "\"lip_geom_params\":[0.05,0.08,0.015]}"),
      kCanvas);
  // The centres at 1.4 and -1.4 lie outside the -1..1 pixel range, past three different corners of
  // the canvas.
  const Kd frames[] = {mouthFrame(1.4f, 1.4f, 0.3f, 0.3f), mouthFrame(-1.4f, -1.4f, 0.3f, 0.3f),
                       mouthFrame(1.4f, -1.4f, 0.3f, 0.3f)};
  std::vector<uint8_t> full(kCanvas * kCanvas), boxed(kCanvas * kCanvas);
  for (const Kd& kd : frames) {
    const Box s = g.supportBox(kd.data());
    // The upper edges may equal kCanvas, as suits bounds that are one past the last pixel. An edge
    // outside these limits would let a loop over the box leave the mask buffer.
    EXPECT_TRUE(s.x0 >= 0 && s.y0 >= 0 && s.x1 <= kCanvas && s.y1 <= kCanvas)
        << s.x0 << " " << s.y0 << " " << s.x1 << " " << s.y1;
    g.piU8(kd.data(), full.data());
    g.piU8Boxed(kd.data(), boxed.data());
    EXPECT_EQ(full, boxed);
    // The wide gate must still reach onto the canvas, or the comparison above would only match two
    // blank masks.
    int nonZero = 0;
    for (uint8_t v : full) nonZero += v != 0;
    EXPECT_GT(nonZero, 0);
  }
}

TEST(UnifiedPi, ClosedLipsGiveNoTeethGate) {
  const UnifiedPi g = UnifiedPi::fromManifestJson(piManifest(kPiBlock), kCanvas);
  const Kd kd = mouthFrame(0.f, 0.2f, 0.2f, 0.01f);  // vertical spread 0.01 <= 0.02
  // Starts at -1 so that a call which leaves gate alone cannot pass as a closed gate.
  float gate = -1.f;
  g.gateParams(kd.data(), &gate);
  EXPECT_EQ(gate, 0.f);
  std::vector<float> lip(kCanvas * kCanvas), teeth(kCanvas * kCanvas);
  g.lipMask(kd.data(), lip.data());
  g.propTeethGate(kd.data(), teeth.data());
  std::vector<uint8_t> pi(kCanvas * kCanvas);
  g.piU8(kd.data(), pi.data());
  for (int i = 0; i < kCanvas * kCanvas; ++i) {
    ASSERT_EQ(teeth[i], 0.f);
    // With the teeth gate at zero, pi is the lip mask alone, capped at 1 and scaled to bytes.
    // nearbyint rounds halves to even in the default rounding mode, so 0.5 * 255 = 127.5 becomes
    // 128.
    ASSERT_EQ(pi[i], static_cast<uint8_t>(std::nearbyint(std::min(lip[i], 1.f) * 255.f))) << i;
  }
  // An open mouth opens the gate fully from a spread of 0.03.
  g.gateParams(mouthFrame(0.f, 0.2f, 0.2f, 0.04f).data(), &gate);
  // The spread of 0.04 lies beyond the end of the ramp, so the gate is exactly 1 and not merely
  // close to it.
  EXPECT_EQ(gate, 1.f);
}

TEST(UnifiedPi, MaskIsFullAtTheLipCentreAndEmptyFarAway) {
  // An odd canvas puts a pixel exactly on the origin: -1 + 64 * 2 / 128 = 0. An even one has its
  // two middle pixels on either side of it.
  const UnifiedPi g = UnifiedPi::fromManifestJson(piManifest(kPiBlock), 129);
  const Kd kd = mouthFrame(0.f, 0.f, 0.2f, 0.1f);
  std::vector<uint8_t> pi(129 * 129);
  g.piU8(kd.data(), pi.data());
  // gx[64] = gy[64] = 0: the lip ellipse's centre is 0.015 lower, well inside.
  EXPECT_EQ(pi[64 * 129 + 64], 255);
  EXPECT_EQ(pi[0], 0);
  EXPECT_EQ(pi[128 * 129 + 128], 0);
  const Box s = g.supportBox(kd.data());
  EXPECT_FALSE(s.empty());
  EXPECT_GE(s.x0, 0);
  EXPECT_LE(s.x1, 129);
}

TEST(UnifiedPi, ShiftRoundsHalfToEven) {
  const UnifiedPi g = UnifiedPi::fromManifestJson(piManifest(kPiBlock), kCanvas);
  const Kd kd = mouthFrame(0.1f, -0.1f, 0.25f, 0.08f);
  std::vector<uint8_t> pi(kCanvas * kCanvas);
  g.piU8(kd.data(), pi.data());
  double cx = 0, cy = 0;
  // The targets below are offsets from this measured centroid, which puts the differences on exact
  // halves wherever the mask happens to lie.
  ASSERT_TRUE(g.piU8Centroid(pi.data(), &cx, &cy));
  struct Shift {
    double tx, ty;
    int32_t dx, dy;
  };
  // The shift is centroid minus target, rounded with halves going to the even neighbour: 0.5 gives
  // 0, 1.5 gives 2, -2.5 gives -2 and -3.5 gives -4. Rounding halves away from zero would give 1
  // for the first and -3 for the third.
  const Shift cases[] = {
      {cx, cy, 0, 0}, {cx - 0.5, cy, 0, 0}, {cx - 1.5, cy, 2, 0},
      {cx + 2.5, cy - 0.5, -2, 0}, {cx, cy + 3.5, 0, -4},
  };
  std::vector<uint8_t> out(kCanvas * kCanvas);
  for (const Shift& s : cases) {
    const double target[2] = {s.tx, s.ty};
    int32_t dy = 99, dx = 99;
    // The outputs are passed dy first and dx second, while the target is x first and y second.
    ASSERT_TRUE(g.piU8AndShift(kd.data(), target, out.data(), &dy, &dx));
    EXPECT_EQ(dx, s.dx) << s.tx - cx;
    EXPECT_EQ(dy, s.dy) << s.ty - cy;
  }
  // out holds the mask of the last case; the target affects only the reported shift and does not
  // move the mask.
  EXPECT_EQ(out, pi);
}

TEST(UnifiedPi, EmptyOrNonFiniteFramesReportNoShift) {
  const UnifiedPi g = UnifiedPi::fromManifestJson(piManifest(kPiBlock), kCanvas);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // One frame far off the canvas, one with NaN, one with infinity and one with huge finite values;
  // each must count as having no pi.
  std::vector<Kd> frames = {mouthFrame(5.f, 5.f, 0.1f, 0.05f), mouthFrame(nan, 0.f, 0.1f, 0.05f),
                            mouthFrame(0.f, 0.f, inf, 0.05f), mouthFrame(1e30f, -1e30f, 1e30f, 1e30f)};
  std::vector<uint8_t> out(kCanvas * kCanvas, 7);
  const double target[2] = {64, 64};
  for (const Kd& kd : frames) {
    int32_t dy = 99, dx = 99;
    // On false the shift outputs must stay untouched, which the value 99 shows.
    EXPECT_FALSE(g.piU8AndShift(kd.data(), target, out.data(), &dy, &dx));
    EXPECT_EQ(dy, 99);
    EXPECT_EQ(dx, 99);
    // The box must stay within the canvas even for NaN and infinite keypoints, where conversion to
    // a pixel index has no defined result unless the value is limited first.
    const Box s = g.supportBox(kd.data());
    EXPECT_TRUE(s.x0 >= 0 && s.y0 >= 0 && s.x1 <= kCanvas && s.y1 <= kCanvas);
  }
  // A target without a representable shift is no shift either.
  const Kd good = mouthFrame(0.f, 0.f, 0.2f, 0.1f);
  // The frame is good, but a shift of about -1e300 does not fit in int32_t, so the call must
  // report failure instead of converting it.
  const double far[2] = {1e300, 0};
  int32_t dy = 99, dx = 99;
  EXPECT_FALSE(g.piU8AndShift(good.data(), far, out.data(), &dy, &dx));
  EXPECT_EQ(dx, 99);
}

TEST(UnifiedPi, CanonicalCentroidRefusesAnEmptyPi) {
  const UnifiedPi g = UnifiedPi::fromManifestJson(piManifest(kPiBlock), kCanvas);
  const Kd off = mouthFrame(5.f, 5.f, 0.1f, 0.05f);
  double cx = 0, cy = 0;
  const std::string want =
      "teeth-pi: pi is empty on every source frame — cannot derive the canonical centroid this "
      "bundle's frame is identified by";
  try {
    g.canonicalCentroid(off.data(), 1, &cx, &cy);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), want);
  }
  // Zero frames are refused like frames without any pi, since there is nothing to average in
  // either case.
  EXPECT_THROW(g.canonicalCentroid(off.data(), 0, &cx, &cy), std::runtime_error);
  // Frames with an empty pi do not count towards the mean.
  std::vector<float> two(126);
  const Kd on = mouthFrame(0.f, 0.f, 0.2f, 0.1f);
  // Frames are packed back to back, 63 floats each. The empty one comes first, so the call must go
  // on past it.
  std::copy(off.begin(), off.end(), two.begin());
  std::copy(on.begin(), on.end(), two.begin() + 63);
  double ox = 0, oy = 0;
  g.canonicalCentroid(on.data(), 1, &ox, &oy);
  g.canonicalCentroid(two.data(), 2, &cx, &cy);
  // Exact equality holds because the mean is taken over the one frame that counts; dividing by two
  // would halve the result.
  EXPECT_EQ(cx, ox);
  EXPECT_EQ(cy, oy);
}

TEST(UnifiedPi, CorpusChoiceTable) {
  // d holds the distances in pixels for v1, v2 and v3 in that order, and want is the index of the
  // chosen one.
  struct Choice {
    double d[3];
    int32_t want;  // -1: no match, -2: ambiguous
  };
  // The best distance may be at most 8, so 8.0 passes and 8.01 does not. The runner-up must be at
  // least 3 further away: 5.0 against 2.0 passes, 4.9 leaves 2.9 and is ambiguous. NaN distances
  // match nothing.
  const Choice cases[] = {
      {{2.0, 5.5, 9.0}, 0}, {{2.0, 5.0, 9.0}, 0}, {{2.0, 4.9, 9.0}, -2}, {{8.01, 20, 30}, -1},
      {{8.0, 20, 30}, 0},   {{9.0, 1.0, 4.0}, 1}, {{9.0, 9.0, 1.0}, 2},  {{NAN, NAN, NAN}, -1},
      {{5.0, 2.0, 5.0}, 1},
  };
  const double c[2] = {100.25, 80.5};
  for (const Choice& k : cases) {
    int32_t got;
    try {
      got = qv::tessera::detail::chooseCorpusGeom(k.d, c);
    } catch (const std::runtime_error& e) {
      const std::string m = e.what();
      // Both failures throw the same type, so the message text tells them apart.
      got = m.find("AMBIGUOUS") != std::string::npos ? -2 : -1;
    }
    EXPECT_EQ(got, k.want) << k.d[0] << " " << k.d[1] << " " << k.d[2];
  }
  try {
    // The two best are only 1 apart, yet the answer is no match: the 8 px limit is tested before
    // ambiguity. The message lists the candidates by distance, which puts v3 before v2.
    const double d[3] = {9.0, 12.5, 10.0};
    qv::tessera::detail::chooseCorpusGeom(d, c);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "teeth-pi: no corpus pi geometry matches this bank's c_canon (100.25,80.50) within "
                 "8.00px — v1=9.00px v3=10.00px v2=12.50px — the bank's pi frame is unknown and donors "
                 "will NOT be placed against a frame nobody can name");
  }
  try {
    const double d[3] = {2.0, 4.9, 9.0};
    qv::tessera::detail::chooseCorpusGeom(d, c);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "teeth-pi: corpus pi geometry is AMBIGUOUS (best two within 3.00px) — v1=2.00px "
                 "v2=4.90px v3=9.00px — refusing to guess the bank frame");
  }
}

TEST(UnifiedPi, CorpusGeometryIsChosenByTheBankCentroid) {
  const std::string text = piManifest(kPiBlock);
  std::vector<float> xs;
  // The four frames differ in position and mouth opening, so the centroid is a mean over several
  // masks.
  for (int i = 0; i < 4; ++i) {
    const Kd kd = mouthFrame(0.05f * i, 0.1f, 0.25f, 0.06f + 0.01f * i);
    xs.insert(xs.end(), kd.begin(), kd.end());
  }
  // The v1 geometry's own centroid identifies v1 (v2 and v3 sit lower by their larger drop).
  UnifiedPi v1 = UnifiedPi::fromManifestJson(text, 256);
  // Only the padding and the drop are overwritten; the lip rows and the gate scale stay as the
  // manifest gave them.
  v1.pad_x = 0.05f;
  v1.pad_y = 0.08f;
  v1.down = 0.015f;
  double c[2];
  v1.canonicalCentroid(xs.data(), 4, &c[0], &c[1]);
  std::string chosen;
  // The bank centroid c decides the choice, not the padding stamped in the manifest. Distances are
  // in pixels, so the candidates lie about twice as far apart at canvas 256 as at 128, which
  // matters for the 3 px margin.
  const UnifiedPi g = UnifiedPi::corpusFromManifestJson(text, 256, xs.data(), 4, c, &chosen);
  EXPECT_EQ(chosen, "v1");
  EXPECT_EQ(g.pad_x, 0.05f);
  EXPECT_EQ(g.down, 0.015f);
  EXPECT_EQ(g.prop_gate_scale, 1.2f);

  // The canvas corner is far from any mask these frames produce, so no candidate comes within 8
  // px.
  const double far[2] = {0, 0};
  EXPECT_THROW(UnifiedPi::corpusFromManifestJson(text, 256, xs.data(), 4, far, nullptr), std::runtime_error);
  try {
    // Without frames no candidate centroid can be computed, and the call must refuse instead of
    // returning the manifest's own geometry.
    UnifiedPi::corpusFromManifestJson(text, 256, nullptr, 0, c, nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none "
                 "was supplied — refusing to fall back to the stamped geometry, which is the GRAPH's "
                 "compose field");
  }
}

TEST(UnifiedPi, CopyServesTheSameMasks) {
  const UnifiedPi g = UnifiedPi::fromManifestJson(piManifest(kPiBlock), kCanvas);
  // The copy is made before either object renders and must carry all that the mask code reads,
  // including the pixel coordinates built at load time.
  const UnifiedPi h = g;
  const Kd kd = mouthFrame(0.f, 0.1f, 0.2f, 0.05f);
  std::vector<uint8_t> a(kCanvas * kCanvas), b(kCanvas * kCanvas);
  g.piU8(kd.data(), a.data());
  h.piU8(kd.data(), b.data());
  EXPECT_EQ(a, b);
}

}  // namespace
