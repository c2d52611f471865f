// The lip contour: a template polygon placed on the lip keypoints, filled and feathered outward.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "compose/qv_tessera_numbers.h"
#include "qv/qv_tessera_geometry.h"
#include "qv/qv_tessera_json.h"

namespace qv::tessera {

using json::JVal;
using json::member;

namespace {

// Reads a lip template, places its polygon on a set of keypoints and renders it as a soft mask.
// fromTemplateJson checks the text and builds the contour; attachMap switches it from scaling the
// template to a linear map. For each set, polygon gives vertices, box their feathered pixel
// bounds, and contourF32 fills and feathers within them; the delivering methods combine that with
// another mask. Pixels outside the box keep old values, so callers clear the canvas or read only
// the box. Const methods share growing scratch buffers, so one object must not serve two threads
// at once.
constexpr const char* kTemplateFormat = "lip-template-v1";
constexpr const char* kMapSchema = "lip-map-v1";
constexpr const char* kMapKind = "anchor-linear";
constexpr int32_t kMaxLipRows = 8;
constexpr int32_t kKdRows = 21;
const int32_t kDefaultLipIdx[4] = {17, 18, 19, 20};

// Rounded vertices are held to this many pixels around the box: keeps the 16.16 edge arithmetic in
// 64 bits and the outline walk bounded for polygons that leave the canvas by far.
constexpr double kVertexLimit = 1048576.0;

[[noreturn]] void refuse(const std::string& why) {
  throw std::runtime_error("lip_template.v1.json: " + why);
}

// The template's own lip rows: each number truncated, which must name a keypoint row.
std::vector<int32_t> templateLipRows(const JVal& arr) {
  std::vector<int32_t> rows;
  for (const JVal& it : arr.items) {
    // The negated range test refuses a NaN too. Truncation goes toward zero, so -0.5 gives row 0
    // and 20.9 gives row 20, while -1 and 21 are refused.
    if (!(it.number > -1.0 && it.number < static_cast<double>(kKdRows)))
      refuse("lip_idx names keypoint row " + detail::truncText(it.number) + ", and a kd row is 0..20");
    rows.push_back(static_cast<int32_t>(it.number));
  }
  return rows;
}


JVal parseTemplate(const std::string& text) {
  JVal root;
  try {
    root = json::parse(text);
  } catch (const std::runtime_error& e) {
    refuse(std::string("is not parseable JSON (") + e.what() + ")");
  }
  if (root.kind != JVal::Object) refuse("is not a JSON object");
  return root;
}

// The format, the feather's direction and the canvas the template was baked on.
void checkTemplateHeader(const JVal& root, int32_t canvas) {
  const JVal* format = member(root, "format");
  if (!format || format->kind != JVal::String) refuse("carries no string `format`");
  if (format->text != kTemplateFormat)
    refuse("declares format '" + format->text + "', not '" + kTemplateFormat +
           "' — this runtime cannot read it");

  const JVal* edge = member(root, "edge");
  if (edge && edge->kind == JVal::String && edge->text != "outward")
    refuse("declares edge '" + edge->text +
           "', and the contour feather is OUTWARD — refusing to serve a mask this runtime does not "
           "compute");

  const JVal* cv = member(root, "canvas");
  if (!cv || cv->kind != JVal::Number) refuse("carries no numeric `canvas`");
  if (!detail::truncEquals(cv->number, canvas))
    refuse("was baked on a " + detail::truncText(cv->number) + " canvas but this bundle composes on " +
           std::to_string(canvas) + " — refusing to deform a polygon onto a canvas it does not name");
}

float featherOf(const JVal& root) {
  const JVal* fp = member(root, "feather_px");
  if (!fp || fp->kind != JVal::Number) refuse("carries no numeric `feather_px`");
  // Also a positive value too small for a float feather.
  if (!(fp->number > 0.0) || !(static_cast<float>(fp->number) > 0.f)) {
    char buf[400];
    // %f writes the largest double with 309 integer digits; sign, point and six decimals bring it
    // to 317 characters, within the 400.
    std::snprintf(buf, sizeof buf, "%f", fp->number);
    refuse(std::string("declares feather_px ") + buf + ", which is not positive");
  }
  return static_cast<float>(fp->number);
}

// The nv x 2 template vertices, row by row.
std::vector<double> canonVertices(const JVal& root) {
  const JVal* uc = member(root, "u_canon");
  if (!uc || uc->kind != JVal::Array || uc->items.empty()) refuse("carries no non-empty `u_canon` array");
  std::vector<double> u;
  u.reserve(2 * uc->items.size());
  for (size_t i = 0; i < uc->items.size(); ++i) {
    const JVal& row = uc->items[i];
    if (row.kind != JVal::Array || row.items.size() != 2)
      refuse("u_canon row " + std::to_string(i) + " is not a 2-vector — this is not an nv x 2 template");
    // Vertices are scaled and rounded to pixels: an infinity or NaN has no pixel.
    if (!std::isfinite(row.items[0].number) || !std::isfinite(row.items[1].number))
      refuse("u_canon row " + std::to_string(i) + " is not a finite 2-vector");
    u.push_back(row.items[0].number);
    u.push_back(row.items[1].number);
  }
  return u;
}

// The keypoint rows the contour anchors on: the template's, or the default lip rows.
std::vector<int32_t> anchorRows(const JVal& root, bool hasMap) {
  std::vector<int32_t> rows(kDefaultLipIdx, kDefaultLipIdx + 4);
  if (const JVal* li = member(root, "lip_idx")) {
    if (li->kind != JVal::Array || li->items.empty()) refuse("carries a `lip_idx` that is not a non-empty array");
    rows = templateLipRows(*li);
    // The contour anchors on at most 8 rows; a map's own rows replace these.
    if (static_cast<int32_t>(rows.size()) > kMaxLipRows && !hasMap)
      refuse("lip_idx names " + std::to_string(rows.size()) +
             " keypoint rows, and a contour is anchored on 1..8");
  }
  return rows;
}

// A parsed map, before attachMap copies it. W is row-major: rows 2 * j and 2 * j + 1 give the x
// and y of vertex j, and each holds two coefficients per keypoint row, so 8 for the four default
// rows.
struct LipMap {
  std::vector<int32_t> rows;  // the keypoint rows the map reads
  std::vector<double> W, b;   // 2 nv x 2 rows.size() and 2 nv
};

// A "lip-map-v1" object for a template of nv vertices.
LipMap readLipMap(const JVal& m, int32_t nv, int32_t canvas) {
  if (m.kind != JVal::Object) refuse("lip_map is not a JSON object");
  const JVal* schema = member(m, "schema");
  if (!schema || schema->kind != JVal::String || schema->text != kMapSchema)
    refuse("lip_map declares schema '" +
           (schema && schema->kind == JVal::String ? schema->text : std::string("?")) + "', not '" +
           kMapSchema + "' — this runtime cannot evaluate it");
  const JVal* kind = member(m, "kind");
  if (!kind || kind->kind != JVal::String || kind->text != kMapKind)
    refuse(std::string("lip_map kind is not '") + kMapKind + "'");
  LipMap map;
  map.rows.assign(kDefaultLipIdx, kDefaultLipIdx + 4);
  if (const JVal* li = member(m, "lip_idx")) {
    if (li->kind != JVal::Array || li->items.empty() || li->items.size() > static_cast<size_t>(kMaxLipRows))
      refuse("lip_map lip_idx is not 1..8 kd rows");
    map.rows.clear();
    for (const JVal& it : li->items) {
      const double v = it.number;
      // Stricter than templateLipRows: 17.5 is refused here, while the template's own lip_idx
      // would read it as 17.
      if (it.kind != JVal::Number || !(v >= 0.0 && v <= 20.0) || v != std::floor(v))
        refuse("lip_map lip_idx names a row outside 0..20");
      map.rows.push_back(static_cast<int32_t>(v));
    }
  }
  const JVal* Wv = member(m, "W");
  const JVal* bv = member(m, "b");
  if (!Wv || !bv || Wv->kind != JVal::Array || bv->kind != JVal::Array) refuse("lip_map carries no W/b arrays");
  const size_t rowsWant = 2 * static_cast<size_t>(nv);
  if (Wv->items.size() != rowsWant || bv->items.size() != rowsWant)
    refuse("lip_map W/b have " + std::to_string(Wv->items.size()) + "/" + std::to_string(bv->items.size()) +
           " rows, not 2*nv=" + std::to_string(rowsWant));
  const size_t cols = 2 * map.rows.size();
  map.W.reserve(rowsWant * cols);
  map.b.reserve(rowsWant);
  for (size_t r = 0; r < rowsWant; ++r) {
    const JVal& row = Wv->items[r];
    if (row.kind != JVal::Array || row.items.size() != cols)
      refuse("lip_map W row " + std::to_string(r) + " is not " + std::to_string(cols) + " wide");
    for (const JVal& it : row.items) {
      if (it.kind != JVal::Number || !std::isfinite(it.number)) refuse("lip_map carries a non-finite coefficient");
      map.W.push_back(it.number);
    }
    const JVal& bi = bv->items[r];
    if (bi.kind != JVal::Number || !std::isfinite(bi.number)) refuse("lip_map carries a non-finite coefficient");
    map.b.push_back(bi.number);
  }
  // Optional, unlike the template's own canvas, but it must match when present because the map
  // yields offsets in pixels.
  if (const JVal* mc = member(m, "canvas")) {
    if (mc->kind != JVal::Number || !detail::truncEquals(mc->number, canvas))
      refuse("lip_map was fitted on another canvas than this bundle composes on");
  }
  return map;
}

}  // namespace

// Repeats the range checks of the JSON path, since raw arrays can be passed in directly. They let
// polygon use fixed arrays of eight anchors and let box read the first vertex. The arrays are
// copied, so the caller keeps its own.
LipContour::LipContour(int32_t canvas_, float feather_px_, const double* u_canon_, int32_t nv_,
                       const int32_t* lip_idx_, int32_t n_lip)
    : canvas(canvas_), feather_px(feather_px_), nv(nv_) {
  if (canvas_ < 1) refuse("canvas " + std::to_string(canvas_) + " is not a positive pixel size");
  if (!(feather_px_ > 0.f)) refuse("feather_px is not positive");
  if (nv_ < 1 || !u_canon_) refuse("carries no non-empty `u_canon` array");
  if (n_lip < 1 || n_lip > kMaxLipRows || !lip_idx_)
    refuse("lip_idx names " + std::to_string(n_lip) + " keypoint rows, and a contour is anchored on 1..8");
  for (int32_t i = 0; i < n_lip; ++i)
    if (lip_idx_[i] < 0 || lip_idx_[i] >= kKdRows)
      refuse("lip_idx names keypoint row " + std::to_string(lip_idx_[i]) + ", and a kd row is 0..20");
  u_canon.assign(u_canon_, u_canon_ + 2 * static_cast<size_t>(nv_));
  for (int32_t i = 0; i < nv_; ++i)
    if (!std::isfinite(u_canon[2 * i]) || !std::isfinite(u_canon[2 * i + 1]))
      refuse("u_canon row " + std::to_string(i) + " is not a finite 2-vector");
  lip_idx.assign(lip_idx_, lip_idx_ + n_lip);
}

LipContour::~LipContour() = default;

// Replaces the anchor rows along with the map, since column pair i of W multiplies the offset of
// lip_idx[i]. All checks come before the first assignment, so a refused map leaves the contour as
// it was. A non-zero map_cols is what turns polygon to the map.
void LipContour::attachMap(const double* W_, const double* b_, int32_t rows, int32_t cols,
                           const int32_t* lip_idx_, int32_t n_lip) {
  if (rows != 2 * nv || n_lip < 1 || n_lip > kMaxLipRows || cols != 2 * n_lip || !W_ || !b_ || !lip_idx_)
    refuse("lip_map shape does not match the template");
  for (int32_t i = 0; i < n_lip; ++i)
    if (lip_idx_[i] < 0 || lip_idx_[i] >= kKdRows) refuse("lip_map lip_idx names a row outside 0..20");
  W.assign(W_, W_ + static_cast<size_t>(rows) * cols);
  b.assign(b_, b_ + rows);
  map_cols = cols;
  lip_idx.assign(lip_idx_, lip_idx_ + n_lip);
}

// Checks the header before reading geometry, so a template for another format or canvas fails with
// that reason first. The vertices are needed even with a map, because their count fixes how many
// rows W and b must have.
LipContour LipContour::fromTemplateJson(const std::string& text, int32_t canvas) {
  const JVal root = parseTemplate(text);
  checkTemplateHeader(root, canvas);
  const float feather = featherOf(root);
  const std::vector<double> u = canonVertices(root);
  const int32_t nv = static_cast<int32_t>(u.size() / 2);
  const JVal* mapVal = member(root, "lip_map");
  const std::vector<int32_t> rows = anchorRows(root, mapVal != nullptr);
  // Rows beyond eight only reach here when a map will replace them.
  const int32_t nBuild = std::min<int32_t>(static_cast<int32_t>(rows.size()), kMaxLipRows);
  LipContour lc(canvas, feather, u.data(), nv, rows.data(), nBuild);
  if (mapVal) {
    const LipMap map = readLipMap(*mapVal, nv, canvas);
    lc.attachMap(map.W.data(), map.b.data(), 2 * nv, static_cast<int32_t>(2 * map.rows.size()), map.rows.data(),
                 static_cast<int32_t>(map.rows.size()));
  }
  return lc;
}

// Reads the first two of the three floats in each anchor row of kd and writes 2 * nv doubles in
// canvas pixels. Without a map, the template is stretched on each axis by the anchors' largest
// distance from their mean; with one, each vertex is that mean plus a linear function of the
// anchor offsets.
void LipContour::polygon(const float* kd, double* verts) const {
  const int32_t k = static_cast<int32_t>(lip_idx.size());  // 1..8, held by the constructor and attachMap
  double px[kMaxLipRows], py[kMaxLipRows];
  double sumX = 0.0, sumY = 0.0;
  for (int32_t i = 0; i < k; ++i) {
    const int32_t r = lip_idx[i];
    // Maps -1 to 0 and 1 to the full canvas: on 512 pixels, 0.25 gives 1.25 * 512 * 0.5 = 320.
    px[i] = (static_cast<double>(kd[3 * r]) + 1.0) * canvas * 0.5;
    py[i] = (static_cast<double>(kd[3 * r + 1]) + 1.0) * canvas * 0.5;
    sumX += px[i];
    sumY += py[i];
  }
  const double cx = sumX / k, cy = sumY / k;
  if (map_cols == 0) {
    double sx = 0.0, sy = 0.0;
    for (int32_t i = 0; i < k; ++i) {
      sx = std::max(sx, std::fabs(px[i] - cx));
      sy = std::max(sy, std::fabs(py[i] - cy));
    }
    // A single anchor, or several at one point, has no spread; the polygon then shrinks to nearly
    // a point at the mean.
    sx = std::max(1e-6, sx);
    sy = std::max(1e-6, sy);
    for (int32_t j = 0; j < nv; ++j) {
      verts[2 * j] = sx * u_canon[2 * j] + cx;
      verts[2 * j + 1] = sy * u_canon[2 * j + 1] + cy;
    }
    return;
  }
  double d[2 * kMaxLipRows];
  for (int32_t i = 0; i < k; ++i) {
    // Offsets from the mean let the map follow moving lips: shifting all anchors together changes
    // cx and cy but not d.
    d[2 * i] = px[i] - cx;
    d[2 * i + 1] = py[i] - cy;
  }
  for (int32_t r = 0; r < 2 * nv; ++r) {
    const double* w = W.data() + static_cast<size_t>(r) * map_cols;
    double acc = b[r];
    for (int32_t c = 0; c < map_cols; ++c) acc += w[c] * d[c];
    verts[r] = ((r & 1) ? cy : cx) + acc;
  }
}

// Half-open pixel bounds of the polygon plus its feather, cut to the canvas. With a feather of 8
// the margin is 10, so x from 100.4 to 150.2 gives floor(90.4) = 90 and ceil(160.2) + 1 = 162.
// Starting from verts[0] relies on nv being at least 1.
Box LipContour::box(const double* verts) const {
  double minX = verts[0], maxX = verts[0], minY = verts[1], maxY = verts[1];
  for (int32_t j = 0; j < nv; ++j) {
    const double x = verts[2 * j], y = verts[2 * j + 1];
    if (!std::isfinite(x) || !std::isfinite(y)) return Box{};  // no pixel for this polygon
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
  const double m = static_cast<double>(feather_px) + 2.0;
  const double n = canvas;
  // Clamped into the canvas in double, so no conversion overflows; only empty boxes move.
  const double x0 = detail::clampD(std::floor(minX - m), 0.0, n);
  const double y0 = detail::clampD(std::floor(minY - m), 0.0, n);
  // The lower limit x0 prevents a negative width: with a feather of 8, a polygon starting at x =
  // 600 on a 512 canvas gives x0 = x1 = 512.
  const double x1 = detail::clampD(std::ceil(maxX + m) + 1.0, x0, n);
  const double y1 = detail::clampD(std::ceil(maxY + m) + 1.0, y0, n);
  return Box{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
             static_cast<int32_t>(y1)};
}

// Fills out, packed to the box at w bytes per row, with 255 inside and 0 outside. Two passes are
// needed: the even-odd fill leaves out horizontal edges and the polygon's bottom row, which the
// outline supplies.
void LipContour::fillScanline(const double* verts, const Box& bx, uint8_t* out) const {
  const int32_t w = bx.x1 - bx.x0, h = bx.y1 - bx.y0;
  if (w < 1 || h < 1) return;
  std::memset(out, 0, static_cast<size_t>(w) * h);
  if (nv == 0) return;

  std::vector<int64_t> vx(nv), vy(nv);
  for (int32_t j = 0; j < nv; ++j) {
    const double rx = detail::clampD(detail::roundHalfEven(verts[2 * j]), -kVertexLimit, kVertexLimit);
    const double ry = detail::clampD(detail::roundHalfEven(verts[2 * j + 1]), -kVertexLimit, kVertexLimit);
    // Coordinates become box-relative and may be negative or beyond w and h. Clipping a vertex
    // would bend its edges, so pixels are clipped instead.
    vx[j] = static_cast<int64_t>(rx) - bx.x0;
    vy[j] = static_cast<int64_t>(ry) - bx.y0;
  }

  // Outline.
  for (int32_t j = 1; j <= nv; ++j) {
    int64_t xa = vx[j - 1], ya = vy[j - 1], xb = vx[j % nv], yb = vy[j % nv];
    if (xb < xa) {
      std::swap(xa, xb);
      std::swap(ya, yb);
    }
    const int64_t dx = xb - xa, dy = yb - ya;
    const int64_t sy = dy < 0 ? -1 : 1;
    const int64_t ady = dy < 0 ? -dy : dy;
    const bool xMajor = dx >= ady;
    const int64_t major = xMajor ? dx : ady, minor = xMajor ? ady : dx;
    // Integer line stepping: a negative e means a minor step is due along with the major one. For
    // dx = 4 and dy = 2, e runs 0, -4, 0, -4, 0 and the pixels are (0,0), (1,0), (2,1), (3,1),
    // (4,2).
    int64_t e = major - 2 * minor;
    int64_t x = xa, y = ya;
    for (int64_t i = 0; i <= major; ++i) {
      if (x >= 0 && x < w && y >= 0 && y < h) out[y * w + x] = 255;
      // x never decreases and y moves one way: once past the box's far side nothing more lands.
      if (x >= w || (sy > 0 ? y >= h : y < 0)) break;
      if (xMajor) x += 1; else y += sy;
      if (e >= 0) {
        e -= 2 * minor;
      } else {
        e += 2 * (major - minor);
        if (xMajor) y += sy; else x += 1;
      }
    }
  }

  // Even-odd fill from 16.16 edge crossings at integer rows.
  struct Edge {
    int64_t yTop, yBot, xTop, slope;
  };
  std::vector<Edge> edges;
  edges.reserve(nv);
  int64_t rowLo = INT64_MAX, rowHi = INT64_MIN;
  for (int32_t j = 1; j <= nv; ++j) {
    int64_t xa = vx[j - 1], ya = vy[j - 1], xb = vx[j % nv], yb = vy[j % nv];
    // A horizontal edge would divide by zero in the slope, and the outline has already drawn it.
    if (ya == yb) continue;
    if (yb < ya) {
      std::swap(xa, xb);
      std::swap(ya, yb);
    }
    const int64_t xt = xa * 65536;
    edges.push_back({ya, yb, xt, (xb * 65536 - xt) / (yb - ya)});
    rowLo = std::min(rowLo, ya);
    rowHi = std::max(rowHi, yb);
  }
  if (edges.empty()) return;
  const int64_t yStart = std::max<int64_t>(rowLo, 0), yEnd = std::min<int64_t>(rowHi, h);
  std::vector<int64_t> cross;
  cross.reserve(edges.size());
  for (int64_t y = yStart; y < yEnd; ++y) {
    cross.clear();
    // An edge covers its top row but not its bottom one, so a vertex joining an upper and a lower
    // edge counts once, and a closed polygon has an even number of crossings in each row.
    for (const Edge& ed : edges)
      if (ed.yTop <= y && y < ed.yBot) cross.push_back(ed.xTop + (y - ed.yTop) * ed.slope);
    std::sort(cross.begin(), cross.end());
    uint8_t* row = out + y * w;
    for (size_t i = 0; i + 1 < cross.size(); i += 2) {
      // The left crossing rounds up and the right one down, so crossings at 2.5 and 5.25 fill
      // columns 3 to 5.
      const int64_t a = std::max<int64_t>((cross[i] + 65535) >> 16, 0);
      const int64_t c = std::min<int64_t>(cross[i + 1] >> 16, w - 1);
      for (int64_t x = a; x <= c; ++x) row[x] = 255;
    }
  }
}

// Writes into a canvas-wide float plane, touching only the pixels of bx that lie on the canvas: 1
// on the filled polygon, falling to 0 at a distance of feather_px. The distances come from two
// sweeps over the box-sized mask.
void LipContour::contourF32(const double* verts, const Box& bx, float* out) const {
  if (bx.empty()) return;
  const int32_t w = bx.x1 - bx.x0, h = bx.y1 - bx.y0;
  const size_t n = static_cast<size_t>(w) * h;
  if (boxMask.size() < n) boxMask.resize(n);
  if (boxDist.size() < n) boxDist.resize(n);
  fillScanline(verts, bx, boxMask.data());

  // Costs of a side step and a diagonal step: two columns across and one row down cost 0.955 +
  // 1.3693 = 2.3243, near the true 2.2361.
  const float a = 0.955f, c = 1.3693f;
  float* d = boxDist.data();
  const uint8_t* mk = boxMask.data();
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (mk[i]) {
        d[i] = 0.f;
        continue;
      }
      // Means that no filled pixel has been reached. With an empty fill it stays this large, and
      // the feather loop then writes 0.
      float v = 1e10f;
      if (y > 0) {
        if (x > 0) v = std::min(v, d[i - w - 1] + c);
        v = std::min(v, d[i - w] + a);
        if (x + 1 < w) v = std::min(v, d[i - w + 1] + c);
      }
      if (x > 0) v = std::min(v, d[i - 1] + a);
      d[i] = v;
    }
  // The first sweep read the row above and the left neighbour. This one reads the row below and
  // the right neighbour, and must run backwards so that those are already final.
  for (int32_t y = h - 1; y >= 0; --y)
    for (int32_t x = w - 1; x >= 0; --x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (mk[i]) continue;
      float v = d[i];
      if (y + 1 < h) {
        if (x + 1 < w) v = std::min(v, d[i + w + 1] + c);
        v = std::min(v, d[i + w] + a);
        if (x > 0) v = std::min(v, d[i + w - 1] + c);
      }
      if (x + 1 < w) v = std::min(v, d[i + 1] + a);
      d[i] = v;
    }

  for (int32_t y = 0; y < h; ++y) {
    if (bx.y0 + y < 0 || bx.y0 + y >= canvas) continue;  // a caller's box may leave the canvas
    float* o = out + static_cast<size_t>(bx.y0 + y) * canvas;
    for (int32_t x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const int32_t ox = bx.x0 + x;
      if (ox < 0 || ox >= canvas) continue;
      float t = 1.f - d[i] / feather_px;
      if (!(t > 0.f)) {
        // Zero is written rather than skipped because a reused canvas may hold an earlier
        // contour's value here.
        o[ox] = 0.f;
        continue;
      }
      t = std::min(t, 1.f);
      // Smoothstep, flat at both ends: a distance of 6 with a feather of 8 gives t = 0.25 and 2.5
      // * 0.0625 = 0.15625.
      o[ox] = (3.f - 2.f * t) * (t * t);
    }
  }
}

// Clears the whole canvas first, because contourF32 leaves pixels outside the box alone and writes
// nothing for an empty box.
void LipContour::contourF32Canvas(const float* kd, float* out) const {
  std::memset(out, 0, sizeof(float) * static_cast<size_t>(canvas) * canvas);
  std::vector<double> verts(2 * static_cast<size_t>(nv));
  polygon(kd, verts.data());
  contourF32(verts.data(), box(verts.data()), out);
}

// An empty contour box delivers an all-zero mask. canvasScratch is not cleared and may hold old
// values outside L, so L is passed along with it.
void LipContour::deliveredU8(const float* kd, const UnifiedPi& pi, uint8_t* out) const {
  std::memset(out, 0, static_cast<size_t>(canvas) * canvas);
  std::vector<double> verts(2 * static_cast<size_t>(nv));
  polygon(kd, verts.data());
  const Box L = box(verts.data());
  if (L.empty()) return;
  const size_t n = static_cast<size_t>(canvas) * canvas;
  if (canvasScratch.size() < n) canvasScratch.resize(n);
  contourF32(verts.data(), L, canvasScratch.data());
  pi.piU8ShrunkBy(kd, canvasScratch.data(), L, out);
}

// Lowers a canvas mask to the contour inside support and returns whether a non-zero byte is left
// there. Bytes outside support are not touched, so support must cover the whole mask for the cut
// to be complete.
bool LipContour::shrinkU8InPlace(const float* kd, const Box& support, uint8_t* pi) const {
  const Box S{std::clamp(support.x0, 0, canvas), std::clamp(support.y0, 0, canvas),
              std::clamp(support.x1, 0, canvas), std::clamp(support.y1, 0, canvas)};
  std::vector<double> verts(2 * static_cast<size_t>(nv));
  polygon(kd, verts.data());
  const Box L = box(verts.data());
  // Only this overlap needs a per-pixel minimum: with support columns 10 to 49 and contour columns
  // 20 to 39, columns 10 to 19 and 40 to 49 are simply zeroed.
  const Box I{std::max(S.x0, L.x0), std::max(S.y0, L.y0), std::min(S.x1, L.x1), std::min(S.y1, L.y1)};
  auto zeroCols = [&](int32_t y, int32_t from, int32_t to) {
    if (to > from) std::memset(pi + static_cast<size_t>(y) * canvas + from, 0, static_cast<size_t>(to - from));
  };
  if (L.empty() || I.empty()) {
    for (int32_t y = S.y0; y < S.y1; ++y) zeroCols(y, S.x0, S.x1);
    return false;
  }
  const size_t n = static_cast<size_t>(canvas) * canvas;
  if (canvasScratch.size() < n) canvasScratch.resize(n);
  contourF32(verts.data(), L, canvasScratch.data());
  bool any = false;
  for (int32_t y = S.y0; y < S.y1; ++y) {
    if (y < I.y0 || y >= I.y1) {
      zeroCols(y, S.x0, S.x1);
      continue;
    }
    zeroCols(y, S.x0, I.x0);
    zeroCols(y, I.x1, S.x1);
    uint8_t* row = pi + static_cast<size_t>(y) * canvas;
    const float* cr = canvasScratch.data() + static_cast<size_t>(y) * canvas;
    for (int32_t x = I.x0; x < I.x1; ++x) {
      const uint8_t q = detail::unitToByte(cr[x]);
      // The smaller byte wins, so the contour can cut the mask but not raise it.
      if (q < row[x]) row[x] = q;
      any = any || row[x] != 0;
    }
  }
  return any;
}

bool LipContour::deliveredU8AndShift(const float* kd, const UnifiedPi& pi, const double* target,
                                     uint8_t* out, int32_t* dy, int32_t* dx) const {
  const bool shifted = pi.piU8AndShift(kd, target, out, dy, dx);
  // Runs after the shift, which is therefore found on the uncut mask. It is a separate statement
  // because joining the two calls with && would leave out uncut whenever the shift call returned
  // false.
  const bool kept = shrinkU8InPlace(kd, pi.supportBox(kd), out);
  return shifted && kept;
}

}  // namespace qv::tessera
