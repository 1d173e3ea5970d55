// The web view layer's own WebKitGTK tests, run as the browser: started by
// the sandbox launcher under the browser's profile (its loopback-only
// network, its mount view, the display and nothing else of the user's).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tc/sandbox.hpp"
#include "tc/test/process.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SandboxedBrowser, WebPagesLoadThroughTheProxyInsideTheBrowsersSandbox) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "No display: run under xvfb-run -a.";
  const tc::test::TempDir session;
  const auto identity = tc::create_sandbox_identity();
  // Screenshots go where the other GUI tests keep theirs.
  std::filesystem::create_directories(TC_TEST_ARTIFACTS);
  const std::vector<tc::platform::FileRule> files = {{TC_TEST_ARTIFACTS, tc::platform::FileAccess::write}};
  const char* filter = std::getenv("TC_SANDBOXED_WEB_FILTER");
  auto browser = tc::start_sandbox_process(
      identity, false, TC_WEB_GUI_TESTS,
      {std::string("--gtest_filter=") + (filter ? filter : "WebKitViews.*")},
      session.path(), {}, true, files);
  const auto status = browser->wait(900s);
  ASSERT_TRUE(status.has_value()) << "the sandboxed web view tests did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

}  // namespace
