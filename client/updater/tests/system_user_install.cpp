// The install a user gets with no argument (scripts/install into ~/.local)
// updates itself: the script installs this build without sudo and records
// the copy, and the updater installs a signed newer package, made as the
// publisher makes one (scripts/package-update), into that folder.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "private_folders.hpp"
#include "served_update.hpp"
#include "tc/installation.hpp"
#include "tc/test/environment.hpp"
#include "tc/ui.hpp"
#include "test_user.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tc::test::read_text;

// `cmake --install` writes its manifest into the build folder, which is
// root's here: as root, the test gives the test user that one file first.
bool let_the_user_write_the_manifest() {
  const fs::path manifest = fs::path(TC_BUILD_FOLDER) / "install_manifest.txt";
  const uid_t user = ::getuid();
  const gid_t group = ::getgid();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) ::_exit(10);
    std::ofstream(manifest).flush();
    ::_exit(::chown(manifest.c_str(), user, group) == 0 ? 0 : 11);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// As root (sudo scripts/install keeps root's home), the default would be an
// install for root alone: the script asks for a prefix and installs nothing.
TEST(UserInstall, AsRootWithoutAPrefixNothingIsInstalled) {
  if (!tc::updater::test::can_become_root()) GTEST_SKIP() << "needs root's rights";
  tc::test::TempDir home;
  const fs::path said = home / "said";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) ::_exit(10);
    ::setenv("HOME", home.path().c_str(), 1);
    const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(out, 2) < 0) ::_exit(11);
    ::execl(TC_INSTALL_SCRIPT, TC_INSTALL_SCRIPT, "--build", TC_BUILD_FOLDER, static_cast<char*>(nullptr));
    ::_exit(12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 64);
  EXPECT_NE(read_text(said).find("As root, give the prefix to install into"), std::string::npos) << read_text(said);
  EXPECT_FALSE(fs::exists(home / ".local"));
}

// Programs that stand in for the system's, first on the PATH of the script.
class StandIns {
 public:
  explicit StandIns(tc::test::EnvironmentOverride& environment) {
    const char* path = std::getenv("PATH");
    environment.set("PATH", folder_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  void add(const std::string& name, const std::string& script) const {
    std::ofstream(folder_ / name) << "#!/bin/sh\n" << script;
    fs::permissions(folder_ / name, fs::perms::owner_all);
  }
  fs::path operator/(const std::string& name) const { return folder_ / name; }

 private:
  tc::test::TempDir folder_;
};

// An account that cannot use sudo (here, with no terminal to ask for the
// password on, as Debian's sudo answers then) is told which packages are
// missing and to ask an administrator for them, and nothing of the steps it
// cannot take: nothing is built and nothing installed.
TEST(UserInstall, WithoutSudoTheMissingPackagesAreNamed) {
  if (!tc::updater::test::running_as_user()) GTEST_SKIP() << "needs an ordinary user (scripts/test-users)";
  tc::test::PrivateFolders folders;
  tc::test::TempDir home;
  folders.environment().set("HOME", home.path().string());
  StandIns tools(folders.environment());
  tools.add("dpkg-query", "exit 1\n");  // nothing is installed
  tools.add("sudo", "echo 'sudo: a terminal is required to read the password; either use the -S option to read from "
                    "standard input or configure an askpass helper' >&2\nexit 1\n");
  tools.add("apt-get", "touch \"" + (tools / "apt-get-used").string() + "\"\nexit 1\n");
  tools.add("cmake", "touch \"" + (tools / "cmake-used").string() + "\"\nexit 1\n");

  const auto run = tc::test::run_command({TC_INSTALL_SCRIPT}, {}, 120s);
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(run.out.find("apt installs"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("builds the programs"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("these Debian packages are missing:"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("this account cannot install them"), std::string::npos) << run.err;
  const std::size_t command = run.err.find("sudo apt-get install --no-install-recommends ");
  ASSERT_NE(command, std::string::npos) << run.err;
  EXPECT_NE(run.err.find("libwebkitgtk-6.0-dev", command), std::string::npos) << run.err;
  // Only what the programs need: no test peers.
  EXPECT_EQ(run.err.find("chromium"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(tools / "apt-get-used"));
  EXPECT_FALSE(fs::exists(tools / "cmake-used"));
  EXPECT_FALSE(fs::exists(home / ".local"));
}

// With every package there, the script builds what it installs: the
// "programs" preset, whose target holds every installed program and no test.
TEST(UserInstall, TheInstallBuildsTheProgramsAlone) {
  if (!tc::updater::test::running_as_user()) GTEST_SKIP() << "needs an ordinary user (scripts/test-users)";
  tc::test::PrivateFolders folders;
  tc::test::TempDir home;
  folders.environment().set("HOME", home.path().string());
  StandIns tools(folders.environment());
  tools.add("dpkg-query", "echo 'install ok installed'\n");
  // Each call on a line of its own; the build itself fails, which ends the script.
  tools.add("cmake", "echo \"$*\" >> \"" + (tools / "cmake-calls").string() +
                         "\"\ncase \"$1\" in --build) exit 1 ;; esac\n");
  const auto run = tc::test::run_command({TC_INSTALL_SCRIPT}, {}, 120s);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(run.out.find("apt installs"), std::string::npos) << run.out;
  // With nothing to install first, the build is not said to come "then".
  EXPECT_EQ(run.out.rfind("scripts/install: it builds the programs into build/programs", 0), 0u) << run.out;
  EXPECT_EQ(read_text(tools / "cmake-calls"), "--preset programs\n--build --preset programs\n");
  EXPECT_FALSE(fs::exists(home / ".local"));

  const auto commands =
      tc::test::run_command({"/bin/sh", "-c", "exec ninja -C \"$0\" -t commands tc_programs", TC_BUILD_FOLDER});
  ASSERT_EQ(commands.exit_code, 0) << commands.err;
  for (const char* program : {"tovel-cove", "tovel-cove-browser", "tovel-cove-ssh", "tovel-cove-local",
                              "tovel-cove-sandbox", "tovel-cove-pairing", "tovel-cove-vurur", "tovel-cove-updater",
                              "tovel-cove-register"})
    EXPECT_NE(commands.out.find("-o bin/" + std::string(program) + " "), std::string::npos) << program;
  EXPECT_EQ(commands.out.find("_tests "), std::string::npos);
  EXPECT_EQ(commands.out.find("gtest"), std::string::npos);
}

TEST(UserInstall, TheDefaultInstallGoesToTheHomeFolderAndUpdatesItself) {
  if (!tc::updater::test::running_as_user()) GTEST_SKIP() << "needs an ordinary user (scripts/test-users)";
  if (!tc::updater::test::can_become_root()) GTEST_SKIP() << "needs root's rights for the build folder's manifest";
  ASSERT_TRUE(let_the_user_write_the_manifest());
  tc::test::PrivateFolders folders;
  tc::test::TempDir home, work, cache, tools;
  folders.environment().set("XDG_CACHE_HOME", cache.path().string());
  folders.environment().set("XDG_CONFIG_HOME", (home / ".config").string());
  folders.environment().set("HOME", home.path().string());
  // A sudo that tells on itself: the default install never needs one.
  std::ofstream(tools / "sudo") << "#!/bin/sh\ntouch \"" << (tools / "sudo-used").string() << "\"\nexit 1\n";
  fs::permissions(tools / "sudo", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  folders.environment().set("PATH", tools.path().string() + ":" + (path ? path : "/usr/bin:/bin"));

  const auto installed = tc::test::run_command({TC_INSTALL_SCRIPT, "--build", TC_BUILD_FOLDER}, {}, 300s);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const fs::path folder = home / ".local" / "libexec" / "tovel-cove";
  EXPECT_NE(installed.out.find("Tovel Cove is installed in " + (home / ".local").string()), std::string::npos)
      << installed.out;
  EXPECT_EQ(installed.out.find("installed for every user"), std::string::npos) << installed.out;
  EXPECT_FALSE(fs::exists(tools / "sudo-used"));
  ASSERT_TRUE(fs::is_regular_file(folder / "tovel-cove"));
  EXPECT_TRUE(fs::is_symlink(home / ".local" / "bin" / "tovel-cove"));
  // The copy is recorded as the installed one, which alone takes updates.
  EXPECT_TRUE(tc::is_installed_folder(folder));

  // The next version, packed from the installed programs with one of them new.
  const fs::path programs = work / "programs";
  fs::copy(folder, programs, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  {
    std::ofstream pairing(programs / "tovel-cove-pairing", std::ios::app);
    pairing << "the pairing worker of 99.0.0\n";
  }
  const fs::path package_file = work / "tovel-cove-99.0.0.tar.gz";
  const auto packed =
      tc::test::run_command({TC_PACKAGE_UPDATE_SCRIPT, programs.string(), "99.0.0", package_file.string()});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  const std::string package = read_text(package_file);

  auto backend = tc::ui::HeadlessBackend::create();
  tc::initialize_ui(backend);
  std::optional<tc::test::ServedUpdate> served;
  served.emplace("99.0.0", package, folder, *backend);
  tc::ui::Button* install_button = served->check();
  ASSERT_NE(install_button, nullptr) << "the installed copy was offered no update";
  ASSERT_TRUE(served->install(*install_button)) << "no shutdown request after the install";

  EXPECT_NE(read_text(folder / "tovel-cove-pairing").find("the pairing worker of 99.0.0"), std::string::npos);
  EXPECT_NE(read_text(folders.data() / "update-install.log").find("Tovel Cove 99.0.0 is installed in " + folder.string()),
            std::string::npos)
      << read_text(folders.data() / "update-install.log");
  served.reset();
  tc::shutdown_ui();
}

}  // namespace
