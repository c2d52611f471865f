// The Int8ConvVNNI output row: tiles of output pixels by 16 output channels over packed weights, with
// the tile shape and the 4-byte dot-product step as parameters, every pixel of the row through the
// tiles and the conversion to float written straight into the output planes. The row template is
// instantiated only in files compiled for AVX2 or wider, one per dot-product step with that step's
// instruction flags.
#ifndef QV_INT8CONV_TILE_H
#define QV_INT8CONV_TILE_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace qv::int8conv {

// Output channels of one block; a group of the packed weights is 64 bytes per block.
inline constexpr int kBlockChannels = 16;
// Pixels of one tile: four with 8-lane vectors, eight with 16-lane ones.
inline constexpr int kYmmPixels = 4;
inline constexpr int kZmmPixels = 8;

struct RowArgs {
  // [T][G][M16][4 bytes]: group g of tap t for output channel m, as the dot-product step reads it.
  const int8_t* packed;
  int32_t T, G, M, M16;
  const int32_t* zpTotals;  // [M16] zero point x the channel's weight sum
  const float* k;           // [M16] input scale x weight scale
  const float* bias;        // [M16]
  int32_t OW;
  size_t outPlane;          // OH x OW
};

// 32-bit lane j of v[i] becomes lane i of v[j].
__attribute__((target("avx2"))) inline void transpose8x8(__m256 v[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
  const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
  const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  v[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  v[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  v[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  v[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  v[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  v[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  v[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  v[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Rows of each dot-product step. The emulated and AVX-VNNI steps read bytes of four channels per
// group; the 16-bit steps read two channels as 16-bit values.
void rowEmulated(const RowArgs& a, const uint8_t* const* taps, float* out);
void rowMadd(const RowArgs& a, const uint8_t* const* taps, float* out);
// Needs AVX-512 F and BW.
void rowMadd512(const RowArgs& a, const uint8_t* const* taps, float* out);
// Needs AVX2 and AVX-VNNI.
void rowVnni(const RowArgs& a, const uint8_t* const* taps, float* out);
// Needs AVX-512 F, BW and VNNI.
void rowVnni512(const RowArgs& a, const uint8_t* const* taps, float* out);

#ifdef __AVX2__

// One output row. taps[(tile x T + t) x P + i] is the quantised pixel that tap t of pixel i of the
// tile reads (a row of zero points where the tap lies outside the image or the pixel past OW); out
// is the row's first value in output channel 0. Dot gives the vectors, the tile shape (P pixels by
// kVectors vectors of the block's channels), the dot-product step and the tile's conversion.
template <class Dot>
inline void convolveRow(const RowArgs& a, const uint8_t* const* taps, float* out) {
  using V = typename Dot::V;
  constexpr int P = Dot::kPixels, NV = Dot::kVectors;
  const int tiles = (a.OW + P - 1) / P;
  const size_t step = static_cast<size_t>(a.M16) * 4;
  for (int m0 = 0; m0 < a.M16; m0 += kBlockChannels) {
    for (int tile = 0; tile < tiles; ++tile) {
      V acc[P][NV];
#pragma GCC unroll 8
      for (int i = 0; i < P; ++i)
#pragma GCC unroll 2
        for (int j = 0; j < NV; ++j) acc[i][j] = Dot::zero();
      const uint8_t* const* px = taps + static_cast<size_t>(tile) * a.T * P;
      for (int t = 0; t < a.T; ++t, px += P) {
        const int8_t* w = a.packed + (static_cast<size_t>(t) * a.G * a.M16 + m0) * 4;
        const uint8_t* p[P];
#pragma GCC unroll 8
        for (int i = 0; i < P; ++i) p[i] = px[i];
        for (int g = 0; g < 4 * a.G; g += 4, w += step) {
          V wv[NV];
#pragma GCC unroll 2
          for (int j = 0; j < NV; ++j) wv[j] = Dot::load(w + j * (64 / NV));
#pragma GCC unroll 8
          for (int i = 0; i < P; ++i) {
            const V x = Dot::broadcast(p[i] + g);
#pragma GCC unroll 2
            for (int j = 0; j < NV; ++j) acc[i][j] = Dot::dot(acc[i][j], x, wv[j]);
          }
        }
      }
      const int ow = tile * P;
      Dot::finish(acc, a, m0, out + ow, a.OW - ow < P ? a.OW - ow : P);
    }
  }
}

// Tiles of four pixels, the block's 16 channels in two 8-lane vectors.
struct Ymm {
  using V = __m256i;
  static constexpr int kPixels = kYmmPixels, kVectors = 2;
  static V zero() { return _mm256_setzero_si256(); }
  static V load(const int8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static V broadcast(const uint8_t* p) {
    int32_t x;
    __builtin_memcpy(&x, p, 4);
    return _mm256_set1_epi32(x);
  }
  // (sum - zp x weight sum) once in float, times the scale product, then the bias (no fused step);
  // stores channel-major the first `valid` pixels of the channels below M.
  static void finish(const V acc[4][2], const RowArgs& a, int m0, float* out, int valid) {
    const __m128i mask = _mm_cmpgt_epi32(_mm_set1_epi32(valid), _mm_setr_epi32(0, 1, 2, 3));
    for (int h = 0; h < 2; ++h) {
      const int m = m0 + 8 * h;
      const __m256i zt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.zpTotals + m));
      const __m256 k = _mm256_loadu_ps(a.k + m), b = _mm256_loadu_ps(a.bias + m);
      __m256 v[4];
      for (int i = 0; i < 4; ++i) v[i] = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(acc[i][h], zt)), k), b);
      const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
      const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
      // c[j] holds channel j in its low half and channel j + 4 in its high half.
      const __m256 c[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE),
                           _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xEE)};
      for (int j = 0; j < 8 && m + j < a.M; ++j) {
        const __m128 x = j < 4 ? _mm256_castps256_ps128(c[j]) : _mm256_extractf128_ps(c[j - 4], 1);
        float* o = out + static_cast<size_t>(m + j) * a.outPlane;
        if (valid == kPixels) _mm_storeu_ps(o, x);
        else _mm_maskstore_ps(o, mask, x);
      }
    }
  }
};

#endif

#ifdef __AVX512BW__

// Tiles of eight pixels, the block's 16 channels in one 16-lane vector.
struct Zmm {
  using V = __m512i;
  static constexpr int kPixels = kZmmPixels, kVectors = 1;
  static V zero() { return _mm512_setzero_si512(); }
  static V load(const int8_t* p) { return _mm512_loadu_si512(p); }
  static V broadcast(const uint8_t* p) {
    int32_t x;
    __builtin_memcpy(&x, p, 4);
    return _mm512_set1_epi32(x);
  }
  // As Ymm: (sum - zp x weight sum) in float, times the scale product, then the bias;
  // channel-major stores of the first `valid` pixels of the channels below M.
  static void finish(const V acc[8][1], const RowArgs& a, int m0, float* out, int valid) {
    const __m512i zt = _mm512_loadu_si512(a.zpTotals + m0);
    const __m512 k = _mm512_loadu_ps(a.k + m0), b = _mm512_loadu_ps(a.bias + m0);
    __m256 half[2][8];
    for (int i = 0; i < 8; ++i) {
      const __m512 v = _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(acc[i][0], zt)), k), b);
      half[0][i] = _mm512_castps512_ps256(v);
      half[1][i] = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
    }
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    for (int h = 0; h < 2; ++h) {
      transpose8x8(half[h]);
      for (int j = 0; j < 8 && m0 + 8 * h + j < a.M; ++j) {
        float* o = out + static_cast<size_t>(m0 + 8 * h + j) * a.outPlane;
        if (valid == kPixels) _mm256_storeu_ps(o, half[h][j]);
        else _mm256_maskstore_ps(o, mask, half[h][j]);
      }
    }
  }
};

#endif

}  // namespace qv::int8conv

#endif
