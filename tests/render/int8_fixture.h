// The generated Int8ConvVNNI cases: sizes, attributes, data and the numpy integer reference of each.
#ifndef QV_TESTS_INT8_FIXTURE_H
#define QV_TESTS_INT8_FIXTURE_H

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

// Here x is [N, C, H, W] and k is [M, C, kH, kW]; pads run top, left, bottom, right. scale and
// bias hold one value for each of the M output channels.
struct Int8Case {
  std::string name;
  std::vector<int64_t> x, k, strides, pads, dilations;
  std::vector<float> X, scale, bias, want;
  std::vector<int8_t> K;
};

// A missing list file gives an empty result, not an error, so callers must check for that.
inline std::vector<std::string> int8CaseNames(const std::string& dir) {
  std::ifstream f(dir + "/int8_cases.txt");
  std::vector<std::string> names;
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

inline Int8Case readInt8Case(const std::string& dir, const std::string& name) {
  std::ifstream f(dir + "/int8_" + name + ".bin", std::ios::binary);
  int32_t s[15];
  f.read(reinterpret_cast<char*>(s), sizeof s);
  Int8Case c;
  c.name = name;
  c.x = {s[0], s[1], s[2], s[3]};
  c.k = {s[4], s[1], s[5], s[6]};
  c.strides = {s[7], s[8]};
  c.pads = {s[9], s[10], s[11], s[12]};
  c.dilations = {s[13], s[14]};
  // Output height, by whole-number division: H 5, pads 1 and 1, kernel 3, dilation 1 and stride 2
  // give (7 - 2 - 1) / 2 + 1 = 3.
  const int64_t oh = (s[9] + s[2] + s[11] - (s[5] - 1) * s[13] - 1) / s[7] + 1;
  const int64_t ow = (s[10] + s[3] + s[12] - (s[6] - 1) * s[14] - 1) / s[8] + 1;
  // Reads the next n elements, so the calls below must keep the file's order.
  auto take = [&f](auto& v, int64_t n) {
    v.resize(static_cast<size_t>(n));
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(v[0])));
  };
  take(c.X, int64_t{s[0]} * s[1] * s[2] * s[3]);
  take(c.K, int64_t{s[4]} * s[1] * s[5] * s[6]);
  take(c.scale, s[4]);
  take(c.bias, s[4]);
  take(c.want, int64_t{s[0]} * s[4] * oh * ow);
  // Rejects a file that ends early as well as one with bytes left over.
  if (!f || f.peek() != std::char_traits<char>::eof()) throw std::runtime_error("bad int8 case " + name);
  return c;
}

}  // namespace qv::test

#endif
