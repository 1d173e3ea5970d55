// This PC end to end: the real broker in the test's process, the test
// playing the browser over the real channel, the real tovel-cove-local in its
// sandbox without network, curl as the browser's network stack, and web apps
// on a loopback port and on a Unix socket in the pipe folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "app_listeners.hpp"
#include "private_folders.hpp"
#include "browser_side.hpp"
#include "tc/broker.hpp"
#include "tc/channel.hpp"
#include "tc/endpoints_text.hpp"
#include "tc/messages.hpp"
#include "tc/pipe_access.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/pipe_rules.hpp"
#include "tc/sandbox.hpp"
#include "tc/test/connection_churn.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/this_pc_endpoints.hpp"
#include "tc/this_pc.hpp"
#include "tc/this_pc_icons.hpp"
#include "tc/home_release.hpp"
#include "tc/platform/https_get.hpp"
#include "tc/test/environment.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"

namespace {

using namespace std::chrono_literals;
using tc::Message;

constexpr char this_pc[] = "{00000000-0000-4000-8000-000000000001}";

// The browser's end of the run: the broker, its UI thread and its channel.
// The browser's side of the channel, opening This PC.
class ThisPcBrowser : public tc::test::BrowserSide {
 public:
  explicit ThisPcBrowser(const Adjust& adjust = {}) : BrowserSide(TC_SSH_WORKER_PROGRAM, adjust) { start(); }

  tc::Packet open_this_pc() { return open_server(this_pc, 7); }
};

// A web app that answers each request with the request head it received,
// and turns a WebSocket upgrade into an echo of every byte.
class HeadEchoApp {
 public:
  explicit HeadEchoApp(int listener) : listener_(listener) {
    thread_ = std::thread([this] {
      std::vector<std::thread> clients;
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) break;
        clients.emplace_back([client] { serve(client); });
      }
      for (auto& client : clients) client.join();
    });
  }
  ~HeadEchoApp() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  static std::unique_ptr<HeadEchoApp> on_loopback(int& port) {
    return std::make_unique<HeadEchoApp>(tc::test::listen_on_loopback(port));
  }

  // On [::1], or null where this machine has no IPv6 loopback.
  static std::unique_ptr<HeadEchoApp> on_loopback6(int& port) {
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener >= 0) ::close(listener);
      return nullptr;
    }
    port = ntohs(address.sin6_port);
    return std::make_unique<HeadEchoApp>(listener);
  }

  static std::unique_ptr<HeadEchoApp> on_socket(const std::filesystem::path& path) {
    return std::make_unique<HeadEchoApp>(tc::test::listen_on_socket(path));
  }

 private:
  static void serve(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    std::string lowered = head;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered.find("upgrade: websocket") != std::string::npos) {
      const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      [[maybe_unused]] ssize_t sent = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      for (;;) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        sent = ::send(client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
      }
    } else {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(head.size()) + "\r\nConnection: close\r\n\r\n" + head;
      [[maybe_unused]] const ssize_t sent = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(client);
  }

  int listener_;
  std::thread thread_;
};

// curl through the session's proxy, with the response head (-i).
tc::test::CommandResult curl(const tc::Packet& ready, const std::string& url, std::vector<std::string> extra = {},
                             bool credentials = true) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-i", "--max-time", "30", "--proxy",
                                   "http://127.0.0.1:" + ready.parts.at(1)};
  if (credentials) argv.insert(argv.end(), {"--proxy-user", ready.parts.at(2) + ":" + ready.parts.at(3)});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return tc::test::run_command(argv);
}

// The body after the response head (after the tunnel's own head, if any).
std::string body_of(std::string response) {
  for (;;) {
    const auto end = response.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    const bool tunnel = response.rfind("HTTP/1.1 200 Connection Established\r\n", 0) == 0;
    response.erase(0, end + 4);
    if (!tunnel) return response;
  }
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `until` appears; false after 30 s.
bool read_until(int fd, std::string& out, const std::string& until = {}) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  char buffer[4096];
  while (until.empty() || out.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watch{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return until.empty();
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

std::string basic(const tc::Packet& ready) {
  const auto result = tc::test::run_command({"/usr/bin/base64", "-w0"}, ready.parts.at(2) + ":" + ready.parts.at(3));
  return "Basic " + result.out;
}

// This PC opened by a browser, with an app on loopback that echoes the heads it gets.
struct ThisPcWithApp {
  tc::test::PrivateFolders folders;
  int port = 0;
  std::unique_ptr<HeadEchoApp> app = HeadEchoApp::on_loopback(port);
  std::string app_url = "http://localhost:" + std::to_string(port);
  ThisPcBrowser browser;
  tc::Packet ready = browser.open_this_pc();
};

TEST(ThisPc, ProxyReachesLoopbackAppsThroughTheBroker) {
  ThisPcWithApp opened;
  const auto& [folders, port, app, app_url, browser, ready] = opened;
  ASSERT_EQ(ready.parts.size(), 8u);
  EXPECT_EQ(ready.parts[4].rfind("Basic realm=\"TovelCove-{", 0), 0u) << ready.parts[4];
  EXPECT_GE(ready.parts[3].size(), 32u);  // at least 128 bits

  // A plain request reaches the app with the path alone, and with no field
  // of the proxy's hop: the connection to the app is kept as the app likes.
  auto fetched = curl(ready, app_url + "/page?q=1", {"-H", "Proxy-Connection: keep-alive"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  const std::string head = body_of(fetched.out);
  EXPECT_EQ(head.rfind("GET /page?q=1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("Connection:"), std::string::npos) << head;
  for (const char* dropped : {"Proxy-Authorization", "Proxy-Connection", "keep-alive"})
    EXPECT_EQ(head.find(dropped), std::string::npos) << dropped;

  // CONNECT tunnels to the port.
  fetched = curl(ready, app_url + "/tunnel", {"--proxytunnel"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_NE(fetched.out.find("HTTP/1.1 200 Connection Established\r\n"), std::string::npos);
  EXPECT_EQ(body_of(fetched.out).rfind("GET /tunnel HTTP/1.1\r\n", 0), 0u);

  // A WebSocket upgrade is passed on with "Connection: Upgrade" and then relays both ways.
  {
    const int fd = connect_to(std::stoi(ready.parts[1]));
    ASSERT_GE(fd, 0);
    const std::string request = "GET " + app_url + "/ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nProxy-Authorization: " + basic(ready) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    EXPECT_TRUE(read_until(fd, reply, "\r\n\r\n"));
    EXPECT_EQ(reply.rfind("HTTP/1.1 101 ", 0), 0u) << reply;
    reply.clear();
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(read_until(fd, reply, "ping"));
    ::close(fd);
  }

  // "[::1]" is reached over IPv6.
  int port6 = 0;
  if (const auto app6 = HeadEchoApp::on_loopback6(port6)) {
    fetched = curl(ready, "http://[::1]:" + std::to_string(port6) + "/six");
    EXPECT_EQ(body_of(fetched.out).rfind("GET /six HTTP/1.1\r\n", 0), 0u) << fetched.out << fetched.err;
  }

  // Without credentials: the challenge of this session.
  fetched = curl(ready, app_url + "/", {}, false);
  EXPECT_EQ(fetched.out.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << fetched.out;
  EXPECT_NE(fetched.out.find("Proxy-Authenticate: " + ready.parts[4] + "\r\n"), std::string::npos);
  // Credentials given twice, wrong then right, count as none (as for the SSH proxy).
  fetched = curl(ready, app_url + "/",
                 {"--proxy-header", "Proxy-Authorization: Basic d3Jvbmc6d3Jvbmc=", "--proxy-header",
                  "Proxy-Authorization: " + basic(ready)},
                 false);
  EXPECT_EQ(fetched.out.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << fetched.out;

  // Other hosts, and ports where nothing listens, get a plain-text 502 with
  // the reason, marked as the proxy's own with its kind and sentence.
  fetched = curl(ready, "http://127.0.0.2:" + std::to_string(port) + "/");
  EXPECT_EQ(fetched.out.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << fetched.out;
  EXPECT_EQ(body_of(fetched.out), "This window can only connect to apps on this PC.");
  EXPECT_NE(fetched.out.find("\r\nTovelSSH-Proxy-Failure: connection-failed\r\nTovelSSH-Proxy-Failure-Text: "
                             "This%20window%20can%20only%20connect%20to%20apps%20on%20this%20PC.\r\n"),
            std::string::npos)
      << fetched.out;
  fetched = curl(ready, "http://127.0.0.1:1/");
  EXPECT_EQ(body_of(fetched.out), "The local app is not listening on that port.") << fetched.out;
  EXPECT_NE(fetched.out.find("\r\nTovelSSH-Proxy-Error: connection-failed\r\nTovelSSH-Proxy-Failure: "
                             "nothing-listening\r\n"),
            std::string::npos)
      << fetched.out;
}

TEST(ThisPc, PagesOfOtherSitesCannotDriveLoopbackApps) {
  ThisPcWithApp opened;
  const auto& [folders, port, app, app_url, browser, ready] = opened;
  using Headers = std::vector<std::string>;
  const Headers post = {"-X", "POST", "--data", "x=1"};
  const auto with = [](Headers base, std::initializer_list<std::string> more) {
    for (const auto& header : more) base.insert(base.end(), {"-H", header});
    return base;
  };
  struct Case {
    const char* name;
    Headers arguments;
    bool reaches;
  };
  const Case cases[] = {
      {"cross-site form post", with(post, {"Origin: https://attacker.example", "Sec-Fetch-Site: cross-site"}), false},
      {"cross-site post with a referer only",
       with(post, {"Referer: https://attacker.example/page", "Sec-Fetch-Site: cross-site"}), false},
      {"cross-site WebSocket",
       with({}, {"Origin: https://attacker.example", "Sec-Fetch-Site: cross-site", "Upgrade: websocket",
                 "Connection: Upgrade"}),
       false},
      {"same-origin post", with(post, {"Origin: " + app_url, "Sec-Fetch-Site: same-origin"}), true},
      {"post from another app of this PC", with(post, {"Origin: http://localhost:1", "Sec-Fetch-Site: same-site"}),
       true},
      {"cross-site navigation",
       with({}, {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"}), true},
      {"post without any page", post, true},
  };
  // The same requests sent inside a CONNECT tunnel (as a browser sends a
  // WebSocket through its proxy) get the same answers.
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  for (const bool tunnel : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tunnel ? " in a tunnel" : ""));
      Headers arguments = c.arguments;
      if (tunnel) arguments.push_back("--proxytunnel");
      const auto fetched = curl(ready, app_url + "/app", arguments);
      std::string answer = fetched.out;
      if (tunnel) {
        ASSERT_EQ(answer.rfind(established, 0), 0u) << answer << fetched.err;
        answer.erase(0, established.size());
      }
      if (c.reaches) {
        EXPECT_NE(body_of(answer).find(" /app HTTP/1.1\r\n"), std::string::npos) << answer << fetched.err;
      } else {
        EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer << fetched.err;
      }
    }
  }

  // Inside a tunnel TLS passes untouched; bytes of any other protocol reach
  // no app, and the tunnel closes.
  const auto tunnel_to_app = [&](const std::string& bytes) {
    const int fd = connect_to(std::stoi(ready.parts[1]));
    std::string reply;
    if (fd < 0) return reply;
    const std::string request = "CONNECT localhost:" + std::to_string(port) + " HTTP/1.1\r\nHost: localhost\r\n"
                                "Proxy-Authorization: " + basic(ready) + "\r\n\r\n" + bytes;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
      read_until(fd, reply);
    ::close(fd);
    return reply;
  };
  const std::string hello("\x16\x03\x01\x00\x05hello\r\n\r\n", 14);
  const std::string tls = tunnel_to_app(hello);
  EXPECT_EQ(tls.rfind(established, 0), 0u) << tls;
  EXPECT_NE(tls.find(hello), std::string::npos) << "the app got it and echoed it: " << tls;
  for (const std::string& other : {std::string("SSH-2.0-probe\r\n\r\n"), std::string("\0\1\2\3\r\n\r\n", 8)}) {
    EXPECT_EQ(tunnel_to_app(other), established) << other;
  }
}

bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Whether the peer has closed the connection (what it sent before is skipped).
bool closed_now(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) continue;
    return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// Connections that never send the session's credentials cannot keep the
// browser out: 64 of them, each holding the start of a head, and the
// browser's requests are still answered. Each must send a whole head with
// the credentials within 10 s of its accept, however its bytes trickle in.
// Only connections that did can hold every slot: a new one is then closed
// unanswered, until one of them leaves.
TEST(ThisPc, OnlyConnectionsWithTheCredentialsHoldEverySlot) {
  tc::test::PrivateFolders folders;
  int port = 0;
  const auto app = HeadEchoApp::on_loopback(port);
  ThisPcBrowser browser;
  const tc::Packet ready = browser.open_this_pc();
  ASSERT_EQ(ready.parts.size(), 8u);
  const int proxy = std::stoi(ready.parts[1]);
  const std::string app_url = "http://127.0.0.1:" + std::to_string(port);

  std::vector<tc::UniqueFd> holders;
  for (int i = 0; i < 64; ++i) {
    holders.emplace_back(connect_to(proxy));
    ASSERT_TRUE(holders.back());
    ASSERT_TRUE(send_text(holders.back().get(), "GET " + app_url + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  }
  for (const std::string path : {"/first", "/second"}) {
    const auto fetched = curl(ready, app_url + path);
    EXPECT_EQ(body_of(fetched.out).rfind("GET " + path + " HTTP/1.1\r\n", 0), 0u) << fetched.out << fetched.err;
  }
  // A byte a second from each that is still open ends none of them later.
  const auto trickle_start = std::chrono::steady_clock::now();
  std::size_t open = holders.size();
  while (open > 0 && std::chrono::steady_clock::now() - trickle_start < 40s) {
    open = 0;
    for (tc::UniqueFd& holder : holders) {
      if (!holder) continue;
      if (closed_now(holder.get()) || !send_text(holder.get(), "a")) {
        holder.reset();
        continue;
      }
      ++open;
    }
    if (open > 0) std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(open, 0u) << "still open after 40 s of trickling";

  // WebSockets opened with the credentials hold every slot.
  const std::string upgrade = "GET " + app_url + "/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nProxy-Authorization: " + basic(ready) + "\r\n\r\n";
  std::vector<tc::UniqueFd> sockets;
  for (int i = 0; i < 64; ++i) {
    sockets.emplace_back(connect_to(proxy));
    ASSERT_TRUE(sockets.back());
    ASSERT_TRUE(send_text(sockets.back().get(), upgrade));
    std::string reply;
    ASSERT_TRUE(read_until(sockets.back().get(), reply, "\r\n\r\n")) << i;
    ASSERT_EQ(reply.rfind("HTTP/1.1 101 ", 0), 0u) << i << ": " << reply;
  }
  const tc::UniqueFd extra(connect_to(proxy));
  ASSERT_TRUE(extra);
  send_text(extra.get(), "GET " + app_url + "/extra HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: " +
                             basic(ready) + "\r\n\r\n");
  std::string nothing;
  EXPECT_TRUE(read_until(extra.get(), nothing));
  EXPECT_EQ(nothing, "");
  // Once one of them leaves, requests are served again.
  sockets.pop_back();
  EXPECT_TRUE(tc::test::wait_until([&] { return curl(ready, app_url + "/again").exit_code == 0; }, 20s));
  sockets.clear();

  browser.send(Message::Close, {ready.parts[0]}, 9);
  EXPECT_EQ(browser.expect(Message::Ok).id, 9u);
  EXPECT_TRUE(browser.pump_until([&] { return !tc::test::port_accepts(proxy); }));
  for (const tc::Packet& packet : browser.others) EXPECT_NE(packet.kind, tc::kind_of(Message::Failed));
}

// Another account that opens connections to the proxy as fast as it can, and
// holds them without a word, makes none of the user's requests fail: each
// on a new connection, as a browser opens them.
TEST(ThisPc, AnotherAccountsChurnOfConnectionsFailsNoneOfTheUsersRequests) {
  if (::geteuid() != 0) GTEST_SKIP() << "the churning processes take another account's ids";
  ThisPcWithApp opened;
  const auto& [folders, port, app, app_url, browser, ready] = opened;
  ASSERT_EQ(ready.parts.size(), 8u);
  const tc::test::ConnectionChurn churn(std::stoi(ready.parts[1]), 4);
  ASSERT_TRUE(tc::test::wait_until([&] { return churn.connections() > 1000; }, 30s));
  int answered = 0;
  std::string failures;
  for (int i = 0; i < 20; ++i) {
    const std::string path = "/request-" + std::to_string(i);
    const auto fetched = curl(ready, app_url + path);
    if (body_of(fetched.out).rfind("GET " + path + " HTTP/1.1\r\n", 0) == 0)
      ++answered;
    else
      failures += path + ": " + fetched.err + fetched.out.substr(0, 200) + "\n";
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(answered, 20) << failures;
  std::cout << "[figures] " << churn.connections() << " connections of another account meanwhile\n";
}

TEST(ThisPc, InstallingTheHomeApplicationAsRootAsksForTheDesktopUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a broker running as root refuses";
  tc::test::PrivateFolders folders;
  ThisPcBrowser browser;
  const tc::Packet ready = browser.open_this_pc();
  ASSERT_EQ(ready.parts.size(), 8u);
  const tc::Packet reply = browser.request(Message::InstallHome, {ready.parts[0]}, 21);
  EXPECT_EQ(reply.kind, tc::kind_of(Message::Failed));
  EXPECT_EQ(reply.parts, std::vector<std::string>{
                             "Tovel Cove is running as root, so Tovel Dunes would be installed for root. Start Tovel "
                             "Cove from your own account to install Tovel Dunes."});
}

// The installation in the broker's place: it waits until the test lets it
// finish or until it is cancelled, as a long download would.
struct InstallStandIn {
  std::atomic<int> started{0};
  std::atomic<bool> finish{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> ended{false};
  std::string address;

  tc::HomeInstaller installer() {
    return [this](const std::string& base_url, tc::platform::HttpsCancel& cancel) {
      address = base_url;
      ++started;
      while (!finish && !cancel.cancelled()) std::this_thread::sleep_for(10ms);
      if (cancel.cancelled()) {
        cancelled = true;
        ended = true;
        throw std::runtime_error("Installing Tovel Dunes was cancelled.");
      }
      finish = false;
    };
  }
};

TEST(ThisPc, InstallingTheHomeApplicationLeavesTheWindowServedAndTheRunCancelsIt) {
  tc::test::PrivateFolders folders;
  InstallStandIn install;
  auto browser = std::make_unique<ThisPcBrowser>(
      [&](tc::BrokerSettings& settings) { settings.install_home = install.installer(); });
  const tc::Packet ready = browser->open_this_pc();
  ASSERT_EQ(ready.parts.size(), 8u);
  const std::string session = ready.parts[0];

  browser->send(Message::InstallHome, {session}, 31);
  ASSERT_TRUE(browser->pump_until([&] { return install.started == 1; }));
  EXPECT_EQ(install.address, "https://" + tc::home_install_settings().host + "/tovel-dunes");
  // The window's other requests are answered meanwhile; a second installation is not started.
  EXPECT_EQ(browser->request(Message::ListServers, {}, 32).kind, tc::kind_of(Message::ListServers));
  const tc::Packet again = browser->request(Message::InstallHome, {session}, 33);
  EXPECT_EQ(again.kind, tc::kind_of(Message::Failed));
  EXPECT_EQ(again.parts, std::vector<std::string>{"Tovel Dunes is already being installed."});
  // Once it is done the request is answered as an OpenHome.
  install.finish = true;
  const tc::Packet home = browser->expect(Message::HomeAddress);
  EXPECT_EQ(home.id, 31u);
  EXPECT_EQ(home.parts, (std::vector<std::string>{"", "", ""}));

  // An installation still running when the run ends is cancelled, and the
  // run ends once it has ended.
  browser->send(Message::InstallHome, {session}, 34);
  ASSERT_TRUE(browser->pump_until([&] { return install.started == 2; }));
  browser.reset();
  EXPECT_TRUE(install.cancelled);
  EXPECT_TRUE(install.ended);
}

TEST(ThisPc, PipeAppsAreReachedThroughTheRelayWithTheirRules) {
  tc::test::PrivateFolders folders;
  const std::string pipe = "\\\\.\\pipe\\notes-app";
  std::string allowlist;
  ASSERT_TRUE(tc::user_pipe_allowlist_path(allowlist, nullptr));
  std::filesystem::create_directories(std::filesystem::path(allowlist).parent_path());
  std::ofstream(allowlist) << pipe << "\n\\\\.\\pipe\\foreign-app\n";
  const auto app = HeadEchoApp::on_socket(tc::pipe_directory() / "notes-app");

  ThisPcBrowser browser;
  const tc::Packet ready = browser.open_this_pc();
  ASSERT_EQ(ready.parts.size(), 8u);
  const std::string url = "http://" + tc::encode_pipe_host(pipe) + "/notes";

  // A page of another site may only link to the app.
  auto fetched = curl(ready, url, {"-H", "Sec-Fetch-Site: cross-site", "-H", "Sec-Fetch-Mode: no-cors"});
  EXPECT_EQ(fetched.out, tc::pipe_refusal_response(403));
  EXPECT_EQ(body_of(fetched.out),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Request Blocked</title></head><body>"
            "<h1>Request Blocked</h1><p>This request came from a page that may only open this app as a link. Only "
            "pages served from apps with the same owner, or from root or administrator apps, can load resources "
            "from it or send it other requests.</p></body></html>");
  fetched = curl(ready, url, {"-H", "Sec-Fetch-Site: cross-site", "-H", "Sec-Fetch-Mode: navigate", "-H",
                              "Sec-Fetch-Dest: document"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(body_of(fetched.out).rfind("GET /notes HTTP/1.1\r\n", 0), 0u) << fetched.out;
  // The app is addressed as localhost; the pipe's host name is the page's alone.
  EXPECT_NE(body_of(fetched.out).find("\r\nHost: localhost\r\n"), std::string::npos) << fetched.out;
  EXPECT_EQ(body_of(fetched.out).find(tc::encode_pipe_host(pipe)), std::string::npos) << fetched.out;

  // A WebSocket of the app's own page becomes a raw conversation.
  {
    const int fd = connect_to(std::stoi(ready.parts[1]));
    ASSERT_GE(fd, 0);
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: app\r\nOrigin: http://" +
                                tc::encode_pipe_host(pipe) + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                                "Proxy-Authorization: " + basic(ready) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    EXPECT_TRUE(read_until(fd, reply, "\r\n\r\n"));
    EXPECT_EQ(reply.rfind("HTTP/1.1 101 ", 0), 0u) << reply;
    reply.clear();
    const std::string frame = "CONNECT is just data now\r\n\r\n";
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    EXPECT_TRUE(read_until(fd, reply, frame));
    ::close(fd);
  }

  // Pipe apps speak plain HTTP on port 80; pipes not in the allowlist stay closed.
  fetched = curl(ready, "http://" + tc::encode_pipe_host(pipe) + ":8080/");
  EXPECT_EQ(body_of(fetched.out), "Named pipe apps use HTTP on port 80.");
  // The refusal says what line to add to which file.
  fetched = curl(ready, "http://" + tc::encode_pipe_host("\\\\.\\pipe\\Unlisted") + "/");
  EXPECT_EQ(body_of(fetched.out), std::string(tc::pipe_not_allowed_message) +
                                      " To open this app, add the line \\\\.\\pipe\\unlisted to " + allowlist +
                                      ", then reload. Where its folder is missing, make it first (mkdir -p " +
                                      std::filesystem::path(allowlist).parent_path().string() +
                                      "); the file and its folder must be yours, and nobody else may write to them.");
  EXPECT_NE(fetched.out.find("\r\nTovelSSH-Proxy-Failure: not-allowlisted\r\n"), std::string::npos) << fetched.out;

  // A socket served by another account under a name without its identity is refused.
  const passwd* other = ::getpwnam("tovelcove-t1");
  if (::geteuid() != 0 || other == nullptr) GTEST_SKIP() << "needs root and the test user tovelcove-t1";
  tc::test::ChildOptions options;
  options.pipe_stdout = true;
  tc::test::Child foreign({TC_SANDBOX_PROBE, "listen", (tc::pipe_directory() / "foreign-app").string(),
                           std::to_string(other->pw_uid), std::to_string(other->pw_uid), "16", "serve"},
                          options);
  std::string line;
  ASSERT_TRUE(foreign.read_line(line));
  ASSERT_EQ(line, "listening");
  fetched = curl(ready, "http://" + tc::encode_pipe_host("\\\\.\\pipe\\foreign-app") + "/");
  EXPECT_EQ(fetched.out.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << fetched.out;
  EXPECT_EQ(body_of(fetched.out), "Named pipes without another account's identity must run as the current user.");
}

// The pipe folder as a person makes it by hand, with the usual mode: it is
// theirs alone to fill, so it is made private and its apps are reached. One
// that other accounts may write to is refused, the page saying which folder
// and what to do.
TEST(ThisPc, APipeFolderMadeByHandIsTakenAndOneOthersMayWriteIsNamed) {
  tc::test::PrivateFolders folders;
  const std::string pipe = "\\\\.\\pipe\\notes-app";
  std::string allowlist;
  ASSERT_TRUE(tc::user_pipe_allowlist_path(allowlist, nullptr));
  std::filesystem::create_directories(std::filesystem::path(allowlist).parent_path());
  std::ofstream(allowlist) << pipe << "\n";
  const auto pipes = folders.runtime() / "pipes";
  std::filesystem::create_directories(pipes);
  ::chmod(folders.runtime().c_str(), 0700);
  ::chmod(pipes.c_str(), 0755);
  const auto app = HeadEchoApp::on_socket(pipes / "notes-app");

  ThisPcBrowser browser;
  const tc::Packet ready = browser.open_this_pc();
  ASSERT_EQ(ready.parts.size(), 8u);
  const std::string url = "http://" + tc::encode_pipe_host(pipe) + "/notes";
  auto fetched = curl(ready, url);
  EXPECT_EQ(body_of(fetched.out).rfind("GET /notes HTTP/1.1\r\n", 0), 0u) << fetched.out << fetched.err;
  struct stat info {};
  ASSERT_EQ(::stat(pipes.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  ::chmod(pipes.c_str(), 0777);
  fetched = curl(ready, url);
  EXPECT_EQ(body_of(fetched.out), "The folder " + pipes.string() +
                                      " may be written by other accounts (mode 0777). Check what is in it, then make "
                                      "it yours alone with chmod 700 (or remove it), and try again.")
      << fetched.out;
  EXPECT_NE(fetched.out.find("\r\nTovelSSH-Proxy-Failure: connection-failed\r\n"), std::string::npos) << fetched.out;
}

// The names of the records in an endpoints text ("-" for a text that does not decode).
std::vector<std::string> names_in(const std::string& text) {
  tc::EndpointRecords records;
  if (!tc::decode_endpoints(text, records)) return {"-"};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < records.count(); ++i) names.emplace_back(records.records()[i].name);
  return names;
}

void register_app(const std::filesystem::path& file, const std::string& name, int port) {
  std::ofstream(file) << "tovelssh-endpoints-v2\ntcp localhost " << port << "\n" << name << "\nregistered by a test\n";
  ::chmod(file.c_str(), 0644);
}

// The texts a watch published, for a test to wait on.
class Published {
 public:
  tc::EndpointRegistrationWatch::Callback callback() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      last_ = text;
      ++count_;
    };
  }
  // Waits until the last text names exactly these records, in this order
  // or, unless `ordered`, in any.
  bool shows(std::vector<std::string> names, bool ordered = false) {
    if (!ordered) std::sort(names.begin(), names.end());
    return tc::test::wait_until([&] {
      std::lock_guard lock(mutex_);
      auto shown = names_in(last_);
      if (!ordered) std::sort(shown.begin(), shown.end());
      return count_ > 0 && shown == names;
    });
  }

 private:
  std::mutex mutex_;
  std::string last_;
  int count_ = 0;
};

TEST(ThisPcRegistrations, FoldersCreatedLaterAreWatchedAndUnsafeFilesMakeTheSnapshotEmpty) {
  const tc::test::TempDir temp;
  std::filesystem::create_directories(temp / "home");
  const tc::EndpointFolders folders{temp / "system" / "endpoints.d", temp / "home" / "TovelSSH" / "endpoints.d"};
  Published published;
  tc::EndpointRegistrationWatch watch(published.callback(), folders);
  EXPECT_TRUE(published.shows({}));

  // The user's folder appears only now, one level at a time.
  std::filesystem::create_directory(temp / "home" / "TovelSSH");
  std::filesystem::create_directory(folders.user);
  ::chmod(folders.user.c_str(), 0755);
  register_app(folders.user / "notes", "Notes", 8080);
  register_app(folders.user / "draft.tmp", "Draft", 8081);
  register_app(folders.user / "_hidden", "Hidden", 8082);
  EXPECT_TRUE(published.shows({"Notes"}));

  // A file everyone may write spoils the whole snapshot until it is fixed.
  register_app(folders.user / "wiki", "Wiki", 8083);
  EXPECT_TRUE(published.shows({"Notes", "Wiki"}));
  ::chmod((folders.user / "wiki").c_str(), 0666);
  EXPECT_TRUE(published.shows({}));
  ::chmod((folders.user / "wiki").c_str(), 0644);
  EXPECT_TRUE(published.shows({"Notes", "Wiki"}));
  std::filesystem::remove(folders.user / "wiki");
  EXPECT_TRUE(published.shows({"Notes"}));

  // So does a link, and a file of another account.
  std::filesystem::create_symlink(folders.user / "notes", folders.user / "link");
  EXPECT_TRUE(published.shows({}));
  std::filesystem::remove(folders.user / "link");
  EXPECT_TRUE(published.shows({"Notes"}));
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  register_app(folders.user / "theirs", "Theirs", 8084);
  ASSERT_EQ(::chown((folders.user / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_TRUE(published.shows({}));
  std::filesystem::remove(folders.user / "theirs");
  EXPECT_TRUE(published.shows({"Notes"}));

  // The system folder takes root's files only, and is read first.
  std::filesystem::create_directories(folders.system);
  ::chmod(folders.system.c_str(), 0755);
  register_app(folders.system / "printer", "Printer", 631);
  EXPECT_TRUE(published.shows({"Printer", "Notes"}, true));
}

TEST(ThisPcRegistrations, TheSessionPublishesThemToTheBrowser) {
  tc::test::PrivateFolders folders;
  const auto user_folder = folders.data().parent_path() / "TovelSSH" / "endpoints.d";
  std::filesystem::create_directories(user_folder);
  register_app(user_folder / "notes", "Notes", 8080);
  ThisPcBrowser browser;
  const tc::Packet ready = browser.open_this_pc();
  ASSERT_EQ(ready.parts.size(), 8u);
  const tc::Packet first = browser.expect(Message::Endpoints);
  ASSERT_EQ(first.parts.size(), 2u);
  EXPECT_EQ(first.parts[0], ready.parts[0]);
  EXPECT_EQ(names_in(first.parts[1]), std::vector<std::string>{"Notes"});
  register_app(user_folder / "wiki", "Wiki", 8081);
  for (;;) {
    const tc::Packet next = browser.expect(Message::Endpoints);
    if (names_in(next.parts.at(1)).size() == 2) break;
  }
}

// The allowlist rewritten as an editor saves it: a new file renamed over the old.
void write_allowlist(const std::string& path, const std::vector<std::string>& pipes) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary);
    for (const std::string& pipe : pipes) out << pipe << "\n";
  }
  std::filesystem::rename(temporary, path);
}

TEST(ThisPc, HomeApplicationLeavingTheAllowlistIsToldOnceUntilOpenedAgain) {
  tc::test::PrivateFolders folders;
  const std::string home = tc::home_app_pipe_name();
  const std::string other = "\\\\.\\pipe\\other-app";
  std::string allowlist;
  ASSERT_TRUE(tc::user_pipe_allowlist_path(allowlist, nullptr));
  std::filesystem::create_directories(std::filesystem::path(allowlist).parent_path());
  write_allowlist(allowlist, {other, home});
  const auto registrations = folders.data().parent_path() / "TovelSSH" / "endpoints.d";
  std::filesystem::create_directories(registrations);

  ThisPcBrowser browser;
  const tc::Packet ready = browser.open_this_pc();
  ASSERT_EQ(ready.parts.size(), 8u);
  const std::string session = ready.parts[0];
  browser.expect(Message::Endpoints);
  // Changes the browser only learns through the watch are in once an app registered after them shows.
  int marker = 0;
  const auto settled = [&] {
    const std::string name = "Marker" + std::to_string(++marker);
    register_app(registrations / name, name, 9000 + marker);
    for (;;) {
      const tc::Packet next = browser.expect(Message::Endpoints);
      const auto names = names_in(next.parts.at(1));
      if (std::find(names.begin(), names.end(), name) != names.end()) return;
    }
  };
  const auto told_gone = [&] {
    return std::count_if(browser.others.begin(), browser.others.end(),
                         [](const tc::Packet& p) { return p.kind == tc::kind_of(Message::SocketGone); });
  };

  // Nothing is told while the browser has not opened the home application.
  write_allowlist(allowlist, {other});
  settled();
  EXPECT_EQ(told_gone(), 0);
  write_allowlist(allowlist, {other, home});

  for (const std::uint32_t id : {41u, 42u}) {
    SCOPED_TRACE(id);
    const tc::Packet address = browser.request(Message::OpenHome, {session}, id);
    ASSERT_EQ(address.kind, tc::kind_of(Message::HomeAddress));
    EXPECT_EQ(address.parts.at(1), home);
    write_allowlist(allowlist, {other});
    const tc::Packet gone = browser.expect(Message::SocketGone);
    EXPECT_EQ(gone.id, 0u);
    EXPECT_EQ(gone.parts, (std::vector<std::string>{session, home}));
    // Later changes tell nothing more until the browser opens it again.
    write_allowlist(allowlist, {other, home});
    write_allowlist(allowlist, {other});
    settled();
    EXPECT_EQ(told_gone(), 0);
    write_allowlist(allowlist, {other, home});
  }
}

// A PNG of the given size that passes the icon check (the pixels are not read).
std::string png_of(std::uint32_t width, std::uint32_t height) {
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char c : body) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
  };
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5)) +
         chunk("IDAT", "pixels") + chunk("IEND", "");
}

TEST(ThisPcIcons, StoreReadsBackAndKeepsTheNewest512) {
  const tc::test::TempDir temp;
  tc::test::EnvironmentOverride environment;
  environment.set("XDG_DATA_HOME", (temp / "data").string());
  const auto folder = tc::endpoint_icon_directory();
  char error[tc::pipe_error_capacity] = {};
  std::string png;

  // Nothing cached yet, and reading creates nothing.
  EXPECT_TRUE(tc::read_local_endpoint_icon("tcp", "localhost", 8080, png, error)) << error;
  EXPECT_TRUE(png.empty());
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(tc::store_local_endpoint_icon("tcp", "localhost", 8080, png_of(513, 513), error));
  EXPECT_STREQ(error, "Endpoint icons must be PNG images of at most 64 KiB and 512x512 pixels.");
  EXPECT_FALSE(std::filesystem::exists(folder));

  const std::string icon = png_of(16, 16);
  for (std::uint16_t port = 1; port <= 512; ++port)
    ASSERT_TRUE(tc::store_local_endpoint_icon("tcp", "localhost", port, icon, error)) << error;
  ASSERT_TRUE(tc::read_local_endpoint_icon("tcp", "localhost", 7, png, error)) << error;
  EXPECT_EQ(png, icon);

  // Port 7's icon is made the oldest; a file not named like an icon is never counted or evicted.
  char name[TOVELSSH_ENDPOINT_ICON_NAME_SIZE];
  ASSERT_TRUE(tovelssh_endpoint_icon_file_name("tcp", "localhost", 9, 7, name));
  const auto age = [](const std::filesystem::path& path) {
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(24 * 365));
  };
  age(folder / name);
  const auto stranger = folder / (std::string(64, 'A') + ".png");
  std::ofstream(stranger) << icon;
  age(stranger);
  age(stranger);

  ASSERT_TRUE(tc::store_local_endpoint_icon("tcp", "localhost", 513, icon, error)) << error;
  ASSERT_TRUE(tc::read_local_endpoint_icon("tcp", "localhost", 7, png, error)) << error;
  EXPECT_TRUE(png.empty());
  EXPECT_TRUE(std::filesystem::exists(stranger));
  const auto count_files = [&] {
    return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
  };
  EXPECT_EQ(count_files(), 513);  // 512 icons and the stranger
  // Replacing a cached endpoint's icon evicts nothing.
  ASSERT_TRUE(tc::store_local_endpoint_icon("tcp", "localhost", 513, icon, error)) << error;
  EXPECT_EQ(count_files(), 513);
}

}  // namespace

namespace {

TEST(ThisPcHandOff, AnswersEachRequestAndEndsOnAMalformedOne) {
  tc::test::PrivateFolders folders;
  int port = 0;
  const auto app = HeadEchoApp::on_loopback(port);
  auto [broker_end, worker_end] = tc::create_private_channels();
  tc::Endpoint& worker = *worker_end;
  std::string ended;
  std::thread serving([&, channel = broker_end.get()] {
    try {
      tc::serve_local_worker(*channel);
    } catch (const std::exception& e) {
      ended = e.what();
    }
  });
  const auto ask = [&](std::vector<std::string> fields, tc::UniqueFd& passed) {
    tc::write_packet(worker, tc::Packet{tc::kind_of(Message::LocalConnect), 3, std::move(fields)});
    return tc::read_packet_with_descriptor(worker, passed);
  };

  tc::UniqueFd passed;
  tc::Packet reply = ask({" +" + std::to_string(port) + "x", "ipv4"}, passed);
  EXPECT_EQ(reply.kind, tc::kind_of(Message::Ready));
  EXPECT_EQ(reply.id, 3u);
  EXPECT_EQ(reply.parts, std::vector<std::string>{"ipv4"});
  ASSERT_TRUE(passed);
  EXPECT_EQ(::send(passed.get(), "GET /x HTTP/1.1\r\n\r\n", 19, MSG_NOSIGNAL), 19);
  std::string answer;
  EXPECT_TRUE(read_until(passed.get(), answer));
  EXPECT_NE(answer.find("GET /x HTTP/1.1"), std::string::npos);

  for (const char* wrong : {"0", "65536"}) {
    tc::UniqueFd none;
    reply = ask({wrong, "ipv6"}, none);
    EXPECT_EQ(reply.kind, tc::kind_of(Message::Failed));
    EXPECT_EQ(reply.parts, std::vector<std::string>{"Invalid local port."});
    EXPECT_FALSE(none);
  }
  tc::UniqueFd none;
  reply = ask({"\\\\.\\pipe\\absent", "pipe"}, none);
  ASSERT_EQ(reply.parts.size(), 2u);
  EXPECT_EQ(reply.parts[0].rfind(tc::pipe_not_allowed_message, 0), 0u) << reply.parts[0];
  EXPECT_EQ(reply.parts[1], "not-allowlisted");
  reply = ask({"1", "ipv4"}, none);
  EXPECT_EQ(reply.parts,
            (std::vector<std::string>{"The local app is not listening on that port.", "nothing-listening"}));

  // A type in capitals is no request: no answer, and the serving ends.
  tc::write_packet(worker, tc::Packet{tc::kind_of(Message::LocalConnect), 4, {"80", "IPV4"}});
  serving.join();
  EXPECT_EQ(ended, tc::invalid_local_request);
}

}  // namespace
