// Forwarding through the real OpenSSH sshd: SOCKS5 clients and sockets
// handed to forwarders reach TCP services on the server; refusals, closed
// ports and unreachable servers give their statuses and texts; a pool behind
// a gateway pool connects and forwards through it; a relay whose session
// died before it carried a byte gets a fresh session.
#include "channel_testing.hpp"
#include "proxies/proxy_record.hpp"
#include "proxy_testing.hpp"
#include "web_app.hpp"

#include <sys/eventfd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

namespace {

using proxy_testing::AttachResult;
using proxy_testing::EventLog;
using proxy_testing::LocalClient;
using proxy_testing::SeenEvent;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A TCP echo service on a loopback address: every client gets back what it
// sends. One thread serves all clients until the object goes away.
class EchoServer {
 public:
  explicit EchoServer(int family = AF_INET) : stop_(::eventfd(0, EFD_CLOEXEC)) {
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof *v6;
    }
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) != sizeof one) std::abort();
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    ::close(stop_);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const { return port_; }

 private:
  void serve() {
    std::vector<int> clients;
    std::map<int, std::string> pending;  // bytes not yet written back
    for (;;) {
      std::vector<pollfd> entries{{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int c : clients) entries.push_back({c, static_cast<short>(pending[c].empty() ? POLLIN : POLLOUT), 0});
      if (::poll(entries.data(), entries.size(), -1) < 0) continue;
      if (entries[0].revents != 0) break;
      if (entries[1].revents != 0) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) clients.push_back(c);
      }
      for (size_t i = 2; i < entries.size(); ++i) {
        const int c = entries[i].fd;
        if (entries[i].revents == 0) continue;
        std::string& out = pending[c];
        if (!out.empty()) {
          ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
          if (n > 0) out.erase(0, static_cast<size_t>(n));
          if (n < 0 && errno != EAGAIN) drop(clients, pending, c);
          continue;
        }
        char buffer[65536];
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n > 0) {
          out.assign(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EAGAIN) {
          drop(clients, pending, c);
        }
      }
    }
    for (int c : clients) ::close(c);
  }
  static void drop(std::vector<int>& clients, std::map<int, std::string>& pending, int c) {
    ::close(c);
    std::erase(clients, c);
    pending.erase(c);
  }

  int stop_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Sends a block of random bytes through the client while reading what comes
// back: true when the echo is the block.
bool echoes(const LocalClient& client, size_t size = 200000) {
  std::string block(size, '\0');
  std::mt19937 random(static_cast<unsigned>(size));
  for (char& c : block) c = static_cast<char>(random());
  std::thread sender([&] { client.send(block); });
  const std::string back = client.read(block.size());
  sender.join();
  return back == block;
}

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_testing::agent_cleared);
    TC_REQUIRE_SSHD();
    events_ = tovelssh_event_queue_create();
    ASSERT_NE(events_, nullptr);
    log_ = std::make_unique<EventLog>(events_);
  }
  void TearDown() override {
    if (events_ == nullptr) return;
    // Pools first, so that nothing a forwarder waits for can hold it up;
    // gateways close after the pools that use them on their own.
    for (size_t i = 0; i < pools_.size(); ++i) {
      EXPECT_TRUE(tovelssh_session_pool_close(pools_[i], 1000 + i));
    }
    for (TovelSSHForwarder* forwarder : forwarders_) proxy_testing::close_forwarder(forwarder);
    for (size_t i = 0; i < pools_.size(); ++i) {
      auto closed = log_->completion(1000 + i);
      EXPECT_TRUE(closed && closed->kind == TOVELSSH_EVENT_CLOSED);
    }
    log_.reset();
    tovelssh_event_queue_free(events_);
  }

  // A key login to the server as root (host and port may name another
  // destination, for a pool behind a gateway).
  TovelSSHSessionPool* pool(const tc::test::SshServer& server, TovelSSHSessionPool* parent = nullptr,
                            const std::string& host = "127.0.0.1", int port = 0) {
    const std::string key = session_testing::read_file(server.client_key());
    const std::string pin = server.host_key_fingerprint("ecdsa");
    TovelSSHSessionConfig config{};
    config.parent = parent;
    config.host = host.data();
    config.host_length = host.size();
    config.port = static_cast<uint16_t>(port != 0 ? port : server.port());
    static const char kRoot[] = "root";
    config.user = kRoot;
    config.user_length = sizeof kRoot - 1;
    config.auth_kind = TOVELSSH_AUTH_PRIVATE_KEY;
    config.private_key = reinterpret_cast<const uint8_t*>(key.data());
    config.private_key_length = key.size();
    config.host_key_pin = pin.data();
    config.host_key_pin_length = pin.size();
    TovelSSHError error{};
    TovelSSHSessionPool* made = tovelssh_session_pool_create(events_, &config, &error);
    if (made != nullptr) pools_.push_back(made);
    return made;
  }

  // The port of a started SOCKS5 forwarder to the pool that takes the
  // credentials user:secret; 0 when it did not start.
  int socks_port(TovelSSHSessionPool* target) {
    const TovelSSHForwarderCredentials credentials{"user", 4, "secret", 6};
    auto started = proxy_testing::start(*log_, forwarder(target, 1, &credentials), 0, 5);
    return started && started->domain == 0 ? started->port : 0;
  }

  std::optional<SeenEvent> connect(TovelSSHSessionPool* target) {
    const uint64_t tag = ++tag_;
    if (!tovelssh_session_pool_connect(target, tag)) return std::nullopt;
    return log_->completion(tag);
  }

  TovelSSHForwarder* forwarder(TovelSSHSessionPool* target, uint8_t auth_required = 0,
                               const TovelSSHForwarderCredentials* credentials = nullptr) {
    TovelSSHError error{};
    TovelSSHForwarder* made = tovelsshpriv_forwarder_create(target, auth_required, credentials, &error);
    if (made != nullptr) forwarders_.push_back(made);
    return made;
  }

  TovelSSHEventQueue* events_ = nullptr;
  std::unique_ptr<EventLog> log_;
  std::vector<TovelSSHSessionPool*> pools_;
  std::vector<TovelSSHForwarder*> forwarders_;
  uint64_t tag_ = 0;
};

TEST_F(Forwarding, ClientsReachTcpServicesOnTheServer) {
  tc::test::SshServer server;
  EchoServer echo;
  EchoServer echo6(AF_INET6);
  const tc::test::ClosedPort closed;
  TovelSSHSessionPool* target = pool(server);
  ASSERT_NE(target, nullptr);

  // A SOCKS5 client with the listener's credentials.
  const int socks = socks_port(target);
  ASSERT_NE(socks, 0);
  {
    LocalClient client(socks);
    const std::string host = "127.0.0.1";
    ASSERT_TRUE(client.send(bytes({5, 1, 2, 1, 4}) + "user" + bytes({6}) + "secret" +
                            bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host +
                            bytes({echo.port() >> 8, echo.port() & 0xff})));
    EXPECT_EQ(client.read(14), bytes({5, 2, 1, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 0}));
    EXPECT_TRUE(echoes(client));
  }

  // Sockets handed to a forwarder, by the names a browser would use.
  TovelSSHForwarder* handed = forwarder(target);
  struct Case {
    const char* name;
    std::string host;
    int port;
    uint32_t status;
    std::string message;  // of the connect failure, when one is expected
    uint8_t failure;      // what the page of an HTTP client is told
  };
  const Case cases[] = {
      {"IPv4 loopback", "127.0.0.1", echo.port(), 0, "", 0},
      {"the loopback alias", "LocalHost.tcp.tovelssh.localhost.", echo.port(), 0, "", 0},
      {"IPv6 loopback in brackets", "[::1]", echo6.port(), 0, "", 0},
      {"a closed port", "127.0.0.1", closed.port(), 5, "Nothing is listening at the destination.",
       TOVELSSH_FAILURE_NOTHING_LISTENING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.host == "[::1]" && echo6.port() == 0) continue;  // no IPv6 loopback here
    AttachResult result;
    LocalClient client(proxy_testing::attach_pair(handed, c.host, c.port, &result), true);
    auto outcome = result.wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(proxy_testing::status_of(*outcome), c.status);
    EXPECT_EQ(proxy_testing::failure_of(*outcome), c.failure);
    if (c.status == 0) {
      EXPECT_TRUE(echoes(client));
      continue;
    }
    auto failure = log_->connect_failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, c.message);
    EXPECT_EQ(failure->domain, TOVELSSH_ERROR_DOMAIN_SSH);
    EXPECT_EQ(failure->code, 17);
    EXPECT_EQ(failure->channel_reason, 2u);
    EXPECT_EQ(failure->host, c.host);
    EXPECT_EQ(failure->host_port, c.port);
  }
}

// An ordinary SOCKS5 client: curl resolving names through the proxy, with
// the user name and password method, reaches a web app on the server; the
// proxy's own limit ends a client that goes silent in the handshake.
TEST_F(Forwarding, SocksClientsAsCurlSpeaksIt) {
  tc::test::SshServer server;
  const web_app::WebApp app;
  ASSERT_NE(app.port(), 0);
  TovelSSHSessionPool* target = pool(server);
  ASSERT_NE(target, nullptr);
  const int socks = socks_port(target);
  ASSERT_NE(socks, 0);
  const std::string proxy = "127.0.0.1:" + std::to_string(socks);
  auto curl = [&](const std::string& login, const std::string& host) {
    return tc::test::run_command({"/usr/bin/curl", "-sS", "--max-time", "60", "--socks5-hostname", proxy, "-U", login,
                                  "http://" + host + ":" + std::to_string(app.port()) + "/hello"});
  };
  struct Case {
    const char* name;
    std::string login;
    std::string host;
    bool reached;
  };
  const Case cases[] = {
      {"loopback address", "user:secret", "127.0.0.1", true},
      {"the loopback alias", "user:secret", "localhost.tcp.tovelssh.localhost", true},
      {"wrong password", "user:guess", "127.0.0.1", false},
      {"wrong user", "someone:secret", "127.0.0.1", false},
      {"a name the proxy refuses", "user:secret", "other.tovelssh.localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = curl(c.login, c.host);
    if (c.reached) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_FALSE(result.out.empty());
    } else {
      EXPECT_NE(result.exit_code, 0);
      EXPECT_TRUE(result.out.empty()) << result.out;
    }
  }

  // Silent from the start, or after the greeting: dropped without a reply
  // once the handshake limit (5 s) passed, and not before.
  for (const std::string& sent : {std::string(), bytes({5, 1, 2})}) {
    SCOPED_TRACE(sent.empty() ? "nothing sent" : "greeting only");
    LocalClient client(socks);
    ASSERT_TRUE(client.connected());
    const auto begin = std::chrono::steady_clock::now();
    if (!sent.empty()) {
      ASSERT_TRUE(client.send(sent));
      EXPECT_EQ(client.read(2), bytes({5, 2}));
    }
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(4500));
  }
}

TEST_F(Forwarding, RefusalsAndUnreachableServers) {
  tc::test::SshServerOptions no_forwarding;
  no_forwarding.config = {"AllowTcpForwarding no"};
  tc::test::SshServer refusing(no_forwarding);
  EchoServer echo;
  TovelSSHSessionPool* denied = pool(refusing);
  TovelSSHSessionPool* nowhere = pool(refusing, nullptr, "nothing.invalid", 22);
  ASSERT_TRUE(denied != nullptr && nowhere != nullptr);
  struct Case {
    const char* name;
    TovelSSHSessionPool* pool;
    uint32_t status;
    uint8_t failure;
    int32_t code;
    std::string message;  // its beginning
  };
  const Case cases[] = {
      {"forwarding not allowed", denied, 2, TOVELSSH_FAILURE_FORWARDING_DENIED, 9,
       "The SSH server refused the channel: its policy does not allow it."},
      {"the server's name resolves nowhere", nowhere, 1, TOVELSSH_FAILURE_SERVER_UNREACHABLE, 6,
       "Could not find the host nothing.invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TovelSSHForwarder* f = forwarder(c.pool);
    AttachResult result;
    LocalClient client(proxy_testing::attach_pair(f, "127.0.0.1", echo.port(), &result), true);
    auto outcome = result.wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(proxy_testing::status_of(*outcome), c.status);
    EXPECT_EQ(proxy_testing::failure_of(*outcome), c.failure);
    EXPECT_TRUE(client.closed_by_peer());
    auto failure = log_->connect_failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->domain, TOVELSSH_ERROR_DOMAIN_SSH);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_EQ(failure->channel_reason, c.failure == TOVELSSH_FAILURE_FORWARDING_DENIED ? 1u : 0u);
    EXPECT_EQ(failure->message.rfind(c.message, 0), 0u) << failure->message;
  }
}

TEST_F(Forwarding, PoolsBehindAGateway) {
  tc::test::SshServer gateway;
  tc::test::SshServer inner;
  tc::test::SshServerOptions no_forwarding;
  no_forwarding.config = {"AllowTcpForwarding no"};
  tc::test::SshServer closed_gateway(no_forwarding);
  EchoServer echo;

  TovelSSHSessionPool* hop = pool(gateway);
  TovelSSHSessionPool* behind = pool(inner, hop);
  ASSERT_TRUE(hop != nullptr && behind != nullptr);
  auto connected = connect(behind);
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->domain, 0) << connected->message;
  AttachResult result;
  LocalClient client(proxy_testing::attach_pair(forwarder(behind), "127.0.0.1", echo.port(), &result), true);
  ASSERT_EQ(result.wait(), std::optional<uint64_t>(0));
  EXPECT_TRUE(echoes(client));
  // Only the child was asked to connect: the gateway's session carries it.
  EXPECT_NE(channel_testing::live_session(hop).reactor, nullptr);

  TovelSSHSessionPool* refused_hop = pool(closed_gateway);
  TovelSSHSessionPool* unreachable = pool(inner, refused_hop);
  auto refused = connect(unreachable);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->domain, TOVELSSH_ERROR_DOMAIN_SSH);
  EXPECT_EQ(refused->code, 0);
  EXPECT_EQ(refused->message,
            "The gateway 127.0.0.1 refused to forward to 127.0.0.1 port " + std::to_string(inner.port()) + ".");
}

TEST_F(Forwarding, ARelayWhoseSessionStopsAnsweringGetsAFreshSession) {
  tc::test::SshServer server;
  EchoServer echo;
  TovelSSHSessionPool* target = pool(server);
  ASSERT_NE(target, nullptr);
  auto connected = connect(target);
  ASSERT_TRUE(connected && connected->domain == 0);
  const channel_testing::Live first = channel_testing::live_session(target);
  // The server's side of the session stops: the channel open is never
  // answered and times out.
  ASSERT_GT(channel_testing::signal_new_connections(server.pid(), {}, SIGSTOP), 0u);
  AttachResult result;
  LocalClient client(proxy_testing::attach_pair(forwarder(target), "127.0.0.1", echo.port(), &result), true);
  auto outcome = result.wait();
  channel_testing::signal_new_connections(server.pid(), {}, SIGCONT);
  ASSERT_EQ(outcome, std::optional<uint64_t>(0));
  EXPECT_TRUE(echoes(client));
  EXPECT_FALSE(channel_testing::same_session(channel_testing::live_session(target), first));
  EXPECT_EQ(log_->connect_failures(), 0u);
}

TEST_F(Forwarding, ARelayThatCarriedNothingMovesToANewSession) {
  tc::test::SshServer server;
  EchoServer echo;
  TovelSSHSessionPool* target = pool(server);
  ASSERT_NE(target, nullptr);
  AttachResult result;
  LocalClient client(proxy_testing::attach_pair(forwarder(target), "127.0.0.1", echo.port(), &result), true);
  ASSERT_EQ(result.wait(), std::optional<uint64_t>(0));
  const channel_testing::Live first = channel_testing::live_session(target);
  ASSERT_GT(channel_testing::signal_new_connections(server.pid(), {}, SIGKILL), 0u);
  // Once the pool holds a new session the relay has moved there.
  ASSERT_TRUE(engine_testing::wait_until([&] {
    const channel_testing::Live now = channel_testing::live_session(target);
    return now.reactor != nullptr && !channel_testing::same_session(now, first);
  }));
  EXPECT_TRUE(echoes(client));
}

}  // namespace
