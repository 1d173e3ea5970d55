// A run started by root gives its window's folders to the window's account.
// A window that turns on its broker puts links in them, where root would
// find them when it makes, opens, hands over or removes what is below: the
// real broker, with a stand-in window that plants the links as that account
// from inside its sandbox, and folders only root may enter as their targets.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "browser_side.hpp"
#include "private_folders.hpp"
#include "tc/broker.hpp"
#include "tc/messages.hpp"
#include "tc/sandbox.hpp"
#include "tc/test/process.hpp"

namespace {

using tc::Message;
using tc::test::BrowserSide;
using tc::test::PrivateFolders;

constexpr char this_pc[] = "{00000000-0000-4000-8000-000000000001}";

// Every entry below a folder, unfollowed: its kind, owner and mode.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    out[entry.path().string()] = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                                 std::to_string(info.st_gid);
  }
  return out;
}

// Folders and files only root may enter, for the links to lead to.
struct GuardedFolders {
  GuardedFolders() {
    ::chmod(root.path().c_str(), 0700);
    for (const char* name : {"a", "b", "c"}) {
      std::filesystem::create_directory(root / name);
      ::chmod((root / name).c_str(), 0700);
      std::ofstream(root / name / "kept") << "root's alone";
    }
  }
  std::filesystem::path operator/(const char* name) const { return root / name; }
  tc::test::TempDir root;
};

tc::Packet reply_to(BrowserSide& browser, std::uint32_t id) {
  for (;;) {
    for (auto it = browser.others.begin(); it != browser.others.end(); ++it) {
      if (it->id == id) {
        tc::Packet found = std::move(*it);
        browser.others.erase(it);
        return found;
      }
    }
    auto packet = browser.next();
    if (!packet) throw std::runtime_error("no reply to request " + std::to_string(id));
    browser.others.push_back(std::move(*packet));
  }
}

TEST(RootRun, LinksTheWindowPutsInItsFoldersLeadRootNowhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a run started by root gives its folders to another account";
  ASSERT_NE(::getpwnam(tc::browser_account_name), nullptr) << "scripts/bootstrap makes the window's account";
  PrivateFolders folders;
  const GuardedFolders guarded;
  const tc::test::TempDir chosen;

  // A run that was killed left its folder, with the window's links in it.
  const auto dead = folders.data() / "Sessions" / "{dead-run}";
  std::filesystem::create_directories(dead / "Temp");
  std::filesystem::create_directory_symlink(guarded / "a", dead / "Profiles");
  std::filesystem::create_directory_symlink(guarded / "b", dead / "Temp" / "deeper");
  const auto before = snapshot(guarded.root.path());
  tc::remove_stale_runs();
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_EQ(snapshot(guarded.root.path()), before);

  std::filesystem::path session;
  {
    BrowserSide browser;
    browser.start();
    session = browser.session_directory();

    // Its fallback profiles' folder is a link: the second of two sessions of
    // This PC at once, which gets a profile there, gets none.
    ASSERT_EQ(browser.plant_link(guarded / "a", session / "Profiles"), "ok");
    const tc::UniqueFd first = tc::make_loopback_listener(), second = tc::make_loopback_listener();
    browser.send_with_descriptor(Message::OpenServer, {this_pc}, 7, first.get());
    browser.send_with_descriptor(Message::OpenServer, {this_pc}, 8, second.get());
    tc::Packet ready = reply_to(browser, 7);
    tc::Packet refused = reply_to(browser, 8);
    if (ready.kind != tc::kind_of(Message::Ready)) std::swap(ready, refused);
    ASSERT_EQ(ready.kind, tc::kind_of(Message::Ready)) << (ready.parts.empty() ? "" : ready.parts[0]);
    EXPECT_EQ(refused.kind, tc::kind_of(Message::Failed));
    EXPECT_EQ(refused.parts.at(0).rfind("Could not protect session directory", 0), 0u) << refused.parts.at(0);
    EXPECT_EQ(snapshot(guarded.root.path()), before);

    // Its downloads' staging folder becomes a link once a download began
    // (to a folder with a file of the download's name): that file stays,
    // and no download begins there.
    browser.ui().script_save_choice((chosen / "saved").string());
    const tc::Packet begun = browser.request(Message::DownloadBegin, {"file.bin"}, 9);
    ASSERT_EQ(begun.kind, tc::kind_of(Message::DownloadBegin));
    std::ofstream(guarded / "c" / begun.parts.at(0).c_str()) << "root's alone";
    const auto with_download = snapshot(guarded.root.path());
    ASSERT_EQ(browser.plant_link(guarded / "c", session / "Downloads"), "ok");
    EXPECT_EQ(browser.request(Message::DownloadFailed, {begun.parts.at(0)}, 10).kind, tc::kind_of(Message::Ok));
    browser.ui().script_save_choice((chosen / "again").string());
    EXPECT_EQ(browser.request(Message::DownloadBegin, {"file.bin"}, 11).kind, tc::kind_of(Message::Failed));
    EXPECT_EQ(snapshot(guarded.root.path()), with_download);
    std::filesystem::remove(guarded / "c" / begun.parts.at(0).c_str());

    // Its profile moves aside for a link, and more links wait in its folder
    // for the run's end.
    ASSERT_EQ(ready.parts.size(), 8u);
    ASSERT_EQ(browser.plant_link(guarded / "b", ready.parts[5]), "ok");
    ASSERT_EQ(browser.plant_link(guarded / "b", session / "Profiles"), "ok");
    ASSERT_EQ(browser.plant_link(guarded / "a", session / "Temp" / "deeper"), "ok");
    ASSERT_EQ(browser.plant_link(guarded / "c", session / "elsewhere"), "ok");
    EXPECT_EQ(browser.request(Message::Close, {ready.parts[0]}, 12).kind, tc::kind_of(Message::Ok));
  }
  // The session ended and so did the run: nothing appeared or changed where
  // a link led, and the run's folder is gone.
  EXPECT_EQ(snapshot(guarded.root.path()), before);
  EXPECT_FALSE(std::filesystem::exists(session));
}

}  // namespace
