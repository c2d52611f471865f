// The "com.corvatel" domain: GridSampleFast (bilinear, border, align_corners 0) and WarpDirector
// (Catmull-Rom warp of the director's source), both on the session's intra-op threads in bands of 16 rows.
#include <immintrin.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/qv_custom_ops.h"
#include "render/gridsample_fast_internal.h"

namespace qv {
namespace gsf {

namespace {

// floor(v) limited to [-1, n]: the clamped taps are the same as from the unlimited value, and the
// conversion stays defined for huge or NaN coordinates (NaN takes -1).
inline int tapBase(float floored, int n) {
  // The comparison is false for NaN, which is how NaN reaches -1. With n = 4, a floor of -7
  // becomes -1 and its taps -1 and 0 both clamp to 0; a floor of 9 becomes 4 and its taps 4 and 5
  // both clamp to 3.
  float f = floored >= -1.0f ? floored : -1.0f;
  if (f > static_cast<float>(n)) f = static_cast<float>(n);
  return static_cast<int>(f);
}

// Border rule: a tap outside the image repeats the edge pixel. Needs n >= 1, which the kernels
// check before they sample.
inline int clampIndex(int v, int n) { return v < 0 ? 0 : (v > n - 1 ? n - 1 : v); }

// One output pixel, plain form: every product and sum rounded on its own.
inline void samplePlain(const float* X, size_t plane, int C, int H, int W, float gx, float gy, float* out,
                        size_t outPlane) {
  // With align_corners 0 the grid's -1 and 1 are the outer edges of the border pixels, not their
  // centres. For W = 4, gx = -1 gives -0.5, gx = 0 gives 1.5 (halfway between pixels 1 and 2) and
  // gx = 1 gives 3.5.
  const float ix = ((gx + 1.0f) * 0.5f) * static_cast<float>(W) - 0.5f;
  const float iy = ((gy + 1.0f) * 0.5f) * static_cast<float>(H) - 0.5f;
  const float flx = std::floor(ix), fly = std::floor(iy);
  // The fractions come from the unlimited floor. Past the border both taps are the same pixel, so
  // the split between them hardly matters. A NaN or infinite coordinate gives NaN weights and so a
  // NaN output, though its reads stay inside the image.
  const float fx = ix - flx, fy = iy - fly;
  const int x0 = tapBase(flx, W), y0 = tapBase(fly, H);
  const int xa = clampIndex(x0, W), xb = clampIndex(x0 + 1, W);
  const int ya = clampIndex(y0, H), yb = clampIndex(y0 + 1, H);
  const float wTL = (1.0f - fx) * (1.0f - fy), wTR = fx * (1.0f - fy);
  const float wBL = (1.0f - fx) * fy, wBR = fx * fy;
  const size_t tl = static_cast<size_t>(ya) * W + xa, tr = static_cast<size_t>(ya) * W + xb;
  const size_t bl = static_cast<size_t>(yb) * W + xa, br = static_cast<size_t>(yb) * W + xb;
  for (int c = 0; c < C; ++c) {
    const float* p = X + c * plane;
    // The order of the sums is part of the result, since float addition is not associative.
    // sampleFused8 starts from the top right product instead, so the two forms can differ in the
    // last bits.
    out[c * outPlane] = ((p[tl] * wTL + p[tr] * wTR) + p[bl] * wBL) + p[br] * wBR;
  }
}

__attribute__((target("avx2,fma"))) inline __m256i tapBase8(__m256 floored, __m256 hi) {
  // max/min return their second operand for a NaN lane, so NaN becomes -1 as in tapBase.
  const __m256 f = _mm256_min_ps(_mm256_max_ps(floored, _mm256_set1_ps(-1.0f)), hi);
  // The value is already whole, so truncation loses nothing; the limits keep it within the 32-bit
  // range.
  return _mm256_cvttps_epi32(f);
}

__attribute__((target("avx2,fma"))) inline __m256i clamp8(__m256i v, __m256i hi) {
  return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), hi);
}

// Eight output pixels, fused form.
__attribute__((target("avx2,fma"))) void sampleFused8(const float* X, size_t plane, int C, int H, int W,
                                                      const float* g, float* out, size_t outPlane) {
  // The grid interleaves x and y, so eight pixels are 16 floats. The shuffle works within 128-bit
  // halves and yields x0 x1 x4 x5 | x2 x3 x6 x7; permuting the 64-bit pairs with 0xD8 (order 0, 2,
  // 1, 3) restores x0 to x7.
  const __m256 a = _mm256_loadu_ps(g), b = _mm256_loadu_ps(g + 8);
  const __m256 gx = _mm256_castpd_ps(
      _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8));
  // The same steps on the odd slots give y0 to y7.
  const __m256 gy = _mm256_castpd_ps(
      _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8));
  const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(-0.5f);
  // Same mapping as samplePlain with the 0.5 folded into the size. Halving is exact in binary
  // floats, so this costs no precision.
  const __m256 ix = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(gx, one), _mm256_set1_ps(W * 0.5f)), half);
  const __m256 iy = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(gy, one), _mm256_set1_ps(H * 0.5f)), half);
  const __m256 flx = _mm256_floor_ps(ix), fly = _mm256_floor_ps(iy);
  const __m256 fx = _mm256_sub_ps(ix, flx), fy = _mm256_sub_ps(iy, fly);
  const __m256i x0 = tapBase8(flx, _mm256_set1_ps(static_cast<float>(W)));
  const __m256i y0 = tapBase8(fly, _mm256_set1_ps(static_cast<float>(H)));
  const __m256i ones = _mm256_set1_epi32(1);
  const __m256i wHi = _mm256_set1_epi32(W - 1), hHi = _mm256_set1_epi32(H - 1);
  const __m256i xa = clamp8(x0, wHi), xb = clamp8(_mm256_add_epi32(x0, ones), wHi);
  const __m256i ya = clamp8(y0, hHi), yb = clamp8(_mm256_add_epi32(y0, ones), hHi);
  const __m256i wv = _mm256_set1_epi32(W);
  // Offsets are signed 32-bit because the gathers below take them so: H x W must fit an int.
  // GSFKernel refuses larger images; direct callers of the band functions have to keep the same
  // limit.
  const __m256i rowA = _mm256_mullo_epi32(ya, wv), rowB = _mm256_mullo_epi32(yb, wv);
  const __m256i tl = _mm256_add_epi32(rowA, xa), tr = _mm256_add_epi32(rowA, xb);
  const __m256i bl = _mm256_add_epi32(rowB, xa), br = _mm256_add_epi32(rowB, xb);
  const __m256 ofx = _mm256_sub_ps(one, fx), ofy = _mm256_sub_ps(one, fy);
  const __m256 wTL = _mm256_mul_ps(ofx, ofy), wTR = _mm256_mul_ps(fx, ofy);
  const __m256 wBL = _mm256_mul_ps(ofx, fy), wBR = _mm256_mul_ps(fx, fy);
  for (int c = 0; c < C; ++c) {
    const float* p = X + c * plane;
    // The first product is rounded by itself and the other three are fused into it. Changing which
    // corner comes first would change output bits. The gather scale of 4 turns float offsets into
    // bytes.
    __m256 acc = _mm256_mul_ps(_mm256_i32gather_ps(p, tr, 4), wTR);
    acc = _mm256_fmadd_ps(_mm256_i32gather_ps(p, tl, 4), wTL, acc);
    acc = _mm256_fmadd_ps(_mm256_i32gather_ps(p, bl, 4), wBL, acc);
    acc = _mm256_fmadd_ps(_mm256_i32gather_ps(p, br, 4), wBR, acc);
    _mm256_storeu_ps(out + c * outPlane, acc);
  }
}

}  // namespace

// Both features are needed, since the functions behind bandFused are compiled for the two together
// and would hit an illegal instruction without them.
bool hasFused() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

// The rows are clipped here, so callers may pass a last band that runs past the image: with Ho =
// 40 the band 32 to 48 ends at row 40.
void bandPlain(const float* X, const float* grid, float* out, int C, int H, int W, int Ho, int Wo, int r0, int r1) {
  const size_t plane = static_cast<size_t>(H) * W, outPlane = static_cast<size_t>(Ho) * Wo;
  for (int y = r0 < 0 ? 0 : r0; y < r1 && y < Ho; ++y)
    for (int x = 0; x < Wo; ++x) {
      const size_t o = static_cast<size_t>(y) * Wo + x;
      samplePlain(X, plane, C, H, W, grid[2 * o], grid[2 * o + 1], out + o, outPlane);
    }
}

void bandFused(const float* X, const float* grid, float* out, int C, int H, int W, int Ho, int Wo, int r0, int r1) {
  const size_t plane = static_cast<size_t>(H) * W, outPlane = static_cast<size_t>(Ho) * Wo;
  // Wo = 21 gives 16 fused columns and 5 plain ones. A ninth-to-last load would otherwise run into
  // the next row, or past the grid on the last one. The form depends on the column alone, so the
  // split into bands does not affect the output.
  const int wide = Wo / 8 * 8;
  for (int y = r0 < 0 ? 0 : r0; y < r1 && y < Ho; ++y) {
    const size_t row = static_cast<size_t>(y) * Wo;
    for (int x = 0; x < wide; x += 8) sampleFused8(X, plane, C, H, W, grid + 2 * (row + x), out + row + x, outPlane);
    for (int x = wide; x < Wo; ++x)
      samplePlain(X, plane, C, H, W, grid[2 * (row + x)], grid[2 * (row + x) + 1], out + row + x, outPlane);
  }
}

}  // namespace gsf

// Here the grid has the image's own size. Calls with disjoint row ranges write disjoint output, so
// they may run at the same time.
void gridsample_fast_band(const float* X, const float* grid, float* out, int C, int H, int W, int r0, int r1) {
  if (gsf::hasFused()) gsf::bandFused(X, grid, out, C, H, W, H, W, r0, r1);
  else gsf::bandPlain(X, grid, out, C, H, W, H, W, r0, r1);
}

void gridsample_fast(const float* X, const float* grid, float* out, int C, int H, int W) {
  gridsample_fast_band(X, grid, out, C, H, W, 0, H);
}

namespace {

// The band functions turn an index into rows with this value and the Compute methods derive the
// band count from it; both must use the same one or rows are skipped.
constexpr int kBandRows = 16;
const char* const kDom = "com.corvatel";

// One batch item of a GridSampleFast node.
struct GsBand {
  const float* X;
  const float* grid;
  float* out;
  int C, H, W, Ho, Wo;
  // Asked once per Compute, so the bands of one run use the same form.
  bool fused;
};

// The row end may pass Ho in the last band; the gsf functions clip it.
void band_fn(void* args, size_t i) {
  const GsBand& b = *static_cast<const GsBand*>(args);
  const int r0 = static_cast<int>(i) * kBandRows;
  if (b.fused) gsf::bandFused(b.X, b.grid, b.out, b.C, b.H, b.W, b.Ho, b.Wo, r0, r0 + kBandRows);
  else gsf::bandPlain(b.X, b.grid, b.out, b.C, b.H, b.W, b.Ho, b.Wo, r0, r0 + kBandRows);
}

// One batch item of a WarpDirector node.
struct WarpBand {
  const float* image;
  const float* grid;
  // Scratch shared by the two passes: warp_planes_fn fills it, then warp_gather_fn reads it.
  float* planes;
  float* out;
  int W, H;
};

// Unlike band_fn, the end is cut to H before the call: H = 40 gives rows 0 to 16, 16 to 32 and 32
// to 40.
void warp_planes_fn(void* args, size_t i) {
  const WarpBand& b = *static_cast<const WarpBand*>(args);
  const int r0 = static_cast<int>(i) * kBandRows;
  if (r0 < b.H) warpDirectorPlanesBand(b.image, b.planes, b.W, b.H, r0, std::min(b.H, r0 + kBandRows));
}

// Receives the whole planes buffer rather than its own band's part, so the planes pass has to be
// complete before any gather band starts.
void warp_gather_fn(void* args, size_t i) {
  const WarpBand& b = *static_cast<const WarpBand*>(args);
  const int r0 = static_cast<int>(i) * kBandRows;
  if (r0 < b.H) warpDirectorGatherBand(b.planes, b.grid, b.out, b.W, b.H, r0, std::min(b.H, r0 + kBandRows));
}

// Zero passes, so an empty grid or a channel count of 0 is accepted; callers test separately for
// extents that must be at least 1.
bool fitsInt(int64_t v) { return v >= 0 && v <= INT32_MAX; }

std::string dimsText(const std::vector<int64_t>& d) {
  std::string s = "[";
  for (size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
  return s + "]";
}

}  // namespace

// Stateless: its compute may run concurrently with itself.
struct GSFKernel {
  void Compute(OrtKernelContext* context) {
    Ort::KernelContext ctx(context);
    Ort::ConstValue X = ctx.GetInput(0), grid = ctx.GetInput(1);
    const std::vector<int64_t> xd = X.GetTensorTypeAndShapeInfo().GetShape();
    const std::vector<int64_t> gd = grid.GetTensorTypeAndShapeInfo().GetShape();
    // The output takes the grid's size, as the standard operator's does; a grid of another batch or
    // layout would be read past its end.
    if (xd.size() != 4 || gd.size() != 4 || gd[0] != xd[0] || gd[3] != 2 || !fitsInt(xd[1]) ||
        !fitsInt(xd[2] * xd[3]) || !fitsInt(gd[1] * gd[2]) || xd[2] < 1 || xd[3] < 1)
      throw std::runtime_error("com.corvatel::GridSampleFast: image " + dimsText(xd) + " and grid " + dimsText(gd) +
                               " do not make [N, C, H, W] and [N, Ho, Wo, 2]");
    const int64_t N = xd[0];
    Ort::UnownedValue out = ctx.GetOutput(0, {N, xd[1], gd[1], gd[2]});
    GsBand b{X.GetTensorData<float>(), grid.GetTensorData<float>(), out.GetTensorMutableData<float>(),
             static_cast<int>(xd[1]), static_cast<int>(xd[2]), static_cast<int>(xd[3]),
             static_cast<int>(gd[1]), static_cast<int>(gd[2]), gsf::hasFused()};
    // Counts of floats, not bytes. They are size_t because the checks bound C and H x W
    // separately, and their product may exceed an int.
    const size_t item = static_cast<size_t>(b.C) * b.H * b.W, gridItem = static_cast<size_t>(b.Ho) * b.Wo * 2;
    const size_t outItem = static_cast<size_t>(b.C) * b.Ho * b.Wo;
    const float* X0 = b.X;
    const float* g0 = b.grid;
    float* o0 = b.out;
    // One GsBand is repointed for each batch item. That works because ParallelFor returns after
    // its bands have finished, so no worker still reads b when it changes.
    for (int64_t n = 0; n < N; ++n) {
      b.X = X0 + n * item;
      b.grid = g0 + n * gridItem;
      b.out = o0 + n * outItem;
      // The division rounds up: Ho = 40 gives 55 / 16 = 3 bands, and Ho = 0 gives none.
      ctx.ParallelFor(band_fn, static_cast<size_t>((b.Ho + kBandRows - 1) / kBandRows), 0, &b);
    }
  }
};

struct GSFOp : Ort::CustomOpBase<GSFOp, GSFKernel> {
  // The runtime asks for a kernel per node, and CustomOpBase deletes it when the session lets it
  // go.
  void* CreateKernel(const OrtApi&, const OrtKernelInfo*) const { return new GSFKernel(); }
  const char* GetName() const { return "GridSampleFast"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 2; }
  ONNXTensorElementDataType GetInputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

namespace {

// Keeps the second-difference planes of the last item; one kernel serves one run at a time.
struct WarpKernel {
  int32_t W = 0;
  int32_t H = 0;
  // Keeps its capacity between runs, so frames of the same size do not allocate again.
  std::vector<float> planes;

  void Compute(OrtKernelContext* context) {
    Ort::KernelContext ctx(context);
    Ort::ConstValue image = ctx.GetInput(0), grid = ctx.GetInput(1);
    const std::vector<int64_t> xd = image.GetTensorTypeAndShapeInfo().GetShape();
    const std::vector<int64_t> gd = grid.GetTensorTypeAndShapeInfo().GetShape();
    if (xd.size() != 4 || !fitsInt(xd[2] * xd[3]) || xd[2] < 1 || xd[3] < 1)
      throw std::runtime_error("com.corvatel::WarpDirector: image " + dimsText(xd) + " is not [N, 3, H, W]");
    // The output takes the image's shape, unlike GridSampleFast, whose output follows the grid.
    Ort::UnownedValue out = ctx.GetOutput(0, xd);
    W = static_cast<int32_t>(xd[3]);
    H = static_cast<int32_t>(xd[2]);
    // The item steps below are fixed at 3 x pixels, so another channel count would misplace each
    // following item.
    if (xd[1] != 3)
      throw std::runtime_error(
          "com.corvatel::WarpDirector: this node warps the director's 3-channel source and the graph handed it C=" +
          std::to_string(xd[1]) + ". REFUSING rather than writing a frame nobody asked for.");
    // Each output pixel reads the grid at its own position: a grid of another size would be read past its end.
    if (gd != std::vector<int64_t>{xd[0], xd[2], xd[3], 2})
      throw std::runtime_error("com.corvatel::WarpDirector: grid " + dimsText(gd) + " does not match image " +
                               dimsText(xd) + " as [N, H, W, 2]");
    const size_t pixels = static_cast<size_t>(W) * H;
    const float* X = image.GetTensorData<float>();
    const float* g = grid.GetTensorData<float>();
    float* o = out.GetTensorMutableData<float>();
    const size_t bands = static_cast<size_t>((H + kBandRows - 1) / kBandRows);
    for (int64_t n = 0; n < xd[0]; ++n) {
      // 12 floats per pixel. The size is the same for each item, so the resize acts at most once
      // per run; it must precede data(), which it can invalidate.
      planes.resize(pixels * 12);
      WarpBand b{X + n * 3 * pixels, g + n * 2 * pixels, planes.data(), o + n * 3 * pixels, W, H};
      // Two separate loops, not one: the first returns with the planes of the whole item written,
      // and the second then reads them.
      ctx.ParallelFor(warp_planes_fn, bands, 0, &b);
      ctx.ParallelFor(warp_gather_fn, bands, 0, &b);
    }
  }
};

struct WarpOp : Ort::CustomOpBase<WarpOp, WarpKernel> {
  void* CreateKernel(const OrtApi&, const OrtKernelInfo*) const { return new WarpKernel(); }
  const char* GetName() const { return "WarpDirector"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 2; }
  ONNXTensorElementDataType GetInputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

}  // namespace

// The domain stores the pointers and does not copy the operators, so they are static and outlive
// any session that uses them.
void domainOps(Ort::CustomOpDomain& d) {
  static const GSFOp gsf;
  static const WarpOp warp;
  d.Add(&gsf);
  d.Add(&warp);
}

// Session options refer to the domain without owning it, so a single instance lives for the
// process and is shared by the sessions. Its first construction is thread-safe, as for any
// function-local static.
Ort::CustomOpDomain& corvatelDomain() {
  // A throwing initialiser leaves the static unset, so the next call tries again.
  static Ort::CustomOpDomain domain = [] {
    Ort::CustomOpDomain d(kDom);
    domainOps(d);
    return d;
  }();
  return domain;
}

// Both register functions add the same domain with both operators, so one call is enough for a
// graph that uses the two.
void registerGridSampleFast(Ort::SessionOptions& o) { o.Add(corvatelDomain()); }
void registerWarpDirector(Ort::SessionOptions& o) { o.Add(corvatelDomain()); }

}  // namespace qv
