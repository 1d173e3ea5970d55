// The updater program as the coordinator, on a display, against a test HTTPS
// feed: scheduled checks that end by themselves, and two updaters started
// together of which one coordinates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "private_folders.hpp"
#include "signing_key.hpp"
#include "tc/test/fake_file_server.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/stand_in_client_window.hpp"
#include "tc/ui.hpp"
#include "tc/ui/foreign_window.hpp"
#include "tc/ui/gtk.hpp"
#include "tc/update_schedule.hpp"
#include "tc/updater_start.hpp"
#include "tc/user_values.hpp"
#include "test_user.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char feed_path[] = "/download/linux/appcast.xml";
constexpr char no_update[] = "<?xml version=\"1.0\"?>\n<updates>\n</updates>\n";

class Coordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tc::updater::test::running_as_user()) GTEST_SKIP() << "needs an ordinary user (scripts/test-users)";
    std::ofstream(install_ / "tovel-cove") << "#!/bin/sh\n";
    fs::permissions(install_ / "tovel-cove", fs::perms::owner_all);
    folders_.environment().set("XDG_CACHE_HOME", cache_.path().string());
    // The test build's seam: the installed program reads none of these.
    folders_.environment().set("TC_TEST_UPDATE_FEED", server_.base_url() + feed_path);
    folders_.environment().set("TC_TEST_UPDATE_KEY", publisher_.public_base64);
    folders_.environment().set("TC_TEST_UPDATE_CA", server_.ca_file().string());
  }

  std::unique_ptr<tc::test::Child> start(bool check) {
    std::vector<std::string> argv = {TC_UPDATER_PROGRAM, "--app-directory", install_.path().string()};
    if (check) argv.emplace_back("--check");
    return std::make_unique<tc::test::Child>(argv);
  }

  std::vector<tc::test::FileRequest> feed_requests() {
    std::vector<tc::test::FileRequest> found;
    for (const auto& request : server_.requests())
      if (request.path.rfind(feed_path, 0) == 0) found.push_back(request);
    return found;
  }

  tc::test::PrivateFolders folders_;
  tc::test::TempDir install_;
  tc::test::TempDir cache_;
  tc::test::FakeFileServer server_;
  const tc::test::SigningKey publisher_;
};

TEST_F(Coordinator, AScheduledCheckEndsByItselfAndStoresHistoryOnlyWhenTheFeedAnswered) {
  struct Case {
    int status;  // 0: the feed is served
    bool history;
  };
  server_.put(feed_path, no_update);
  for (const Case c : {Case{0, true}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    tc::save_update_time("Attempted", 0);
    tc::save_update_time("Checked", 0);
    server_.clear_rules();
    if (c.status != 0) {
      tc::test::FileRule failing;
      failing.path = feed_path;
      failing.prefix = true;
      failing.status = c.status;
      failing.times = -1;
      server_.add_rule(failing);
    }
    const std::size_t before = feed_requests().size();
    EXPECT_EQ(start(false)->wait_exit_code(60s * tc::test::patience_scale), 0);
    const auto requests = feed_requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_NE(requests.back().path.find("&updateTrigger=scheduled&heartbeat="), std::string::npos)
        << requests.back().path;
    EXPECT_GT(tc::read_update_time("Attempted"), 0);
    EXPECT_EQ(tc::read_update_time("Checked") > 0, c.history);
  }
}

TEST_F(Coordinator, AScheduledStartSoonAfterAnAttemptChecksNothing) {
  server_.put(feed_path, no_update);
  tc::save_update_time("Attempted", static_cast<std::int64_t>(std::time(nullptr)) - 600);
  EXPECT_EQ(start(false)->wait_exit_code(60s * tc::test::patience_scale), 0);
  EXPECT_TRUE(feed_requests().empty());
}

TEST_F(Coordinator, OfTwoUpdatersStartedTogetherOneCoordinatesAndTheOtherHandsOver) {
  // The feed answers late: the coordinator is still checking when the other decides.
  server_.put(feed_path, no_update);
  tc::test::FileRule late;
  late.path = feed_path;
  late.prefix = true;
  late.delay_ms = 120000;
  late.times = -1;
  server_.add_rule(late);
  auto first = start(true);
  auto second = start(true);
  tc::test::Child* coordinator = nullptr;
  std::optional<int> ended;
  ASSERT_TRUE(tc::test::wait_until([&] {
    if ((ended = first->wait(0ms)))
      coordinator = second.get();
    else if ((ended = second->wait(0ms)))
      coordinator = first.get();
    return coordinator != nullptr;
  }, 60s * tc::test::patience_scale));
  // Exactly one of them is gone, with 0; the coordinator took the request over.
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
  EXPECT_FALSE(coordinator->wait(0ms));
  const tc::UpdateEvent check("Check");
  EXPECT_TRUE(tc::test::wait_until([&] { return !check.is_set(); }, 30s * tc::test::patience_scale))
      << "the coordinator did not take the request";
  EXPECT_FALSE(coordinator->wait(500ms)) << "the coordinator ended while its check was running";
  // Taking the request over comes before the feed is asked, which a loaded
  // machine may leave for later.
  EXPECT_TRUE(tc::test::wait_until([&] { return !feed_requests().empty(); }, 30s * tc::test::patience_scale));
  EXPECT_EQ(feed_requests().size(), 1u) << "the update library was set up a second time";
}

}  // namespace

TEST_F(Coordinator, ARequestLeftByACoordinatorThatDiedOpensNoCheck) {
  server_.put(feed_path, no_update);
  // The coordinator it was meant for died before it saw it, three days ago.
  const tc::UpdateEvent check("Check");
  check.set();
  const auto days_ago = static_cast<std::time_t>(std::time(nullptr) - 3 * 86400);
  const timespec times[2] = {{days_ago, 0}, {days_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, check.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  // A scheduled start that has no check of its own to run.
  tc::save_update_time("Attempted", static_cast<std::int64_t>(std::time(nullptr)) - 600);
  EXPECT_EQ(start(false)->wait_exit_code(60s * tc::test::patience_scale), 0) << "it took the old request";
  EXPECT_TRUE(feed_requests().empty());
  EXPECT_FALSE(check.is_set());
}

TEST_F(Coordinator, AnInstallationTheUserCannotWriteIsLeftToTheSystemsPackageTools) {
  server_.put(feed_path, no_update);
  // As a copy installed for all users with sudo looks to its user.
  fs::permissions(install_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  struct Restore {
    const fs::path folder;
    ~Restore() { fs::permissions(folder, fs::perms::owner_all); }
  } restore{install_.path()};

  // A scheduled start has nothing to offer, and not even an attempt to record.
  EXPECT_EQ(start(false)->wait_exit_code(60s * tc::test::patience_scale), 0);
  EXPECT_EQ(tc::read_update_time("Attempted"), 0);

  // A person who asked is told why, in a box that waits for them.
  const fs::path said = cache_ / "updater-said";
  tc::test::Child asked({"/bin/sh", "-c", "exec \"$0\" --app-directory \"$1\" --check 2>\"$2\"", TC_UPDATER_PROGRAM,
                         install_.path().string(), said.string()});
  const std::string notice =
      "This Tovel Cove is installed for all users of this computer, so its administrator updates it (with "
      "the system's package tools, or by installing the new version).";
  EXPECT_TRUE(tc::test::wait_until([&] {
    std::ifstream in(said);
    for (std::string line; std::getline(in, line);)
      if (line == "tovel-cove-updater: " + notice) return true;
    return false;
  }));
  EXPECT_FALSE(asked.wait(1s)) << "it ended without waiting for the box to be read";
  EXPECT_TRUE(feed_requests().empty());
  EXPECT_EQ(tc::read_update_time("Attempted"), 0);
}

// A check the client window asked for opens over that window and belongs to
// it, as the broker's own questions do, rather than wherever the window
// manager puts a new window.
TEST_F(Coordinator, TheCheckOpensOverTheClientWindowThatAskedForIt) {
  namespace gui = tc::test::gui;
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  server_.put(feed_path, no_update);
  tc::initialize_ui();
  struct Shutdown {
    ~Shutdown() { tc::shutdown_ui(); }
  } shutdown;
  auto manager = gui::WindowManager::start();
  if (!manager) GTEST_SKIP() << "openbox is not installed (scripts/bootstrap)";

  // The client window, played by a window of this process, known to the
  // updater by its handle only.
  auto client = gui::show_stand_in_client_window(tc::ui_backend());
  ASSERT_TRUE(client) << "the client window did not show";
  const gui::TopWindow placed = client->placed;
  const std::string handle = client->handle;
  folders_.environment().set(tc::updater_owner_variable, handle);

  const auto updater = start(true);
  std::optional<gui::TopWindow> shown;
  EXPECT_TRUE(gui::wait_until(
      [&] {
        shown = gui::find_window_titled("Update \u2014 Tovel Cove");
        return shown && gui::over_the_middle_of(*shown, placed);
      },
      60 * tc::test::patience_scale))
      << (shown ? std::to_string(shown->x) + "," + std::to_string(shown->y) : "not shown") << ", the client window at "
      << placed.x << "," << placed.y;
  EXPECT_EQ(gui::transient_for(shown ? shown->id : 0), tc::ui::parse_foreign_window(handle)->x11_id);
  gui::wait_until([] { return false; }, 1);  // its first frames
  gui::save_artifact(gui::grab_screen(), "updater-over-the-client-window.png");
  client->window->close();
}
