#include <gtest/gtest.h>

#include "tc/test/process.hpp"

namespace {

// Started by hand, outside the run's sandbox, the program refuses to start.
TEST(BrowserProgram, ExitsWithTwoOutsideTheSandbox) {
  tc::test::Child child({TC_BROWSER_PROGRAM, "3", "4"});
  EXPECT_EQ(child.wait_exit_code(), 2);
  tc::test::Child no_arguments({TC_BROWSER_PROGRAM});
  EXPECT_EQ(no_arguments.wait_exit_code(), 2);
}

}  // namespace
