// The engine's own inference operators (C++): the "com.corvatel" domain (GridSampleFast, WarpDirector)
// and the "com.corvatel.int8" domain (Int8ConvVNNI), plus the plain kernels on float arrays.
//
//   #include <qv/qv_custom_ops.h>
//   #include <onnxruntime_cxx_api.h>
//
//   Ort::Session director(Ort::Env& env) {
//     Ort::SessionOptions o;
//     qv::registerGridSampleFast(o);     // GridSampleFast and WarpDirector, both
//     qv::registerInt8ConvVNNI(o);       // Int8ConvVNNI
//     return Ort::Session(env, "director.onnx", o);
//   }
//
//   void sample(const float* X, const float* grid, float* out, int C, int H, int W) {
//     qv::gridsample_fast(X, grid, out, C, H, W);   // one item, outside any session
//   }
//
// Tensors are float32, dense, row-major: X and out [C][H][W], grid [H][W][2] with (gx, gy) in -1..1
// across the image's outer edges (align_corners 0).
#ifndef QV_CUSTOM_OPS_H
#define QV_CUSTOM_OPS_H

#include "qv/qv_api.h"

namespace Ort {
struct SessionOptions;
struct CustomOpDomain;
}  // namespace Ort

namespace qv {

// The process-wide "com.corvatel" domain, made on the first call and kept until the library unloads.
// Throws the runtime's exception when the runtime refuses it; the next call tries again.
QV_API Ort::CustomOpDomain& corvatelDomain();

// Adds the GridSampleFast and then the WarpDirector description to d.
QV_API void domainOps(Ort::CustomOpDomain& d);

// Both add corvatelDomain() to o, so sessions built from o can run either operator.
QV_API void registerGridSampleFast(Ort::SessionOptions& o);
QV_API void registerWarpDirector(Ort::SessionOptions& o);

// Adds the process-wide "com.corvatel.int8" domain to o, making it on the first call.
QV_API void registerInt8ConvVNNI(Ort::SessionOptions& o);

// Bilinear sampling with border behaviour of one item: all rows, or output rows [max(r0, 0),
// min(r1, H)). On processors with AVX2 and FMA, columns below the last multiple of 8 take a fused
// multiply-add path that can differ from the rest in the last bits.
QV_API void gridsample_fast(const float* X, const float* grid, float* out, int C, int H, int W);
QV_API void gridsample_fast_band(const float* X, const float* grid, float* out, int C, int H, int W, int r0,
                                 int r1);

// Catmull-Rom sampling of a 3-channel item. Two passes: value and second-difference planes
// (12 floats per pixel, H x W x 12) for rows [r0, r1), then the gather for output rows [r0, r1),
// which needs the planes of the whole image. The one-pass forms need no scratch and give the same bits.
QV_API void warpDirectorPlanesBand(const float* X, float* planes, int W, int H, int r0, int r1);
QV_API void warpDirectorGatherBand(const float* planes, const float* grid, float* out, int W, int H, int r0,
                                   int r1);
QV_API void warpDirectorBand(const float* X, const float* grid, float* out, int W, int H, int r0, int r1);
QV_API void warpDirector(const float* X, const float* grid, float* out, int W, int H);

}  // namespace qv

#endif
