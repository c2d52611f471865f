// The AVX-VNNI copy of the Int8ConvVNNI tile; this file alone is compiled for AVX2 and AVX-VNNI and is
// called only where the processor has both.
#include <immintrin.h>

#include "render/int8conv_tile.h"

namespace qv::int8conv {

namespace {

struct DotVnni {
  using Acc = __m256i;
  using W = __m256i;
  using X = __m256i;
  static Acc zero() { return _mm256_setzero_si256(); }
  static W load(const int8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static X broadcast(const uint8_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
  }
  static void dot(Acc& a, X x, W w) { a = _mm256_dpbusd_avx_epi32(a, x, w); }
  static void store(int32_t* dst, const Acc& a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), a); }
};

}  // namespace

void interiorTileVnni(const TileArgs& a, int oh, int ow) { interiorTile<DotVnni>(a, oh, ow); }

}  // namespace qv::int8conv
