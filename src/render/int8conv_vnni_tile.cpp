// The AVX-VNNI rows of Int8ConvVNNI; this file alone is compiled for AVX2 and AVX-VNNI and is called
// only where the processor has both.
#include "render/int8conv_tile.h"

namespace qv::int8conv {

namespace {

struct DotVnni : Ymm {
  static __m256i dot(__m256i acc, __m256i x, __m256i w) { return _mm256_dpbusd_avx_epi32(acc, x, w); }
};

}  // namespace

void rowVnni(const RowArgs& a, const uint8_t* const* taps, float* out) { convolveRow<DotVnni>(a, taps, out); }

}  // namespace qv::int8conv
