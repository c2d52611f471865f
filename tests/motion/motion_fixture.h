// The audio-to-motion fixture (tools/make_motion_fixture.py) and small helpers over it.
#ifndef QV_TESTS_MOTION_FIXTURE_H
#define QV_TESTS_MOTION_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qv/qv_motion.h"
#include "scratch_dir.h"

namespace qv::test {

inline std::string fixturePath(const std::string& name) { return std::string(QV_MOTION_FIXTURE) + "/" + name; }

inline std::vector<float> readF32(const std::string& path) {
  const std::string bytes = readText(path);
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

inline void writeF32(const std::string& path, const std::vector<float>& v) {
  writeText(path, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
}

// A private copy of the fixture's motion directory, free to be edited.
inline std::string motionDirCopy() {
  const std::string dir = scratchDir() + "/motion";
  std::filesystem::copy(fixturePath("motion"), dir, std::filesystem::copy_options::recursive);
  return dir;
}

struct MotionDeleter {
  void operator()(qv_motion* m) const { qv_motion_destroy(m); }
};
using MotionPtr = std::unique_ptr<qv_motion, MotionDeleter>;

inline MotionPtr openMotion(const std::string& dir) {
  MotionPtr m(qv_motion_create(dir.c_str(), 1, ""));
  EXPECT_TRUE(m) << qv_motion_last_error();
  return m;
}

// Frames pulled in one run: source indices and both keypoint frames.
struct Pulled {
  std::vector<int> idx;
  std::vector<float> xs, xd;
};

// Pulls up to n frames and appends them; returns how many came.
inline int pullInto(qv_motion* m, Pulled& out, int n) {
  std::vector<int> idx(n);
  std::vector<float> xs(63 * n), xd(63 * n);
  const int got = qv_motion_pull(m, idx.data(), xs.data(), xd.data(), n);
  out.idx.insert(out.idx.end(), idx.begin(), idx.begin() + got);
  out.xs.insert(out.xs.end(), xs.begin(), xs.begin() + 63 * got);
  out.xd.insert(out.xd.end(), xd.begin(), xd.begin() + 63 * got);
  return got;
}

}  // namespace qv::test

#endif
