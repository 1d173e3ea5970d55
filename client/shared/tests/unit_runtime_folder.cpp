// Where the runtime folder goes without XDG_RUNTIME_DIR: the predictable name
// in the shared temporary folder only when it is the user's own private
// folder, else a private folder in the user's cache.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tc/runtime_folder.hpp"
#include "tc/test/process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr uid_t another_account = 65534;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(RuntimeFolder, TakenNameInTheSharedTemporaryFolderIsPassedBy) {
  const std::string name = "tovelcove-" + std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::function<void(const fs::path& taken, const fs::path& elsewhere)> prepare;  // shapes the shared name
    bool shared;  // the shared name serves
  };
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, true},
      {"our private folder", [](const fs::path& taken, const fs::path&) { fs::create_directory(taken); ::chmod(taken.c_str(), 0700); }, true},
      {"open to others", [](const fs::path& taken, const fs::path&) { fs::create_directory(taken); ::chmod(taken.c_str(), 0777); }, false},
      {"a link to our folder", [](const fs::path& taken, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, taken);
       }, false},
      {"a file", [](const fs::path& taken, const fs::path&) { std::ofstream(taken) << "x"; }, false},
      {"another account's folder", [](const fs::path& taken, const fs::path&) {
         fs::create_directory(taken);
         ::chmod(taken.c_str(), 0700);
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown(taken.c_str(), another_account, another_account), 0);
         }
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another account's folder" && ::geteuid() != 0) continue;  // needs root to make
    const tc::test::TempDir temporary;
    const tc::test::TempDir home;
    const fs::path cache = home / "cache";
    int cache_asked = 0;
    c.prepare(temporary / name, home / "elsewhere");
    for (const char* runtime : {static_cast<const char*>(nullptr), "relative/run"}) {
      const fs::path chosen = tc::choose_runtime_directory(runtime, temporary.path(), [&] {
        ++cache_asked;
        return cache;
      });
      const fs::path expected = c.shared ? temporary / name : cache / "tovelcove-runtime";
      EXPECT_EQ(chosen, expected);
      EXPECT_EQ(mode_of(chosen), 0700u);
      struct stat info {};
      ASSERT_EQ(::lstat(chosen.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_uid, ::geteuid());
    }
    EXPECT_EQ(cache_asked, c.shared ? 0 : 2);
    if (!c.shared && fs::is_symlink(temporary / name)) {
      EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
    }
  }
}

TEST(RuntimeFolder, OwnFallbackMustBePrivateToo) {
  const tc::test::TempDir temporary;
  const tc::test::TempDir home;
  std::ofstream(temporary / ("tovelcove-" + std::to_string(::geteuid()))) << "x";
  fs::create_directories(home / "cache" / "tovelcove-runtime");
  ::chmod((home / "cache" / "tovelcove-runtime").c_str(), 0755);
  EXPECT_THROW(tc::choose_runtime_directory(nullptr, temporary.path(), [&] { return home / "cache"; }),
               std::runtime_error);
}

// The program's own look-up, in a mount namespace of its own whose /tmp is
// fresh, after another account made the predictable name there first.
TEST(RuntimeFolder, StartsWhenAnotherAccountMadeTheNameInTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder for another account needs root";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 10;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
      ::_exit(code);
    const std::string taken = "/tmp/tovelcove-" + std::to_string(::geteuid());
    if (::mkdir(taken.c_str(), 0700) != 0 || ::chown(taken.c_str(), another_account, another_account) != 0)
      ::_exit(11);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_CACHE_HOME", "/tmp/home/.cache", 1);
    try {
      const fs::path chosen = tc::runtime_subdirectory("pipes");
      code = chosen == "/tmp/home/.cache/tovelcove-runtime/pipes" ? 0 : 12;
    } catch (...) {
      code = 13;  // the program would not start
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
