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
#include <fstream>
#include <functional>
#include <string>

#include "tc/runtime_folder.hpp"
#include "tc/test/environment.hpp"
#include "tc/test/hidden_folder.hpp"
#include "tc/test/process.hpp"

namespace {

namespace fs = std::filesystem;

// chown takes any uid, so no account with this number has to exist.
constexpr uid_t another_account = 65534;

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the sticky,
// setuid and setgid bits, so a comparison with 0700 fails if one of them is set.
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
  // An empty or relative value is treated like an unset one and leads to the cache.
  const Case cases[] = {{absolute.c_str(), true}, {nullptr, false}, {"", false}, {"relative/run", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime ? c.runtime : "(unset)");
    const tc::test::TempDir home;
    // Counts the calls to show that the cache folder is asked for once when it is needed, and not
    // at all when the runtime folder can be used.
    int cache_asked = 0;
    const fs::path chosen = tc::choose_runtime_directory(c.runtime, [&] {
      ++cache_asked;
      return home / "cache";
    });
    EXPECT_EQ(chosen, c.in_runtime ? run / "tovelcove" : home / "cache" / "tovelcove-runtime");
    EXPECT_EQ(cache_asked, c.in_runtime ? 0 : 1);
    EXPECT_EQ(mode_of(chosen), 0700u);
    struct stat info {};
    // lstat again, so a link to a folder would not pass as a folder.
    ASSERT_EQ(::lstat(chosen.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
  }
}

// A folder made by hand with the usual mode is the user's and nobody else's
// to fill: it is made private. Anything another account could have made or
// written to is refused with a sentence that names it and says what to do.
TEST(RuntimeFolder, AFolderOfYourOwnIsMadePrivateAndOthersAreRefusedInWords) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string said;  // empty: taken, and private from then on
  };
  // Write permission for others decides between repair and refusal: 0755 and 0711 only let them
  // read or enter, 0775 and 1777 let them write. The sticky bit in 1777 does not excuse it. Modes
  // are set with chmod so that the umask has no say.
  const Case cases[] = {
      {"made with mode 0755", [](const fs::path& f) { fs::create_directory(f), ::chmod(f.c_str(), 0755); }, ""},
      {"made with mode 0711", [](const fs::path& f) { fs::create_directory(f), ::chmod(f.c_str(), 0711); }, ""},
      {"writable by its group",
       [](const fs::path& f) { fs::create_directory(f), ::chmod(f.c_str(), 0775); },
       " may be written by other accounts (mode 0775). Check what is in it, then make it yours alone with chmod 700 "
       "(or remove it), and try again."},
      {"writable by everyone", [](const fs::path& f) { fs::create_directory(f), ::chmod(f.c_str(), 01777); },
       " may be written by other accounts (mode 1777)."},
      {"a link to a private folder",
       [](const fs::path& f) {
         // The target is private and the user's own, so the link is the only reason left to
         // refuse.
         fs::create_directory(f.parent_path() / "elsewhere");
         ::chmod((f.parent_path() / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(f.parent_path() / "elsewhere", f);
       },
       " is a symbolic link. Remove the link, then try again."},
      {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, ". Remove it, then try again."},
      {"another account's", [](const fs::path& f) {
         fs::create_directory(f), ::chmod(f.c_str(), 0700);
         EXPECT_EQ(::chown(f.c_str(), another_account, another_account), 0);
       },
       " belongs to another account. Remove it, then try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as a std::string, because == on two char pointers would compare addresses.
    if (std::string(c.name) == "another account's" && ::geteuid() != 0) continue;  // chown needs root
    // Each case is tried at both levels, as the runtime folder itself and as the pipe folder
    // inside it.
    for (const bool pipes : {false, true}) {
      SCOPED_TRACE(pipes ? "the pipe folder" : "the runtime folder in the cache");
      const tc::test::TempDir home;
      fs::create_directories(home / "cache");
      const fs::path runtime = home / "cache" / "tovelcove-runtime";
      fs::path folder = runtime;
      if (pipes) {
        // The parent is made correctly first, so that a refusal can only be about the pipe folder.
        fs::create_directory(runtime);
        ::chmod(runtime.c_str(), 0700);
        folder = runtime / "pipes";
      }
      c.make(folder);
      tc::test::EnvironmentOverride environment;
      // Without this, a runtime folder set for the session would be used and the prepared one in
      // the cache never looked at.
      environment.unset("XDG_RUNTIME_DIR");
      environment.set("XDG_CACHE_HOME", (home / "cache").string());
      try {
        EXPECT_EQ(pipes ? tc::runtime_subdirectory("pipes") : tc::runtime_directory(), folder);
        // Reached only when the call did not throw, so a case that expects a refusal fails here.
        EXPECT_TRUE(c.said.empty()) << "taken";
        EXPECT_EQ(mode_of(folder), 0700u);
      } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_FALSE(c.said.empty()) << what;
        // The test for an empty string is needed because find("") succeeds in any text.
        EXPECT_TRUE(!c.said.empty() && what.find(c.said) != std::string::npos) << what;
        EXPECT_NE(what.find(folder.string()), std::string::npos) << what;
      }
    }
  }
}

// The program's own look-up, in a mount namespace of its own whose /tmp is
// fresh, after another account made the predictable name there first.
TEST(RuntimeFolder, StartsWhenAnotherAccountMadeTheNameInTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder for another account needs root";
  int said[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  // The child does the mounting, so the test process keeps its own view of /tmp.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    // Exit code 10 means the child could not set up its /tmp, and it is the only code the parent
    // turns into a skip.
    int code = 10;
    std::string problem;
    // Making every mount private after unshare keeps what is mounted next from spreading back to
    // the namespace the child came from.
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
    // Nothing may escape this block: an exception would unwind into the child's copy of the test
    // runner, which would carry on as a second run.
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
  // The parent has closed its own writing end by now. Otherwise this read would wait for ever when
  // the child succeeds and writes nothing. With the end closed it returns 0 once the child exits.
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
