// WarpDirector kernels: Catmull-Rom sampling of the 3-channel source as a bilinear gather of the value
// and second-difference planes, corrected by t(1 - t)/2 per axis. No fused multiply-add anywhere, so the
// bits do not depend on the processor.
#include <cmath>
#include <cstddef>

#include "qv/qv_custom_ops.h"

namespace qv {

namespace {

constexpr int kPlaneFloats = 12;  // 3 channels x (value, Dx, Dy, Dxy)

inline int clampIndex(int v, int n) { return v < 0 ? 0 : (v > n - 1 ? n - 1 : v); }

// The four plane values of pixel (y, x) of every channel, from its edge-replicated 3 x 3 neighbourhood.
inline void pixelPlanes(const float* X, int W, int H, int y, int x, float* rec) {
  const size_t plane = static_cast<size_t>(W) * H;
  const int ys[3] = {clampIndex(y - 1, H), y, clampIndex(y + 1, H)};
  const int xs[3] = {clampIndex(x - 1, W), x, clampIndex(x + 1, W)};
  for (int c = 0; c < 3; ++c) {
    const float* p = X + c * plane;
    float m[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[i][j] = p[static_cast<size_t>(ys[i]) * W + xs[j]];
    const float dy = (m[0][1] - (m[1][1] + m[1][1])) + m[2][1];
    float* r = rec + c * 4;
    r[0] = m[1][1];
    r[1] = (m[1][0] - (m[1][1] + m[1][1])) + m[1][2];
    r[2] = dy;
    r[3] = (((m[0][0] - (m[1][0] + m[1][0])) + m[2][0]) - (dy + dy)) + ((m[0][2] - (m[1][2] + m[1][2])) + m[2][2]);
  }
}

// Where one output pixel samples: the four corner taps, their bilinear weights and the corrections.
struct Taps {
  int y0, x0, y1, x1;
  float w00, w01, w10, w11, kx, ky;
};

// A clamped coordinate, its integer base and its fraction. NaN samples at 0 so every tap stays inside.
inline void clampAxis(float i, int n, int& i0, int& i1, float& frac) {
  const float c = i > 0.0f ? std::fmin(i, static_cast<float>(n - 1)) : 0.0f;
  i0 = static_cast<int>(std::floor(c));
  frac = c - static_cast<float>(i0);
  i1 = i0 < n - 1 ? i0 + 1 : n - 1;
}

inline Taps tapsAt(float gx, float gy, int W, int H) {
  const float ix = ((gx + 1.0f) * static_cast<float>(W) - 1.0f) * 0.5f;
  const float iy = ((gy + 1.0f) * static_cast<float>(H) - 1.0f) * 0.5f;
  const float fx = ix - std::floor(ix), fy = iy - std::floor(iy);
  Taps t;
  t.kx = ((1.0f - fx) * fx) * 0.5f;
  t.ky = ((1.0f - fy) * fy) * 0.5f;
  float bx, by;
  clampAxis(ix, W, t.x0, t.x1, bx);
  clampAxis(iy, H, t.y0, t.y1, by);
  t.w00 = (1.0f - bx) * (1.0f - by);
  t.w01 = bx * (1.0f - by);
  t.w10 = (1.0f - bx) * by;
  t.w11 = bx * by;
  return t;
}

// Accumulates the corner records in a fixed order and recombines them into the three channels.
inline void gatherPixel(const Taps& t, const float* p00, const float* p01, const float* p10, const float* p11,
                        float* out, size_t outPlane) {
  const float kxky = t.kx * t.ky;
  for (int c = 0; c < 3; ++c) {
    float a[4];
    for (int k = 0; k < 4; ++k) {
      const int i = c * 4 + k;
      float v = t.w00 * p00[i] + 0.0f;
      v = t.w01 * p01[i] + v;
      v = t.w10 * p10[i] + v;
      a[k] = t.w11 * p11[i] + v;
    }
    out[c * outPlane] = ((a[0] - t.kx * a[1]) - t.ky * a[2]) + kxky * a[3];
  }
}

}  // namespace

void warpDirectorPlanesBand(const float* X, float* planes, int W, int H, int r0, int r1) {
  for (int y = r0; y < r1; ++y)
    for (int x = 0; x < W; ++x)
      pixelPlanes(X, W, H, y, x, planes + (static_cast<size_t>(y) * W + x) * kPlaneFloats);
}

void warpDirectorGatherBand(const float* planes, const float* grid, float* out, int W, int H, int r0, int r1) {
  const size_t outPlane = static_cast<size_t>(W) * H;
  auto rec = [&](int y, int x) { return planes + (static_cast<size_t>(y) * W + x) * kPlaneFloats; };
  for (int y = r0; y < r1; ++y)
    for (int x = 0; x < W; ++x) {
      const size_t o = static_cast<size_t>(y) * W + x;
      const Taps t = tapsAt(grid[2 * o], grid[2 * o + 1], W, H);
      gatherPixel(t, rec(t.y0, t.x0), rec(t.y0, t.x1), rec(t.y1, t.x0), rec(t.y1, t.x1), out + o, outPlane);
    }
}

void warpDirectorBand(const float* X, const float* grid, float* out, int W, int H, int r0, int r1) {
  const size_t outPlane = static_cast<size_t>(W) * H;
  float p00[kPlaneFloats], p01[kPlaneFloats], p10[kPlaneFloats], p11[kPlaneFloats];
  for (int y = r0; y < r1; ++y)
    for (int x = 0; x < W; ++x) {
      const size_t o = static_cast<size_t>(y) * W + x;
      const Taps t = tapsAt(grid[2 * o], grid[2 * o + 1], W, H);
      pixelPlanes(X, W, H, t.y0, t.x0, p00);
      pixelPlanes(X, W, H, t.y0, t.x1, p01);
      pixelPlanes(X, W, H, t.y1, t.x0, p10);
      pixelPlanes(X, W, H, t.y1, t.x1, p11);
      gatherPixel(t, p00, p01, p10, p11, out + o, outPlane);
    }
}

void warpDirector(const float* X, const float* grid, float* out, int W, int H) {
  warpDirectorBand(X, grid, out, W, H, 0, H);
}

}  // namespace qv
