// The Int8ConvVNNI rows on AVX-512 without AVX-VNNI: the exact 16-bit multiply-adds of the AVX2 rows on
// 16-lane vectors, tiles of eight pixels by the block's 16 channels. Compiled for AVX-512 F and BW and
// called only where the processor has both.
#include "render/int8conv_tile.h"

namespace qv::int8conv {

namespace {

struct DotMadd512 {
  using V = __m512i;
  static constexpr int kPixels = kZmmPixels, kVectors = 1;
  static V zero() { return _mm512_setzero_si512(); }
  static V load(const int8_t* p) { return _mm512_loadu_si512(p); }
  static V broadcast(const uint8_t* p) {
    int32_t x;
    __builtin_memcpy(&x, p, 4);
    return _mm512_set1_epi32(x);
  }
  static V dot(V acc, V x, V w) { return _mm512_add_epi32(acc, _mm512_madd_epi16(x, w)); }
  // As the AVX2 rows: (sum - zp x weight sum) in float, times the scale product, then the bias;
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

}  // namespace

void rowMadd512(const RowArgs& a, const uint8_t* const* taps, float* out) { convolveRow<DotMadd512>(a, taps, out); }

}  // namespace qv::int8conv
