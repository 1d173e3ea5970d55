// A whole update in the updater's own process: our update library against a
// test HTTPS feed, its dialog and the confirmation on the headless UI, a
// running Tovel Cove (a stand-in with the broker's update watch) closed, the
// signed package's install script run by the package runner in the
// installation folder, and Tovel Cove started again once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "private_folders.hpp"
#include "package_maker.hpp"
#include "served_update.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"
#include "test_user.hpp"
#include "updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tc::test::read_text;

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// A release packed as the publisher packs one (scripts/package-update): the
// programs folder of the new version, with the stand-in as its tovel-cove.
std::string make_release(const tc::test::TempDir& work) {
  const fs::path programs = work / "libexec" / "tovel-cove";
  fs::create_directories(programs / "helpers");
  fs::copy_file(TC_STANDIN_BROKER, programs / "tovel-cove");
  std::ofstream(programs / "tovel-cove-updater") << "the updater of 0.1.11\n";
  std::ofstream(programs / "helpers" / "tovelcove-helper-linux-x86_64.tar.gz") << "the helper of 0.1.11\n";
  const fs::path package = work / "tovel-cove-0.1.11.tar.gz";
  const auto packed =
      tc::test::run_command({TC_PACKAGE_UPDATE_SCRIPT, programs.string(), "0.1.11", package.string()});
  EXPECT_EQ(packed.exit_code, 0) << packed.err;
  return read_text(package);
}

TEST(UpdateFlow, ASignedUpdateInstallsClosesTheRunningInstanceAndStartsItAgainOnce) {
  if (!tc::updater::test::running_as_user()) GTEST_SKIP() << "needs an ordinary user (scripts/test-users)";
  tc::test::PrivateFolders folders;
  tc::test::TempDir prefix, work, cache;
  folders.environment().set("XDG_CACHE_HOME", cache.path().string());
  auto backend = tc::ui::HeadlessBackend::create();
  tc::initialize_ui(backend);

  // Installed for this user alone, as `scripts/install ~/.local` lays it out.
  const fs::path install = prefix / "libexec" / "tovel-cove";
  fs::create_directories(install / "helpers");
  fs::copy_file(TC_STANDIN_BROKER, install / "tovel-cove");
  std::ofstream(install / "tovel-cove-updater") << "the updater of 0.1.10\n";
  std::ofstream(install / "helpers" / "tovelcove-helper-linux-aarch64.tar.gz") << "the helper of 0.1.10\n";
  tc::test::Child broker({(install / "tovel-cove").string()});
  ASSERT_TRUE(tc::test::wait_until([&] { return count_of(read_text(install / "starts"), "running") == 1; }));

  std::optional<tc::test::ServedUpdate> served;
  served.emplace("0.1.11", make_release(work), install, *backend);
  auto& updater = served->updater;
  tc::ui::Button* install_button = served->check();
  ASSERT_NE(install_button, nullptr);
  EXPECT_TRUE(updater.ui_open);
  EXPECT_GT(tc::read_update_time("Checked"), 0) << "a found update stores the history";
  // The confirmation comes as a message box on the UI thread.
  ASSERT_TRUE(served->install(*install_button)) << "no shutdown request after the install";
  ASSERT_EQ(backend->messages().size(), 1u);
  EXPECT_EQ(backend->messages()[0].spec.title, "Update Tovel Cove");
  EXPECT_EQ(backend->messages()[0].spec.default_button, tc::ui::DialogResult::Cancel);

  // The instance closed when asked, before the script ran.
  const auto ended = broker.wait(0ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(count_of(read_text(install / "starts"), "closed"), 1u);
  // The package's programs replaced the installed ones; what it does not
  // carry stayed; the install script's output is in the log.
  EXPECT_EQ(read_text(install / "tovel-cove-updater"), "the updater of 0.1.11\n");
  EXPECT_EQ(read_text(install / "helpers" / "tovelcove-helper-linux-x86_64.tar.gz"), "the helper of 0.1.11\n");
  EXPECT_EQ(read_text(install / "helpers" / "tovelcove-helper-linux-aarch64.tar.gz"), "the helper of 0.1.10\n");
  EXPECT_TRUE(fs::status(install / "tovel-cove").permissions() == fs::status(TC_STANDIN_BROKER).permissions());
  EXPECT_NE(read_text(folders.data() / "update-install.log").find("Tovel Cove 0.1.11 is installed in " + install.string()),
            std::string::npos)
      << read_text(folders.data() / "update-install.log");

  // Started again once, however often it is asked.
  ASSERT_TRUE(updater.relaunch_requested);
  tc::updater::relaunch_after_install(updater);
  tc::updater::relaunch_after_install(updater);
  ASSERT_TRUE(tc::test::wait_until([&] { return count_of(read_text(install / "starts"), "running") == 2; }));
  std::this_thread::sleep_for(500ms);
  const std::string starts = read_text(install / "starts");
  EXPECT_EQ(count_of(starts, "running"), 2u) << starts;

  // The new instance is detached from us: ask it to close as an update would.
  const std::size_t last = starts.rfind("running ");
  const unsigned pid = static_cast<unsigned>(std::stoul(starts.substr(last + 8)));
  tc::UpdateEvent("Close", pid).set();
  EXPECT_TRUE(tc::test::wait_until([&] { return count_of(read_text(install / "starts"), "closed") == 2; }));

  served.reset();
  tc::shutdown_ui();
}

}  // namespace
