// Int8ConvVNNI: the operator against an exact integer reference computed in numpy in the kernel's
// order, and the refusals; every tile path against the same reference is in the level checker.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "error_of.h"
#include "int8_fixture.h"
#include "ort_run.h"
#include "render/int8conv_vnni.h"

namespace {

const std::string kModels = QV_OP_MODELS;

// Every generated case, among them the downsampling 3 x 3 / stride 2 / pad 1 on odd and even sizes,
// pads that are not a multiple of the stride and 1 x 1 windows over padding.
TEST(Int8ConvVNNI, OperatorMatchesTheIntegerReference) {
  const std::vector<std::string> names = qv::test::int8CaseNames(kModels);
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const qv::test::Int8Case c = qv::test::readInt8Case(kModels, name);
    Ort::Session s = qv::test::opSession(kModels + "/int8_" + name + ".onnx");
    const qv::test::Output got = qv::test::runOnce(s, {{"X", c.X.data(), c.x}});
    ASSERT_EQ(got.data.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) ASSERT_EQ(got.data[i], c.want[i]) << "output " << i;
    if (name == "zero") EXPECT_EQ(got.data[0], c.bias[0]);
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
    qv::int8conv::Conv c(s.strides, s.pads, s.dilations, qv::int8conv::Tile::Avx2);
    c.dims(s.x, s.k, s.k[0], s.k[0]);
  };
  const Case cases[] = {
      {"channels differ", [&] { dims({"", {1, 3, 5, 5}, {4, 2, 3, 3}, {}, {}, {}}); },
       p + "input [1, 3, 5, 5] and weights [4, 2, 3, 3] are not [N, C, H, W] and [M, C, kH, kW]"},
      {"weights of rank 3", [&] { dims({"", {1, 3, 5, 5}, {4, 3, 3}, {}, {}, {}}); },
       p + "input [1, 3, 5, 5] and weights [4, 3, 3] are not [N, C, H, W] and [M, C, kH, kW]"},
      {"scale count", [&] {
         qv::int8conv::Conv c({}, {}, {}, qv::int8conv::Tile::Avx2);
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
