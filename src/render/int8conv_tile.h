// The Int8ConvVNNI output row: tiles of four output pixels by 16 output channels over packed weights,
// with the 4-byte dot-product step as a parameter, every pixel of the row through the tiles and the
// conversion to float written straight into the output planes. The row template is instantiated only
// in files compiled for AVX2, one per dot-product step with that step's instruction flags.
#ifndef QV_INT8CONV_TILE_H
#define QV_INT8CONV_TILE_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace qv::int8conv {

// Pixels and output channels of one tile: two 8-lane accumulators per pixel.
inline constexpr int kTilePixels = 4;
inline constexpr int kTileChannels = 16;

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

// Channel-major stores of eight channels of the tile's four pixels: v[i] holds pixel i.
inline void storeChannels(const __m256 v[4], float* out, size_t plane, int channels, int valid) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
  // c[j] holds channel j in its low half and channel j + 4 in its high half.
  const __m256 c[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE),
                       _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xEE)};
  const __m128i mask = _mm_cmpgt_epi32(_mm_set1_epi32(valid), _mm_setr_epi32(0, 1, 2, 3));
  for (int j = 0; j < 8 && j < channels; ++j) {
    const __m128 x = j < 4 ? _mm256_castps256_ps128(c[j]) : _mm256_extractf128_ps(c[j - 4], 1);
    float* o = out + static_cast<size_t>(j) * plane;
    if (valid == kTilePixels) _mm_storeu_ps(o, x);
    else _mm_maskstore_ps(o, mask, x);
  }
}

// One output row. taps[(tile x T + t) x 4 + i] is the quantised pixel that tap t of pixel i of the
// tile reads (a row of zero points where the tap lies outside the image or the pixel past OW); out
// is the row's first value in output channel 0.
template <class Dot>
inline void convolveRow(const RowArgs& a, const uint8_t* const* taps, float* out) {
  const int tiles = (a.OW + kTilePixels - 1) / kTilePixels;
  const size_t step = static_cast<size_t>(a.M16) * 4;
  for (int m0 = 0; m0 < a.M16; m0 += kTileChannels) {
    __m256i zt[2];
    __m256 k[2], b[2];
    for (int h = 0; h < 2; ++h) {
      zt[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.zpTotals + m0 + 8 * h));
      k[h] = _mm256_loadu_ps(a.k + m0 + 8 * h);
      b[h] = _mm256_loadu_ps(a.bias + m0 + 8 * h);
    }
    for (int tile = 0; tile < tiles; ++tile) {
      __m256i lo0 = _mm256_setzero_si256(), lo1 = lo0, lo2 = lo0, lo3 = lo0;
      __m256i hi0 = lo0, hi1 = lo0, hi2 = lo0, hi3 = lo0;
      const uint8_t* const* px = taps + static_cast<size_t>(tile) * a.T * kTilePixels;
      for (int t = 0; t < a.T; ++t, px += kTilePixels) {
        const int8_t* w = a.packed + (static_cast<size_t>(t) * a.G * a.M16 + m0) * 4;
        const uint8_t *p0 = px[0], *p1 = px[1], *p2 = px[2], *p3 = px[3];
        for (int g = 0; g < 4 * a.G; g += 4, w += step) {
          const __m256i wl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
          const __m256i wh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32));
          int32_t x0, x1, x2, x3;
          __builtin_memcpy(&x0, p0 + g, 4);
          __builtin_memcpy(&x1, p1 + g, 4);
          __builtin_memcpy(&x2, p2 + g, 4);
          __builtin_memcpy(&x3, p3 + g, 4);
          const __m256i b0 = _mm256_set1_epi32(x0), b1 = _mm256_set1_epi32(x1);
          const __m256i b2 = _mm256_set1_epi32(x2), b3 = _mm256_set1_epi32(x3);
          lo0 = Dot::dot(lo0, b0, wl);
          hi0 = Dot::dot(hi0, b0, wh);
          lo1 = Dot::dot(lo1, b1, wl);
          hi1 = Dot::dot(hi1, b1, wh);
          lo2 = Dot::dot(lo2, b2, wl);
          hi2 = Dot::dot(hi2, b2, wh);
          lo3 = Dot::dot(lo3, b3, wl);
          hi3 = Dot::dot(hi3, b3, wh);
        }
      }
      // (sum - zp x weight sum) once in float, times the scale product, then the bias: no fused step.
      const __m256i acc[2][4] = {{lo0, lo1, lo2, lo3}, {hi0, hi1, hi2, hi3}};
      const int ow = tile * kTilePixels, valid = a.OW - ow < kTilePixels ? a.OW - ow : kTilePixels;
      for (int h = 0; h < 2; ++h) {
        __m256 v[4];
        for (int i = 0; i < 4; ++i)
          v[i] = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(acc[h][i], zt[h])), k[h]), b[h]);
        const int m = m0 + 8 * h;
        if (m < a.M) storeChannels(v, out + static_cast<size_t>(m) * a.outPlane + ow, a.outPlane, a.M - m, valid);
      }
    }
  }
}

// Rows of each dot-product step. The emulated and AVX-VNNI steps read bytes of four channels per
// group; the 16-bit step reads two channels as 16-bit values.
void rowEmulated(const RowArgs& a, const uint8_t* const* taps, float* out);
void rowMadd(const RowArgs& a, const uint8_t* const* taps, float* out);
// Needs AVX2 and AVX-VNNI.
void rowVnni(const RowArgs& a, const uint8_t* const* taps, float* out);

}  // namespace qv::int8conv

#endif
