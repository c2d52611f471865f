// A fresh, empty directory per test case inside the build tree.
#ifndef QV_TESTS_SCRATCH_DIR_H
#define QV_TESTS_SCRATCH_DIR_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qv::test {

// Gives the running test an emptied directory named after it, plus helpers that write and read
// files as raw bytes. Each call wipes the directory, so a second call in one test deletes its
// earlier files. Call it only while a test runs, since current_test_info() is null otherwise.
inline std::string scratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized tests have slashes in their names, which would otherwise nest directories.
  for (char& ch : name)
    if (ch == '/') ch = '_';
  std::filesystem::path p = std::filesystem::path(QV_BINARY_DIR) / "scratch" / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

inline void writeText(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the bytes can be read back at
  // once.
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace qv::test

#endif
