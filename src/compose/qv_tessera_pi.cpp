// The unified pi compose geometry: lip ellipse and teeth gate on the square compose canvas.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "compose/qv_corpus_geom.h"
#include "compose/qv_tessera_numbers.h"
#include "qv/qv_tessera_geometry.h"
#include "qv/qv_tessera_json.h"

namespace qv::tessera {

using json::JVal;
using json::member;

namespace detail {

// A row's index is also the index of its distance in chooseCorpusGeom, so the row order and
// kCorpusGeomCount have to change together with the table.
const CorpusGeom kCorpusGeom[kCorpusGeomCount] = {
    {"v1", 0.05f, 0.08f, 0.015f},
    {"v2", 0.10f, 0.08f, 0.074f},
    {"v3", 0.14f, 0.08f, 0.074f},
};

// Takes the nearest row only if it lies within kMaxDist and the runner-up is at least kMinGap
// farther away. Distances {9, 2, 6} give row 1, as the gap is 4; {9, 2, 4} throw, as the gap is 2.
// Exactly 8 and a gap of exactly 3 still pass.
int32_t chooseCorpusGeom(const double* dist, const double* c_canon) {
  constexpr double kMaxDist = 8.0;
  constexpr double kMinGap = 3.0;
  struct Cand {
    double d;
    int32_t idx;
  };
  Cand c[kCorpusGeomCount];
  // NaN becomes infinity because a comparison with NaN would break the ordering the sort relies
  // on; such a row sorts last and can never be within kMaxDist.
  for (int32_t i = 0; i < kCorpusGeomCount; ++i)
    c[i] = {std::isnan(dist[i]) ? std::numeric_limits<double>::infinity() : dist[i], i};
  std::stable_sort(c, c + kCorpusGeomCount, [](const Cand& a, const Cand& b) { return a.d < b.d; });
  std::string summary;
  for (const Cand& k : c) summary += std::string(" ") + kCorpusGeom[k.idx].name + "=" + fmt2(k.d) + "px";
  if (!(c[0].d <= kMaxDist))
    throw std::runtime_error("teeth-pi: no corpus pi geometry matches this bank's c_canon (" +
                             fmt2(c_canon[0]) + "," + fmt2(c_canon[1]) + ") within " + fmt2(kMaxDist) +
                             "px —" + summary +
                             " — the bank's pi frame is unknown and donors will NOT be placed against a "
                             "frame nobody can name");
  // The best distance is finite here, so an infinite runner-up gives an infinite gap and passes.
  if (c[1].d - c[0].d < kMinGap)
    throw std::runtime_error("teeth-pi: corpus pi geometry is AMBIGUOUS (best two within " +
                             fmt2(kMinGap) + "px) —" + summary + " — refusing to guess the bank frame");
  return c[0].idx;
}

}  // namespace detail

namespace {

[[noreturn]] void lacksKey(const char* key) {
  throw std::runtime_error(std::string("teeth: member JSON lacks key '") + key + "'");
}

// The reference points into the parsed tree, so it is valid only as long as that tree is.
const JVal& required(const JVal& obj, const char* key) {
  const JVal* v = member(obj, key);
  if (!v) lacksKey(key);
  return *v;
}

// Cubic smoothstep, flat at both ends: 0.25 gives 2.5 * 0.0625 = 0.15625, and 0.5 gives 0.5.
float smooth01(float t) {
  if (!(t > 0.f)) return 0.f;  // also NaN
  if (t > 1.f) t = 1.f;
  return (3.f - 2.f * t) * (t * t);
}

// d is 1 on the ellipse's rim, so the value is 0 there and outside, and reaches 1 once (1 - d) *
// gain is 10. With a gain of 50, d = 0.9 gives 0.5 and d = 0.8 gives 1. The radii must not be
// zero.
float ellValue(const UnifiedPi::EllParams& p, float x, float y) {
  const float dy = (y - p.cy) / p.ry;
  const float dx = (x - p.cx) / p.rx;
  const float d = std::sqrt(dx * dx + dy * dy);
  return smooth01(((1.f - d) * p.gain) / 10.f);
}

// The low corner is clamped first and then bounds the high one, so an inverted box becomes empty:
// with n = 100, x0 = 120 and x1 = 50 both end at 100.
Box clipToCanvas(Box b, int32_t n) {
  b.x0 = std::clamp(b.x0, 0, n);
  b.y0 = std::clamp(b.y0, 0, n);
  b.x1 = std::clamp(b.x1, b.x0, n);
  b.y1 = std::clamp(b.y1, b.y0, n);
  return b;
}

}  // namespace

// The mean of the selected keypoints and their largest absolute deviation from it on each axis;
// any stays false only when no row is selected.
struct UnifiedPi::Lips {
  float cx = 0.f, cy = 0.f, sx = 0.f, sy = 0.f;
  bool any = false;
};

UnifiedPi::~UnifiedPi() = default;

// Reads the geometry from unified.pi and throws rather than fill in a missing required key. Only
// corner_recovery and crop.canvas may be absent.
UnifiedPi UnifiedPi::fromManifestJson(const std::string& text, int32_t canvas) {
  if (canvas < 1)
    throw std::runtime_error("teeth-pi: canvas " + std::to_string(canvas) +
                             " is not a positive pixel size");
  const JVal root = json::parse(text);
  const JVal* unified = member(root, "unified");
  if (!unified)
    throw std::runtime_error(
        "teeth-pi: manifest has no `unified` block — this bundle predates the unified compose and "
        "cannot state the pi geometry it was baked with; refusing to guess one");
  const JVal& pi = required(*unified, "pi");

  UnifiedPi g;
  g.canvas = canvas;

  const JVal& mode = required(pi, "mode");
  if (mode.kind != JVal::String) throw std::runtime_error("teeth-pi: unified.pi.mode is not a string");
  if (mode.text != "prop")
    throw std::runtime_error("teeth-pi: unified.pi.mode '" + mode.text +
                             "' is a compose-mask geometry this port cannot name — fail loud, never "
                             "adapt (the stamped-geometry rule)");
  g.mode = mode.text;

  // An absent key leaves the member's default. The one accepted string means the same as true; any
  // other string or kind, null included, throws.
  if (const JVal* cr = member(pi, "corner_recovery")) {
    if (cr->kind == JVal::Bool)
      g.corner_recovery = cr->flag;
    else if (cr->kind == JVal::String && cr->text == "lip_landmark_half")
      g.corner_recovery = true;
    else
      throw std::runtime_error(
          "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot "
          "name must never be guessed");
  }

  // A scale that is not a positive finite number makes the gate ellipse degenerate or inside out,
  // and its support box would no longer hold it.
  g.prop_gate_scale = static_cast<float>(required(pi, "prop_gate_scale").number);
  // The test runs on the narrowed float, so a value such as 1e-60, positive as a double but 0 as a
  // float, is refused too.
  if (!(std::isfinite(g.prop_gate_scale) && g.prop_gate_scale > 0.f))
    throw std::runtime_error("teeth-pi: unified.pi.prop_gate_scale is not a positive finite number");

  const JVal& lip = required(pi, "lip_idx");
  if (lip.kind != JVal::Array || lip.items.empty())
    throw std::runtime_error("teeth-pi: unified.pi.lip_idx is not a non-empty array");
  // Repeated rows are kept, and each repeat counts again in the mean that lips() takes.
  for (const JVal& it : lip.items) {
    // The rows index a 21-row keypoint frame.
    if (!(it.number > -1.0 && it.number < 21.0))
      throw std::runtime_error("teeth-pi: unified.pi.lip_idx names keypoint row " +
                               detail::truncText(it.number) + ", and a kd row is 0..20");
    // The cast truncates toward zero, which is why the bounds above are open: -0.5 becomes row 0
    // and 20.9 becomes row 20. NaN fails that test, so the cast is always defined.
    g.lip_idx.push_back(static_cast<int32_t>(it.number));
  }

  const JVal& geom = required(pi, "lip_geom_params");
  const char* geomText = "teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]";
  if (geom.kind != JVal::Array || geom.items.size() != 3) throw std::runtime_error(geomText);
  g.pad_x = static_cast<float>(geom.items[0].number);
  g.pad_y = static_cast<float>(geom.items[1].number);
  g.down = static_cast<float>(geom.items[2].number);
  if (!(std::isfinite(g.pad_x) && std::isfinite(g.pad_y) && std::isfinite(g.down)))
    throw std::runtime_error(geomText);

  // This check applies only when the manifest states a canvas. The number is truncated first, so
  // 512.7 matches a canvas of 512.
  if (const JVal* crop = member(*unified, "crop")) {
    if (const JVal* cv = member(*crop, "canvas")) {
      if (!detail::truncEquals(cv->number, canvas))
        throw std::runtime_error("teeth-pi: engine renders at canvas " + std::to_string(canvas) +
                                 " but unified.crop.canvas is " + detail::truncText(cv->number));
    }
  }

  // Pixel i maps linearly to -1..1, with the first and last pixels exactly on the ends: a canvas
  // of 5 gives -1, -0.5, 0, 0.5, 1. A canvas of 1 would divide zero by zero, hence its own case.
  // ellBox inverts this mapping, so the two must change together.
  g.gx.resize(canvas);
  for (int32_t i = 0; i < canvas; ++i)
    g.gx[i] = canvas == 1 ? -1.f : static_cast<float>((2.0 * i) / (canvas - 1) - 1.0);
  g.gy = g.gx;
  return g;
}

// Finds the table row whose mean mask centroid over the n frames of xs lies closest, in pixels, to
// c_canon, and returns the manifest's geometry with that row's pads and down. chosen may be null
// and is written only on success.
UnifiedPi UnifiedPi::corpusFromManifestJson(const std::string& text, int32_t canvas, const float* xs,
                                            int32_t n, const double* c_canon, std::string* chosen) {
  if (!xs || n < 1)
    throw std::runtime_error(
        "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was "
        "supplied — refusing to fall back to the stamped geometry, which is the GRAPH's compose field");
  if (!c_canon) throw std::runtime_error("teeth-pi: no c_canon was supplied to identify the bank frame");
  // The manifest's own pads and down are still parsed and validated, although the winning row
  // replaces them.
  UnifiedPi base = fromManifestJson(text, canvas);
  double dist[detail::kCorpusGeomCount];
  for (int32_t i = 0; i < detail::kCorpusGeomCount; ++i) {
    UnifiedPi cand = base;
    cand.pad_x = detail::kCorpusGeom[i].pad_x;
    cand.pad_y = detail::kCorpusGeom[i].pad_y;
    cand.down = detail::kCorpusGeom[i].down;
    double cx = 0.0, cy = 0.0;
    // This throws when a candidate's mask is empty on every frame, which ends the whole search and
    // not just that row. It also draws a full mask per frame and candidate, so the cost grows with
    // n.
    cand.canonicalCentroid(xs, n, &cx, &cy);
    const double ex = cx - c_canon[0], ey = cy - c_canon[1];
    dist[i] = std::sqrt(ex * ex + ey * ey);
  }
  const int32_t win = detail::chooseCorpusGeom(dist, c_canon);
  base.pad_x = detail::kCorpusGeom[win].pad_x;
  base.pad_y = detail::kCorpusGeom[win].pad_y;
  base.down = detail::kCorpusGeom[win].down;
  if (chosen) *chosen = detail::kCorpusGeom[win].name;
  return base;
}

// kd holds three floats per row, of which the first two are read as x and y. The deviations need
// the finished mean, hence two passes. For x values -0.2, 0 and 0.5 the mean is 0.1 and sx is 0.4,
// more than half the width because the points are uneven.
UnifiedPi::Lips UnifiedPi::lips(const float* kd) const {
  Lips l;
  const size_t k = lip_idx.size();
  if (k == 0) return l;
  l.any = true;
  float sx = 0.f, sy = 0.f;
  for (int32_t r : lip_idx) {
    sx += kd[3 * r];
    sy += kd[3 * r + 1];
  }
  l.cx = sx / static_cast<float>(k);
  l.cy = sy / static_cast<float>(k);
  for (int32_t r : lip_idx) {
    l.sx = std::max(l.sx, std::fabs(kd[3 * r] - l.cx));
    l.sy = std::max(l.sy, std::fabs(kd[3 * r + 1] - l.cy));
  }
  return l;
}

// Returns the factor, never below 1, that gives the farthest selected keypoint a mask value of at
// least one half. Scaling by s turns its distance into dmax / s and the gain into g * s, so (1 -
// d) * gain becomes (s - dmax) * g, which is 5 at s = dmax + 5 / g. With g = 50 and dmax = 1.1, s
// is 1.2.
float UnifiedPi::lipScale(const float* kd, const Lips& l, float rx, float ry) const {
  const float g = std::sqrt(ry * rx) * 256.f;
  float dmax = 0.f;
  for (int32_t r : lip_idx) {
    const float a = (kd[3 * r] - l.cx) / rx;
    // Distances are taken from the shifted centre, the one lipParams gives the ellipse.
    const float b = (kd[3 * r + 1] - l.cy - down) / ry;
    dmax = std::max(dmax, std::sqrt(a * a + b * b));
  }
  return std::max(1.f, 5.f / g + dmax);
}

UnifiedPi::EllParams UnifiedPi::lipParams(const float* kd) const {
  const Lips l = lips(kd);
  const float rx0 = pad_x != 0.f ? l.sx + pad_x : l.sx;
  const float ry0 = pad_y != 0.f ? l.sy + pad_y : l.sy;
  EllParams p;
  p.cx = l.cx;
  p.cy = l.cy + down;
  // The floor keeps the radii away from zero, since ellValue and lipScale divide by them.
  p.rx = std::max(0.1f, rx0);
  p.ry = std::max(0.1f, ry0);
  if (corner_recovery) {
    const float s = lipScale(kd, l, p.rx, p.ry);
    if (s != 1.f) {
      p.rx *= s;
      p.ry *= s;
    }
  }
  // The gain has to come from the scaled radii; lipScale's result relies on it growing with the
  // factor.
  p.gain = std::sqrt(p.rx * p.ry) * 256.f;
  return p;
}

// Uses the bare keypoint extents, without pads, down or corner recovery. gate may be null.
UnifiedPi::EllParams UnifiedPi::gateParams(const float* kd, float* gate) const {
  const Lips l = lips(kd);
  EllParams p;
  p.cx = l.cx;
  p.cy = l.cy;
  p.rx = std::max(0.004f, l.sx);
  p.ry = std::max(0.004f, l.sy);
  if (prop_gate_scale != 1.f) {
    p.rx *= prop_gate_scale;
    p.ry *= prop_gate_scale;
  }
  p.gain = std::sqrt(p.rx * p.ry) * 256.f;
  // Fades on the unscaled vertical extent: 0 up to 0.02, about one half at 0.025 and 1 from 0.03.
  if (gate) *gate = l.any ? smooth01((l.sy - 0.02f) / 0.01f) : 0.f;
  return p;
}

// Draws one ellipse over the whole canvas, so out needs canvas * canvas floats. The radii are
// padded, then floored, then scaled, in the same order as in lipParams and gateParams; keep all
// three in step.
void UnifiedPi::ellMask(const float* kd, float padX, float padY, float minX, float minY, float scale,
                        float down_, float* out) const {
  const Lips l = lips(kd);
  EllParams p;
  p.cx = l.cx;
  p.cy = l.cy + down_;
  p.rx = std::max(minX, padX != 0.f ? l.sx + padX : l.sx);
  p.ry = std::max(minY, padY != 0.f ? l.sy + padY : l.sy);
  if (scale != 1.f) {
    p.rx *= scale;
    p.ry *= scale;
  }
  p.gain = std::sqrt(p.rx * p.ry) * 256.f;
  for (int32_t y = 0; y < canvas; ++y)
    for (int32_t x = 0; x < canvas; ++x) out[static_cast<size_t>(y) * canvas + x] = ellValue(p, gx[x], gy[y]);
}

// The radii passed to lipScale must be padded and floored just as ellMask does it, or the factor
// would belong to another ellipse.
void UnifiedPi::lipMask(const float* kd, float* out) const {
  float s = 1.f;
  if (corner_recovery) {
    const Lips l = lips(kd);
    const float rx = std::max(0.1f, pad_x != 0.f ? l.sx + pad_x : l.sx);
    const float ry = std::max(0.1f, pad_y != 0.f ? l.sy + pad_y : l.sy);
    s = lipScale(kd, l, rx, ry);
  }
  ellMask(kd, pad_x, pad_y, 0.1f, 0.1f, s, down, out);
}

void UnifiedPi::propTeethGate(const float* kd, float* out) const {
  float gate = 0.f;
  // Only the gate factor is wanted here; the ellipse itself is built again by ellMask from the
  // same floors and scale.
  gateParams(kd, &gate);
  ellMask(kd, 0.f, 0.f, 0.004f, 0.004f, prop_gate_scale, 0.f, out);
  const size_t n = static_cast<size_t>(canvas) * canvas;
  for (size_t i = 0; i < n; ++i) out[i] *= gate;
}

// Half-open pixel box around the ellipse, with a spare pixel on each side for rounding. With n =
// 101, a centre of 0 and a radius of 0.5, the rim falls on pixels 25 and 75 and the span is 24 to
// 77.
Box UnifiedPi::ellBox(const EllParams& p) const {
  const int32_t n = canvas;
  if (n < 2) return Box{0, 0, n, n};
  const double h = (n - 1) * 0.5;
  // Clamped into the canvas before the integer conversion, so even an empty box (or one from
  // non-finite keypoints) stays on the canvas and a union of boxes never leaves it.
  auto span = [&](double c, double r, int32_t* lo, int32_t* hi) {
    const double a = detail::clampD(std::floor((c - r + 1.0) * h) - 1.0, 0.0, n);
    // Using a as the lower bound keeps hi from falling below lo. When c or r is NaN, both ends
    // become 0 and the span is empty.
    const double b = detail::clampD(std::ceil((c + r + 1.0) * h) + 2.0, a, n);
    *lo = static_cast<int32_t>(a);
    *hi = static_cast<int32_t>(b);
  };
  Box b;
  span(p.cx, p.rx, &b.x0, &b.x1);
  span(p.cy, p.ry, &b.y0, &b.y1);
  return b;
}

// Bounds both ellipses. The gate factor is ignored, so the box may be larger than needed when the
// gate is 0.
Box UnifiedPi::supportBox(const float* kd) const {
  float gate = 0.f;
  const Box a = ellBox(lipParams(kd));
  const Box b = ellBox(gateParams(kd, &gate));
  return Box{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// The larger of the two masks wins; they are not summed, so the result stays within 0..1.
float UnifiedPi::piValue(const EllParams& L, const EllParams& G, float gate, int32_t x,
                         int32_t y) const {
  const float lv = ellValue(L, gx[x], gy[y]);
  const float gv = ellValue(G, gx[x], gy[y]) * gate;
  return lv > gv ? lv : gv;
}

void UnifiedPi::piU8(const float* kd, uint8_t* out) const {
  float gate = 0.f;
  const EllParams L = lipParams(kd);
  const EllParams G = gateParams(kd, &gate);
  for (int32_t y = 0; y < canvas; ++y)
    for (int32_t x = 0; x < canvas; ++x)
      out[static_cast<size_t>(y) * canvas + x] = detail::unitToByte(piValue(L, G, gate, x, y));
}

// Gives the same bytes as piU8 for finite keypoints with less work, because both ellipses are 0
// outside the support box. The clearing matters, as the loop writes only inside it.
void UnifiedPi::piU8Boxed(const float* kd, uint8_t* out) const {
  std::memset(out, 0, static_cast<size_t>(canvas) * canvas);
  float gate = 0.f;
  const EllParams L = lipParams(kd);
  const EllParams G = gateParams(kd, &gate);
  const Box s = supportBox(kd);
  for (int32_t y = s.y0; y < s.y1; ++y)
    for (int32_t x = s.x0; x < s.x1; ++x)
      out[static_cast<size_t>(y) * canvas + x] = detail::unitToByte(piValue(L, G, gate, x, y));
}

bool UnifiedPi::piU8Centroid(const uint8_t* mask, double* cx, double* cy) const {
  return piU8Centroid(mask, Box{0, 0, canvas, canvas}, cx, cy);
}

// Unweighted mean position, in pixel indices, of the mask bytes at 128 or above. A mask value of
// exactly 0.5 counts, since 127.5 rounds to the even 128. Returns false and leaves cx and cy
// untouched when no pixel qualifies.
bool UnifiedPi::piU8Centroid(const uint8_t* mask, const Box& box, double* cx, double* cy) const {
  const Box b = clipToCanvas(box, canvas);
  uint64_t count = 0, sumX = 0, sumY = 0;
  for (int32_t y = b.y0; y < b.y1; ++y) {
    const uint8_t* row = mask + static_cast<size_t>(y) * canvas;
    for (int32_t x = b.x0; x < b.x1; ++x)
      if (row[x] >= 128) {
        ++count;
        sumX += static_cast<uint64_t>(x);
        sumY += static_cast<uint64_t>(y);
      }
  }
  if (count == 0) return false;
  *cx = static_cast<double>(sumX) / static_cast<double>(count);
  *cy = static_cast<double>(sumY) / static_cast<double>(count);
  return true;
}

// Each pixel becomes the smaller of the contour and the pi value, so the contour can only reduce
// the mask: 0.4 against 0.8 gives 102. Pixels outside box stay 0.
void UnifiedPi::piU8ShrunkBy(const float* kd, const float* contour, const Box& box, uint8_t* out) const {
  std::memset(out, 0, static_cast<size_t>(canvas) * canvas);
  float gate = 0.f;
  const EllParams L = lipParams(kd);
  const EllParams G = gateParams(kd, &gate);
  const Box s = supportBox(kd);
  // Boxes that do not overlap intersect to an inverted one, which clipToCanvas turns into an empty
  // one.
  const Box b = clipToCanvas(Box{std::max(s.x0, box.x0), std::max(s.y0, box.y0),
                                 std::min(s.x1, box.x1), std::min(s.y1, box.y1)},
                             canvas);
  for (int32_t y = b.y0; y < b.y1; ++y)
    for (int32_t x = b.x0; x < b.x1; ++x) {
      const size_t i = static_cast<size_t>(y) * canvas + x;
      const float c = contour[i];
      // Also skips NaN, leaving the zero written above.
      if (!(c > 0.f)) continue;
      const float v = piValue(L, G, gate, x, y);
      out[i] = detail::unitToByte(std::min(1.f, std::min(c, v)));
    }
}

// The shift is the mask's centroid minus target, rounded half to even: 10.5 against 8 gives 2.
// target is in x, y order while the outputs are dy, dx. out is filled even when the result is
// false, but dy and dx are then left alone.
bool UnifiedPi::piU8AndShift(const float* kd, const double* target, uint8_t* out, int32_t* dy,
                             int32_t* dx) const {
  piU8Boxed(kd, out);
  double cx = 0.0, cy = 0.0;
  if (!piU8Centroid(out, supportBox(kd), &cx, &cy)) return false;
  const double ry = detail::roundHalfEven(cy - target[1]);
  const double rx = detail::roundHalfEven(cx - target[0]);
  constexpr double lim = 2147483647.0;
  // Written as a negation so that NaN fails as well; converting NaN or a value beyond int32_t
  // would be undefined.
  if (!(std::fabs(ry) <= lim && std::fabs(rx) <= lim)) return false;
  *dy = static_cast<int32_t>(ry);
  *dx = static_cast<int32_t>(rx);
  return true;
}

// Averages the centroids of the frames, so each non-empty frame weighs the same however many
// pixels it covers. Empty frames are left out of the count, and having none left throws before cx
// and cy are written.
void UnifiedPi::canonicalCentroid(const float* xs, int32_t n, double* cx, double* cy) const {
  double sx = 0.0, sy = 0.0;
  int64_t frames = 0;
  if (xs && n >= 1) {
    // One buffer serves all frames, because piU8 overwrites every pixel.
    std::vector<uint8_t> mask(static_cast<size_t>(canvas) * canvas);
    for (int32_t i = 0; i < n; ++i) {
      // A frame is 63 floats: 21 keypoint rows of three.
      piU8(xs + static_cast<size_t>(i) * 63, mask.data());
      double x = 0.0, y = 0.0;
      if (!piU8Centroid(mask.data(), &x, &y)) continue;
      sx += x;
      sy += y;
      ++frames;
    }
  }
  if (frames == 0)
    throw std::runtime_error(
        "teeth-pi: pi is empty on every source frame — cannot derive the canonical centroid this "
        "bundle's frame is identified by");
  *cx = sx / static_cast<double>(frames);
  *cy = sy / static_cast<double>(frames);
}

}  // namespace qv::tessera
