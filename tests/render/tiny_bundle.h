// The generated tiny bundle, copied into a test's scratch directory when the test changes it.
#ifndef QV_TESTS_TINY_BUNDLE_H
#define QV_TESTS_TINY_BUNDLE_H

#include <filesystem>
#include <string>

#include "scratch_dir.h"

namespace qv::test {

inline std::string tinyBundleCopy() {
  const std::string dir = scratchDir() + "/bundle";
  std::filesystem::copy(QV_TINY_BUNDLE, dir, std::filesystem::copy_options::recursive);
  return dir;
}

}  // namespace qv::test

#endif
