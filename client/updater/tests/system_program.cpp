// The updater program: refused starts, and the hand-over to a running
// coordinator through "Requests", "Coordinator" and "Check".
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "private_folders.hpp"
#include "tc/update_schedule.hpp"
#include "test_user.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the updater to its end. When no exit code comes within the limit the result is empty, which
// equals no number, so a hanging updater fails the caller's comparison.
std::optional<int> run_updater(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {TC_UPDATER_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  tc::test::Child updater(argv);
  return updater.wait_exit_code(60s * tc::test::patience_scale);
}

class UpdaterProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tc::updater::test::running_as_user()) GTEST_SKIP() << "needs an ordinary user (scripts/test-users)";
    // A small script is enough, as these tests never get as far as running it. With a regular file
    // of this name the folder is acceptable, so each refusal comes from the fault its case adds.
    std::ofstream(install_ / "tovel-cove") << "#!/bin/sh\n";
    fs::permissions(install_ / "tovel-cove", fs::perms::owner_all);
  }

  tc::test::PrivateFolders folders_;
  tc::test::TempDir install_;
};

TEST_F(UpdaterProgram, StartsThatAreRefused) {
  const std::string folder = install_.path().string();
  fs::create_directory(install_ / "other");
  fs::create_directories(install_ / "folder-program" / "tovel-cove");
  fs::create_directory(install_ / "linked");
  // The target is the good file from SetUp, so being a link is the only thing wrong with it.
  fs::create_symlink(install_ / "tovel-cove", install_ / "linked" / "tovel-cove");
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"--app-directory"},
      {"--app-directory", folder, "--check", "--check"},
      {"--app-directory", folder, "--verbose"},
      {"--check", folder},
      {"--app-directory=" + folder},
      {"--app-directory", "relative/folder"},
      {"--app-directory", ""},
      {"--app-directory", (install_ / "other").string()},           // no tovel-cove in it
      {"--app-directory", (install_ / "folder-program").string()},  // a folder of that name
      {"--app-directory", (install_ / "linked").string()},          // a link to the program
      {"--app-directory", (install_ / "missing").string(), "--check"},
  };
  for (const auto& arguments : refused) {
    std::string shown;
    // Brackets keep an empty argument visible: the case with an empty folder prints as
    // [--app-directory] [].
    for (const auto& argument : arguments) shown += " [" + argument + "]";
    EXPECT_EQ(run_updater(arguments), 2) << shown;
  }
  // Several of the refused starts carry "--check", and none of them may leave a request behind.
  EXPECT_FALSE(tc::UpdateEvent("Check").is_set());
}

TEST_F(UpdaterProgram, StartsWithRootsRightsAreRefused) {
  if (!tc::updater::test::can_become_root()) GTEST_SKIP() << "needs root's rights to give back";
  struct Case {
    uid_t real, effective;
  };
  const uid_t user = ::getuid();
  // The mixed pairs matter: a check of the effective user alone would let {0, user} through, and
  // one of the real user alone {user, 0}.
  for (const Case c : {Case{0, 0}, Case{user, 0}, Case{0, user}}) {
    const pid_t child = ::fork();
    if (child == 0) {
      // 10 and 11 differ from the expected 2, so a failed switch or exec cannot pass for a
      // refusal. _exit ends the forked child without running the test program's exit handlers or
      // flushing its copied output buffers.
      if (::setresuid(c.real, c.effective, 0) != 0) ::_exit(10);
      ::execl(TC_UPDATER_PROGRAM, TC_UPDATER_PROGRAM, "--app-directory", install_.path().c_str(), "--check",
              static_cast<char*>(nullptr));
      ::_exit(11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << "real " << c.real << ", effective " << c.effective;
  }
  EXPECT_FALSE(tc::UpdateEvent("Check").is_set());
}

TEST_F(UpdaterProgram, ARequestGoesToTheRunningCoordinator) {
  // This test plays the coordinator.
  tc::UpdateMutex coordinator("Coordinator");
  // Holding this mutex is what makes the updater believe that a coordinator runs.
  ASSERT_TRUE(coordinator.acquire(0ms));
  const tc::UpdateEvent check("Check");

  // A scheduled start has nothing to add to a running coordinator.
  EXPECT_EQ(run_updater({"--app-directory", install_.path().string()}), 0);
  // Must come before the start with "--check": the event has to be clear here for the last
  // assertion to prove anything.
  EXPECT_FALSE(check.is_set());

  // An interactive one asks it for a check, and leaves it to the coordinator.
  EXPECT_EQ(run_updater({"--app-directory", install_.path().string(), "--check"}), 0);
  EXPECT_TRUE(check.is_set());
}

TEST_F(UpdaterProgram, ARequesterWaitsWhileTheCoordinatorDecides) {
  tc::UpdateMutex coordinator("Coordinator");
  ASSERT_TRUE(coordinator.acquire(0ms));
  // The coordinator holds "Requests" while it looks at "Check" for the last time.
  tc::UpdateMutex requests("Requests");
  ASSERT_TRUE(requests.acquire(0ms));
  const tc::UpdateEvent check("Check");
  // Started as a child rather than through run_updater, which would wait for an end that cannot
  // come while this test holds "Requests".
  tc::test::Child updater({TC_UPDATER_PROGRAM, "--app-directory", install_.path().string(), "--check"});
  EXPECT_FALSE(updater.wait(1s)) << "decided while the coordinator held Requests";
  // The request is made only under "Requests". Set any earlier, it could fall just after the
  // coordinator's last look and be lost.
  EXPECT_FALSE(check.is_set());
  requests.release();
  // Releasing the mutex is all that changed, so the exit and the request that follow show what the
  // updater was waiting for.
  EXPECT_EQ(updater.wait_exit_code(60s * tc::test::patience_scale), 0);
  EXPECT_TRUE(check.is_set());
}

}  // namespace
