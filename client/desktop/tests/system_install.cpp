// Installing into a prefix: the programs start from there, the desktop entry
// is valid, and a tovelcove:// link opened by any program reaches the
// installed tovel-cove. Everything runs in a temporary prefix and home, with
// the desktop's folders of this test only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "first_instance.hpp"
#include "private_folders.hpp"
#include "tc/installation.hpp"
#include "tc/test/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char entry_name[] = "org.tovelcove.windows.desktop";

// A temporary prefix with this build installed into it, and a home of the
// test's own whose XDG folders see that prefix.
class InstalledCopy {
 public:
  InstalledCopy() {
    fs::create_directories(home());
    auto& environment = folders_.environment();
    environment.set("HOME", home().string());
    environment.set("XDG_CONFIG_HOME", (home() / ".config").string());
    environment.set("XDG_DATA_DIRS", (prefix() / TC_DATA_DIR).string() + ":/usr/local/share:/usr/share");
    // xdg-open asks only whether a display is named; the link goes to a
    // running instance before tovel-cove would open one.
    environment.set("DISPLAY", ":97");
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "BROWSER"})
      environment.unset(name);
    const auto installed =
        tc::test::run_command({TC_CMAKE, "--install", TC_BUILD_FOLDER, "--prefix", prefix().string()}, {},
                              tc::test::patience_scale * 120s);
    EXPECT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  }
  fs::path prefix() const { return root_.path() / "prefix"; }
  fs::path home() const { return root_.path() / "home"; }
  fs::path programs() const { return prefix() / TC_PROGRAMS_DIR; }
  fs::path entry() const { return prefix() / TC_DATA_DIR / "applications" / entry_name; }

 private:
  tc::test::PrivateFolders folders_;
  tc::test::TempDir root_;
};

TEST(DesktopInstall, PrefixHoldsTheProgramsTheEntryAndTheIcon) {
  const InstalledCopy copy;
  for (const char* program : {"tovel-cove", "tovel-cove-browser", "tovel-cove-ssh", "tovel-cove-local",
                              "tovel-cove-sandbox", "tovel-cove-register"})
    EXPECT_TRUE(fs::is_regular_file(copy.programs() / program)) << program;
  bool helper_package = false;
  for (const auto& item : fs::directory_iterator(copy.programs() / "helpers"))
    helper_package |= item.path().extension() == ".gz";
  EXPECT_TRUE(helper_package);
  const fs::path link = copy.prefix() / TC_BIN_DIR / "tovel-cove";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::equivalent(link, copy.programs() / "tovel-cove"));
  const fs::path icons = copy.prefix() / TC_DATA_DIR / "icons" / "hicolor";
  EXPECT_TRUE(fs::is_regular_file(icons / "scalable" / "apps" / "org.tovelcove.windows.svg"));
  EXPECT_TRUE(fs::is_regular_file(icons / "48x48" / "apps" / "org.tovelcove.windows.png"));

  const auto valid = tc::test::run_command({TC_DESKTOP_FILE_VALIDATE, copy.entry().string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out + valid.err, "");
}

TEST(DesktopInstall, RegisteredCopyReceivesTovelcoveLinksFromAnyProgram) {
  const InstalledCopy copy;
  // Not registered yet: no copy is the installed one.
  EXPECT_FALSE(tc::is_installed_folder(copy.programs()));

  const auto registered = tc::test::run_command({(copy.programs() / "tovel-cove-register").string()});
  ASSERT_EQ(registered.exit_code, 0) << registered.err;
  const auto handler = tc::test::run_command({TC_XDG_MIME, "query", "default", "x-scheme-handler/tovelcove"});
  EXPECT_EQ(handler.out, std::string(entry_name) + "\n") << handler.err;
  // The installed copy takes part in updates; the build tree's does not.
  EXPECT_TRUE(tc::is_installed_folder(copy.programs()));
  EXPECT_TRUE(tc::is_installed_folder(copy.prefix() / TC_BIN_DIR / ".." / TC_PROGRAMS_DIR));
  EXPECT_FALSE(tc::is_installed_folder(TC_BUILD_PROGRAMS));

  // Any program opening a link goes through xdg-open; the installed
  // tovel-cove hands it to the running instance.
  tc::test::FirstInstance first;
  const std::string link = "tovelcove://open-hosted-app?server=%7BA%7D&appURL=http%3A%2F%2Fx%2F&port=8080";
  const auto opened = tc::test::run_command({TC_XDG_OPEN, link}, {}, tc::test::patience_scale * 60s);
  EXPECT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  EXPECT_EQ(first.links(), (std::vector<std::string>{link}));

  // A start from the application list: the entry's command without a link.
  const auto started = tc::test::run_command({(copy.prefix() / TC_BIN_DIR / "tovel-cove").string(), "--open"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(first.links(), (std::vector<std::string>{link, ""}));
}

TEST(DesktopInstall, RegisterRefusesToRunFromTheBuildTree) {
  tc::test::PrivateFolders folders;
  const auto result = tc::test::run_command({std::string(TC_BUILD_PROGRAMS) + "/tovel-cove-register"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("run this from an installed copy"), std::string::npos) << result.err;
  EXPECT_FALSE(tc::install_location().has_value());
}

// scripts/install with packages missing says first which they are. An
// account that cannot use sudo hears only that and whom to ask; one that
// can hears that apt installs them, then that the programs are built. The
// script runs from a copy, with stand-ins for the package database, sudo
// and apt, as an account other than root (so nothing is ever installed).
TEST(DesktopInstall, InstallSaysFirstWhichPackagesAreMissing) {
  tc::test::TempDir root;
  fs::create_directories(root / "tree" / "scripts");
  for (const char* script : {"install", "bootstrap"})
    fs::copy_file(fs::path(TC_SOURCE_FOLDER) / "scripts" / script, root / "tree" / "scripts" / script);
  fs::create_directories(root / "bin");
  const auto stand_in = [&](const std::string& name, const std::string& body) {
    const fs::path path = root / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  };
  stand_in("id", "echo 1000");
  stand_in("dpkg-query", "exit 1");  // nothing installed
  stand_in("apt-get", "echo \"apt-get $*\"");
  stand_in("dpkg", "echo \"dpkg $*\"");
  stand_in("cmake", "echo \"cmake $*\"; exit 1");  // the build stops there
  const auto install = [&](const std::string& sudo) {
    stand_in("sudo", sudo);
    return tc::test::run_command({"/usr/bin/env", "-i", "PATH=" + (root / "bin").string() + ":/usr/bin:/bin",
                                  "HOME=" + root.path().string(), "/bin/bash",
                                  (root / "tree" / "scripts" / "install").string()});
  };

  const auto refused = install("exit 1");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("bootstrap: these Debian packages are missing: build-essential cmake", 0), 0u)
      << refused.err;
  EXPECT_NE(refused.err.find("this account cannot install them"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("builds"), std::string::npos) << refused.err;

  const auto allowed = install("[ \"$1\" = -n ] && exit 0; \"$@\"");
  EXPECT_NE(allowed.exit_code, 0);
  const std::string said = allowed.out;
  const std::size_t missing = said.find("are missing:\n  build-essential cmake");
  const std::size_t apt = said.find("first, apt installs them");
  const std::size_t build = said.find("then it builds the programs");
  const std::size_t installing = said.find("apt-get install");
  EXPECT_EQ(said.rfind("scripts/install: these Debian packages", 0), 0u) << said;
  EXPECT_TRUE(missing < apt && apt < build && build < installing && installing != std::string::npos) << said;
}

}  // namespace
