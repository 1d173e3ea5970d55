// The broker's update watch: the gate that holds starts back during an
// update, the close an updater asks for, and scheduled checks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "private_folders.hpp"
#include "tc/installation.hpp"
#include "tc/test/process.hpp"
#include "tc/update_schedule.hpp"
#include "tc/update_watch.hpp"
#include "tc/updater_start.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
  return tc::test::wait_until(condition, 30s * tc::test::patience_scale);
}

TEST(UpdateWatch, HeldGateRefusesTheStartAndAStaleCloseIsIgnored) {
  tc::test::PrivateFolders folders;
  tc::test::TempDir programs;
  {
    tc::UpdateMutex updater_gate("Gate");
    ASSERT_TRUE(updater_gate.acquire(0ms));
    try {
      tc::UpdateWatch watch([] {}, programs.path());
      FAIL() << "started while an update holds the gate";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Tovel Cove is being updated. Try again shortly.");
    }
  }
  // A close left for an earlier process with our id does not close us.
  tc::UpdateEvent("Close", static_cast<unsigned>(::getpid())).set();
  std::atomic<bool> closed = false;
  tc::UpdateWatch watch([&] { closed = true; }, programs.path());
  // The gate is ours until the broker runs.
  tc::UpdateMutex gate("Gate");
  EXPECT_FALSE(gate.acquire(0ms));
  watch.started();
  EXPECT_TRUE(gate.acquire(10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(closed);
}

TEST(UpdateWatch, AStartWaitsForTheGateUntilTheUpdaterReleasesIt) {
  tc::test::PrivateFolders folders;
  tc::test::TempDir programs;
  tc::UpdateMutex updater_gate("Gate");
  ASSERT_TRUE(updater_gate.acquire(0ms));
  std::atomic<bool> constructed = false;
  std::thread start([&] {
    try {
      tc::UpdateWatch watch([] {}, programs.path());
      constructed = true;
      watch.started();
    } catch (const std::exception&) {
    }
  });
  // Well inside the start's 10 seconds: still held back.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(constructed);
  updater_gate.release();
  start.join();
  EXPECT_TRUE(constructed);
}

TEST(UpdateWatch, AnUpdaterClosesTheRunningInstance) {
  tc::test::PrivateFolders folders;
  tc::test::TempDir programs;
  std::atomic<int> closes = 0;
  tc::UpdateWatch watch([&] { ++closes; }, programs.path());
  watch.started();
  // What an updater does for every broker of the installation.
  tc::UpdateEvent("Close", static_cast<unsigned>(::getpid())).set();
  EXPECT_TRUE(eventually([&] { return closes == 1; }));
}

TEST(UpdateWatch, TheInstalledCopySchedulesChecksAndOtherCopiesDoNot) {
  tc::test::PrivateFolders folders;
  tc::test::TempDir programs;
  const fs::path updater = programs.path() / tc::updater_program;
  std::ofstream(updater) << "#!/bin/sh\necho \"$*\" > \"$2/scheduled.part\" && mv \"$2/scheduled.part\" \"$2/scheduled\"\n";
  fs::permissions(updater, fs::perms::owner_all);
  const fs::path scheduled = programs.path() / "scheduled";
  {
    tc::UpdateWatch watch([] {}, programs.path());
    watch.started();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(fs::exists(scheduled));

  tc::record_install_location(programs.path());
  tc::UpdateWatch watch([] {}, programs.path());
  watch.started();
  ASSERT_TRUE(eventually([&] { return fs::exists(scheduled); }));
  std::ifstream in(scheduled);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "--app-directory " + programs.path().string());  // a scheduled check: no --check
}

}  // namespace
