// One update check against a recording stand-in of the update library: the
// set-up order, the feed query, what each callback does to the flags and
// the history, and the values that describe this system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "private_folders.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"
#include "tc/user_values.hpp"
#include "updater.hpp"

namespace {

namespace fs = std::filesystem;
using tc::updater::Updater;

// Stands in for the real library by logging calls and keeping callbacks. Nothing here answers a
// check by itself: after run_update_check() returns, the check stays open until the test invokes
// one of the stored slots, so each test decides when and on which thread an answer arrives.
class RecordingLibrary : public tc::updater::UpdateLibrary {
 public:
  std::vector<std::string> calls;
  std::string url;
  // The answer to the key call: 1 lets the set-up go on, while 0 makes run_update_check() throw
  // before init.
  int key_answer = 1;
  std::function<void()> found, not_found, error, dismissed, shutdown;
  std::function<int(const std::string&)> run_installer;

  void set_app_details(const std::string& company, const std::string& app, const std::string& version) override {
    calls.push_back("details " + company + "|" + app + "|" + version);
  }
  void set_appcast_url(const std::string& address) override {
    calls.push_back("url");
    url = address;
  }
  // Logs only that the key was set, not its text, so the expected call lists check its place in
  // the order and not its value.
  int set_eddsa_public_key(const std::string&) override {
    calls.push_back("key");
    return key_answer;
  }
  void set_automatic_check_for_updates(int enabled) override { calls.push_back("automatic " + std::to_string(enabled)); }
  void set_did_find_update_callback(std::function<void()> c) override { keep("found", found, std::move(c)); }
  void set_did_not_find_update_callback(std::function<void()> c) override { keep("not-found", not_found, std::move(c)); }
  void set_error_callback(std::function<void()> c) override { keep("error", error, std::move(c)); }
  void set_update_dismissed_callback(std::function<void()> c) override { keep("dismissed", dismissed, std::move(c)); }
  void set_user_run_installer_callback(std::function<int(const std::string&)> c) override {
    calls.push_back("run-installer");
    run_installer = std::move(c);
  }
  void set_shutdown_request_callback(std::function<void()> c) override { keep("shutdown", shutdown, std::move(c)); }
  void init() override { calls.push_back("init"); }
  void check_update_with_ui() override { calls.push_back("check-ui"); }
  void check_update_without_ui() override { calls.push_back("check"); }
  void cleanup() override { calls.push_back("cleanup"); }

 private:
  // The slot is a reference to one of the members above, so a later set-up replaces the earlier
  // callback and a test then fires the newest one.
  void keep(const char* name, std::function<void()>& slot, std::function<void()> callback) {
    calls.push_back(name);
    slot = std::move(callback);
  }
};

// GoogleTest builds a new fixture for each test, so every test begins with zeroed counters and its
// own PrivateFolders. Member order matters: library_ is declared before updater_, which is given
// its address, and so is destroyed after it.
class UpdateCheck : public ::testing::Test {
 protected:
  // The headless backend must be in place before a check runs, because callbacks post their work
  // to it. That work waits until the test calls pump().
  void SetUp() override {
    backend_ = tc::ui::HeadlessBackend::create();
    tc::initialize_ui(backend_);
    updater_.settings = tc::updater::default_update_settings();
    updater_.library = &library_;
    // Counts the updater's after_task calls; one library answer followed by one pump() must give
    // exactly 1.
    updater_.after_task = [this] { ++turns_; };
  }
  // Runs before the fixture's members are destroyed, so the UI is shut down while the backend and
  // the updater still exist.
  void TearDown() override { tc::shutdown_ui(); }

  tc::test::PrivateFolders folders_;
  std::shared_ptr<tc::ui::HeadlessBackend> backend_;
  RecordingLibrary library_;
  Updater updater_;
  int turns_ = 0;
};

TEST_F(UpdateCheck, ScheduledCheckSetsUpInOrderAndStoresHistoryWhenTheFeedAnswers) {
  tc::updater::run_update_check(updater_, false, "https://feed.test/appcast.xml");
  // Compared as a whole, so an added, missing or reordered call fails the test. The callbacks have
  // to be registered before init, and the check comes last.
  const std::vector<std::string> expected = {
      "details Tovel Works|Tovel Cove|0.1.10", "url", "key", "automatic 0", "found", "not-found", "error",
      "dismissed", "run-installer", "shutdown", "init", "check"};
  EXPECT_EQ(library_.calls, expected);
  EXPECT_TRUE(updater_.check_active);
  EXPECT_FALSE(updater_.ui_open);
  EXPECT_TRUE(updater_.library_started);

  // An empty history: the check is a "month" one, and the attempt is stamped first.
  const std::string prefix = "https://feed.test/appcast.xml?osVersion=" + tc::updater::kernel_version() +
                             "&language=" + tc::updater::preferred_language() +
                             "&arch=" + tc::updater::machine_architecture();
  // rfind with start position 0 can match only at the beginning, so this is a starts-with test: 0
  // means the prefix matched, npos that it did not.
  EXPECT_EQ(library_.url.rfind(prefix, 0), 0u) << library_.url;
  EXPECT_NE(library_.url.find("&updateTrigger=scheduled&heartbeat=month&appVersion=0.1.10"), std::string::npos)
      << library_.url;
  // The attempt is stored before any answer, while a time never written reads as 0. A check that
  // never gets an answer therefore still leaves its trace.
  EXPECT_GT(tc::read_update_time("Attempted"), 0);
  EXPECT_EQ(tc::read_update_time("Checked"), 0);

  // The callbacks arrive on a library thread and only post.
  std::thread([&] { library_.not_found(); }).join();
  // The thread has been joined, so the callback has fully run, yet nothing is stored: the write
  // happens only in the posted task that pump() runs.
  EXPECT_EQ(tc::read_update_time("Checked"), 0);
  backend_->pump();
  EXPECT_FALSE(updater_.check_active);
  EXPECT_FALSE(updater_.pending_history);
  EXPECT_EQ(turns_, 1);
  const std::int64_t checked = tc::read_update_time("Checked");
  EXPECT_GT(checked, 0);
  // With an empty history all three periods are due, so a single answer stamps them with the same
  // time as "Checked".
  for (const char* name : {"Day", "Week", "Month"}) EXPECT_EQ(tc::read_update_time(name), checked) << name;

  // The next check starts afresh, and within a day it is an "extra" one.
  tc::updater::run_update_check(updater_, false, "https://feed.test/appcast.xml");
  // The first check logged twelve calls, indexes 0 to 11, so index 12 is the first call of the
  // second check: the started library is cleaned up before it is set up again.
  EXPECT_EQ(library_.calls[12], "cleanup");
  EXPECT_NE(library_.url.find("&heartbeat=extra&"), std::string::npos) << library_.url;
}

TEST_F(UpdateCheck, EachCallbackDoesWhatItsTaskSays) {
  tc::updater::run_update_check(updater_, true, "https://feed.test/appcast.xml");
  EXPECT_EQ(library_.calls.back(), "check-ui");
  EXPECT_TRUE(updater_.ui_open);
  EXPECT_TRUE(updater_.bring_to_front);
  EXPECT_NE(library_.url.find("&updateTrigger=userInitiated&"), std::string::npos);

  // An error drops the history: only the attempt was stamped.
  library_.error();
  backend_->pump();
  EXPECT_FALSE(updater_.check_active);
  // An error ends the check but leaves ui_open set, which is why the scheduled request below is
  // ignored.
  EXPECT_TRUE(updater_.ui_open);
  EXPECT_FALSE(updater_.pending_history);
  EXPECT_EQ(tc::read_update_time("Checked"), 0);

  // A found update keeps the dialog open and stores the history.
  tc::updater::run_update_check(updater_, false, "https://feed.test/appcast.xml");
  EXPECT_EQ(library_.calls.back(), "check-ui") << "a scheduled request while the dialog is open does nothing";
  // Cleared by hand, since no dismissal has arrived; otherwise the next scheduled request would be
  // ignored too.
  updater_.ui_open = false;
  tc::updater::run_update_check(updater_, false, "https://feed.test/appcast.xml");
  library_.found();
  backend_->pump();
  // This check was scheduled and began with ui_open false, so the flag can only have been set by
  // the found task.
  EXPECT_TRUE(updater_.ui_open);
  EXPECT_GT(tc::read_update_time("Checked"), 0);

  // An interactive request meanwhile goes to the running library: no second set-up.
  const std::size_t calls = library_.calls.size();
  tc::updater::run_update_check(updater_, true, "https://feed.test/appcast.xml");
  // Compares only the calls logged since the count was taken. The single "check-ui" shows that
  // neither cleanup nor a second set-up took place.
  EXPECT_EQ(std::vector<std::string>(library_.calls.begin() + static_cast<long>(calls), library_.calls.end()),
            std::vector<std::string>{"check-ui"});

  library_.dismissed();
  backend_->pump();
  EXPECT_FALSE(updater_.check_active || updater_.ui_open || updater_.bring_to_front);

  // Checked before the shutdown callback fires, to show that dismissing the dialog does not itself
  // request a quit.
  EXPECT_FALSE(updater_.quit_requested);
  library_.shutdown();
  backend_->pump();
  EXPECT_TRUE(updater_.quit_requested);
}

TEST_F(UpdateCheck, ARefusedKeyStopsTheSetUp) {
  library_.key_answer = 0;
  try {
    tc::updater::run_update_check(updater_, false, "https://feed.test/appcast.xml");
    // FAIL() records the failure and returns from the test without throwing, so the catch block
    // below sees only what run_update_check() throws.
    FAIL() << "set up with a refused key";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Update signing is not configured.");
  }
  EXPECT_EQ(std::count(library_.calls.begin(), library_.calls.end(), "init"), 0);
  EXPECT_FALSE(updater_.check_active);
}

TEST_F(UpdateCheck, HistoryThatCannotBeWrittenStaysPendingAndIsReported) {
  tc::updater::run_update_check(updater_, false, "https://feed.test/appcast.xml");
  // The values file's place is taken by a folder: no value can be written.
  const fs::path values = tc::user_values_file("Updates");
  // The attempt stamp has already created this file, and a folder cannot be created while a file
  // holds the same name.
  fs::remove(values);
  fs::create_directory(values);
  try {
    tc::updater::save_update_history(updater_);
    FAIL() << "history reported as saved";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Could not save update check history.");
  }
  // A failed save must keep the history pending, because the second save below relies on it once
  // the path is free again.
  EXPECT_TRUE(updater_.pending_history);
  fs::remove(values);
  tc::updater::save_update_history(updater_);
  EXPECT_FALSE(updater_.pending_history);
  EXPECT_GT(tc::read_update_time("Month"), 0);
}

TEST(UpdateSettings, OnlyTheBuildChoosesTheFeedAndKey) {
  tc::test::PrivateFolders folders;
  // Read before the values and variables below are planted, so it serves as the reference for the
  // comparison.
  const auto built_in = tc::updater::default_update_settings();
  EXPECT_EQ(built_in.feed_address.rfind("https://", 0), 0u);
  EXPECT_EQ(built_in.public_key.size(), 44u);
  // What any program of the user could write, and the test program's own
  // environment seam: neither reaches the installed program's settings.
  tc::write_user_value("UpdateSettings", "FeedAddress", "https://127.0.0.1:4443/appcast.xml");
  tc::write_user_value("UpdateSettings", "PublicKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  tc::write_user_value("UpdateSettings", "CAFile", "/etc/ssl/certs/other-ca.pem");
  folders.environment().set("TC_TEST_UPDATE_FEED", "https://127.0.0.1:4443/appcast.xml");
  folders.environment().set("TC_TEST_UPDATE_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  folders.environment().set("TC_TEST_UPDATE_CA", "/etc/ssl/certs/other-ca.pem");
  const auto chosen = tc::updater::load_update_settings();
  EXPECT_EQ(chosen.feed_address, built_in.feed_address);
  EXPECT_EQ(chosen.public_key, built_in.public_key);
  EXPECT_EQ(chosen.ca_file, "");
}

TEST(QueryValues, LanguageAndKernelVersion) {
  struct LanguageCase {
    const char *lc_all, *lc_messages, *lang, *expected;
  };
  // Columns run from strongest to weakest: with fr_FR, de_CH and en_US all set, the first wins.
  // Unset and empty count alike. The codeset and modifier are cut and the underscore becomes a
  // hyphen, so de_CH.UTF-8@euro gives de-CH.
  const LanguageCase languages[] = {
      {nullptr, nullptr, nullptr, "und"},
      {"", "", "", "und"},
      {nullptr, nullptr, "C.UTF-8", "und"},
      {nullptr, nullptr, "POSIX", "und"},
      {nullptr, nullptr, "en_US.UTF-8", "en-US"},
      {nullptr, "de_CH.UTF-8@euro", "en_US.UTF-8", "de-CH"},
      {"fr_FR", "de_CH", "en_US", "fr-FR"},
      {nullptr, nullptr, "zh-Hant-TW", "zh-Hant-TW"},
  };
  for (const auto& c : languages)
    EXPECT_EQ(tc::updater::language_from(c.lc_all, c.lc_messages, c.lang), c.expected) << c.expected;

  struct ReleaseCase {
    const char* release;
    std::optional<std::string> expected;
  };
  // Only the leading run of digits and dots counts: 6.1.0-18-amd64 stops at the first hyphen and
  // gives 6.1.0. A trailing dot is dropped, and a release that does not start with a number gives
  // no version.
  const ReleaseCase releases[] = {
      {"6.1.0-18-amd64", "6.1.0"}, {"5.15.153.1-microsoft-standard-WSL2", "5.15.153.1"}, {"6.8", "6.8"},
      {"6.", "6"},                 {"generic", std::nullopt},                            {"", std::nullopt},
  };
  for (const auto& c : releases) EXPECT_EQ(tc::updater::version_from_release(c.release), c.expected) << c.release;
}

TEST(InstallerFailure, ExitCodesAreShownUnsigned) {
  const fs::path log = "/data/Tovel Cove/update-install.log";
  // The code is shown as its unsigned 32-bit value: -1073741819 + 4294967296 = 3221225477.
  EXPECT_EQ(tc::updater::installer_failure_message(static_cast<std::int32_t>(-1073741819), log),
            "The update installer failed (exit code 3221225477). Your settings and keys have been preserved. "
            "See /data/Tovel Cove/update-install.log");
  EXPECT_NE(tc::updater::installer_failure_message(3, log).find("(exit code 3)"), std::string::npos);
  // Without an exit code, the message falls back to 1.
  EXPECT_NE(tc::updater::installer_failure_message(std::nullopt, log).find("(exit code 1)"), std::string::npos);
}

}  // namespace
