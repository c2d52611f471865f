// Paste stage (C++): a rendered face crop back into its driver frame.
//
//   #include <qv/qv_bundle.h>
//   #include <qv/qv_paste.h>
//
//   void paste(const qv::Manifest& manifest, std::vector<uint8_t> maskBytes, const float* crop,
//              const float* M, uint8_t* rgb) {
//     qv::Paste paste(std::move(maskBytes), 512, manifest.unsharp);   // throws std::runtime_error
//     paste.composite(crop, 255.0f, M, rgb, 1920, 1080);                // crop: 3 planes of 512 x 512
//   }
//
// The crop is planar float RGB, side x side per plane, nominally 0..1; M is the paste transform
// (a, b, c, d, e, f) taking crop pixel (x, y) to frame pixel (a x + b y + c, d x + e y + f); the frame
// is 8-bit RGB, W x H, rows of W * 3 bytes. The crop is sharpened with an unsharp mask, resampled
// through the inverse of M and blended under the paste mask (0 keeps the frame, 255 takes the crop).
// QV_PASTE_FAST (1 bicubic, 2 bilinear, else Lanczos) and QV_PASTE_KSIZE (a smaller odd kernel) are
// read at construction.
#ifndef QV_PASTE_H
#define QV_PASTE_H

#include <cstdint>
#include <vector>

#include "qv/qv_api.h"
#include "qv/qv_simd.h"

namespace qv {

// The unsharp mask the crop is sharpened with before the paste.
struct QV_API Unsharp {
  float amount = 1.3f;
  float sigma = 2.0f;
  int32_t ksize = 13;
};

// One composite at a time: the work buffers are shared scratch. The passes run on the calling
// thread's worker pool.
class QV_API Paste {
 public:
  // Takes the mask over (side x side bytes). Throws on a bad mask size, an even kernel size, a
  // kernel wider than the crop can mirror, a zero or NaN sigma and a non-finite amount.
  Paste(std::vector<uint8_t> mask, int32_t side, const Unsharp& unsharp);
  ~Paste();

  // Pastes scale x crop into rgb through M. Leaves the frame untouched when M is singular, not finite
  // or too degenerate to invert in fixed point, or when the crop misses the frame. Throws
  // "paste: side > 1024" before writing anything when the crop is too large.
  void composite(const float* crop, float scale, const float* M, uint8_t* rgb, int32_t W, int32_t H);

 private:
  void fillPlanes(const float* crop, float scale);
  void unsharpPlane(std::vector<float>& plane);
  void compositeTail(uint8_t* rgb, int32_t W, int32_t x0, int32_t x1, int32_t y0, int32_t y1, double uStep,
                     double vStep, double uBase, double vBase);

  int32_t side;
  int32_t ksize;
  int32_t paddedSide;
  float amount;
  int32_t fast;
  std::vector<uint8_t> mask;
  std::vector<float> gauss;
  std::vector<float> lanczosPhases;
  std::vector<float> bilinearPhases;
  std::vector<float> bicubicPhases;
  std::vector<float> planes[3];
  std::vector<float> padded;
  std::vector<float> blurRows;
  std::vector<float> rgbx;
  std::vector<int32_t> colU, colV;
};

}  // namespace qv

namespace qv::simd {

// Pastes frame pixels x0..x1 of one row (dst: the row's first byte, 3 bytes per pixel) from the
// sharpened crop rgbx (side x side pixels of R, G, B, 0 floats) with an 8 x 8 Lanczos filter, under
// the bilinearly sampled mask. Crop position of pixel X: U = colU[X - x0] + rowU, V = colV[X - x0] + rowV,
// 10 fractional bits; pixels outside [-1, side) on either axis and pixels of alpha 0 keep their bytes.
// lanczosPhases and bilinearPhases hold 32 rows of 8 and 2 weights. Writes nothing when x0 > x1.
QV_API void pasteLanczos8Row(const float* rgbx, int32_t side, const uint8_t* mask, const float* lanczosPhases,
                             const float* bilinearPhases, const int32_t* colU, const int32_t* colV, int32_t rowU,
                             int32_t rowV, int32_t x0, int32_t x1, uint8_t* dst);

QV_SIMD_DECLARE_LEVELS(void, PasteLanczos8Row, const float* rgbx, int32_t side, const uint8_t* mask,
                       const float* lanczosPhases, const float* bilinearPhases, const int32_t* colU,
                       const int32_t* colV, int32_t rowU, int32_t rowV, int32_t x0, int32_t x1, uint8_t* dst)

}  // namespace qv::simd

#endif
