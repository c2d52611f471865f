// The engine's operators choose their paths from the processor's features, not from a level: every
// path the processor runs is checked against a reference written apart from the kernels, with guard
// bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tests/levels/level_registry.h"
#include "tests/render/int8_fixture.h"
#include "render/gridsample_fast_internal.h"
#include "render/int8conv_vnni.h"

namespace {

using qvtest::forEachPath;
using qvtest::Guarded;

// One GridSampleFast sample as the operator defines it: the coordinate, floored taps clamped to the
// image, the four weights, then the taps summed one rounding at a time (plain) or fused from the
// top-right product on.
float sampleReference(const float* p, int H, int W, float gx, float gy, bool fused) {
  const float ix = ((gx + 1.0f) * 0.5f) * static_cast<float>(W) - 0.5f;
  const float iy = ((gy + 1.0f) * 0.5f) * static_cast<float>(H) - 0.5f;
  const float fx = ix - std::floor(ix), fy = iy - std::floor(iy);
  const int x0 = static_cast<int>(std::floor(ix)), y0 = static_cast<int>(std::floor(iy));
  auto at = [&](int y, int x) { return p[std::clamp(y, 0, H - 1) * W + std::clamp(x, 0, W - 1)]; };
  const float tl = at(y0, x0), tr = at(y0, x0 + 1), bl = at(y0 + 1, x0), br = at(y0 + 1, x0 + 1);
  const float wtl = (1.0f - fx) * (1.0f - fy), wtr = fx * (1.0f - fy), wbl = (1.0f - fx) * fy, wbr = fx * fy;
  if (!fused) {
    const float top = tl * wtl + tr * wtr;
    const float left = top + bl * wbl;
    return left + br * wbr;
  }
  return std::fma(br, wbr, std::fma(bl, wbl, std::fma(tl, wtl, tr * wtr)));
}

// The bits of both forms: the fused path takes the columns below the last multiple of 8 and leaves the
// rest to the plain form, which gives the same bits on every processor.
TEST(SimdLevels, GridSampleFastPaths) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> value(-1.0f, 2.0f), coord(-1.3f, 1.3f);
  forEachPath("GridSampleFast", {{"plain", true}, {"fma", qv::gsf::hasFused()}}, [&](size_t path) {
    for (int W : {1, 7, 8, 13, 24, 29})
      for (int H : {1, 3, 17}) {
        const int C = 3;
        std::vector<float> X(static_cast<size_t>(C) * H * W), grid(static_cast<size_t>(H) * W * 2);
        for (float& v : X) v = value(rng);
        for (float& g : grid) g = coord(rng);
        Guarded<float> out(X.size(), static_cast<size_t>(W % 3));
        (path == 0 ? qv::gsf::bandPlain : qv::gsf::bandFused)(X.data(), grid.data(), out.data(), C, H, W, H, W, 0, H);
        ASSERT_TRUE(out.guardsIntact()) << W << " x " << H;
        for (int c = 0; c < C; ++c)
          for (int i = 0; i < H * W; ++i) {
            const bool fused = path == 1 && i % W < W / 8 * 8;
            const float want = sampleReference(X.data() + static_cast<size_t>(c) * H * W, H, W, grid[2 * i],
                                               grid[2 * i + 1], fused);
            const float got = out.data()[static_cast<size_t>(c) * H * W + i];
            ASSERT_EQ(std::memcmp(&got, &want, 4), 0) << (fused ? "fused" : "plain") << " column " << i % W << " of "
                                                      << W << ": " << got << " for " << want;
          }
      }
  });
}

// Every path gives the numpy integer reference of the generated cases (whose pads are not all a
// multiple of the stride), and every dot-product step (the 16-bit multiply-adds on AVX2 and AVX-512,
// AVX-VNNI, each where present) gives the plain emulated step's bytes on random shapes.
TEST(SimdLevels, Int8ConvVNNIPaths) {
  struct Shape {
    std::vector<int64_t> x, k, strides, pads, dilations;
  };
  const Shape shapes[] = {
      {{1, 8, 6, 10}, {16, 8, 3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}},
      {{1, 5, 7, 12}, {3, 5, 3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}},
      {{2, 7, 9, 21}, {40, 7, 3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}},
      {{1, 6, 13, 31}, {20, 6, 3, 3}, {2, 2}, {0, 1, 2, 0}, {1, 1}},
      {{1, 4, 12, 26}, {17, 4, 3, 3}, {1, 1}, {2, 2, 2, 2}, {2, 2}},
      {{2, 4, 4, 20}, {16, 4, 5, 1}, {2, 1}, {0, 0, 2, 0}, {1, 1}},  // a window taller than the image
      {{1, 9, 5, 17}, {24, 9, 1, 1}, {}, {}, {}},
  };
  using qv::int8conv::Tile;
  const Tile tiles[] = {Tile::Emulated, Tile::Avx2, Tile::Avx512, Tile::Vnni, Tile::Avx512Vnni};
  std::vector<qv::test::Int8Case> generated;
  for (const std::string& name : qv::test::int8CaseNames(QV_OP_MODELS))
    generated.push_back(qv::test::readInt8Case(QV_OP_MODELS, name));
  ASSERT_FALSE(generated.empty());
  std::mt19937 rng(21);
  forEachPath("Int8ConvVNNI", {{"emulated", true}, {"avx2", true}, {"avx-512", qv::int8conv::hasAvx512()},
                                      {"avx-vnni", qv::int8conv::hasVnni()},
                                      {"vnni-512", qv::int8conv::hasAvx512Vnni()}},
              [&](size_t path) {
    for (const qv::test::Int8Case& c : generated) {
      qv::int8conv::Conv conv(c.strides, c.pads, c.dilations, tiles[path]);
      const qv::int8conv::Dims d = conv.dims(c.x, c.k, c.k[0], c.k[0]);
      ASSERT_EQ(static_cast<size_t>(d.N) * d.M * d.OH * d.OW, c.want.size()) << c.name;
      Guarded<float> out(c.want.size(), 1);
      conv.run(d, c.X.data(), c.K.data(), c.scale.data(), c.bias.data(), out.data());
      ASSERT_TRUE(out.guardsIntact()) << c.name;
      for (size_t i = 0; i < c.want.size(); ++i) ASSERT_EQ(out.data()[i], c.want[i]) << c.name << " output " << i;
    }
    for (const Shape& s : shapes) {
      size_t nx = 1, nk = 1;
      for (int64_t d : s.x) nx *= static_cast<size_t>(d);
      for (int64_t d : s.k) nk *= static_cast<size_t>(d);
      std::normal_distribution<float> u(0.3f, 1.0f);
      std::vector<float> X(nx), scale(static_cast<size_t>(s.k[0])), bias(scale.size());
      std::vector<int8_t> K(nk);
      for (float& v : X) v = u(rng);
      for (int8_t& v : K) v = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
      for (size_t m = 0; m < scale.size(); ++m) scale[m] = 0.01f + 0.001f * m, bias[m] = 0.1f * m;
      auto convolve = [&](Tile t, float* out) {
        qv::int8conv::Conv conv(s.strides, s.pads, s.dilations, t);
        const qv::int8conv::Dims d = conv.dims(s.x, s.k, s.k[0], s.k[0]);
        conv.run(d, X.data(), K.data(), scale.data(), bias.data(), out);
        return static_cast<size_t>(d.N) * d.M * d.OH * d.OW;
      };
      std::vector<float> want(nx * static_cast<size_t>(s.k[0]));
      const size_t n = convolve(Tile::Emulated, want.data());
      Guarded<float> out(n, 1);
      convolve(tiles[path], out.data());
      ASSERT_TRUE(out.guardsIntact());
      ASSERT_EQ(std::memcmp(out.data(), want.data(), n * 4), 0) << s.x[2] << " x " << s.x[3];
    }
  });
}

}  // namespace
