// Bridge mode and the descriptor bridge against a real web app on a Unix socket.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "frame_harness.hpp"
#include "tc/test/sshd.hpp"
#include "tovelssh/trb1.h"

extern char** environ;

namespace helper_test {
namespace {

class Bridge : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    if (IsSkipped()) return;
    if (!python_available()) GTEST_SKIP() << "python3 is needed for the web app";
    app_path_ = sandbox().sockets() / "app.sock";
    app_ = std::make_unique<WebApp>(account(), app_path_);
    sandbox().write_user_allowlist(app_path_.string() + "\n");
  }

  // Collects a stream's bytes until the helper ends it (eof, then close).
  std::string read_stream(FrameChannel& bridge, uint32_t id) {
    std::string bytes;
    bool eof = false;
    for (;;) {
      const auto f = bridge.next_for(id);
      if (!f) {
        ADD_FAILURE() << "stream " << id << " did not end";
        break;
      }
      if (f->type == TOVELSSH_FRAME_DATA) {
        EXPECT_FALSE(eof) << "data after eof";
        EXPECT_LE(f->payload.size(), 65536u);
        bytes += f->payload;
      } else if (f->type == TOVELSSH_FRAME_EOF) {
        eof = true;
      } else if (f->type == TOVELSSH_FRAME_CLOSE) {
        EXPECT_TRUE(eof) << "close without eof";
        break;
      } else {
        ADD_FAILURE() << "unexpected " << describe(*f);
      }
    }
    return bytes;
  }

  std::filesystem::path app_path_;
  std::unique_ptr<WebApp> app_;
};

TEST_P(Bridge, CarriesStreamsToTheWebApp) {
  auto bridge = start({"bridge", "--socket", app_path_.string()});
  const auto hello = bridge->next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, TOVELSSH_FRAME_HELLO);

  // Two streams at once, each its own connection.
  for (uint32_t id : {1u, 2u}) {
    bridge->send(TOVELSSH_FRAME_OPEN, id);
    const auto opened = bridge->next_of(TOVELSSH_FRAME_OPENED, id);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->payload, "");
  }
  bridge->send(TOVELSSH_FRAME_DATA, 2, http_get("/two"));
  bridge->send(TOVELSSH_FRAME_DATA, 1, http_get("/one"));
  EXPECT_EQ(http_body(read_stream(*bridge, 1)), "hello from /one");
  EXPECT_EQ(http_body(read_stream(*bridge, 2)), "hello from /two");

  // The client's end of file reaches the app as a half-close.
  bridge->send(TOVELSSH_FRAME_OPEN, 3);
  ASSERT_TRUE(bridge->next_of(TOVELSSH_FRAME_OPENED, 3));
  bridge->send(TOVELSSH_FRAME_DATA, 3, "GET /half HTTP/1.1\r\nHost: app\r\n\r\n");
  bridge->send(TOVELSSH_FRAME_EOF, 3);
  EXPECT_EQ(http_body(read_stream(*bridge, 3)), "hello from /half");

  // Frames for streams the helper does not know are answered with a close.
  for (uint8_t type : {TOVELSSH_FRAME_DATA, TOVELSSH_FRAME_EOF, TOVELSSH_FRAME_CLOSE, TOVELSSH_FRAME_PING}) {
    bridge->send(type, 90 + type, "x");
    const auto close = bridge->next_of(TOVELSSH_FRAME_CLOSE, 90 + type);
    ASSERT_TRUE(close) << int(type);
    EXPECT_EQ(close->payload, "");
  }

  // A ping with id 0 is not answered; one to a known stream is.
  bridge->send(TOVELSSH_FRAME_OPEN, 4);
  ASSERT_TRUE(bridge->next_of(TOVELSSH_FRAME_OPENED, 4));
  bridge->send(TOVELSSH_FRAME_PING, 0, "zero");
  bridge->send(TOVELSSH_FRAME_PING, 4, "four");
  const auto pong = bridge->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, TOVELSSH_FRAME_PONG);
  EXPECT_EQ(pong->id, 4u);
  EXPECT_EQ(pong->payload, "four");
  // The client closes the stream: no answer, and the id is unknown after.
  bridge->send(TOVELSSH_FRAME_CLOSE, 4);
  bridge->send(TOVELSSH_FRAME_DATA, 4, "late");
  ASSERT_TRUE(bridge->next_of(TOVELSSH_FRAME_CLOSE, 4));

  // The checks run again for every stream: an allowlist edit counts at once.
  sandbox().write_user_allowlist("# emptied\n");
  bridge->send(TOVELSSH_FRAME_OPEN, 5);
  auto failed = bridge->next_of(TOVELSSH_FRAME_OPEN_FAILED, 5);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload, "socket is not on a safe allowlist");
  sandbox().write_user_allowlist(app_path_.string() + "\n");

  // Nothing listening: refused, with the reason.
  app_->stop();
  bridge->send(TOVELSSH_FRAME_OPEN, 6);
  auto refused = bridge->next_of(TOVELSSH_FRAME_OPEN_REFUSED, 6);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload, "connect failed: Connection refused");
  std::filesystem::remove(app_path_);
  bridge->send(TOVELSSH_FRAME_OPEN, 7);
  refused = bridge->next_of(TOVELSSH_FRAME_OPEN_REFUSED, 7);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload, "lstat failed: No such file or directory");

  bridge->close_input();
  EXPECT_EQ(bridge->exit_code(), 0);
}

TEST_P(Bridge, LargeTransfersArriveWhole) {
  auto bridge = start({"--socket", app_path_.string()});
  ASSERT_TRUE(bridge->next_of(TOVELSSH_FRAME_HELLO, 0));
  bridge->send(TOVELSSH_FRAME_OPEN, 1);
  ASSERT_TRUE(bridge->next_of(TOVELSSH_FRAME_OPENED, 1));
  // A large answer arrives split into frames of at most 64 KiB.
  bridge->send(TOVELSSH_FRAME_DATA, 1, http_get("/bytes/1000000"));
  EXPECT_EQ(http_body(read_stream(*bridge, 1)), std::string(1000000, 'x'));
  // A large request goes to the app whole.
  bridge->send(TOVELSSH_FRAME_OPEN, 2);
  ASSERT_TRUE(bridge->next_of(TOVELSSH_FRAME_OPENED, 2));
  const std::string body(300000, 'b');
  const std::string request = "POST /upload HTTP/1.1\r\nHost: app\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t at = 0; at < request.size(); at += 65536)
    bridge->send(TOVELSSH_FRAME_DATA, 2, request.substr(at, 65536));
  EXPECT_EQ(http_body(read_stream(*bridge, 2)), "received 300000");
  bridge->close_input();
  EXPECT_EQ(bridge->exit_code(), 0);
}

TEST_P(Bridge, MalformedFrameEndsWithOne) {
  auto bridge = start({"bridge", "--socket", app_path_.string()});
  ASSERT_TRUE(bridge->next_of(TOVELSSH_FRAME_HELLO, 0));
  bridge->send_raw(std::string("TRB1\x02\x00\x02\x00\x01\0\0\0\0\0\0\0", 16));
  EXPECT_FALSE(bridge->next(5s));
  EXPECT_EQ(bridge->exit_code(), 1);
}

// ---- descriptor bridge -----------------------------------------------------------------------------

// The helper with one end of a socket pair as its standard input and output.
class FdBridgeProcess {
 public:
  FdBridgeProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : environment) env_text.push_back(k + "=" + v);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    std::vector<std::string> storage = argv;
    for (auto& a : storage) args.push_back(a.data());
    args.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    ::close(err[1]);
    peer_ = pair[0];
    errors_ = err[0];
    if (spawned != 0) throw std::runtime_error("posix_spawn");
  }
  ~FdBridgeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(peer_);
    ::close(errors_);
  }
  bool wait_readable() {
    pollfd p{peer_, POLLIN, 0};
    return ::poll(&p, 1, 30000) == 1;
  }
  std::string read_byte() {
    if (!wait_readable()) return {};
    char c;
    return ::read(peer_, &c, 1) == 1 ? std::string(1, c) : std::string();
  }
  void write(const std::string& bytes) { (void)!::write(peer_, bytes.data(), bytes.size()); }
  // The status byte and the descriptor that came with it (-1 when none).
  std::pair<int, int> reply() {
    if (!wait_readable()) return {-1, -1};
    unsigned char status = 255;
    iovec part{&status, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(peer_, &message, MSG_CMSG_CLOEXEC) != 1) return {-1, -1};
    int fd = -1;
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h))
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
    return {status, fd};
  }
  void close_peer() {
    ::close(peer_);
    peer_ = -1;
  }
  int exit_code() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string error_text() {
    std::string all;
    char bytes[4096];
    ssize_t n;
    while ((n = ::read(errors_, bytes, sizeof bytes)) > 0) all.append(bytes, static_cast<size_t>(n));
    return all;
  }

 private:
  pid_t pid_ = -1;
  int peer_ = -1;
  int errors_ = -1;
};

std::string get_over(int fd, const std::string& path) {
  const std::string request = http_get(path);
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
  std::string response;
  char bytes[4096];
  ssize_t n;
  while ((n = ::read(fd, bytes, sizeof bytes)) > 0) response.append(bytes, static_cast<size_t>(n));
  return http_body(response);
}

TEST_P(Bridge, DescriptorBridgeHandsOverWorkingConnections) {
  FdBridgeProcess helper(argv({"fd-bridge", "--socket", app_path_.string()}), sandbox().environment());
  EXPECT_EQ(helper.read_byte(), "R");
  for (const std::string path : {"/first", "/second"}) {
    helper.write("O");
    const auto [status, fd] = helper.reply();
    EXPECT_EQ(status, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(get_over(fd, path), "hello from " + path);
    ::close(fd);
  }
  app_->stop();
  helper.write("O");
  const auto [status, fd] = helper.reply();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(fd, -1);
  helper.write("X");
  EXPECT_EQ(helper.exit_code(), 2);
  EXPECT_EQ(helper.error_text(), "connect failed: Connection refused\n");
}

TEST_P(Bridge, DescriptorBridgeEndsWhenThePeerCloses) {
  FdBridgeProcess helper(argv({"fd-bridge", "--socket", app_path_.string()}), sandbox().environment());
  EXPECT_EQ(helper.read_byte(), "R");
  helper.close_peer();
  EXPECT_EQ(helper.exit_code(), 0);
}

// The path is checked and connected as one inode: a symlink renamed over the
// socket between the two (by whoever may write its folder, here any account,
// so that no link in it is followed) is never followed, in a bridge and a
// descriptor bridge alike.
TEST_P(Bridge, ASymlinkSwappedOverTheSocketIsNeverFollowed) {
  const auto folder = sandbox().sockets();
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ListeningSocket decoy(folder / "decoy.sock", account().uid);
  std::atomic<bool> stop{false};
  std::atomic<int> reached{0};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd ready{decoy.fd(), POLLIN, 0};
      if (::poll(&ready, 1, 20) != 1) continue;
      const int fd = ::accept4(decoy.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++reached;
        ::close(fd);
      }
    }
  });
  auto bridge = start({"bridge", "--socket", app_path_.string()});
  ASSERT_TRUE(bridge->next_of(TOVELSSH_FRAME_HELLO, 0));
  FdBridgeProcess fd_bridge(argv({"fd-bridge", "--socket", app_path_.string()}), sandbox().environment());
  ASSERT_EQ(fd_bridge.read_byte(), "R");

  // The socket's own inode stays reachable under a second name, so that it
  // can be put back after every swap.
  ASSERT_EQ(::link(app_path_.c_str(), (folder / "app.keep").c_str()), 0);
  std::thread swapper([&] {
    const auto link_name = folder / "swap.link";
    const auto socket_name = folder / "swap.sock";
    const auto decoy_path = folder / "decoy.sock";
    while (!stop) {
      if (::symlink(decoy_path.c_str(), link_name.c_str()) == 0) ::rename(link_name.c_str(), app_path_.c_str());
      if (::link((folder / "app.keep").c_str(), socket_name.c_str()) == 0)
        ::rename(socket_name.c_str(), app_path_.c_str());
    }
  });
  int opened = 0;
  int refused = 0;
  for (uint32_t id = 1; id <= 400; ++id) {
    bridge->send(TOVELSSH_FRAME_OPEN, id);
    const auto answer = bridge->next_for(id);
    if (!answer) break;
    if (answer->type == TOVELSSH_FRAME_OPENED) {
      ++opened;
      bridge->send(TOVELSSH_FRAME_CLOSE, id);
    } else {
      ++refused;
      EXPECT_EQ(answer->type, TOVELSSH_FRAME_OPEN_FAILED) << describe(*answer);
    }
    fd_bridge.write("O");
    const auto [status, fd] = fd_bridge.reply();
    if (status == 0) {
      ++opened;
      ::close(fd);
    } else {
      ++refused;
    }
  }
  stop = true;
  swapper.join();
  acceptor.join();
  EXPECT_EQ(reached.load(), 0) << "a connection followed the symlink";
  EXPECT_EQ(opened + refused, 800);
  EXPECT_GT(opened, 0);
}

// A socket file handed to the account (only root can) while another account
// listens on it: the bridge does not take it for the owner's socket.
TEST_P(Bridge, ASocketServedByAnotherAccountIsRefused) {
  const passwd* entry = ::getpwnam(tc::test::test_user(2).name.c_str());
  if (::getuid() != 0 || entry == nullptr) GTEST_SKIP() << "needs root and a second test user";
  const Account other{entry->pw_uid, entry->pw_gid, entry->pw_name};
  tc::test::TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 0777), 0);
  const auto path = shared / "foreign.sock";
  WebApp foreign(other, path);
  ASSERT_EQ(::lchown(path.c_str(), account().uid, account().gid), 0);
  sandbox().write_user_allowlist(path.string() + "\n");
  auto bridge = start({"bridge", "--socket", path.string()});
  ASSERT_TRUE(bridge->next_of(TOVELSSH_FRAME_HELLO, 0));
  bridge->send(TOVELSSH_FRAME_OPEN, 1);
  const auto answer = bridge->next_for(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, TOVELSSH_FRAME_OPEN_FAILED) << describe(*answer);
  EXPECT_EQ(answer->payload, "socket is served by another account than its owner");
}

// Root's bridge follows a link only where no other account could have made it
// or could change a folder on the way (as /var/run, a link to /run). Whoever
// owns a folder on the path could otherwise swap a folder below it for a link
// to a folder only root can reach, where root serves a socket of the same
// name.
TEST_P(Bridge, RootBridgeFollowsLinksOnlyWhereOnlyRootCanChangeThePath) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root (the helper runs as root, a test user owns the folders)";
  tc::test::TempDir base;
  const auto owned = base / "owned";  // the other account's folder on the path
  const auto path = owned / "apps" / "web" / "app.sock";
  std::filesystem::create_directories(path.parent_path());
  for (const auto& folder : {owned, owned / "apps", owned / "apps" / "web"})
    ASSERT_EQ(::chown(folder.c_str(), account().uid, account().gid), 0);
  ListeningSocket app(path, account().uid);
  const auto secret = base / "private";  // root's own, where root serves a socket of the same name
  std::filesystem::create_directories(secret / "web");
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  ListeningSocket root_app(secret / "web" / "app.sock");

  const auto allowlist = sandbox().write_system_allowlist(path.string() + "\n");
  auto as_root = [&](const std::vector<std::string>& words) {
    std::vector<std::string> all = command();
    all.insert(all.end(), {"--system-allowlist", allowlist.string()});
    all.insert(all.end(), words.begin(), words.end());
    return all;
  };
  auto bridge = std::make_unique<FrameChannel>(as_root({"bridge", "--socket", path.string()}),
                                               sandbox().environment());
  ASSERT_TRUE(bridge->next_of(TOVELSSH_FRAME_HELLO, 0)) << bridge->error_text();
  bridge->send(TOVELSSH_FRAME_OPEN, 1);
  const auto first = bridge->next_for(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, TOVELSSH_FRAME_OPENED) << describe(*first);

  // Two folders above the socket, the owner's folder becomes a link.
  std::filesystem::rename(owned / "apps", owned / "apps.old");
  std::filesystem::create_directory_symlink(secret, owned / "apps");
  ASSERT_EQ(::lchown((owned / "apps").c_str(), account().uid, account().gid), 0);
  auto refused = [](const std::string& text) {
    return text.rfind("socket path passes through a symbolic link", 0) == 0;
  };

  bridge->send(TOVELSSH_FRAME_OPEN, 2);
  const auto second = bridge->next_for(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, TOVELSSH_FRAME_OPEN_FAILED) << describe(*second);
  EXPECT_TRUE(refused(second->payload)) << second->payload;

  const auto started = run(as_root({"bridge", "--socket", path.string()}), sandbox().environment());
  EXPECT_EQ(started.exit_code, 2);
  EXPECT_TRUE(refused(started.err)) << started.err;
  const auto authorized = run(as_root({"authorize", "--socket", path.string()}), sandbox().environment());
  EXPECT_EQ(authorized.exit_code, 3);
  FdBridgeProcess fd_bridge(as_root({"fd-bridge", "--socket", path.string()}), sandbox().environment());
  EXPECT_EQ(fd_bridge.exit_code(), 2);
  EXPECT_TRUE(refused(fd_bridge.error_text()));

  pollfd reached{root_app.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&reached, 1, 0), 0) << "a connection reached root's socket through the link";

  // Root's own folders, one of them a link to another: followed.
  const auto run_folder = base / "run";
  std::filesystem::create_directories(base / "var");
  std::filesystem::create_directory_symlink(run_folder, base / "var" / "run");
  std::filesystem::create_directories(run_folder);
  ListeningSocket served(run_folder / "app.sock");
  const auto linked = base / "var" / "run" / "app.sock";
  const auto root_allowlist = sandbox().write_system_allowlist(linked.string() + "\n");
  std::vector<std::string> through_link = command();
  through_link.insert(through_link.end(), {"--system-allowlist", root_allowlist.string(), "bridge", "--socket",
                                           linked.string()});
  FrameChannel root_bridge(through_link, sandbox().environment());
  ASSERT_TRUE(root_bridge.next_of(TOVELSSH_FRAME_HELLO, 0)) << root_bridge.error_text();
  root_bridge.send(TOVELSSH_FRAME_OPEN, 1);
  const auto opened = root_bridge.next_for(1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, TOVELSSH_FRAME_OPENED) << describe(*opened);
}

// The account's socket in its own folder of /run, listed in the system
// allowlist as /var/run names it: root's bridge follows root's link and
// reaches it, as it would without the link (the socket's own name is the
// account's to change either way). A folder of the account's on the way is
// another matter: it could be swapped for a link, so the bridge refuses and
// names the path without links, which it does reach.
TEST_P(Bridge, RootBridgeReachesTheAccountsSocketInRunThroughVarRun) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root (the helper runs as root, a test user owns the folders)";
  const tc::test::RunFolder folder(account().uid, account().gid);
  ASSERT_FALSE(folder.path().empty());
  if (folder.through_var_run().empty()) GTEST_SKIP() << "/var/run is not a link to /run here";
  ListeningSocket app(folder.path() / "app.sock", account().uid);
  const auto below = folder.path() / "apps";
  ASSERT_EQ(::mkdir(below.c_str(), 0700), 0);
  ASSERT_EQ(::chown(below.c_str(), account().uid, account().gid), 0);
  ListeningSocket second(below / "second.sock", account().uid);
  const auto linked = folder.through_var_run() / "app.sock";
  const auto linked_below = folder.through_var_run() / "apps" / "second.sock";
  const auto allowlist = sandbox().write_system_allowlist(linked.string() + "\n" + linked_below.string() + "\n" +
                                                          (below / "second.sock").string() + "\n");
  auto as_root = [&](const std::filesystem::path& path) {
    std::vector<std::string> all = command();
    all.insert(all.end(), {"--system-allowlist", allowlist.string(), "bridge", "--socket", path.string()});
    return all;
  };
  for (const auto& reached : {linked, below / "second.sock"}) {
    FrameChannel bridge(as_root(reached), sandbox().environment());
    ASSERT_TRUE(bridge.next_of(TOVELSSH_FRAME_HELLO, 0)) << reached << ": " << bridge.error_text();
    bridge.send(TOVELSSH_FRAME_OPEN, 1);
    const auto opened = bridge.next_for(1);
    ASSERT_TRUE(opened) << reached;
    EXPECT_EQ(opened->type, TOVELSSH_FRAME_OPENED) << reached << ": " << describe(*opened);
  }
  const auto refused = run(as_root(linked_below), sandbox().environment());
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, std::string(TOVELSSH_REFUSAL_SYMBOLIC_LINK) + TOVELSSH_REFUSAL_REAL_PATH +
                             (below / "second.sock").string() + "\n");
}

INSTANTIATE_TEST_SUITE_P(Packages, Bridge, HELPER_PACKAGES, package_name);

}  // namespace
}  // namespace helper_test
