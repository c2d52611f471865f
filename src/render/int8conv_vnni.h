// The Int8ConvVNNI convolution outside the runtime, so tests can run each tile path on the same data.
#ifndef QV_INT8CONV_VNNI_H
#define QV_INT8CONV_VNNI_H

#include <cstdint>
#include <mutex>
#include <vector>

namespace qv::int8conv {

// The dot-product step of the tiles: the plain emulation of the AVX-VNNI instruction (the checker's
// path for that layout on any processor), exact 16-bit multiply-adds on AVX2 or on AVX-512, AVX-VNNI,
// or the same dot product in AVX-512's VNNI extension.
enum class Tile { Emulated, Avx2, Avx512, Vnni, Avx512Vnni };

// True when the processor has AVX2 and AVX-VNNI.
bool hasVnni();
// True when the processor has AVX-512 F and BW.
bool hasAvx512();
// True when the processor has AVX-512 F, BW and VNNI.
bool hasAvx512Vnni();
// AVX-VNNI where present, else AVX-512 with VNNI, else AVX-512, else AVX2.
Tile tileForThisProcessor();

// Sizes of one call, checked: X [N][C][H][W], K [M][C][kH][kW], output [N][M][OH][OW].
struct Dims {
  int32_t N, C, H, W, M, kH, kW, OH, OW;
};

class Conv {
 public:
  // Attribute lists as read from the node; short lists take their defaults. Throws the refusal text
  // for strides or dilations below 1 and negative pads.
  Conv(std::vector<int64_t> strides, std::vector<int64_t> pads, std::vector<int64_t> dilations, Tile tile);

  // Checks the shapes of one call and gives its sizes; throws the refusal text.
  Dims dims(const std::vector<int64_t>& x, const std::vector<int64_t>& k, int64_t scaleCount,
            int64_t biasCount) const;

  // Quantises X, convolves and writes out [N][M][OH][OW]. K is packed on the first call only.
  void run(const Dims& d, const float* X, const int8_t* K, const float* scale, const float* bias, float* out);

 private:
  void prepare(const Dims& d, const int8_t* K);

  int32_t sH_, sW_, padT_, padL_, padB_, padR_, dH_, dW_;
  Tile tile_;
  std::once_flag prepared_;
  int32_t Cpad_ = 0, G_ = 0, M16_ = 0;  // channels padded to 4, 4-byte groups
  std::vector<int8_t> packed_;    // [T][G][M16][4 bytes]
  std::vector<int32_t> totals_;   // [M]
};

}  // namespace qv::int8conv

#endif
