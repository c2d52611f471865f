// The Int8ConvVNNI rows on AVX-512 without AVX-VNNI: the exact 16-bit multiply-adds of the AVX2 rows on
// 16-lane vectors, tiles of eight pixels by the block's 16 channels. Compiled for AVX-512 F and BW and
// called only where the processor has both.
#include "render/int8conv_tile.h"

namespace qv::int8conv {

namespace {

struct DotMadd512 : Zmm {
  static V dot(V acc, V x, V w) { return _mm512_add_epi32(acc, _mm512_madd_epi16(x, w)); }
};

}  // namespace

void rowMadd512(const RowArgs& a, const uint8_t* const* taps, float* out) { convolveRow<DotMadd512>(a, taps, out); }

}  // namespace qv::int8conv
