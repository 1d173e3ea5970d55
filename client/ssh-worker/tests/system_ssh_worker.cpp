// tovel-cove-ssh started the way the broker starts it (the sandbox launcher,
// a private channel), with the test playing the broker against real sshd
// servers: start-up, host-key questions, Ready with the browser proxy, curl
// through that proxy, the server probe, socket tabs and the ways it ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tc/address.hpp"
#include "tc/channel.hpp"
#include "tc/messages.hpp"
#include "tc/sandbox.hpp"
#include "tc/settings.hpp"
#include "tc/test/process.hpp"
#include "tc/text.hpp"
#include "tc/test/sshd.hpp"
#include "tc/test/web_app.hpp"
#include "worker_harness.hpp"

namespace {

using namespace worker_harness;

// SSH_AUTH_SOCK set to the path for the life of the object.
class ScopedAgentVariable {
 public:
  explicit ScopedAgentVariable(const std::string& path) {
    if (const char* old = std::getenv("SSH_AUTH_SOCK")) old_ = old;
    ::setenv("SSH_AUTH_SOCK", path.c_str(), 1);
  }
  ~ScopedAgentVariable() {
    if (old_) {
      ::setenv("SSH_AUTH_SOCK", old_->c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
  }

 private:
  std::optional<std::string> old_;
};


// A web app on a Unix socket of "the server", owned by a test account.
class UnixWebApp {
 public:
  UnixWebApp(const std::filesystem::path& path, uid_t owner) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::copy(text.begin(), text.end(), address.sun_path);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chown(text.c_str(), owner, static_cast<gid_t>(-1)) != 0 || ::chmod(text.c_str(), 0600) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("unix web app cannot listen");
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          head.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::string(body).size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        [[maybe_unused]] const ssize_t sent = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~UnixWebApp() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  static constexpr const char* body = "hello from the socket app";

 private:
  int listener_ = -1;
  std::thread thread_;
};

// Extra files in /etc for this test process and the servers it starts from
// then on, and for nobody else: an overlay of /etc in a mount namespace of
// the calling thread's own, so the machine's /etc never changes. Mounts
// below /etc (a container's hosts file) are carried over onto the overlay.
class EtcOverlay {
 public:
  // Paths are relative to /etc; folders are made 0755 and files 0644, root's.
  explicit EtcOverlay(const std::map<std::string, std::string>& files) {
    if (::geteuid() != 0) {
      problem_ = "an overlay of /etc needs root";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      problem_ = std::string("no mount namespace here: ") + std::strerror(errno);
      return;
    }
    if (!mount_ok(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make mounts private") ||
        !mount_ok(::mount("tmpfs", layer_.path().c_str(), "tmpfs", 0, "mode=0755"), "mount a tmpfs"))
      return;
    layer_mounted_ = true;
    const auto upper = layer_ / "upper";
    const auto work = layer_ / "work";
    const auto kept = layer_ / "kept";
    for (const auto& folder : {upper, work, kept}) std::filesystem::create_directory(folder);
    const std::vector<std::string> below = mounts_below_etc();
    for (std::size_t i = 0; i < below.size(); ++i) {
      const auto aside = kept / std::to_string(i);
      if (std::filesystem::is_directory(below[i]))
        std::filesystem::create_directory(aside);
      else
        std::ofstream(aside).close();
      if (!mount_ok(::mount(below[i].c_str(), aside.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "keep " + below[i]))
        return;
    }
    for (const auto& [name, text] : files) {
      const auto path = upper / name;
      for (auto folder = path.parent_path(); folder != upper; folder = folder.parent_path()) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
      }
      std::ofstream(path, std::ios::binary) << text;
      ::chmod(path.c_str(), 0644);
    }
    const std::string options = "lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string();
    if (!mount_ok(::mount("overlay", "/etc", "overlay", 0, options.c_str()), "mount the overlay")) return;
    etc_mounted_ = true;
    for (std::size_t i = 0; i < below.size(); ++i) {
      const auto aside = kept / std::to_string(i);
      if (!mount_ok(::mount(aside.c_str(), below[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr),
                    "put back " + below[i]))
        return;
    }
  }
  ~EtcOverlay() {
    if (etc_mounted_) ::umount2("/etc", MNT_DETACH);
    if (layer_mounted_) ::umount2(layer_.path().c_str(), MNT_DETACH);
  }
  EtcOverlay(const EtcOverlay&) = delete;
  EtcOverlay& operator=(const EtcOverlay&) = delete;

  // Why the overlay is not there, or empty.
  const std::string& problem() const { return problem_; }

 private:
  bool mount_ok(int result, const std::string& what) {
    if (result == 0) return true;
    problem_ = "could not " + what + ": " + std::strerror(errno);
    return false;
  }

  // Mount points below /etc, parents first (mountinfo's fifth field, with
  // its octal escapes undone).
  static std::vector<std::string> mounts_below_etc() {
    std::vector<std::string> found;
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 5 && fields >> field; ++i) {
      }
      std::string point;
      for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
          point += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
          i += 3;
        } else {
          point += field[i];
        }
      }
      if (point.rfind("/etc/", 0) == 0) found.push_back(point);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    return found;
  }

  tc::test::TempDir layer_;
  std::string problem_;
  bool layer_mounted_ = false;
  bool etc_mounted_ = false;
};


bool is_fingerprint_of(const tc::test::SshServer& server, const std::string& fingerprint) {
  for (const char* type : {"ecdsa", "rsa", "ed25519"})
    if (server.host_key_fingerprint(type) == fingerprint) return true;
  return false;
}

// Answers the server's trust question and returns the fingerprint asked about.
std::string trust(Worker& worker, const tc::test::SshServer& server, const std::string& answer = "ok") {
  const tc::Packet prompt = worker.expect(Message::Prompt);
  EXPECT_EQ(prompt.parts.size(), 3u);
  EXPECT_EQ(prompt.parts.at(0), "trust");
  EXPECT_EQ(prompt.parts.at(1), "");
  EXPECT_TRUE(is_fingerprint_of(server, prompt.parts.at(2))) << prompt.parts.at(2);
  worker.send(kind(Message::PromptReply), {answer, ""});
  return prompt.parts.at(2);
}

void expect_ready(const tc::Packet& ready, const std::string& host_key) {
  ASSERT_EQ(ready.parts.size(), 6u);
  const int port = std::stoi(ready.parts[0]);
  EXPECT_GT(port, 0);
  EXPECT_LE(port, 65535);
  EXPECT_EQ(ready.parts[1].size(), 32u);
  EXPECT_EQ(ready.parts[2].size(), 32u);
  EXPECT_NE(ready.parts[1], ready.parts[2]);
  EXPECT_EQ(ready.parts[3], "Basic realm=\"Tovel Cove\"");
  EXPECT_EQ(ready.parts[4], host_key);
  EXPECT_EQ(ready.parts[5], "");
}


TEST(SshWorker, RefusesToStartOutsideTheSandboxOrWithWrongArguments) {
  auto [parent, child_end] = tc::create_private_channels();
  tc::test::ChildOptions options;
  options.keep_fds = {child_end->read, child_end->write};
  tc::test::Child direct({TC_SSH_WORKER_PROGRAM, std::to_string(child_end->read), std::to_string(child_end->write)},
                         options);
  EXPECT_EQ(direct.wait_exit_code(), 2);

  // No third argument, not even a listening socket: that comes beside the start-up.
  const int not_listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const tc::UniqueFd listening = tc::make_loopback_listener();
  struct Case {
    std::vector<std::string> arguments;
    std::vector<int> handles;
  };
  for (const Case& c : {Case{{"surplus"}, {}}, Case{{"99"}, {}}, Case{{std::to_string(not_listening)}, {not_listening}},
                        Case{{std::to_string(listening.get())}, {listening.get()}}, Case{{"surplus", "more"}, {}}}) {
    SCOPED_TRACE(c.arguments.front());
    Worker extra(c.arguments, c.handles);
    EXPECT_EQ(extra.next(30s), std::nullopt);  // nothing sent, the channel just ends
    EXPECT_EQ(extra.exit_code(), 2);
  }
  ::close(not_listening);
}

TEST(SshWorker, SignsInThroughTheUsersAgentFromInsideTheSandbox) {
  TC_REQUIRE_SSHD();
  tc::test::SshServer hop;
  tc::test::SshServer server;
  // The user's agent holds the servers' keys; the keys the broker hands over are another one.
  const tc::test::TempDir agent_folder;
  const std::string agent_socket = (agent_folder.path() / "agent.sock").string();
  tc::test::ChildOptions quiet;
  quiet.pipe_stdout = true;
  tc::test::Child agent({"/usr/bin/ssh-agent", "-D", "-a", agent_socket}, quiet);
  ASSERT_TRUE(tc::test::wait_until([&] { return std::filesystem::exists(agent_socket); }));
  for (const auto* fixture : {&hop, &server})
    ASSERT_EQ(tc::test::run_command({"/usr/bin/env", "SSH_AUTH_SOCK=" + agent_socket, "/usr/bin/ssh-add", "-q",
                                     fixture->client_key().string()})
                  .exit_code,
              0);
  const auto other_key = agent_folder.path() / "other";
  ASSERT_EQ(tc::test::run_command({"/usr/bin/ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", other_key.string()})
                .exit_code,
            0);

  // Directly, and through a gateway, whose sign-in asks the same agent
  // connection first: the worker itself may not connect to the agent.
  for (const bool through_gateway : {false, true}) {
    SCOPED_TRACE(through_gateway ? "through a gateway" : "direct");
    Worker worker;
    Fields startup = server_startup(server);
    startup.at(7) = read_file(other_key);
    if (through_gateway) {
      Fields gateway = hop_fields(hop, "Jump host");
      gateway.at(7) = read_file(other_key);
      gateway.push_back("");  // its secret
      startup.insert(startup.end(), gateway.begin(), gateway.end());
    }
    const ScopedAgentVariable agent_variable(agent_socket);
    const tc::UniqueFd connection = tc::connect_user_agent();
    ASSERT_TRUE(connection);
    // With the browser's listener beside it, as the broker sends them.
    const tc::UniqueFd listener = tc::make_loopback_listener();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    worker.send_with_descriptors(kind(Message::Startup), startup, {connection.get(), listener.get()});
    if (through_gateway) {
      const tc::Packet jump = worker.expect(Message::Prompt);
      ASSERT_EQ(jump.parts.size(), 4u);
      EXPECT_EQ(jump.parts[0], "jump-trust");
      worker.send(kind(Message::PromptReply), {"ok", ""});
    }
    const std::string fingerprint = trust(worker, server);
    const tc::Packet ready = worker.expect(Message::Ready);
    expect_ready(ready, fingerprint);
    EXPECT_EQ(ready.parts[0], std::to_string(ntohs(address.sin_port)));
    worker.send(kind(Message::Close), {});
    while (auto packet = worker.next(30s)) worker.others.push_back(*packet);
    EXPECT_EQ(worker.exit_code(), 0);
  }
}

TEST(SshWorker, ServesItsProxyOnTheListenerTheSandboxedBrowserMade) {
  TC_REQUIRE_SSHD();
  tc::test::SshServer server;
  const tc::test::WebApp app;
  // The browser: the sandbox probe under the browser's profile, whose network is its own loopback.
  auto [browser, browser_end] = tc::create_private_channels();
  const tc::test::TempDir browser_session;
  auto browser_child = tc::start_sandbox_process(
      run_identity(), false, TC_SANDBOX_PROBE, {std::to_string(browser_end->read), std::to_string(browser_end->write)},
      browser_session.path(), {browser_end->read, browser_end->write}, true);
  browser_end.reset();
  const auto ask_browser = [&](std::int32_t request, Fields parts) {
    tc::write_packet(*browser, tc::Packet{request, 1, std::move(parts)});
    return tc::read_packet(*browser).parts;
  };
  tc::write_packet(*browser, tc::Packet{16, 1, {}});
  tc::UniqueFd listener;
  const tc::Packet made = tc::read_packet_with_descriptor(*browser, listener);
  ASSERT_TRUE(listener);
  ASSERT_EQ(made.parts.size(), 2u);

  // The broker hands the browser's listener to the worker beside its start-up.
  Worker worker;
  worker.send_with_descriptor(kind(Message::Startup), server_startup(server), listener.get());
  listener.reset();
  const std::string fingerprint = trust(worker, server);
  const tc::Packet ready = worker.expect(Message::Ready);
  expect_ready(ready, fingerprint);
  EXPECT_EQ(ready.parts[0], made.parts[1]);

  // Inside the browser's network, curl through that proxy reaches the server's web app.
  const std::string url = "http://127.0.0.1:" + std::to_string(app.port()) + "/";
  const Fields fetched = ask_browser(17, {"/usr/bin/curl", "-sS", "--max-time", "30", "--proxy",
                                          "http://127.0.0.1:" + ready.parts[0], "--proxy-user",
                                          ready.parts[1] + ":" + ready.parts[2], url});
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0], "0");
  EXPECT_EQ(fetched[1], app.body());
  // The web app itself is not in the browser's network; the port is not in the host's.
  const Fields direct = ask_browser(17, {"/usr/bin/curl", "-sS", "--max-time", "30", url});
  EXPECT_NE(direct.at(0), "0");
  EXPECT_NE(curl_through(ready, url).exit_code, 0);

  worker.send(kind(Message::Close), {});
  while (auto packet = worker.next(30s)) worker.others.push_back(*packet);
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST(SshWorker, MalformedStartupPacketsAreRefused) {
  const tc::test::TempDir keys;
  const std::string id = tc::create_identifier();
  // A well-formed start-up for a server that is never reached.
  const Fields good = {id, "Server", "127.0.0.1", "22", "root", "password", "", "", "provided", "pw", ""};
  const Fields gateway = {tc::create_identifier(), "Hop", "127.0.0.1", "22", "root", "password", "", "", "pw"};
  auto with = [&](std::size_t index, const std::string& value) {
    Fields fields = good;
    fields.at(index) = value;
    return fields;
  };
  auto with_gateway = [&](std::size_t index, const std::string& value) {
    Fields fields = good;
    Fields hop = gateway;
    hop.at(index) = value;
    fields.insert(fields.end(), hop.begin(), hop.end());
    return fields;
  };
  struct Case {
    std::int32_t kind;
    std::uint32_t id;
    Fields fields;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {1, 0, Fields(good.begin(), good.end() - 1), "Invalid SSH worker startup."},
      {1, 0, [&] { Fields f = good; f.push_back("x"); return f; }(), "Invalid SSH worker startup."},
      {1, 0, [&] { Fields f = with_gateway(0, gateway[0]); f.pop_back(); return f; }(), "Invalid SSH worker startup."},
      {1, 7, good, "Invalid SSH worker startup."},
      {2, 0, good, "Invalid SSH worker startup."},
      {1, 0, with(3, "ssh"), "invalid stoi argument"},
      {1, 0, with(3, "99999999999"), "stoi argument out of range"},
      {1, 0, with(3, "0"), "Enter a name, hostname, username, and port from 1 to 65535."},
      {1, 0, with(5, "Key"), "Invalid authentication method."},
      {1, 0, with(8, "prompt"), "SSH authentication must be provided by the broker."},
      {1, 0, [&] { Fields f = with(5, "key"); f[8] = "prompt"; f[9].clear(); return f; }(),
       "SSH authentication must be provided by the broker."},
      {1, 0, with(8, "Provided"), "Invalid authentication request."},
      {1, 0, with(0, "{not-an-identifier}"), "Invalid server identifier."},
      {1, 0, with(2, "host name"), "Enter an SSH hostname or IP address, without a URL or port."},
      {1, 0, with_gateway(5, "agent"), "Invalid gateway authentication."},
      {1, 0, with_gateway(3, "x"), "invalid stoi argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    Worker worker;
    worker.send(c.kind, c.fields, c.id);
    const auto failed = worker.next(60s);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind, kind(Message::Failed));
    EXPECT_EQ(failed->parts, Fields{c.failure});
    EXPECT_EQ(worker.exit_code(), 1);
  }
}

// Beside the start-up come at most the browser's listener and one agent
// connection; anything else refuses the start before any connection.
TEST(SshWorker, StartupDescriptorsOfTheWrongKindOrCountAreRefused) {
  const Fields startup = {tc::create_identifier(), "Server", "127.0.0.1", "22", "root", "password", "", "", "provided",
                          "pw", ""};
  const tc::UniqueFd listener = tc::make_loopback_listener();
  const tc::UniqueFd other_listener = tc::make_loopback_listener();
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const tc::UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const tc::UniqueFd agent(pair[0]), other_agent(pair[1]);
  const tc::UniqueFd datagram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const tc::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct Case {
    const char* name;
    std::vector<int> fds;
  };
  const Case cases[] = {
      {"a pipe", {pipe_read.get()}},
      {"two listeners", {listener.get(), other_listener.get()}},
      {"two agents", {agent.get(), other_agent.get()}},
      {"a datagram socket", {datagram.get()}},
      {"a TCP socket that does not listen", {tcp.get()}},
      {"a listener, an agent and a pipe", {listener.get(), agent.get(), pipe_read.get()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Worker worker;
    worker.send_with_descriptors(kind(Message::Startup), startup, c.fds);
    const auto failed = worker.next(60s);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind, kind(Message::Failed));
    EXPECT_EQ(failed->parts, Fields{"Invalid SSH worker startup."});
    EXPECT_EQ(worker.exit_code(), 1);
  }
}

TEST(SshWorker, DeclinedHostKeyEndsTheAttempt) {
  TC_REQUIRE_SSHD();
  tc::test::SshServer server;
  Worker worker;
  worker.start(server_startup(server));
  trust(worker, server, "cancel");
  const tc::Packet failed = worker.expect(Message::Failed);
  EXPECT_EQ(failed.parts, (Fields{"The server's SSH host key was not trusted.", "connection"}));
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST(SshWorker, TrustedServerIsReadyServesItsWebAppsAndEndsOnClose) {
  TC_REQUIRE_SSHD();
  tc::test::SshServer server;
  const tc::test::WebApp app;
  Worker worker;
  worker.start(server_startup(server));
  const std::string fingerprint = trust(worker, server);
  const tc::Packet ready = worker.expect(Message::Ready);
  expect_ready(ready, fingerprint);
  // The server's registered web apps follow at once (none here).
  const tc::Packet endpoints = worker.expect(Message::Endpoints);
  EXPECT_EQ(endpoints.parts.size(), 1u);

  // The browser's road: curl through the proxy to a TCP port of the server.
  const auto fetched = curl_through(ready, "http://127.0.0.1:" + std::to_string(app.port()) + "/");
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, app.body());
  // Wrong credentials get the challenge, which names no credential.
  const auto refused = tc::test::run_command({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                              "30", "--proxy", "http://127.0.0.1:" + ready.parts[0], "--proxy-user",
                                              "someone:else", "http://127.0.0.1:" + std::to_string(app.port()) + "/"});
  EXPECT_EQ(refused.out, "407");

  // This Debian machine's icon, reported once.
  const tc::Packet icon = worker.expect(Message::ServerIcon);
  EXPECT_EQ(icon.parts, Fields{"debian"});

  // 4097 socket tabs: the last one is refused, the session goes on.
  for (int tab = 1; tab <= 4097; ++tab)
    worker.send(kind(Message::ReportSocketTab), {std::to_string(tab), "/run/app" + std::to_string(tab) + ".sock", ""});
  worker.send(kind(Message::EndpointIcon), {"tcp", "localhost", std::to_string(app.port())}, 41);
  const tc::Packet answer = worker.expect(Message::EndpointIcon);
  EXPECT_EQ(answer.id, 41u);
  // The home lookup is answered under the browser's request id.
  worker.send(kind(Message::OpenHome), {}, 42);
  const tc::Packet home = worker.expect(Message::HomeAddress);
  EXPECT_EQ(home.id, 42u);
  EXPECT_EQ(home.parts.size(), 3u);
  const auto again = curl_through(ready, "http://127.0.0.1:" + std::to_string(app.port()) + "/");
  EXPECT_EQ(again.out, app.body());

  worker.send(kind(Message::Close), {});
  // Whatever came meanwhile, no second icon and no failure.
  while (auto packet = worker.next(30s)) worker.others.push_back(*packet);
  for (const tc::Packet& packet : worker.others) {
    EXPECT_NE(packet.kind, kind(Message::ServerIcon));
    EXPECT_NE(packet.kind, kind(Message::Failed));
  }
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST(SshWorker, PasswordLogins) {
  TC_REQUIRE_SSHD();
  if (!tc::test::have_test_users()) GTEST_SKIP() << "password logins need the test accounts (scripts/test-users)";
  tc::test::SshServer server;
  const auto user = tc::test::test_user(1);
  struct Case {
    const char* name;
    std::string secret;
    bool ready;
  };
  const Case cases[] = {{"right password", user.password, true}, {"wrong password", "not it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Worker worker;
    worker.start({tc::create_identifier(), "Fixture", server.host(), std::to_string(server.port()), user.name,
                  "password", server.host_key_fingerprint("ecdsa"), "", "provided", c.secret, ""});
    auto reply = worker.next(60s);
    while (reply && reply->kind != kind(Message::Ready) && reply->kind != kind(Message::Failed)) reply = worker.next(60s);
    ASSERT_TRUE(reply.has_value());
    if (c.ready) {
      EXPECT_EQ(reply->kind, kind(Message::Ready)) << (reply->parts.empty() ? "" : reply->parts[0]);
      worker.send(kind(Message::Close), {});
    } else {
      ASSERT_EQ(reply->kind, kind(Message::Failed));
      ASSERT_EQ(reply->parts.size(), 2u);
      EXPECT_FALSE(reply->parts[0].empty());
      EXPECT_EQ(reply->parts[1], "connection");
    }
    EXPECT_EQ(worker.exit_code(), 0);
  }
}

// A password left to the worker is asked for only once the host key of its
// hop was trusted: the server's ("prompt") with Prompt ["password"], a
// gateway's (its secret field empty) with Prompt ["jump-secret", its index].
// A key that is not trusted asks nothing more; a password question
// cancelled ends the attempt.
TEST(SshWorker, APasswordOnRequestIsAskedAfterTheHostKey) {
  TC_REQUIRE_SSHD();
  if (!tc::test::have_test_users()) GTEST_SKIP() << "password logins need the test accounts (scripts/test-users)";
  tc::test::SshServer hop;
  tc::test::SshServer server;
  const auto user = tc::test::test_user(1);
  const Fields password_server = {tc::create_identifier(), "Fixture", server.host(), std::to_string(server.port()),
                                  user.name, "password", "", "", "prompt", "", ""};
  Fields behind_gateway = server_startup(server, server.host_key_fingerprint("ecdsa"));
  Fields gateway = hop_fields(hop, "Jump host", "", user.name);
  gateway[5] = "password";
  gateway[7].clear();
  gateway.push_back("");  // its secret: asked for
  behind_gateway.insert(behind_gateway.end(), gateway.begin(), gateway.end());
  struct Case {
    const char* name;
    const Fields& startup;
    const char* trust;  // the question about the key
    Fields password;    // the question about the password
    const char* cancelled;  // the failure when that question is cancelled
  };
  const Case cases[] = {{"the server", password_server, "trust", {"password"}, "SSH authentication cancelled."},
                        {"a gateway", behind_gateway, "jump-trust", {"jump-secret", "0"},
                         "Gateway authentication cancelled."}};
  for (const Case& c : cases) {
    // The password question cancelled ends the attempt in the words of the
    // question's hop.
    {
      SCOPED_TRACE(std::string(c.name) + ", its password question cancelled");
      Worker worker;
      worker.send(kind(Message::Startup), c.startup);
      worker.expect(Message::Prompt);
      worker.send(kind(Message::PromptReply), {"ok", ""});
      const tc::Packet password = worker.expect(Message::Prompt);
      EXPECT_EQ(password.parts, c.password);
      worker.send(kind(Message::PromptReply), {"cancel", ""});
      const tc::Packet failed = worker.expect(Message::Failed);
      EXPECT_EQ(failed.parts, (Fields{c.cancelled, "connection"}));
      EXPECT_EQ(worker.exit_code(), 0);
    }
    for (const bool trusted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (trusted ? ", its key trusted" : ", its key not trusted"));
      Worker worker;
      worker.start(c.startup);
      const auto trust = worker.next(60s);
      ASSERT_TRUE(trust.has_value());
      ASSERT_EQ(trust->kind, kind(Message::Prompt));
      ASSERT_FALSE(trust->parts.empty());
      EXPECT_EQ(trust->parts[0], c.trust);
      worker.send(kind(Message::PromptReply), {trusted ? "ok" : "cancel", ""});
      const auto password = worker.next(60s);
      ASSERT_TRUE(password.has_value());
      if (!trusted) {
        EXPECT_EQ(password->kind, kind(Message::Failed)) << (password->parts.empty() ? "" : password->parts[0]);
        EXPECT_EQ(worker.exit_code(), 0);
        continue;
      }
      EXPECT_EQ(password->kind, kind(Message::Prompt));
      EXPECT_EQ(password->parts, c.password);
      worker.send(kind(Message::PromptReply), {"ok", user.password});
      const auto ready = worker.next(60s);
      ASSERT_TRUE(ready.has_value());
      EXPECT_EQ(ready->kind, kind(Message::Ready)) << (ready->parts.empty() ? "" : ready->parts[0]);
      worker.send(kind(Message::Close), {});
      EXPECT_EQ(worker.exit_code(), 0);
    }
  }
}

TEST(SshWorker, BrokenChannelEndsTheWorker) {
  TC_REQUIRE_SSHD();
  tc::test::SshServer server;
  Worker worker;
  worker.start(server_startup(server, server.host_key_fingerprint("ecdsa")));
  worker.expect(Message::Ready);
  worker.drop_channel();
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST(SshWorker, UnsupportedBrowserOperationEndsTheWorker) {
  TC_REQUIRE_SSHD();
  tc::test::SshServer server;
  Worker worker;
  worker.start(server_startup(server, server.host_key_fingerprint("ecdsa")));
  worker.expect(Message::Ready);
  // A StoreEndpointIcon must come with id 0.
  worker.send(kind(Message::StoreEndpointIcon), {"tcp", "localhost", "80", "png"}, 5);
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST(SshWorker, ServerBehindAGatewayIsReached) {
  TC_REQUIRE_SSHD();
  tc::test::SshServer hop;
  tc::test::SshServer server;
  const tc::test::WebApp app;
  Worker worker;
  Fields fields = server_startup(server);
  Fields gateway = hop_fields(hop, "Jump host");
  gateway.push_back("");  // its secret
  fields.insert(fields.end(), gateway.begin(), gateway.end());
  ASSERT_EQ(fields.size(), 20u);
  worker.start(fields);

  const tc::Packet jump = worker.expect(Message::Prompt);
  ASSERT_EQ(jump.parts.size(), 4u);
  EXPECT_EQ(jump.parts[0], "jump-trust");
  EXPECT_EQ(jump.parts[1], "0");
  EXPECT_EQ(jump.parts[2], "");
  EXPECT_TRUE(is_fingerprint_of(hop, jump.parts[3]));
  worker.send(kind(Message::PromptReply), {"ok", ""});
  const std::string fingerprint = trust(worker, server);
  const tc::Packet ready = worker.expect(Message::Ready);
  expect_ready(ready, fingerprint);
  const auto fetched = curl_through(ready, "http://127.0.0.1:" + std::to_string(app.port()) + "/");
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, app.body());
  worker.send(kind(Message::Close), {});
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST(SshWorker, WebAppOnAUnixSocketIsReachedThroughTheHelper) {
  TC_REQUIRE_SSHD();
  if (!tc::test::have_test_users()) GTEST_SKIP() << "the test accounts are missing (scripts/test-users)";
  // The key-only account; its allowlist sits in a configuration folder that
  // every SSH session of the fixture gets as XDG_CONFIG_HOME.
  const std::string user = tc::test::test_user(2).name;
  const passwd* account = ::getpwnam(user.c_str());
  ASSERT_NE(account, nullptr);
  const uid_t uid = account->pw_uid;
  const tc::test::TempDir layout;
  ASSERT_EQ(::chmod(layout.path().c_str(), 0755), 0);
  const auto config = layout / "config";
  std::filesystem::create_directories(config / "tovelcove");
  std::filesystem::create_directories(config / "tovelssh" / "endpoints.d");
  std::filesystem::create_directories(layout / "run");
  const auto socket = layout / "run" / "app.sock";
  {
    std::ofstream allow(config / "tovelcove" / "http-unix.allow");
    allow << socket.string() << "\n";
    // The app registers itself, so the browser can list it.
    std::ofstream registration(config / "tovelssh" / "endpoints.d" / "app");
    registration << "tovelssh-endpoints-v2\nunix " << socket.string() << "\nSocket app\nregistered by a test\n";
  }
  for (const auto& path : {config, config / "tovelcove", config / "tovelcove" / "http-unix.allow", config / "tovelssh",
                           config / "tovelssh" / "endpoints.d", config / "tovelssh" / "endpoints.d" / "app"})
    ASSERT_EQ(::chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0);
  UnixWebApp app(socket, uid);
  tc::test::SshServerOptions options;
  options.config = {"SetEnv XDG_CONFIG_HOME=" + config.string()};
  tc::test::SshServer server(options);

  Worker worker;
  worker.start(server_startup(server, server.host_key_fingerprint("ecdsa"), user));
  const tc::Packet ready = worker.expect(Message::Ready);
  ASSERT_EQ(ready.parts.size(), 6u);
  // The registration arrives as an endpoints text (NUL-separated fields),
  // maybe after an empty one sent before the helper answered.
  bool listed = false;
  for (int round = 0; round < 5 && !listed; ++round) {
    const tc::Packet endpoints = worker.expect(Message::Endpoints);
    ASSERT_EQ(endpoints.parts.size(), 1u);
    listed = endpoints.parts[0].find(std::string("unix\0", 5) + socket.string() + std::string("\0", 1) + "0") !=
             std::string::npos;
  }
  EXPECT_TRUE(listed);
  // The browser's name of the socket, as a tab of it would load it.
  const tc::Address address = tc::resolve_address("http+unix://" + tc::percent_encode(socket.string()) + "/", "");
  const auto fetched = curl_through(ready, address.url);
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, UnixWebApp::body);
  worker.send(kind(Message::Close), {});
  EXPECT_EQ(worker.exit_code(), 0);
}

TEST(SshWorker, FailedGatewayIsReportedWithItsName) {
  TC_REQUIRE_SSHD();
  tc::test::SshServer server;
  Worker worker;
  Fields fields = server_startup(server);
  const tc::test::ClosedPort closed;
  Fields gateway = {tc::create_identifier(), "Jump host", "127.0.0.1", std::to_string(closed.port()),
                    "root", "password", "", "", "pw"};
  fields.insert(fields.end(), gateway.begin(), gateway.end());
  worker.start(fields);
  const tc::Packet failed = worker.expect(Message::Failed);
  ASSERT_EQ(failed.parts.size(), 2u);
  EXPECT_EQ(failed.parts[0].rfind("Jump host: ", 0), 0u) << failed.parts[0];
  EXPECT_EQ(failed.parts[1], "connection");
  EXPECT_EQ(worker.exit_code(), 0);
}

// A root-owned web app listed on the system allowlist that the worker names
// for the helper: the browser's request through the proxy needs a privileged
// bridge, the worker asks the broker for the sudo password (again after a
// wrong one), and the request reaches the app once the right one is given.
TEST(SshWorker, RootSocketAsksTheBrokerForTheSudoPassword) {
  TC_REQUIRE_SSHD();
  if (!tc::test::have_test_users()) GTEST_SKIP() << "the test accounts are missing (scripts/test-users)";
  const tc::test::TestUser account = tc::test::test_user(3);  // sudo with a password
  const tc::test::TempDir layout;
  ASSERT_EQ(::chmod(layout.path().c_str(), 0755), 0);
  std::filesystem::create_directories(layout / "run");
  const auto socket = layout / "run" / "root.sock";
  EtcOverlay etc({{"tovelcove/http-unix.allow", "# root's web app\n" + socket.string() + "\n"}});
  if (!etc.problem().empty()) GTEST_SKIP() << etc.problem();
  UnixWebApp app(socket, 0);
  tc::test::SshServer server;  // started inside the overlay: the helper sees the allowlist

  Worker worker;
  worker.start(server_startup(server, server.host_key_fingerprint("ecdsa"), account.name));
  const tc::Packet ready = worker.expect(Message::Ready);
  ASSERT_EQ(ready.parts.size(), 6u);
  const tc::Address address = tc::resolve_address("http+unix://" + tc::percent_encode(socket.string()) + "/", "");
  auto fetched = std::async(std::launch::async, [&] {
    return tc::test::run_command({"/usr/bin/curl", "-sS", "--max-time", "120", "--proxy",
                                  "http://127.0.0.1:" + ready.parts[0], "--proxy-user",
                                  ready.parts[1] + ":" + ready.parts[2], address.url},
                                 {}, std::chrono::seconds(150));
  });

  const tc::Packet first = worker.expect(Message::Prompt);
  ASSERT_EQ(first.parts.size(), 4u);
  EXPECT_EQ(first.parts[0], "sudo");
  EXPECT_NE(first.parts[1].find(socket.string()), std::string::npos) << first.parts[1];
  EXPECT_EQ(first.parts[2], "1");
  EXPECT_EQ(first.parts[3], "");
  worker.send(kind(Message::PromptReply), {"ok", "not-the-password"});

  const tc::Packet second = worker.expect(Message::Prompt);
  ASSERT_EQ(second.parts.size(), 4u);
  EXPECT_EQ(second.parts[0], "sudo");
  EXPECT_EQ(second.parts[2], "2");
  EXPECT_EQ(second.parts[3], "The sudo password was not accepted.");
  worker.send(kind(Message::PromptReply), {"ok", account.password});

  const auto result = fetched.get();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, UnixWebApp::body);
  worker.send(kind(Message::Close), {});
  EXPECT_EQ(worker.exit_code(), 0);
}

// The broker's refusal of the sudo question fails that request only; a Close
// that arrives while the question waits ends the worker without an answer.
TEST(SshWorker, RefusedOrAbandonedSudoQuestion) {
  TC_REQUIRE_SSHD();
  if (!tc::test::have_test_users()) GTEST_SKIP() << "the test accounts are missing (scripts/test-users)";
  const tc::test::TestUser account = tc::test::test_user(3);
  const tc::test::TempDir layout;
  ASSERT_EQ(::chmod(layout.path().c_str(), 0755), 0);
  std::filesystem::create_directories(layout / "run");
  const auto socket = layout / "run" / "root.sock";
  EtcOverlay etc({{"tovelcove/http-unix.allow", socket.string() + "\n"}});
  if (!etc.problem().empty()) GTEST_SKIP() << etc.problem();
  UnixWebApp app(socket, 0);
  tc::test::SshServer server;

  Worker worker;
  worker.start(server_startup(server, server.host_key_fingerprint("ecdsa"), account.name));
  const tc::Packet ready = worker.expect(Message::Ready);
  ASSERT_EQ(ready.parts.size(), 6u);
  const tc::Address address = tc::resolve_address("http+unix://" + tc::percent_encode(socket.string()) + "/", "");
  auto fetch = [&] {
    return std::async(std::launch::async, [&] {
      return tc::test::run_command({"/usr/bin/curl", "-sS", "--max-time", "120", "--proxy",
                                    "http://127.0.0.1:" + ready.parts[0], "--proxy-user",
                                    ready.parts[1] + ":" + ready.parts[2], address.url},
                                   {}, std::chrono::seconds(150));
    });
  };
  auto refused = fetch();
  EXPECT_EQ(worker.expect(Message::Prompt).parts.at(0), "sudo");
  worker.send(kind(Message::PromptReply), {"cancel", ""});
  const auto first = refused.get();
  EXPECT_NE(first.out, UnixWebApp::body);

  // The next request asks again; the broker closes the session meanwhile.
  auto abandoned = fetch();
  const tc::Packet again = worker.expect(Message::Prompt);
  EXPECT_EQ(again.parts.at(0), "sudo");
  EXPECT_EQ(again.parts.at(2), "1");
  worker.send(kind(Message::Close), {});
  EXPECT_EQ(worker.exit_code(), 0);
  EXPECT_NE(abandoned.get().out, UnixWebApp::body);
}

// A server that stops answering while the worker closes (its sshd sessions
// frozen) does not keep the worker alive once the broker said Close.
TEST(SshWorker, StalledServerDoesNotKeepTheWorkerFromEnding) {
  TC_REQUIRE_SSHD();
  tc::test::SshServer server;
  Worker worker;
  worker.start(server_startup(server, server.host_key_fingerprint("ecdsa")));
  worker.expect(Message::Ready);
  const std::vector<pid_t> sessions = tc::test::descendants_of(server.pid());
  ASSERT_FALSE(sessions.empty());
  for (const pid_t pid : sessions) ::kill(pid, SIGSTOP);
  worker.send(kind(Message::Close), {});
  const int code = worker.exit_code(20s);
  for (const pid_t pid : sessions) ::kill(pid, SIGCONT);
  EXPECT_EQ(code, 0);
}

}  // namespace
