// The Int8ConvVNNI rows on AVX-512 with its VNNI extension but without AVX-VNNI: the same 4-byte dot
// product as the AVX-VNNI rows, on 16-lane vectors, tiles of eight pixels by the block's 16 channels.
// Compiled for AVX-512 F, BW and VNNI and called only where the processor has all three.
#include "render/int8conv_tile.h"

namespace qv::int8conv {

namespace {

struct DotVnni512 : Zmm {
  static V dot(V acc, V x, V w) { return _mm512_dpbusd_epi32(acc, x, w); }
};

}  // namespace

void rowVnni512(const RowArgs& a, const uint8_t* const* taps, float* out) { convolveRow<DotVnni512>(a, taps, out); }

}  // namespace qv::int8conv
