// Update coordination: object names, the mutex and event files, the stamps of
// past checks, the delay rule, heartbeats and the feed query.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "tc/test/environment.hpp"
#include "tc/test/process.hpp"
#include "tc/update_schedule.hpp"
#include "tc/user_values.hpp"

namespace {

using namespace std::chrono_literals;

// Gives each test its own empty folder as both runtime and data directory, so locks, events and
// stamps never touch the user's real ones. The folder is made private to the user, as a runtime
// directory must be.
class UpdateScheduleTest : public ::testing::Test {
 protected:
  UpdateScheduleTest() {
    ::chmod(root_.path().c_str(), 0700);
    environment_.set("XDG_RUNTIME_DIR", root_.path().string());
    environment_.set("XDG_DATA_HOME", root_.path().string());
  }
  tc::test::TempDir root_;
  tc::test::EnvironmentOverride environment_;
};

TEST_F(UpdateScheduleTest, ObjectsAreNamedPerUserAndKeptPrivate) {
  const std::string user = std::to_string(::getuid());
  EXPECT_EQ(tc::update_object_name("Close", 4242), "TovelCove.Update." + user + ".Close.4242");
  // Without a number the name ends after the object's own word, with no trailing dot.
  EXPECT_EQ(tc::update_object_name("Gate"), "TovelCove.Update." + user + ".Gate");
  const tc::UpdateEvent close("Close", 4242);
  EXPECT_EQ(close.path().filename(), "TovelCove.Update." + user + ".Close.4242.set");
  struct stat folder {};
  // A failed stat must stop the test, since the mode checked next would still be zero. The mask
  // drops the file type bits from the mode.
  ASSERT_EQ(::stat(tc::update_objects_directory().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(UpdateScheduleTest, MutexIsHeldByOneOwnerAndFreedWhenItsHolderDies) {
  // Two objects with one name compete even inside a single process, while another name is an
  // independent mutex.
  tc::UpdateMutex first("Gate");
  tc::UpdateMutex second("Gate");
  tc::UpdateMutex other("Cache");
  EXPECT_TRUE(first.acquire(0ms));
  EXPECT_FALSE(second.acquire(50ms));
  EXPECT_TRUE(other.acquire(0ms));
  first.release();
  EXPECT_TRUE(second.acquire(5s));
  second.release();

  // A holder that ends without releasing (a crash) leaves the mutex free.
  int ready[2];
  // The pipe tells the parent when the child holds the mutex, so the parent does not probe too
  // early.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  // The child leaves through _exit, which skips destructors and exit handlers, so the forked copy
  // never runs on into the rest of the test program.
  if (child == 0) {
    tc::UpdateMutex held("Gate");
    if (!held.acquire(5s)) ::_exit(1);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child's byte arrives, which is written only after its acquire succeeded.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_FALSE(first.acquire(50ms));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been killed and reaped without calling release, so the end of the process alone
  // must have freed the mutex.
  EXPECT_TRUE(first.acquire(10s));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(UpdateScheduleTest, EventStaysSetUntilResetAndWakesAWaiter) {
  const tc::UpdateEvent check("Check");
  // A second object with the same name shares the state: what one sets, the other sees.
  const tc::UpdateEvent same("Check");
  EXPECT_FALSE(check.is_set());
  EXPECT_FALSE(check.wait(50ms));
  same.set();
  EXPECT_TRUE(check.is_set());
  // A successful wait does not clear the event; it stays set until reset.
  EXPECT_TRUE(check.wait(0ms));
  check.reset();
  EXPECT_FALSE(same.is_set());

  // The pause lets the wait below begin first. If the thread ran early the wait would still
  // succeed, because the event stays set.
  std::thread setter([&] {
    std::this_thread::sleep_for(100ms);
    same.set();
  });
  EXPECT_TRUE(check.wait(30s));
  setter.join();
}

TEST_F(UpdateScheduleTest, StampsReadAsNeverUnlessPositiveNumbers) {
  EXPECT_EQ(tc::read_update_time("Attempted"), 0);
  // Text that is not a whole positive number reads as 0, the same as a stamp that was never
  // written; "12x" shows that trailing characters spoil it.
  for (const char* text : {"abc", "-5", "0", "12x", ""}) {
    tc::write_user_value("Updates", "Checked", text);
    EXPECT_EQ(tc::read_update_time("Checked"), 0) << text;
  }
  tc::save_update_time("Checked", 1700000000);
  EXPECT_EQ(tc::read_update_time("Checked"), 1700000000);
  // Taken before saving, so the comparison holds even if the clock moves on to the next second in
  // between.
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  tc::save_update_attempt();
  EXPECT_GE(tc::read_update_time("Attempted"), before);
  EXPECT_EQ(tc::read_update_time("Checked"), 1700000000);
  // Attempted a moment ago: the next scheduled check waits about an hour.
  EXPECT_GT(tc::update_check_delay(), 3500);
}

TEST(UpdateSchedule, DelayRule) {
  const std::int64_t n = 1800000000;
  struct Case {
    std::int64_t checked, attempted, delay;
  };
  // The expected delay is the longer of what remains of 86400 seconds since the last check and of
  // 3600 since the last attempt, never below 0. For a check 3600 and an attempt 600 seconds ago
  // that is 82800 against 3000, so 82800. A stamp 10 seconds in the future gives the full period,
  // not 10 seconds more.
  const Case cases[] = {
      {0, 0, 0},
      {0, n - 600, 3000},
      {n - 3600, n - 600, 82800},
      {0, n + 10, 3600},
      {n + 10, 0, 86400},
      {n - 86400, n - 3600, 0},
      {n - 90000, n - 7200, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tc::next_check_delay(c.checked, c.attempted, n), c.delay) << c.checked << " " << c.attempted;
}

TEST(UpdateSchedule, HeartbeatClasses) {
  const std::int64_t n = 1800000000;
  tc::UpdateHistory history;
  // With an empty history every period is due; the longest one names the beat and all stamps are
  // set.
  auto beat = tc::next_heartbeat(history, n);
  EXPECT_EQ(beat.label, "month");
  EXPECT_EQ(history.day, n);
  EXPECT_EQ(history.week, n);
  EXPECT_EQ(history.month, n);
  EXPECT_EQ(history.checked, n);
  EXPECT_EQ(beat.history.month, n);
  // Within the same day the beat is "extra": the day stamp stays and only the time of the check
  // moves on.
  EXPECT_EQ(tc::next_heartbeat(history, n + 60).label, "extra");
  EXPECT_EQ(history.day, n);
  EXPECT_EQ(history.checked, n + 60);
  // One, seven and thirty days in seconds. Reaching the period exactly is enough, and the longest
  // period due wins: after 604800 seconds a day has passed too, but the label is "week".
  const struct {
    std::int64_t after;
    const char* label;
  } later[] = {{86400, "day"}, {604800, "week"}, {2592000, "month"}};
  for (const auto& step : later) {
    // Each step starts from a new history, so the stamps moved by one step cannot affect the next.
    tc::UpdateHistory fresh;
    tc::next_heartbeat(fresh, n);
    EXPECT_EQ(tc::next_heartbeat(fresh, n + step.after).label, step.label) << step.after;
  }
}

TEST(UpdateSchedule, FeedQueryEncodesValuesButNotItsOwnWords) {
  // The values follow a fixed order that differs from the arguments, with the program version
  // last. The flag picks between scheduled and userInitiated.
  EXPECT_EQ(tc::appcast_query("https://updates.example/feed.xml", "0.1.10", "10.0.22631", "en-US", "x86_64", false,
                              "day"),
            "https://updates.example/feed.xml?osVersion=10.0.22631&language=en-US&arch=x86_64"
            "&updateTrigger=scheduled&heartbeat=day&appVersion=0.1.10");
  // The base goes in as given. Spaces become %20 and é its two UTF-8 bytes, while the tilde needs
  // no escape.
  EXPECT_EQ(tc::appcast_query("b", "1 2", "6.1 Linux", "zh-Hant-TW", "é~", true, "extra"),
            "b?osVersion=6.1%20Linux&language=zh-Hant-TW&arch=%C3%A9~&updateTrigger=userInitiated"
            "&heartbeat=extra&appVersion=1%202");
}

}  // namespace
