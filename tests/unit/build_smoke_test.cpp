#include <gtest/gtest.h>

// The test tree must always hold at least one runnable test, so that an
// empty run is never mistaken for a passing one.
TEST(BuildSmoke, ToolchainRunsTests) { EXPECT_EQ(1 + 1, 2); }
