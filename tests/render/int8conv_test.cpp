// Int8ConvVNNI: the operator against an exact integer reference computed in numpy in the kernel's
// order, and the refusals; the tile paths are in the level checker.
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
