#include <gtest/gtest.h>
#include "test_util.h"
TEST(Stub, Runs) { EXPECT_EQ(testutil::RunTool({"deployid"}).out, "please specify the vq dir\n"); }
