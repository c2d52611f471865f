// The Int8ConvVNNI rows for processors without AVX-VNNI: exact 16-bit multiply-adds over pairs of
// channels (an unsigned byte fits a signed 16-bit value, and each pair sum fits 32 bits), and the
// plain emulation of the dot-product instruction that the checker runs the AVX-VNNI layout with.
// Compiled for AVX2.
#include "render/int8conv_tile.h"

namespace qv::int8conv {

namespace {

// The dot-product step in plain integers: lane j adds the four products of unsigned input byte k
// and signed weight byte 4j + k, as the non-saturating AVX-VNNI instruction does.
struct DotEmulated : Ymm {
  static __m256i dot(__m256i acc, __m256i x, __m256i w) {
    alignas(32) int32_t a[8];
    alignas(32) uint8_t xb[32];
    alignas(32) int8_t wb[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), acc);
    _mm256_store_si256(reinterpret_cast<__m256i*>(xb), x);
    _mm256_store_si256(reinterpret_cast<__m256i*>(wb), w);
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 4; ++k) a[j] += static_cast<int32_t>(xb[4 * j + k]) * static_cast<int32_t>(wb[4 * j + k]);
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(a));
  }
};

struct DotMadd : Ymm {
  static __m256i dot(__m256i acc, __m256i x, __m256i w) { return _mm256_add_epi32(acc, _mm256_madd_epi16(x, w)); }
};

}  // namespace

void rowMadd(const RowArgs& a, const uint8_t* const* taps, float* out) { convolveRow<DotMadd>(a, taps, out); }

void rowEmulated(const RowArgs& a, const uint8_t* const* taps, float* out) { convolveRow<DotEmulated>(a, taps, out); }

}  // namespace qv::int8conv
