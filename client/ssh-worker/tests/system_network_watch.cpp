// The worker's network watch sees a new address appear (in a network
// namespace of its own, so that nothing of this machine changes).
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tc/test/process.hpp"

namespace {

TEST(NetworkWatch, NewAddressIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  tc::test::ChildOptions options;
  options.pipe_stdout = true;
  tc::test::Child probe({"/usr/bin/unshare", "--net", TC_NETWORK_WATCH_PROBE}, options);
  std::string line;
  ASSERT_TRUE(probe.read_line(line));
  if (line != "watching") GTEST_SKIP() << "no namespace or no watch here: " << line;
  const auto added = tc::test::run_command({"/usr/bin/nsenter", "--target", std::to_string(probe.pid()), "--net",
                                            "/usr/sbin/ip", "address", "add", "192.0.2.7/24", "dev", "lo"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  ASSERT_TRUE(probe.read_line(line));
  EXPECT_EQ(line, "changed");
  EXPECT_EQ(probe.wait_exit_code(), 0);
}

}  // namespace
