// The Int8ConvVNNI interior tile: four output pixels by 16 output channels per step, over packed
// weights, with the 4-byte dot-product step as a parameter. Kept free of library headers: the AVX-VNNI
// copy is compiled with wider instruction flags than the rest of the engine.
#ifndef QV_INT8CONV_TILE_H
#define QV_INT8CONV_TILE_H

#include <cstdint>

namespace qv::int8conv {

struct TileArgs {
  const uint8_t* q;       // quantised item, [H][W][Cpad]
  const int8_t* packed;   // [T][C4][M16][4]
  int32_t C4, Cpad, M16, kH, kW, sH, sW, dH, dW, padT, padL, W;
  int32_t* acc;           // [ow][Mx]
  int32_t Mx;
};

// Tile at output columns ow to ow + 3 of row oh; every tap is inside the image.
template <class Dot>
inline void interiorTile(const TileArgs& a, int oh, int ow) {
  for (int m0 = 0; m0 < a.M16; m0 += 16) {
    typename Dot::Acc acc[4][2] = {{Dot::zero(), Dot::zero()}, {Dot::zero(), Dot::zero()},
                                   {Dot::zero(), Dot::zero()}, {Dot::zero(), Dot::zero()}};
    for (int kh = 0; kh < a.kH; ++kh) {
      const int ih = oh * a.sH - a.padT + kh * a.dH;
      for (int kw = 0; kw < a.kW; ++kw) {
        const uint8_t* px[4];
        for (int i = 0; i < 4; ++i) {
          const int iw = (ow + i) * a.sW - a.padL + kw * a.dW;
          px[i] = a.q + (static_cast<int64_t>(ih) * a.W + iw) * a.Cpad;
        }
        const int8_t* w = a.packed + static_cast<int64_t>((kh * a.kW + kw) * a.C4) * a.M16 * 4 + m0 * 4;
        for (int g = 0; g < a.C4; ++g, w += a.M16 * 4) {
          const typename Dot::W lo = Dot::load(w), hi = Dot::load(w + 32);
          for (int i = 0; i < 4; ++i) {
            const typename Dot::X x = Dot::broadcast(px[i] + 4 * g);
            Dot::dot(acc[i][0], x, lo);
            Dot::dot(acc[i][1], x, hi);
          }
        }
      }
    }
    for (int i = 0; i < 4; ++i) {
      Dot::store(a.acc + static_cast<int64_t>(ow + i) * a.Mx + m0, acc[i][0]);
      Dot::store(a.acc + static_cast<int64_t>(ow + i) * a.Mx + m0 + 8, acc[i][1]);
    }
  }
}

// The dot-product step in plain integers: lane j adds the four products of unsigned input byte k
// and signed weight byte 4j + k, as the non-saturating instruction does.
struct DotEmulated {
  struct Acc { int32_t v[8]; };
  struct W { const int8_t* p; };
  struct X { const uint8_t* p; };
  static Acc zero() { return Acc{{0, 0, 0, 0, 0, 0, 0, 0}}; }
  static W load(const int8_t* p) { return W{p}; }
  static X broadcast(const uint8_t* p) { return X{p}; }
  static void dot(Acc& a, X x, W w) {
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 4; ++k) a.v[j] += static_cast<int32_t>(x.p[k]) * static_cast<int32_t>(w.p[4 * j + k]);
  }
  static void store(int32_t* dst, const Acc& a) {
    for (int j = 0; j < 8; ++j) dst[j] = a.v[j];
  }
};

void interiorTileEmulated(const TileArgs& a, int oh, int ow);
// Needs AVX2 and AVX-VNNI.
void interiorTileVnni(const TileArgs& a, int oh, int ow);

}  // namespace qv::int8conv

#endif
