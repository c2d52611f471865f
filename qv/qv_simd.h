// Per-processor kernels (C++): each kernel is compiled once per x86 instruction-set level into
// qv::simd::N_<LEVEL>::Name and reached through qv::simd::name, which calls the best level the
// processor runs. Every level gives the same bits for finite inputs.
//
//   #include <qv/qv_simd.h>
//
//   void toHalf(const float* src, uint16_t* half, size_t n) {
//     qv::simd::f32ToF16(src, half, n);                  // IEEE binary16, round to nearest even
//     qv::simd::N_AVX2::F32ToF16(src, half, n);          // one level's copy, for checks and benchmarks
//     std::printf("%s\n", qv::simd::target());           // "AVX2", "AVX3_SPR", ...
//   }
//
// A kernel file of its own (outside this header) declares its copies with
//   namespace qv::simd { QV_SIMD_DECLARE_LEVELS(void, MyKernel, const float* src, size_t n) }
// defines qv::simd::HWY_NAMESPACE::MyKernel after including hwy/foreach_target.h, and in its
// HWY_ONCE block writes HWY_EXPORT(MyKernel) and a dispatcher calling HWY_DYNAMIC_DISPATCH(MyKernel).
#ifndef QV_SIMD_H
#define QV_SIMD_H

#include <cstddef>
#include <cstdint>

#include "qv/qv_api.h"

// The eight levels, best first. X(LEVEL, args...) is expanded once per level.
#define QV_SIMD_LEVELS(X, ...)                                                             \
  X(AVX10_2, __VA_ARGS__) X(AVX3_SPR, __VA_ARGS__) X(AVX3_ZEN4, __VA_ARGS__)               \
  X(AVX3_DL, __VA_ARGS__) X(AVX3, __VA_ARGS__) X(AVX2, __VA_ARGS__) X(SSE4, __VA_ARGS__)   \
  X(SSSE3, __VA_ARGS__)
#define QV_SIMD_DECLARE_ONE_(LEVEL, RET, NAME, ...) \
  namespace N_##LEVEL {                             \
  QV_API RET NAME(__VA_ARGS__);                     \
  }
// Declares the exported copy RET N_<LEVEL>::NAME(params) of every level (use inside qv::simd).
#define QV_SIMD_DECLARE_LEVELS(RET, NAME, ...) \
  QV_SIMD_LEVELS(QV_SIMD_DECLARE_ONE_, RET, NAME, __VA_ARGS__)

namespace qv::simd {

// Name of the processor's best level as Highway names it ("AVX2", "SSE4", ...); a static text.
// Runs Highway's detection, which records the same choice the dispatchers make.
QV_API const char* target();

// dst[i] = binary16 rounding of src[i] (nearest, ties to even; overflow gives infinity, subnormals
// kept, NaN gives a quiet NaN).
QV_API void f32ToF16(const float* src, uint16_t* dst, size_t n);
// dst[i] = exact float value of the binary16 src[i].
QV_API void f16ToF32(const uint16_t* src, float* dst, size_t n);
// out[i] = h(a[i]) * b[i], h rounding to binary16 and back; one float multiplication.
QV_API void roundF16Mul(const float* a, const float* b, float* out, size_t n);
// n interleaved RGB pixels to three binary16 planes dst, dst + stride, dst + 2 * stride of
// byte / 255.0f each; stride (in values) must be at least n. Nothing else is written.
QV_API void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t stride, size_t n);

// Retrieval terms over two binary16 windows a, b of three planes of n values (channel c of item i at
// c * n + i): the sum, in item order, of weighted binary16-rounded mean absolute differences.
// Pooled: binary16 weights and every weighted item rounded to binary16.
QV_API float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* w16, size_t n);
// Exact: float weights, items with a zero weight skipped, weighted items not rounded.
QV_API float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* w, size_t n);
// Exact term of the items begin to end - 1 only; n still separates the planes.
QV_API float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* w, size_t n,
                                    size_t begin, size_t end);

// 3x3 convolution, stride 1, one-pixel zero border, float NCHW: writes the output planes
// idx = n * Cout + oc for idx in [begin, end) of out (N x Cout planes of H x W) from in (N x Cin x H x W),
// weights w [Cout][Cin][3][3] and bias b [Cout]. N is not read; Cout < 1 or begin >= end writes nothing.
// Keeps a thread-local padded copy of one input sample.
QV_API void conv3x3Range(const float* in, int N, int Cin, int H, int W, const float* w, const float* b,
                         int Cout, float* out, int begin, int end);

// The per-level copies of the kernels above, with the same arguments.
QV_SIMD_DECLARE_LEVELS(void, F32ToF16, const float* src, uint16_t* dst, size_t n)
QV_SIMD_DECLARE_LEVELS(void, F16ToF32, const uint16_t* src, float* dst, size_t n)
QV_SIMD_DECLARE_LEVELS(void, RoundF16Mul, const float* a, const float* b, float* out, size_t n)
QV_SIMD_DECLARE_LEVELS(void, Rgb8ToPlanarF16, const uint8_t* rgb, uint16_t* dst, size_t stride, size_t n)
QV_SIMD_DECLARE_LEVELS(float, RetrieveTermPooled, const uint16_t* a, const uint16_t* b,
                       const uint16_t* w16, size_t n)
QV_SIMD_DECLARE_LEVELS(float, RetrieveTermExact, const uint16_t* a, const uint16_t* b, const float* w,
                       size_t n)
QV_SIMD_DECLARE_LEVELS(float, RetrieveTermExactRange, const uint16_t* a, const uint16_t* b,
                       const float* w, size_t n, size_t begin, size_t end)
QV_SIMD_DECLARE_LEVELS(void, Conv3x3Range, const float* in, int N, int Cin, int H, int W,
                       const float* w, const float* b, int Cout, float* out, int begin, int end)

}  // namespace qv::simd

#endif
