#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

// The headers are an older interface than the runtime: make sure the runtime that loads is the pinned one.
TEST(Dependencies, OnnxRuntimeIsThePinnedVersion) {
  EXPECT_EQ(Ort::GetVersionString(), "1.26.0");
}
