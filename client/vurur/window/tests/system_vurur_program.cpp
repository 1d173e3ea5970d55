// The real tovel-cove-vurur: the starts it refuses (exit code 2, nothing
// shown) and a command line it cannot read (exit code 1, told on standard
// error). There is no display here, so nothing could open a window.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "tc/sandbox.hpp"
#include "tc/test/environment.hpp"
#include "tc/test/process.hpp"

namespace {

using namespace std::chrono_literals;

// The members are constructed in declaration order before the constructor body runs, so data_
// already has its directory when XDG_DATA_HOME is pointed into it. The fixture is built anew for
// each test, which gives each one its own data directory.
class VururProgramStarts : public ::testing::Test {
 protected:
  VururProgramStarts() {
    environment_.unset("DISPLAY");
    environment_.unset("WAYLAND_DISPLAY");
    environment_.set("XDG_DATA_HOME", (data_ / "data").string());
  }
  tc::test::CommandResult run(const std::vector<std::string>& arguments) {
    // The program path takes the argv[0] place, so the argument counts in the tests leave it out.
    std::vector<std::string> argv = {TC_VURUR_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return tc::test::run_command(argv);
  }

  tc::test::EnvironmentOverride environment_;
  tc::test::TempDir data_;
};

TEST_F(VururProgramStarts, CommandLinesThatEndTheProgram) {
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string err;
  };
  // The first row would be a proper share request without its third argument; the count alone
  // makes it exit with 2. The last two rows have an acceptable count but the wrong content, which
  // ends in 1 with a message.
  const Case cases[] = {
      {{"--share", "{00000000-0000-4000-8000-00000000000F}", "x"}, 2, ""},
      {{"a", "b", "c", "d"}, 2, ""},
      {{"--receive", "x"}, 1, "tovel-cove-vurur: Invalid sharing arguments.\n"},
      {{"--share", ""}, 1, "tovel-cove-vurur: Invalid sharing arguments.\n"},
  };
  for (const Case& c : cases) {
    // front() needs at least one argument, so a row with an empty list cannot be added here.
    SCOPED_TRACE(c.arguments.front() + " with " + std::to_string(c.arguments.size()) + " arguments");
    const auto result = run(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(VururProgramStarts, RefusesToRunInsideTheSandbox) {
  const tc::test::TempDir session;
  // "--receive" alone is a valid command line, so the 2 expected below comes from the sandbox and
  // not from the arguments.
  auto child = tc::start_sandbox_process(tc::create_sandbox_identity(), false, TC_VURUR_PROGRAM, {"--receive"},
                                         session.path(), {}, true);
  const auto status = child->wait(60s);
  ASSERT_TRUE(status.has_value());
  // WEXITSTATUS has a meaning only for a process that exited by itself, so death by a signal must
  // be ruled out first.
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
}

}  // namespace
