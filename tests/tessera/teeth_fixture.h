// The golden clip of tools/make_teeth_golden.py (inputs and the numpy model's results) and small
// banks built in code, shared by the teeth pass, runner and borrow tests.
#ifndef QV_TESTS_TEETH_FIXTURE_H
#define QV_TESTS_TEETH_FIXTURE_H

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "qv/qv_teeth.h"

namespace qv::test {

template <typename T>
std::vector<T> readRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::vector<T> out(bytes.size() / sizeof(T));
  std::copy(bytes.begin(), bytes.begin() + out.size() * sizeof(T), reinterpret_cast<char*>(out.data()));
  return out;
}

struct GoldenClip {
  tessera::BankData bank;
  tessera::ServeConfig cfg;
  tessera::HeadWeights head;
  int frames = 0;
  std::vector<uint8_t> rgb, pi, windows;
  std::vector<int32_t> donors, chosen, flags, stamp;
  size_t canvasPixels() const { return static_cast<size_t>(bank.stamp.canvas_w) * bank.stamp.canvas_h; }
  size_t windowBytes() const { return static_cast<size_t>(bank.stamp.window_w) * bank.stamp.window_h * 3; }
};

inline GoldenClip loadGolden() {
  const std::string d = std::string(QV_BINARY_DIR) + "/tests/tessera/golden/";
  GoldenClip g;
  g.stamp = readRaw<int32_t>(d + "stamp.i32");
  g.bank.stamp = tessera::GeometryStamp::fromArray(g.stamp.data());
  g.bank.patches = readRaw<uint8_t>(d + "bank.u8");
  g.bank.cent = readRaw<double>(d + "cent.f64");
  const auto canon = readRaw<double>(d + "canon.f64");
  g.bank.c_canon[0] = canon[0];
  g.bank.c_canon[1] = canon[1];
  g.bank.aperture = readRaw<double>(d + "aperture.f64");
  g.bank.n = static_cast<int32_t>(g.bank.aperture.size());
  const auto ci = readRaw<int32_t>(d + "cfg.i32");
  g.cfg.kshort = ci[0];
  g.cfg.cut = ci[1];
  g.cfg.K = ci[2];
  g.cfg.hysteresis = ci[3];
  g.cfg.lookahead = ci[4];
  g.cfg.aperture_tol = readRaw<double>(d + "cfg.f64")[0];
  const auto hf = readRaw<float>(d + "head.f32");
  size_t at = 0;
  for (auto [field, count] : {std::pair{&g.head.cand0_weight, 16 * 7 * 9}, {&g.head.cand0_bias, 16},
                              {&g.head.cand2_weight, 16 * 16 * 9}, {&g.head.cand2_bias, 16},
                              {&g.head.cand4_weight, 16 * 9}, {&g.head.cand4_bias, 1}}) {
    field->assign(hf.begin() + at, hf.begin() + at + count);
    at += count;
  }
  g.rgb = readRaw<uint8_t>(d + "rgb.u8");
  g.pi = readRaw<uint8_t>(d + "pi.u8");
  g.frames = static_cast<int>(g.pi.size() / g.canvasPixels());
  g.donors = readRaw<int32_t>(d + "donors.i32");
  g.chosen = readRaw<int32_t>(d + "chosen.i32");
  g.flags = readRaw<int32_t>(d + "flags.i32");
  g.windows = readRaw<uint8_t>(d + "windows.u8");
  return g;
}

// Head weights with every value zero: equal scores, so the blend is the candidates' mean.
inline tessera::HeadWeights zeroHead() {
  tessera::HeadWeights h;
  h.cand0_weight.assign(16 * 7 * 9, 0.f);
  h.cand0_bias.assign(16, 0.f);
  h.cand2_weight.assign(16 * 16 * 9, 0.f);
  h.cand2_bias.assign(16, 0.f);
  h.cand4_weight.assign(16 * 9, 0.f);
  h.cand4_bias.assign(1, 0.f);
  return h;
}

// A head whose score is -gain x (the candidate's mean difference from the frame): the closest
// candidate takes nearly all the weight. Only weight [0][6] and [0][0] carry it through, so a
// transposed layout reads zeros.
inline tessera::HeadWeights differenceHead(float gain) {
  tessera::HeadWeights h = zeroHead();
  h.cand0_weight[(0 * 7 + 6) * 9 + 4] = 1.f;
  h.cand2_weight[(0 * 16 + 0) * 9 + 4] = 1.f;
  h.cand4_weight[(0 * 16 + 0) * 9 + 4] = -gain;
  return h;
}

}  // namespace qv::test

#endif
