#include <gtest/gtest.h>
#include "qv/qv_bundle.h"
TEST(X, Y) { EXPECT_EQ(qv::resolveMember("d", "x"), "d/x"); }
