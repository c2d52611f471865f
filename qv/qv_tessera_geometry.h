// Compose geometry of the teeth refinement (C++): the unified pi mask and the lip contour.
//
//   #include <qv/qv_tessera_geometry.h>
//
//   // kd: a driven keypoint frame; target: the canvas point (x, y) the mouth shift is taken from
//   bool mouthMask(const std::string& manifestText, const std::string& templateText, const float* kd,
//                  const double* target) {
//     auto pi = qv::tessera::UnifiedPi::fromManifestJson(manifestText, 512);        // throws
//     auto lc = qv::tessera::LipContour::fromTemplateJson(templateText, 512);       // throws
//     std::vector<uint8_t> mask(512 * 512);
//     int32_t dy = 0, dx = 0;
//     return lc.deliveredU8AndShift(kd, pi, target, mask.data(), &dy, &dx);
//   }
//
// A keypoint frame is 63 floats: 21 rows of (x, y, z), x and y from -1 to 1 across the crop. Canvas
// images are canvas x canvas, row-major, pixel (x, y) at y * canvas + x. Loading refuses with a
// std::runtime_error carrying the exact reason; the per-frame operations never throw and report an
// empty result through their return values (also for non-finite keypoints).
#ifndef QV_TESSERA_GEOMETRY_H
#define QV_TESSERA_GEOMETRY_H

#include <cstdint>
#include <string>
#include <vector>

#include "qv/qv_api.h"

namespace qv::tessera {

// Half-open pixel rectangle [x0, x1) x [y0, y1); empty when x1 <= x0 or y1 <= y0.
struct QV_API Box {
  int32_t x0 = 0;
  int32_t y0 = 0;
  int32_t x1 = 0;
  int32_t y1 = 0;

  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// The pi mask: max(lip ellipse, teeth gate ellipse x gate opening), as bytes on the square canvas.
// Immutable after construction; the const operations allocate their own temporaries, so one
// geometry may serve several threads.
class QV_API UnifiedPi {
 public:
  struct EllParams {
    float cx = 0.f;
    float cy = 0.f;
    float rx = 0.f;
    float ry = 0.f;
    float gain = 0.f;  // sqrt(rx ry) x 256: the feather spans 10 / gain of the normalised radius
  };

  // The geometry of the manifest's "unified"."pi" block for a compose canvas (canvas >= 1).
  static UnifiedPi fromManifestJson(const std::string& text, int32_t canvas);
  // The manifest geometry with pad_x, pad_y and down of the built-in corpus geometry ("v1", "v2",
  // "v3") whose canonical centroid over the n keypoint frames xs matches c_canon (canvas pixels);
  // its name goes to *chosen when chosen is not null.
  static UnifiedPi corpusFromManifestJson(const std::string& text, int32_t canvas, const float* xs,
                                          int32_t n, const double* c_canon, std::string* chosen);

  UnifiedPi(const UnifiedPi&) = default;
  UnifiedPi& operator=(const UnifiedPi&) = default;
  ~UnifiedPi();

  // Float masks over the whole canvas (out: canvas x canvas floats).
  void ellMask(const float* kd, float padX, float padY, float minX, float minY, float scale,
               float down, float* out) const;
  void lipMask(const float* kd, float* out) const;
  void propTeethGate(const float* kd, float* out) const;

  EllParams lipParams(const float* kd) const;
  EllParams gateParams(const float* kd, float* gate) const;  // *gate: the opening factor 0..1
  Box ellBox(const EllParams& p) const;                      // always inside the canvas
  Box supportBox(const float* kd) const;                     // holds every non-zero pi pixel

  // The pi mask over the whole canvas; piU8Boxed evaluates only the support box (zero elsewhere).
  void piU8(const float* kd, uint8_t* out) const;
  void piU8Boxed(const float* kd, uint8_t* out) const;

  // Mean column (cx) and row (cy) of the pixels of 128 or more, over the canvas or inside a box;
  // false, and nothing written, when there is none.
  bool piU8Centroid(const uint8_t* mask, double* cx, double* cy) const;
  bool piU8Centroid(const uint8_t* mask, const Box& box, double* cx, double* cy) const;

  // The pi mask limited by a contour image (canvas x canvas floats) inside box: where the contour
  // c > 0, 255 x min(1, c, pi value), rounded half to even; 0 elsewhere.
  void piU8ShrunkBy(const float* kd, const float* contour, const Box& box, uint8_t* out) const;

  // piU8Boxed into out; when the support box holds a pixel of 128 or more, the centroid's shift
  // from target (x, y) rounded half to even goes to *dy, *dx and the result is true. False, with
  // dy and dx untouched, otherwise (also when the shift is not a finite int32).
  bool piU8AndShift(const float* kd, const double* target, uint8_t* out, int32_t* dy,
                    int32_t* dx) const;

  // Mean pi centroid over n keypoint frames (63 floats apart); throws when pi is empty on all.
  void canonicalCentroid(const float* xs, int32_t n, double* cx, double* cy) const;

  int32_t canvas = 0;
  std::string mode;
  bool corner_recovery = false;
  float prop_gate_scale = 1.f;
  std::vector<int32_t> lip_idx;  // keypoint rows 0..20, at least one
  float pad_x = 0.f;
  float pad_y = 0.f;
  float down = 0.f;
  std::vector<float> gx;  // linspace(-1, 1, canvas): column coordinates
  std::vector<float> gy;  // the same for rows

 private:
  UnifiedPi() = default;
  struct Lips;
  Lips lips(const float* kd) const;
  float lipScale(const float* kd, const Lips& l, float rx, float ry) const;
  float piValue(const EllParams& L, const EllParams& G, float gate, int32_t x, int32_t y) const;
};

// A feathered mouth mask: the template polygon placed on the frame's lip keypoints, filled on the
// canvas and feathered outward by a chamfer distance. The const operations reuse scratch buffers,
// so one contour serves one call at a time.
class QV_API LipContour {
 public:
  // Parses and checks a "lip-template-v1" text for a compose canvas; refusals read
  // "lip_template.v1.json: <reason>".
  static LipContour fromTemplateJson(const std::string& text, int32_t canvas);

  // Copies the arrays (nv pairs, n_lip rows). Throws when canvas < 1, nv < 1, feather_px is not
  // > 0, a vertex is not finite, n_lip is not 1..8 or a row is not 0..20.
  LipContour(int32_t canvas, float feather_px, const double* u_canon, int32_t nv,
             const int32_t* lip_idx, int32_t n_lip);
  LipContour(const LipContour&) = default;
  LipContour(LipContour&&) = default;
  LipContour& operator=(const LipContour&) = default;
  LipContour& operator=(LipContour&&) = default;
  ~LipContour();

  // Attaches the linear map "lip-map-v1": rows = 2 nv, cols = 2 n_lip, 1 <= n_lip <= 8; the map's
  // rows replace lip_idx.
  void attachMap(const double* W, const double* b, int32_t rows, int32_t cols,
                 const int32_t* lip_idx, int32_t n_lip);

  void polygon(const float* kd, double* verts) const;        // nv (x, y) pairs, canvas pixels
  Box box(const double* verts) const;                        // polygon plus feather; empty when a
                                                             // vertex is not finite
  void fillScanline(const double* verts, const Box& box, uint8_t* out) const;  // box w x h bytes
  void contourF32(const double* verts, const Box& box, float* out) const;     // box pixels only
  void contourF32Canvas(const float* kd, float* out) const;  // whole canvas, zero outside the box

  // The pi mask limited by the contour (equals the mask deliveredU8AndShift writes).
  void deliveredU8(const float* kd, const UnifiedPi& pi, uint8_t* out) const;
  // Limits the compose mask pi (canvas x canvas) inside support by the contour; true when a pixel
  // of the overlap stays non-zero. Bytes outside support are untouched.
  bool shrinkU8InPlace(const float* kd, const Box& support, uint8_t* pi) const;
  // pi.piU8AndShift, then shrinkU8InPlace over pi's support box; true when both are.
  bool deliveredU8AndShift(const float* kd, const UnifiedPi& pi, const double* target, uint8_t* out,
                           int32_t* dy, int32_t* dx) const;

  int32_t canvas = 0;
  float feather_px = 0.f;
  int32_t nv = 0;
  std::vector<double> u_canon;
  std::vector<int32_t> lip_idx;
  std::vector<double> W;
  std::vector<double> b;
  int32_t map_cols = 0;

 private:
  mutable std::vector<uint8_t> boxMask;
  mutable std::vector<float> boxDist;
  mutable std::vector<float> canvasScratch;
};

}  // namespace qv::tessera

#endif
