// Where the runtime folder goes: "tovelcove" under an absolute
// XDG_RUNTIME_DIR, else a private folder in the user's cache, never a name
// that another account could take or free in the shared temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "tc/runtime_folder.hpp"
#include "tc/test/hidden_folder.hpp"
#include "tc/test/process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr uid_t another_account = 65534;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(RuntimeFolder, RuntimeDirOrTheUsersCache) {
  const tc::test::TempDir run;
  const std::string absolute = run.path().string();
  struct Case {
    const char* runtime;
    bool in_runtime;
  };
  const Case cases[] = {{absolute.c_str(), true}, {nullptr, false}, {"", false}, {"relative/run", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime ? c.runtime : "(unset)");
    const tc::test::TempDir home;
    int cache_asked = 0;
    const fs::path chosen = tc::choose_runtime_directory(c.runtime, [&] {
      ++cache_asked;
      return home / "cache";
    });
    EXPECT_EQ(chosen, c.in_runtime ? run / "tovelcove" : home / "cache" / "tovelcove-runtime");
    EXPECT_EQ(cache_asked, c.in_runtime ? 0 : 1);
    EXPECT_EQ(mode_of(chosen), 0700u);
    struct stat info {};
    ASSERT_EQ(::lstat(chosen.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
  }
}

TEST(RuntimeFolder, OwnFallbackMustBePrivateToo) {
  const tc::test::TempDir home;
  const fs::path folder = home / "cache" / "tovelcove-runtime";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  EXPECT_THROW(tc::choose_runtime_directory(nullptr, [&] { return home / "cache"; }), std::runtime_error);
  fs::remove(folder);
  fs::create_directory(home / "elsewhere");
  ::chmod((home / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(home / "elsewhere", folder);
  EXPECT_THROW(tc::choose_runtime_directory(nullptr, [&] { return home / "cache"; }), std::runtime_error);
}

// The program's own look-up, in a mount namespace of its own whose /tmp is
// fresh, after another account made the predictable name there first.
TEST(RuntimeFolder, StartsWhenAnotherAccountMadeTheNameInTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder for another account needs root";
  int said[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    int code = 10;
    std::string problem;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      problem = "no mount namespace of its own: " + std::string(std::strerror(errno));
    else
      problem = tc::test::hide_folder_keeping("/tmp", {});
    if (!problem.empty()) {
      [[maybe_unused]] const ssize_t n = ::write(said[1], problem.data(), problem.size());
      ::_exit(code);
    }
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
  ::close(said[1]);
  std::string problem(512, '\0');
  const ssize_t got = ::read(said[0], problem.data(), problem.size());
  problem.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  ::close(said[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot give the test a /tmp of its own: " << problem;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: the other account's folder, 12: another folder chosen, 13: refused";
}

}  // namespace
