#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tc/test/test_user.hpp"

namespace tc::test {

bool running_as_user() { return ::geteuid() != 0; }

bool can_become_root() {
  uid_t real = 0, effective = 0, saved = 0;
  return ::getresuid(&real, &effective, &saved) == 0 && saved == 0 && effective != 0;
}

}  // namespace tc::test

namespace {

constexpr char test_user[] = "tovelcove-t1";

// The display's cookie, in a copy the test user may read.
void hand_over_display(const passwd& user) {
  const char* cookie = std::getenv("XAUTHORITY");
  if (!cookie || !*cookie) return;
  std::ifstream in(cookie, std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  const std::string bytes = read.str();
  char path[] = "/tmp/tc-test-xauth-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return;
  if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
      ::fchown(fd, user.pw_uid, user.pw_gid) == 0)
    ::setenv("XAUTHORITY", path, 1);
  ::close(fd);
}

#if defined(__SANITIZE_ADDRESS__) && defined(TC_TEST_USER_KEEPS_ROOT)
// The leak checker stops the process's threads with ptrace when it ends, and
// the kernel refuses that to a process whose ids were switched (and marks it
// not dumpable): at the end the process takes root's ids back from its saved
// id, so that the check runs instead of failing every run, a bare listing of
// the tests included. Registered after the checker's own exit handler, so
// it runs before it.
void give_the_leak_checker_its_rights() {
  if (::setresuid(0, 0, 0) == 0 && ::setresgid(0, 0, 0) == 0) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam(test_user);
    if (!user) {
      std::fprintf(stderr, "These tests run as the local test user %s, which is missing (scripts/test-users).\n",
                   test_user);
    } else {
      hand_over_display(*user);
      ::setenv("HOME", user->pw_dir, 1);
      ::setenv("USER", user->pw_name, 1);
      ::setenv("LOGNAME", user->pw_name, 1);
      // Root stays the saved id only where a test must start a child as root
      // (GTK refuses to start in a process that keeps it).
#ifdef TC_TEST_USER_KEEPS_ROOT
      const uid_t saved_uid = 0;
      const gid_t saved_gid = 0;
#else
      const uid_t saved_uid = user->pw_uid;
      const gid_t saved_gid = user->pw_gid;
#endif
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user->pw_gid, user->pw_gid, saved_gid) != 0 ||
          ::setresuid(user->pw_uid, user->pw_uid, saved_uid) != 0) {
        std::perror("switching to the test user");
        return 1;
      }
#if defined(__SANITIZE_ADDRESS__) && defined(TC_TEST_USER_KEEPS_ROOT)
      std::atexit(give_the_leak_checker_its_rights);
#else
      // Wholly the test user now: its own processes may inspect it again.
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#endif
    }
  }
  return RUN_ALL_TESTS();
}
