// The update library against a real HTTPS file server with a test CA, its
// dialog on the headless UI backend: which callbacks come in which order,
// what an install hands to the installer, and what it refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "package_maker.hpp"
#include "signing_key.hpp"
#include "tc/platform/update_library.hpp"
#include "tc/platform/update_trust.hpp"
#include "tc/test/fake_file_server.hpp"
#include "tc/test/process.hpp"
#include "tc/test/views.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"
#include "update_dialog.hpp"

namespace {

using tc::test::find_button;

namespace update = tc::platform::update;
namespace fs = std::filesystem;
using tc::test::FakeFileServer;
using tc::test::FileRule;
using tc::test::SigningKey;

// Drives the update library from feed to installer: a test serves a feed and a package, starts a
// check, presses the dialog's buttons and compares the recorded callbacks with an expected list of
// event names. The server and the cache folder are shared by the suite, while the UI backend, the
// publisher's key and the event list belong to one test. A round puts its files and rules in
// place, calls start(), runs a check, waits for events and ends with cleanup(). The test's own
// thread is the UI thread, so dialog tasks run when wait_for() or pump() is called.
std::string feed(const std::string& version, const std::string& url, std::uint64_t length,
                 const std::string& signature, const std::string& os = "linux") {
  // An item for another system counts as no update, so the feed has to name the architecture of
  // this build for an offer to be found.
  std::string arch = "x86_64";
#if defined(__aarch64__)
  arch = "arm64";
#endif
  // The values go in without XML escaping, so a quote or an ampersand in one of them would break
  // the feed.
  return "<?xml version=\"1.0\"?>\n<updates>\n  <update version=\"" + version + "\" os=\"" + os + "\" arch=\"" + arch +
         "\" url=\"" + url + "\" length=\"" + std::to_string(length) + "\" signature=\"" + signature +
         "\">\n    <notes>Faster start-up.\nFixes for the server list.</notes>\n  </update>\n</updates>\n";
}

// A package of version 0.1.11, about `size` bytes long.
std::string package_bytes(std::size_t size) { return tc::test::update_package("0.1.11", "#!/bin/sh\n", size); }

// A file that cannot be opened reads as empty, which then fails the comparison with the package
// served.
std::string read_file(const fs::path& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buffer[65536];
  // read() gives 0 at the end and -1 on failure, and both end the loop. A package of 700000 bytes
  // takes several rounds of this 65536-byte buffer.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return content;
}

// Walks depth first, a view before its children. A hidden view leaves out its whole subtree, so a
// text counts only when each view above it is visible too.
void collect_texts(const tc::ui::View& view, std::vector<std::string>& texts) {
  if (!view.visible()) return;
  if (!view.text().empty()) texts.push_back(view.text());
  for (const auto& child : view.children()) collect_texts(*child, texts);
}

// Members that are not static are made anew for each test, as gtest builds one fixture object per
// test. Tests share only the server with its files and the cache folder, which is why TearDown()
// insists on empty staging.
class UpdateLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new FakeFileServer();
    cache_ = new tc::test::TempDir();
    // Downloads are staged under the cache folder of this test alone.
    ::setenv("XDG_CACHE_HOME", cache_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete cache_;
  }

  void SetUp() override {
    tc::initialize_ui(backend_);
    // The server outlives the test, so rules left by an earlier one would still apply. Files added
    // with put() stay: the check cases fetch them again after clear_rules().
    server_->clear_rules();
    // Set before start() registers callbacks, because record() compares against it.
    ui_thread_ = std::this_thread::get_id();
  }

  // The order matters: cleanup() ends the library's thread, pump() then runs what it left for the
  // UI thread, and only after that is the UI shut down.
  void TearDown() override {
    update::cleanup();
    backend_->pump();
    EXPECT_TRUE(staging_is_empty());
    tc::shutdown_ui();
  }

  // The application folder has the name start() gives to set_app_details(). If this path and the
  // library's differed, staging_is_empty() would hold for a folder that never exists.
  static fs::path staging() { return cache_->path() / "Tovel Cove" / "updates"; }
  // A folder not created yet counts as empty. The exists() test comes first because fs::is_empty()
  // throws on a missing path.
  static bool staging_is_empty() { return !fs::exists(staging()) || fs::is_empty(staging()); }

  // Sets the library up against the feed at `path`, recording every callback.
  void start(const std::string& feed_path, const std::string& key = {}) {
    // The running version is 0.1.10: equal to the one in /same.xml and one step below the 0.1.11
    // that offer() announces.
    update::set_app_details("Tovel Works", "Tovel Cove", "0.1.10");
    update::set_appcast_url(server_->base_url() + feed_path);
    // A failed ASSERT here leaves start() alone, not the test that called it.
    ASSERT_EQ(update::set_eddsa_public_key(key.empty() ? publisher_.public_base64 : key), 1);
    update::set_ca_file(server_->ca_file().string());
    // With automatic checks off, the events come from the check the test asks for.
    update::set_automatic_check_for_updates(0);
    update::set_did_find_update_callback([this] { record("found"); });
    update::set_did_not_find_update_callback([this] { record("not-found"); });
    update::set_error_callback([this] { record("error"); });
    update::set_update_dismissed_callback([this] { record("dismissed"); });
    update::set_shutdown_request_callback([this] { record("shutdown"); });
    // The event is recorded before installer_ runs, so "installer" in the list does not yet mean
    // that it has returned. Without an installer_ the answer is -1, which ends in "dismissed" and
    // not in "shutdown".
    update::set_user_run_installer_callback([this](const std::string& path) {
      record("installer");
      return installer_ ? installer_(path) : -1;
    });
    // Comes last, once the settings and callbacks are in place.
    update::init();
  }

  void record(const std::string& event) {
    std::lock_guard guard(mutex_);
    events_.push_back(event);
    // The caller's callbacks come from the library's threads, never the UI thread.
    if (std::this_thread::get_id() == ui_thread_) off_thread_ = false;
  }
  // The flag is only ever cleared, so a single callback on the UI thread turns the answer false
  // for the rest of the test.
  bool callbacks_off_the_ui_thread() {
    std::lock_guard guard(mutex_);
    return off_thread_;
  }

  // Returns a copy taken under the lock, so a caller compares a snapshot while callbacks may still
  // be adding to the list.
  std::vector<std::string> events() {
    std::lock_guard guard(mutex_);
    return events_;
  }

  // Runs the UI thread's tasks until the condition holds.
  bool wait_for(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60) * tc::test::patience_scale;
    while (std::chrono::steady_clock::now() < deadline) {
      // Pumping comes before the condition, so the condition sees what the UI tasks have just
      // changed. The library's thread may be waiting for those tasks, so a plain sleep would not
      // do.
      backend_->pump();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waits for at least this many. Callers then compare the whole list, which also shows a surplus
  // event that has already arrived.
  bool wait_for_events(std::size_t count) {
    return wait_for([&] { return events().size() >= count; });
  }

  // Skips windows that are closed but still listed. Gives nullptr when no dialog is open, which
  // tests use to see that it has gone.
  tc::ui::HeadlessWindow* dialog() {
    for (auto* window : backend_->windows())
      if (window->is_open() && window->title() == update::update_dialog_caption) return window;
    return nullptr;
  }
  std::vector<std::string> dialog_texts() {
    std::vector<std::string> texts;
    if (auto* window = dialog()) collect_texts(window->root(), texts);
    return texts;
  }
  // Matches a whole text of a visible view, not a part of one.
  bool dialog_shows(const std::string& text) {
    const auto texts = dialog_texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // Presses a button of the dialog once it shows one with this caption.
  void press(const std::string& caption) {
    tc::ui::Button* button = nullptr;
    // The button is found after the last pump and activated before another one, so no UI task can
    // replace the dialog while the pointer is held.
    ASSERT_TRUE(wait_for([&] { return dialog() && (button = find_button(dialog()->root(), caption)) != nullptr; }))
        << "no button " << caption;
    button->activate();
  }

  // Serves a signed package and the feed that offers it.
  std::string offer(const std::string& content, const std::string& signature = {}) {
    server_->put("/files/tovel-cove-0.1.11.tar.gz", content);
    const std::string url = server_->base_url() + "/files/tovel-cove-0.1.11.tar.gz";
    // The feed announces the size and signature of this content. A rule added later for the same
    // path changes what is sent but not what was announced, which is how the refusal cases create
    // a mismatch.
    server_->put("/appcast.xml",
                 feed("0.1.11", url, content.size(), signature.empty() ? publisher_.sign(content) : signature));
    return url;
  }

  static FakeFileServer* server_;
  static tc::test::TempDir* cache_;
  const SigningKey publisher_;
  std::shared_ptr<tc::ui::HeadlessBackend> backend_ = tc::ui::HeadlessBackend::create();
  // Runs on the library's thread through the callback set in start(), so whatever it captures by
  // reference has to live until cleanup().
  std::function<int(const std::string&)> installer_;
  // Guards events_ and off_thread_, which the library's threads write and the test thread reads.
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::thread::id ui_thread_;
  bool off_thread_ = true;
};
FakeFileServer* UpdateLibrary::server_ = nullptr;
tc::test::TempDir* UpdateLibrary::cache_ = nullptr;

TEST_F(UpdateLibrary, ChecksAnswerWithOneCallbackAndTheDialogTheUserExpects) {
  // Not the key that start() pins. The check still reports "found", since the signature only
  // counts once a package is downloaded.
  const SigningKey key;
  const std::string url = server_->base_url() + "/files/x.tar.gz";
  const std::string sig = key.sign("x");
  FileRule moved;
  moved.path = "/moved.xml";
  moved.status = 302;
  // The target is a good feed with a newer version, so following the redirect would give "found"
  // where the case expects "error".
  moved.headers = {{"Location", server_->base_url() + "/newer.xml"}};
  FileRule huge;
  huge.path = "/huge.xml";
  huge.status = 200;
  // One byte more than 1 MiB, 1048577 bytes, sent without a length, so the size shows only as the
  // body arrives.
  huge.body_size = (1u << 20) + 1;
  huge.no_length = true;
  server_->put("/newer.xml", feed("0.1.11", url, 1, sig));
  server_->put("/same.xml", feed("0.1.10", url, 1, sig));
  server_->put("/other-os.xml", feed("0.1.11", url, 1, sig, "windows"));
  server_->put("/garbage.xml", "<html>Not a feed</html>");

  struct Case {
    const char* feed;
    std::vector<FileRule> rules;
    bool interactive;
    std::string event;
    std::string headline;  // empty: no dialog
    std::string close;     // the button that closes it
  };
  // An interactive check ends in a dialog whatever the result. A background check opens one only
  // for a found update; when it finds none or fails, the single event is all there is.
  const Case cases[] = {
      {"/newer.xml", {}, true, "found", "A new version is available", "Later"},
      {"/newer.xml", {}, false, "found", "A new version is available", "Later"},
      {"/same.xml", {}, true, "not-found", "You're up to date", "Close"},
      {"/same.xml", {}, false, "not-found", "", ""},
      {"/other-os.xml", {}, true, "not-found", "You're up to date", "Close"},
      {"/missing.xml", {}, true, "error", "Could not check for updates", "Close"},
      {"/missing.xml", {}, false, "error", "", ""},
      {"/moved.xml", {moved}, true, "error", "Could not check for updates", "Close"},
      {"/garbage.xml", {}, true, "error", "Could not check for updates", "Close"},
      {"/huge.xml", {huge}, true, "error", "Could not check for updates", "Close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.feed) + (c.interactive ? " (interactive)" : " (background)"));
    for (const FileRule& rule : c.rules) server_->add_rule(rule);
    {
      std::lock_guard guard(mutex_);
      events_.clear();
    }
    start(c.feed);
    if (c.interactive)
      update::check_update_with_ui();
    else
      update::check_update_without_ui();
    ASSERT_TRUE(wait_for_events(1));
    if (c.headline.empty()) {
      // Runs tasks already queued for the UI thread, so a dialog opened by mistake would be there
      // for the next check.
      backend_->pump();
      EXPECT_EQ(dialog(), nullptr);
      EXPECT_EQ(events(), std::vector<std::string>{c.event});
    } else {
      // The event and the dialog come from different threads, so the headline may appear after the
      // event and has to be waited for.
      ASSERT_TRUE(wait_for([&] { return dialog_shows(c.headline); }));
      press(c.close);
      ASSERT_TRUE(wait_for_events(2));
      EXPECT_EQ(events(), (std::vector<std::string>{c.event, "dismissed"}));
      ASSERT_TRUE(wait_for([&] { return dialog() == nullptr; }));
    }
    // Ends this round's library before the next start() sets it up with another feed.
    update::cleanup();
    backend_->pump();
    server_->clear_rules();
  }
  EXPECT_TRUE(callbacks_off_the_ui_thread());
}

TEST_F(UpdateLibrary, ASignedDownloadReachesTheInstallerByteForByte) {
  const std::string content = package_bytes(700000);
  offer(content);
  // The installer's answer picks the last event: 1 asks the program to shut down, -1 only
  // dismisses the dialog.
  for (const int answer : {1, -1}) {
    SCOPED_TRACE(answer);
    {
      std::lock_guard guard(mutex_);
      events_.clear();
    }
    std::string seen;
    fs::perms file_mode{}, folder_mode{};
    // Fills the locals from the library's thread. The test reads them after the third event, which
    // is recorded once this has returned, and the lock in record() and events() makes the writes
    // visible.
    installer_ = [&](const std::string& path) {
      seen = read_file(path);
      file_mode = fs::status(path).permissions();
      folder_mode = fs::status(fs::path(path).parent_path()).permissions();
      return answer;
    };
    start("/appcast.xml");
    update::check_update_with_ui();
    press("Install");
    ASSERT_TRUE(wait_for_events(3));
    EXPECT_EQ(events(), (std::vector<std::string>{"found", "installer", answer == 1 ? "shutdown" : "dismissed"}));
    // Compared inside EXPECT_TRUE so that a failure prints the size, not hundreds of kilobytes of
    // package.
    EXPECT_TRUE(seen == content) << "the installer saw " << seen.size() << " bytes";
    // Exact modes: the file is 0400 and its folder 0700, so other accounts can neither read nor
    // replace the package while the installer has it.
    EXPECT_EQ(file_mode, fs::perms::owner_read);
    EXPECT_EQ(folder_mode, fs::perms::owner_all);
    // Checked without waiting, so the staged files have to be gone by the time the last callback
    // is made.
    EXPECT_TRUE(staging_is_empty());
    EXPECT_TRUE(wait_for([&] { return dialog() == nullptr; }));
    update::cleanup();
  }
  EXPECT_TRUE(callbacks_off_the_ui_thread());
}

TEST_F(UpdateLibrary, RefusedDownloadsLeaveNothingBehind) {
  const std::string content = package_bytes(50000);
  const SigningKey stranger;
  const std::string path = "/files/tovel-cove-0.1.11.tar.gz";
  auto redirect = [&](const std::string& to) {
    FileRule rule;
    rule.path = path;
    rule.status = 302;
    rule.headers = {{"Location", to}};
    return rule;
  };
  // One byte too many, in two ways: with a length the excess shows in the header, without one only
  // by counting the bytes received.
  auto oversized = [&](bool no_length) {
    FileRule rule;
    rule.path = path;
    rule.status = 200;
    rule.body_size = content.size() + 1;
    rule.no_length = no_length;
    return rule;
  };
  FileRule short_body;
  short_body.path = path;
  short_body.status = 200;
  short_body.body = content.substr(0, 1000);

  struct Case {
    const char* name;
    std::string signature;  // empty: the publisher's
    std::string key;        // empty: the publisher's
    std::vector<FileRule> rules;
    std::string message;
    std::string package = {};  // empty: the 0.1.11 package
  };
  // Signed and served as 0.1.11, but older or the same inside.
  const std::string not_newer = "The update is not the newer version it was announced as, so it was not installed.";
  const std::string own_platform(update::build_platform());
  // Picks whichever platform this build is not, so the case is a mismatch on both processors.
  const std::string other_platform = own_platform == "linux-arm64" ? "linux-x86_64" : "linux-arm64";
  const std::string bad_signature = "The update does not have a valid signature, so it was not installed.";
  // The first three cases break the signature, the next five the transfer. The rest are correctly
  // signed and refused for what the package says about itself.
  const Case cases[] = {
      {"signature of other bytes", publisher_.sign(content + "!"), "", {}, bad_signature},
      {"signed by another key", stranger.sign(content), "", {}, bad_signature},
      {"another key pinned", "", stranger.public_base64, {}, bad_signature},
      {"redirect on the same host", "", "", {redirect(server_->base_url() + "/files/other.tar.gz")},
       "The update could not be downloaded (the server answered with HTTP 302). Try again later."},
      {"redirect to another host", "", "", {redirect(server_->localhost_url() + path)},
       "The update could not be downloaded (the server answered with HTTP 302). Try again later."},
      {"longer than announced", "", "", {oversized(false)},
       "The update is larger than its announced size, so it was not installed."},
      {"streamed past its length", "", "", {oversized(true)},
       "The update is larger than its announced size, so it was not installed."},
      {"shorter than announced", "", "", {short_body}, "The update download was incomplete. Try again later."},
      {"an older version inside", "", "", {}, not_newer, tc::test::update_package("0.1.9")},
      {"the running version inside", "", "", {}, not_newer, tc::test::update_package("0.1.10")},
      {"no version inside", "", "", {}, "The update does not name its version, so it was not installed.",
       tc::test::update_package("")},
      // Served for this machine by the feed, signed for another one.
      {"another processor's programs inside", "", "", {}, "The update is for " + other_platform +
       ", not for this computer (" + own_platform + "), so it was not installed.",
       tc::test::update_package("0.1.11", "#!/bin/sh\n", 0, other_platform)},
      {"no platform inside", "", "", {}, "The update does not say which system it is for, so it was not installed.",
       tc::test::update_package("0.1.11", "#!/bin/sh\n", 0, "")},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(mutex_);
      events_.clear();
    }
    // With an empty signature, offer() signs this case's own package, so the content cases get
    // past the signature check.
    offer(c.package.empty() ? content : c.package, c.signature);
    for (const FileRule& rule : c.rules) server_->add_rule(rule);
    start("/appcast.xml", c.key);
    update::check_update_with_ui();
    press("Install");
    ASSERT_TRUE(wait_for([&] { return dialog_shows("The update was not installed"); }));
    EXPECT_TRUE(dialog_shows(c.message)) << ::testing::PrintToString(dialog_texts());
    // Checked while the failure is still on screen: the files go before the user closes the
    // dialog.
    EXPECT_TRUE(staging_is_empty());
    press("Close");
    ASSERT_TRUE(wait_for_events(2));
    // No "installer" in the list shows that a refused package never reached it, and a failed
    // install raises no "error" either.
    EXPECT_EQ(events(), (std::vector<std::string>{"found", "dismissed"}));
    update::cleanup();
    server_->clear_rules();
  }
}

TEST_F(UpdateLibrary, ADownloadStopsWhenCancelledOrCleanedUp) {
  const std::string content = package_bytes(400000);
  for (const bool by_user : {true, false}) {
    SCOPED_TRACE(by_user ? "Cancel pressed" : "cleanup");
    {
      std::lock_guard guard(mutex_);
      events_.clear();
    }
    offer(content);
    FileRule stall;
    stall.path = "/files/tovel-cove-0.1.11.tar.gz";
    stall.stall_after = 1000;
    // 600000 ms is ten minutes, meant to outlast the waits below, so the download ends by being
    // stopped and not by the server going on.
    stall.stall_ms = 600000;
    server_->add_rule(stall);
    start("/appcast.xml");
    update::check_update_with_ui();
    press("Install");
    // The first bytes are on disk: the transfer is in the middle of the body.
    ASSERT_TRUE(wait_for([&] {
      // Iterating a folder that does not exist would throw, and staging appears only once the
      // download begins.
      if (!fs::exists(staging())) return false;
      for (const auto& folder : fs::directory_iterator(staging()))
        for (const auto& file : fs::directory_iterator(folder.path()))
          if (file.file_size() >= 1000) return true;
      return false;
    }));
    if (by_user) {
      press("Cancel");
      ASSERT_TRUE(wait_for_events(2));
      EXPECT_EQ(events(), (std::vector<std::string>{"found", "dismissed"}));
    } else {
      update::cleanup();  // returns once the library's thread has ended
      // Unlike Cancel, cleanup() raises no "dismissed". The list can be compared at once because
      // no library thread is left to add to it.
      EXPECT_EQ(events(), std::vector<std::string>{"found"});
    }
    EXPECT_TRUE(staging_is_empty());
    EXPECT_TRUE(wait_for([&] { return dialog() == nullptr; }));
    // In the second round this is a repeated call, and TearDown() makes one more, so cleanup() has
    // to accept a library already ended.
    update::cleanup();
    server_->clear_rules();
  }
}

}  // namespace
