// What the window's sandbox binds from places where another account may make
// names: the display's socket in /tmp/.X11-unix, checked to be the serving
// account's socket, and any other path, bound only as a walk that follows no
// link of another account found it.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "sandbox_probes.hpp"
#include "tc/desktop_display.hpp"
#include "tc/sandbox.hpp"
#include "tc/test/process.hpp"

namespace {

using namespace tc::sandbox_test;

// Runs `work` in a child process as the account `nobody`: what it makes is
// that account's doing. True when it succeeded.
bool as_nobody(const std::function<bool()>& work) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    const bool done = ::setgroups(0, nullptr) == 0 && ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) == 0 &&
                      ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) == 0 && work();
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A display number with no socket in /tmp/.X11-unix, whose socket path the
// object clears again.
class UnusedDisplay {
 public:
  UnusedDisplay() {
    std::filesystem::create_directories("/tmp/.X11-unix");
    for (number_ = 4000 + ::getpid() % 1000;; ++number_) {
      struct stat info {};
      if (::lstat(socket().c_str(), &info) != 0) break;
    }
  }
  ~UnusedDisplay() { ::unlink(socket().c_str()); }
  std::string name() const { return ":" + std::to_string(number_); }
  std::string socket() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }

 private:
  int number_ = 0;
};

std::string start_refusal(const std::filesystem::path& session) {
  try {
    const auto identity = tc::create_sandbox_identity();
    Probe probe = sandboxed_probe(identity, false, true, session);
    return "started: " + probe.ask_one(3, {"/tmp/.X11-unix"});
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(DisplaySocket, OnlyTheServingAccountsSocketReachesTheWindow) {
  if (::geteuid() != 0 || !::getpwnam("nobody")) GTEST_SKIP() << "needs root and the account nobody";
  const tc::test::TempDir temp;
  // Below a folder only root may enter, a folder with something to read.
  const auto guarded = temp / "guarded";
  std::filesystem::create_directories(guarded / "inside");
  ::chmod(guarded.c_str(), 0700);
  std::ofstream(guarded / "inside" / "secret") << "root's alone";
  const std::string sentence_end = ", so Tovel Cove did not open its window. Check that DISPLAY names your display, "
                                   "then start Tovel Cove again.";

  const UnusedDisplay display;
  const ScopedVariable variable("DISPLAY", display.name());
  const ScopedVariable no_wayland("WAYLAND_DISPLAY", "");
  // Nothing there: the window goes without, as it would.
  EXPECT_EQ(start_refusal(temp / "none"), "started: denied 2");

  // Planted by nobody: a link to the folder, a file, a socket of nobody's
  // that root's listener serves, and one that nothing serves.
  const std::string socket = display.socket();
  ASSERT_TRUE(as_nobody([&] { return ::symlink((guarded / "inside").c_str(), socket.c_str()) == 0; }));
  EXPECT_EQ(start_refusal(temp / "link"),
            "The display's socket " + socket + " is a symbolic link, which another account may have made" + sentence_end);
  ::unlink(socket.c_str());
  ASSERT_TRUE(as_nobody([&] { return std::ofstream(socket).good(); }));
  EXPECT_EQ(start_refusal(temp / "file"), "The display's socket " + socket + " is not a socket" + sentence_end);
  ::unlink(socket.c_str());
  {
    const UnixListener server(socket);
    ASSERT_EQ(::lchown(socket.c_str(), ::getpwnam("nobody")->pw_uid, 0), 0);
    EXPECT_EQ(start_refusal(temp / "other"), "The display's socket " + socket +
                                                 " belongs to another account than the display server that answers "
                                                 "there" + sentence_end);
  }
  ASSERT_TRUE(as_nobody([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }));
  EXPECT_EQ(start_refusal(temp / "stale"), "No display server answers at " + socket + sentence_end);
  ::unlink(socket.c_str());

  // The serving account's own socket reaches the window.
  const UnixListener server(socket);
  EXPECT_EQ(start_refusal(temp / "served"), "started: read");
}

TEST(DisplaySocket, RootFollowsNoLinkOfAnotherAccountToWhatTheWindowGets) {
  if (::geteuid() != 0 || !::getpwnam("nobody")) GTEST_SKIP() << "needs root and the account nobody";
  const tc::test::TempDir temp;
  const auto guarded = temp / "guarded";
  std::filesystem::create_directories(guarded);
  ::chmod(guarded.c_str(), 0700);
  std::ofstream(guarded / "secret") << "root's alone";
  // A folder where every account may make names, as /tmp is.
  ::chmod(temp.path().c_str(), 0755);
  const auto shared = temp / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  ASSERT_TRUE(as_nobody([&] { return ::symlink(guarded.c_str(), (shared / "nobodys").c_str()) == 0; }));
  std::filesystem::create_directory_symlink(guarded, shared / "roots");
  const auto identity = tc::create_sandbox_identity();

  // The window's sandbox gets a path through nobody's link: it does not start.
  try {
    Probe probe = sandboxed_probe(identity, false, true, temp / "session",
                                  {{shared / "nobodys" / "secret", tc::platform::FileAccess::read}});
    ADD_FAILURE() << "started, and bound what nobody's link leads to: " << probe.ask_one(3, {(shared / "nobodys" / "secret").string()});
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Could not contain sandbox processes (system error " + std::to_string(ELOOP) + ").");
  }
  // Through root's own link in the same folder it does, and reads what it was given.
  Probe probe = sandboxed_probe(identity, false, true, temp / "session",
                                {{shared / "roots" / "secret", tc::platform::FileAccess::read}});
  EXPECT_EQ(probe.ask_one(3, {(shared / "roots" / "secret").string()}), "read");
}

// A root run's window may not reach root's compositor socket; its connection
// is made for it, as its own account where the socket's mode lets that
// account connect, so that the compositor does not see root in it.
TEST(DisplaySocket, TheCompositorSeesTheWindowsAccountWhereItsSocketLetsItConnect) {
  const passwd* account = ::getpwnam(tc::browser_account_name);
  if (::geteuid() != 0 || !account) GTEST_SKIP() << "needs root and the window's account (scripts/bootstrap)";
  const tc::test::TempDir temp;  // root's alone, as a runtime folder is
  const auto path = temp / "wayland-0";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const tc::platform::Account as{account->pw_uid, account->pw_gid};

  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  const tc::UniqueFd connected = tc::connect_as_account(path, as);
  ASSERT_TRUE(connected);
  const tc::UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ucred peer{};
  socklen_t length = sizeof peer;
  ASSERT_EQ(::getsockopt(accepted.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length), 0);
  EXPECT_EQ(peer.uid, account->pw_uid);
  EXPECT_EQ(peer.gid, account->pw_gid);
  // This thread stays root's.
  EXPECT_EQ(::geteuid(), 0u);

  // A compositor's usual socket (0755) takes connections of its own account alone.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  EXPECT_FALSE(tc::connect_as_account(path, as));
  ::close(listener);
}

}  // namespace
