// Int8ConvVNNI: the operator against an exact integer reference computed in numpy in the kernel's
// order, the tile paths against the portable path byte for byte, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "error_of.h"
#include "ort_run.h"
#include "render/int8conv_vnni.h"

namespace {

const std::string kModels = QV_OP_MODELS;

std::vector<float> readFloats(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<float> v(static_cast<size_t>(f.tellg()) / 4);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  return v;
}

TEST(Int8ConvVNNI, OperatorMatchesTheIntegerReference) {
  struct Case {
    const char* name;
    std::vector<int64_t> x;
  };
  const Case cases[] = {
      {"zero", {1, 5, 9, 11}},           {"positive", {1, 8, 12, 14}},     {"negative", {1, 8, 12, 14}},
      {"pads", {2, 4, 10, 12}},          {"odd_channels", {1, 7, 11, 13}}, {"stride2_asym", {1, 6, 13, 15}},
      {"defaults", {1, 4, 9, 10}},       {"dilated", {1, 5, 14, 16}},      {"tall_window", {2, 4, 4, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = kModels + "/int8_" + c.name;
    Ort::Session s = qv::test::opSession(base + ".onnx");
    const std::vector<float> x = readFloats(base + ".in"), want = readFloats(base + ".out");
    const qv::test::Output got = qv::test::runOnce(s, {{"X", x.data(), c.x}});
    ASSERT_EQ(got.data.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data.data(), want.data(), want.size() * 4), 0);
    if (std::string(c.name) == "zero") EXPECT_EQ(got.data[0], want[0]);  // the bias alone
  }
}

struct Shape {
  const char* name;
  std::vector<int64_t> x, k, strides, pads, dilations;
};

std::vector<float> convolve(const Shape& s, qv::int8conv::Tile tile, const std::vector<float>& X,
                            const std::vector<int8_t>& K, const std::vector<float>& scale, const std::vector<float>& bias) {
  qv::int8conv::Conv conv(s.strides, s.pads, s.dilations, tile);
  const qv::int8conv::Dims d = conv.dims(s.x, s.k, s.k[0], s.k[0]);
  std::vector<float> out(static_cast<size_t>(d.N) * d.M * d.OH * d.OW);
  conv.run(d, X.data(), K.data(), scale.data(), bias.data(), out.data());
  return out;
}

TEST(Int8ConvVNNI, TilePathsGiveThePortableBytes) {
  const Shape shapes[] = {
      {"3 x 3, pads 1, ten columns", {1, 8, 6, 10}, {16, 8, 3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}},
      {"three output channels", {1, 5, 7, 12}, {3, 5, 3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}},
      {"odd channels, 40 outputs", {2, 7, 9, 21}, {40, 7, 3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}},
      {"stride 2, asymmetric pads", {1, 6, 13, 31}, {20, 6, 3, 3}, {2, 2}, {0, 1, 2, 0}, {1, 1}},
      {"dilation 2", {1, 4, 12, 26}, {17, 4, 3, 3}, {1, 1}, {2, 2, 2, 2}, {2, 2}},
      {"window taller than the image", {2, 4, 4, 20}, {16, 4, 5, 1}, {2, 1}, {0, 0, 2, 0}, {1, 1}},
      {"1 x 1", {1, 9, 5, 17}, {24, 9, 1, 1}, {}, {}, {}},
  };
  std::vector<qv::int8conv::Tile> tiles{qv::int8conv::Tile::Emulated};
  if (qv::int8conv::hasVnni()) tiles.push_back(qv::int8conv::Tile::Vnni);
  else std::printf("  AVX-VNNI tile skipped (not on this processor)\n");
  std::mt19937 rng(21);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    size_t nx = 1, nk = 1;
    for (int64_t d : s.x) nx *= static_cast<size_t>(d);
    for (int64_t d : s.k) nk *= static_cast<size_t>(d);
    std::normal_distribution<float> u(0.3f, 1.0f);
    std::vector<float> X(nx), scale(static_cast<size_t>(s.k[0])), bias(scale.size());
    std::vector<int8_t> K(nk);
    for (float& v : X) v = u(rng);
    for (int8_t& v : K) v = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
    for (size_t m = 0; m < scale.size(); ++m) scale[m] = 0.01f + 0.001f * m, bias[m] = 0.1f * m;
    const std::vector<float> portable = convolve(s, qv::int8conv::Tile::None, X, K, scale, bias);
    for (qv::int8conv::Tile t : tiles) {
      const std::vector<float> tiled = convolve(s, t, X, K, scale, bias);
      EXPECT_EQ(std::memcmp(tiled.data(), portable.data(), portable.size() * 4), 0)
          << (t == qv::int8conv::Tile::Vnni ? "vnni" : "emulated");
    }
  }
}

TEST(Int8ConvVNNI, Refusals) {
  const std::string p = "com.corvatel.int8::Int8ConvVNNI: ";
  struct Case {
    const char* name;
    std::function<void()> f;
    std::string text;
  };
  auto dims = [](Shape s) {
    qv::int8conv::Conv c(s.strides, s.pads, s.dilations, qv::int8conv::Tile::None);
    c.dims(s.x, s.k, s.k[0], s.k[0]);
  };
  const Case cases[] = {
      {"channels differ", [&] { dims({"", {1, 3, 5, 5}, {4, 2, 3, 3}, {}, {}, {}}); },
       p + "input [1, 3, 5, 5] and weights [4, 2, 3, 3] are not [N, C, H, W] and [M, C, kH, kW]"},
      {"weights of rank 3", [&] { dims({"", {1, 3, 5, 5}, {4, 3, 3}, {}, {}, {}}); },
       p + "input [1, 3, 5, 5] and weights [4, 3, 3] are not [N, C, H, W] and [M, C, kH, kW]"},
      {"scale count", [&] {
         qv::int8conv::Conv c({}, {}, {}, qv::int8conv::Tile::None);
         c.dims({1, 2, 5, 5}, {4, 2, 3, 3}, 3, 4);
       }, p + "scale and bias hold 3 and 4 values for 4 output channels"},
      {"window wider than the input", [&] { dims({"", {1, 2, 2, 9}, {4, 2, 3, 3}, {}, {}, {}}); },
       p + "the window does not fit the padded input [1, 2, 2, 9]"},
      {"stride 0", [&] { dims({"", {1, 2, 5, 5}, {4, 2, 3, 3}, {0, 1}, {}, {}}); }, p + "stride 0 is out of range"},
      {"negative pad", [&] { dims({"", {1, 2, 5, 5}, {4, 2, 3, 3}, {}, {0, -1, 0, 0}, {}}); }, p + "pad -1 is out of range"},
      {"grouped node", [&] { qv::test::opSession(kModels + "/int8_group2.onnx"); },
       p + "group 2 is not served; every output channel reads all input channels"},
      {"weights from a graph input", [&] { qv::test::opSession(kModels + "/int8_open_weights.onnx"); },
       p + "the weights are not a constant initializer; they are packed once per node"},
  };
  for (const Case& c : cases) {
    const std::string err = qv::test::errorOf(c.f);
    EXPECT_NE(err.find(c.text), std::string::npos) << c.name << ": " << err;
  }
}

}  // namespace
