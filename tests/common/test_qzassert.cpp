#include <gtest/gtest.h>

#include "qzassert.h"

static int checked(int x) {
  QZ_ASSERT(x != 0);
  return x;
}

TEST(StandardAssertion, PassesThrough) {
  EXPECT_EQ(checked(3), 3);
}

TEST(StandardAssertion, ReportsFunctionFileLineAndExpressionThenAborts) {
  // The file is relative to the source tree, whatever the build directory.
  EXPECT_DEATH(
      checked(0),
      "^Assertion failed: \\(x != 0\\), function checked, file tests/common/test_qzassert.cpp, line 6\\.\n");
}
