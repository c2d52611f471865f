// Motion directories and speech for the a2x tests, over the models that tools/make_a2x_fixtures.py
// writes into the build tree (hidden width 4; see the script for what each model computes).
#ifndef QV_TESTS_MOTION_A2X_FIXTURE_H
#define QV_TESTS_MOTION_A2X_FIXTURE_H

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qv/qv_a2x.h"
#include "scratch_dir.h"

namespace qv::test {

constexpr int kH = 4;

inline std::string a2xModel(const std::string& name) { return std::string(QV_A2X_FIXTURES) + "/" + name; }

inline void writeFloats(const std::string& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()),
                                              static_cast<std::streamsize>(v.size() * sizeof(float)));
}

struct MotionDir {
  std::string meta = R"({"h": 4, "window": 1, "left": 2, "layers": 2})";
  int posRows = 300;
  std::function<float(int row, int k)> pos = [](int r, int k) { return 0.001f * r + 0.01f * k; };
  int targetFloats = 4 * 63;
  std::vector<float> norm;  // empty: normMean and normScale
  std::string enc = "enc.onnx";
  std::string dec = "dec.onnx";
};

// The decoder's output m[k] is de-normalised to m[k] x normScale(k) + normMean(k).
inline float normMean(int k) { return 0.25f - 0.01f * k; }
inline float normScale(int k) { return 0.5f + 0.03f * k; }

// Target keypoint frame i, coordinate j.
inline float targetValue(int i, int j) { return 10.0f * i + 0.5f * j; }

// Writes the motion directory into dir (made if missing) and returns dir.
inline std::string makeMotionDir(const std::string& dir, const MotionDir& m = {}) {
  std::filesystem::create_directories(dir);
  writeText(dir + "/a2x_meta.json", m.meta);
  std::vector<float> pos;
  for (int r = 0; r < m.posRows; ++r)
    for (int k = 0; k < kH; ++k) pos.push_back(m.pos(r, k));
  writeFloats(dir + "/a2x_pos.f32", pos);
  std::vector<float> norm = m.norm;
  if (norm.empty()) {
    for (int k = 0; k < 63; ++k) norm.push_back(normMean(k));
    for (int k = 0; k < 63; ++k) norm.push_back(normScale(k));
  }
  writeFloats(dir + "/a2x_norm.f32", norm);
  std::vector<float> xs(static_cast<size_t>(m.targetFloats));
  for (int i = 0; i < m.targetFloats; ++i) xs[i] = targetValue(i / 63, i % 63);
  writeFloats(dir + "/xs_target.bin", xs);
  // Copies (a motion directory with links leading out of it is refused); a model that does not exist
  // is left out.
  for (const auto& [model, member] : {std::pair{m.enc, "a2x_enc_stream.onnx"}, std::pair{m.dec, "a2x_dec.onnx"}})
    if (std::filesystem::exists(a2xModel(model))) std::filesystem::copy_file(a2xModel(model), dir + "/" + member);
  return dir;
}

// Speech stand-ins: a slow ramp, tone bursts (0.2 s on, 0.2 s off) and silence.
inline std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 7919) * 1e-4f - 0.3f;
  return v;
}
inline std::vector<float> toneBursts(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = (i / 3200) % 2 == 0 ? 0.5f * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0) : 0.0f;
  return v;
}

struct Pulled {
  std::vector<int32_t> index;
  std::vector<float> source;
  std::vector<float> driven;
  std::vector<float> width;
};

// Pulls up to n frames and appends them; returns the count.
inline int pullInto(qv_a2x* s, Pulled& out, int n) {
  std::vector<int32_t> idx(n);
  std::vector<float> src(63 * n), drv(63 * n), w(n);
  const int got = qv_a2x_pull_wn(s, idx.data(), src.data(), drv.data(), w.data(), n);
  out.index.insert(out.index.end(), idx.begin(), idx.begin() + got);
  out.source.insert(out.source.end(), src.begin(), src.begin() + 63 * got);
  out.driven.insert(out.driven.end(), drv.begin(), drv.begin() + 63 * got);
  out.width.insert(out.width.end(), w.begin(), w.begin() + got);
  return got;
}

// Finishes and pulls until a pull returns 0.
inline void drain(qv_a2x* s, Pulled& out) {
  qv_a2x_finish(s);
  while (pullInto(s, out, 37) > 0) {
  }
}

}  // namespace qv::test

#endif
