// The HTTP proxy object on a pool whose server refuses every connection:
// configuration checks, starts, stops and closes, and the answers a client
// gets before any upstream matters (challenge, malformed requests) or when
// the SSH connection cannot be made.
#include <gtest/gtest.h>

#include <tovelssh/http_proxy.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_testing.hpp"
#include "proxy_testing.hpp"
#include "runtime/pool.h"

namespace {

using proxy_testing::EventLog;
using proxy_testing::LocalClient;

// Calls on the pool and its proxies are answered by events on one queue. Each call carries its own
// tag, and the log waits for the completion with that tag, so the tests run step by step although
// the work is asynchronous.
class HttpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = tovelssh_event_queue_create();
    ASSERT_NE(events_, nullptr);
    log_ = std::make_unique<EventLog>(events_);
    static const char kLoopback[] = "127.0.0.1";
    TovelSSHSessionConfig config = engine_testing::password_config();
    config.host = kLoopback;
    // Leaves out the terminating NUL, which sizeof counts: 10 - 1 = 9 bytes.
    config.host_length = sizeof kLoopback - 1;
    // The port comes from a member, so the object behind it lasts for the whole test and not just
    // for this set-up.
    config.port = static_cast<uint16_t>(refusing_.port());
    TovelSSHError error{};
    pool_ = tovelssh_session_pool_create(events_, &config, &error);
    ASSERT_NE(pool_, nullptr);
  }
  // Goes from user to used: proxies, their pool, the log, then the queue that the log was made on.
  // Each close is waited for before the next step.
  void TearDown() override {
    for (TovelSSHHTTPProxy* proxy : proxies_) {
      const uint64_t tag = ++tag_;
      ASSERT_TRUE(tovelssh_http_proxy_close(proxy, tag));
      auto closed = log_->completion(tag);
      EXPECT_TRUE(closed && closed->kind == TOVELSSH_EVENT_CLOSED);
    }
    // This also runs after a fatal failure in SetUp, in which case there may be no pool to close.
    if (pool_ != nullptr) {
      // A fixed tag well above those counted up from 1 by the few calls of a test, so the two
      // cannot meet.
      EXPECT_TRUE(tovelssh_session_pool_close(pool_, 999));
      log_->completion(999);
    }
    log_.reset();
    tovelssh_event_queue_free(events_);
  }

  TovelSSHHTTPProxy* make(const TovelSSHHTTPProxyConfig& config, TovelSSHError* error = nullptr) {
    TovelSSHError local{};
    TovelSSHHTTPProxy* proxy = tovelssh_http_proxy_create(pool_, &config, error != nullptr ? error : &local);
    // Each proxy made is noted for TearDown to close. A refused configuration gives null and
    // leaves nothing to close.
    if (proxy != nullptr) proxies_.push_back(proxy);
    return proxy;
  }
  std::optional<proxy_testing::SeenEvent> start(TovelSSHHTTPProxy* proxy, uint16_t port) {
    const uint64_t tag = ++tag_;
    // No value means that the call itself was turned down and no completion is waited for. A start
    // that was accepted but failed still gives an event, with a message and a domain other than 0.
    if (!tovelssh_http_proxy_start(proxy, port, tag)) return std::nullopt;
    return log_->completion(tag);
  }
  std::optional<proxy_testing::SeenEvent> start_socket(TovelSSHHTTPProxy* proxy, int socket) {
    const uint64_t tag = ++tag_;
    if (!tovelssh_http_proxy_start_socket(proxy, socket, tag)) return std::nullopt;
    return log_->completion(tag);
  }
  std::string exchange(int port, const std::string& bytes) {
    LocalClient client(port);
    if (!client.send(bytes)) return {};
    // Reads until the proxy closes the connection, so it suits only requests whose answer ends
    // that way. An empty string stands for a failed send.
    return client.read_to_end();
  }

  tc::test::ClosedPort refusing_;
  TovelSSHEventQueue* events_ = nullptr;
  std::unique_ptr<EventLog> log_;
  TovelSSHSessionPool* pool_ = nullptr;
  std::vector<TovelSSHHTTPProxy*> proxies_;
  // Raised before each use, so the first tag is 1 and none is used twice within a test.
  uint64_t tag_ = 0;
};

TEST_F(HttpProxyTest, ConfigurationsAreChecked) {
  struct Case {
    const char* name;
    const char* realm;
    size_t realm_length;
    int32_t auth_mode;
    const char* user;
    bool accepted;
  };
  const std::string long_realm(256, 'r');
  const Case cases[] = {
      {"a plain realm", "Servers", 7, 0, nullptr, true},
      {"no realm", nullptr, 0, 0, nullptr, true},
      {"an empty realm", "", 0, 0, nullptr, true},
      {"a realm with a quote", "a\"b", 3, 0, nullptr, false},
      {"a realm with a control byte", "a\nb", 3, 0, nullptr, false},
      {"a realm with a backslash", "a\\b", 3, 0, nullptr, false},
      {"a NULL realm with a length", nullptr, 3, 0, nullptr, false},
      {"a realm of 256 bytes", long_realm.c_str(), long_realm.size(), 0, nullptr, false},
      {"no authentication", nullptr, 0, 1, nullptr, true},
      {"an unknown mode", nullptr, 0, 2, nullptr, false},
      {"a user with a colon", nullptr, 0, 0, "us:er", false},
      {"a given user", nullptr, 0, 0, "user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is taken only when there is a user, since strlen must not be given a null
    // pointer.
    TovelSSHProxyCredentials credentials{c.user, c.user != nullptr ? std::strlen(c.user) : 0, "secret", 6};
    TovelSSHHTTPProxyConfig config{};
    config.credentials = c.user != nullptr ? &credentials : nullptr;
    config.auth_mode = c.auth_mode;
    config.realm = c.realm;
    config.realm_length = c.realm_length;
    TovelSSHError error{};
    TovelSSHHTTPProxy* proxy = make(config, &error);
    EXPECT_EQ(proxy != nullptr, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(error.domain, TOVELSSH_ERROR_DOMAIN_ENGINE);
      // The refusals in the table share one domain and code, whether the realm, the mode or the
      // user is at fault.
      EXPECT_EQ(error.code, 12);
    }
  }
  // A SOCKS5 proxy takes a user name with a colon.
  TovelSSHProxyCredentials colon{"us:er", 5, "secret", 6};
  TovelSSHError error{};
  // Basic authentication joins user and password with a colon, so a colon in the user name would
  // be ambiguous there; SOCKS5 sends the two apart. The proxy has the same type, so TearDown
  // closes it like the others.
  TovelSSHHTTPProxy* socks = tovelssh_socks_proxy_create(pool_, &colon, 0, 0, &error);
  ASSERT_NE(socks, nullptr);
  proxies_.push_back(socks);
}

TEST_F(HttpProxyTest, StartsStopsAndRestarts) {
  TovelSSHProxyCredentials credentials{"user", 4, "secret", 6};
  TovelSSHHTTPProxyConfig config{};
  config.credentials = &credentials;
  TovelSSHHTTPProxy* proxy = make(config);
  ASSERT_NE(proxy, nullptr);
  auto first = start(proxy, 0);
  ASSERT_TRUE(first && first->domain == 0) << (first ? first->message : "");
  EXPECT_NE(first->port, 0);
  EXPECT_EQ(first->user, "user");
  EXPECT_EQ(first->password, "secret");
  // Starting an active proxy again with port 0 succeeds and reports the port it already has,
  // without opening another.
  auto again = start(proxy, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->domain, 0);
  EXPECT_EQ(again->port, first->port);
  // At 65535 the next port would wrap to 0 in the cast, which asks for any port and would succeed,
  // so the one below is taken instead.
  auto other = start(proxy, static_cast<uint16_t>(first->port == 65535 ? 65534 : first->port + 1));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->message, "The proxy server is already active on another port.");
  EXPECT_EQ(other->port, first->port);

  const uint64_t tag = ++tag_;
  ASSERT_TRUE(tovelssh_http_proxy_stop(proxy, tag));
  auto stopped = log_->completion(tag);
  ASSERT_TRUE(stopped && stopped->kind == TOVELSSH_EVENT_DONE && stopped->domain == 0);
  EXPECT_FALSE(LocalClient(first->port).connected());
  // Port 0 may bring a different port this time, so the check below uses the one just reported.
  auto restarted = start(proxy, 0);
  ASSERT_TRUE(restarted && restarted->domain == 0);
  EXPECT_TRUE(LocalClient(restarted->port).connected());
}

// A TCP socket bound to an IPv4 address, listening or not; -1 on failure.
int tcp_socket(in_addr_t address_value, bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = address_value;
  // The port is left at 0, so the system picks a free one. If socket() failed, bind fails on the
  // -1 too and the same branch is taken.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The system stores the port in network byte order. If the query fails, the zeroed address makes
  // this 0.
  return ntohs(address.sin_port);
}

TEST_F(HttpProxyTest, ServesAHandedOverLoopbackListenerAndRefusesOtherSockets) {
  TovelSSHProxyCredentials credentials{"user", 4, "secret", 6};
  TovelSSHHTTPProxyConfig config{};
  config.credentials = &credentials;

  struct Case {
    const char* name;
    int fd;
  };
  const int unix_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const Case refused[] = {
      {"a socket that does not listen", tcp_socket(htonl(INADDR_LOOPBACK), false)},
      {"a listener on every address", tcp_socket(htonl(INADDR_ANY), true)},
      {"a Unix socket", unix_fd},
      {"a file", ::open("/dev/null", O_RDONLY | O_CLOEXEC)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Makes sure that the socket exists, so that a failure to create it is not mistaken for a
    // refusal by the proxy.
    ASSERT_GE(c.fd, 0);
    TovelSSHHTTPProxy* proxy = make(config);
    ASSERT_NE(proxy, nullptr);
    auto started = start_socket(proxy, c.fd);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->message, "Invalid HTTP proxy listening socket.");
    // Taken over: closed by the proxy.
    EXPECT_LT(::fcntl(c.fd, F_GETFD), 0);
  }
  TovelSSHHTTPProxy* none = make(config);
  ASSERT_NE(none, nullptr);
  // A negative descriptor is turned down by the call itself, so there is no completion to wait
  // for.
  EXPECT_FALSE(tovelssh_http_proxy_start_socket(none, -1, ++tag_));

  TovelSSHHTTPProxy* proxy = make(config);
  ASSERT_NE(proxy, nullptr);
  const int listener = tcp_socket(htonl(INADDR_LOOPBACK), true);
  ASSERT_GE(listener, 0);
  // Read before the hand-over, as the descriptor belongs to the proxy from then on.
  const int port = port_of(listener);
  auto started = start_socket(proxy, listener);
  ASSERT_TRUE(started && started->domain == 0) << (started ? started->message : "");
  EXPECT_EQ(started->port, port);
  EXPECT_EQ(started->user, "user");
  // It answers there, and a second socket is refused while it listens.
  EXPECT_EQ(exchange(port, "GET http://127.0.0.1:8080/ HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 407 ", 0), 0u);
  const int second = tcp_socket(htonl(INADDR_LOOPBACK), true);
  // Refused because the proxy is already active, with the message that a start on another port
  // gets. The event still names the port being served.
  auto again = start_socket(proxy, second);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->message, "The proxy server is already active on another port.");
  EXPECT_EQ(again->port, port);
  // A stop closes the proxy's copy only: the maker's copy still listens, and a
  // later start serves it again.
  const int kept = ::fcntl(listener, F_DUPFD_CLOEXEC, 3);
  // The copy has to be made before the stop below, which closes the proxy's descriptor. Both refer
  // to one listening socket, so the port stays bound in between.
  ASSERT_GE(kept, 0);
  const uint64_t tag = ++tag_;
  ASSERT_TRUE(tovelssh_http_proxy_stop(proxy, tag));
  auto stopped = log_->completion(tag);
  ASSERT_TRUE(stopped && stopped->domain == 0);
  // Hands over a further copy, since the proxy closes what it is given and the kept one must stay
  // the test's own until the end.
  auto restarted = start_socket(proxy, ::fcntl(kept, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(restarted && restarted->domain == 0) << (restarted ? restarted->message : "");
  EXPECT_EQ(restarted->port, port);
  EXPECT_EQ(exchange(port, "GET http://127.0.0.1:8080/ HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 407 ", 0), 0u);
  ::close(kept);
}

TEST_F(HttpProxyTest, AnswersBeforeAndWithoutAnUpstream) {
  TovelSSHProxyCredentials credentials{"user", 4, "secret", 6};
  TovelSSHHTTPProxyConfig config{};
  config.credentials = &credentials;  // the realm defaults
  TovelSSHHTTPProxy* proxy = make(config);
  ASSERT_NE(proxy, nullptr);
  auto started = start(proxy, 0);
  ASSERT_TRUE(started && started->domain == 0);
  const int port = started->port;
  // The scheme is in lower case on purpose: its name is matched without regard to case, as the
  // requests that reach the 502 below show.
  const std::string good = "Proxy-Authorization: basic dXNlcjpzZWNyZXQ=\r\n";

  // Without credentials the answer is the challenge, with the default realm. It closes the
  // connection, which lets the exchange return.
  std::string answer = exchange(port, "GET http://127.0.0.1:8080/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n"
                         "Proxy-Authenticate: Basic realm=\"TovelSSH\"\r\n"
                         "Content-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                         0),
            0u)
      << answer;

  // Version and form are checked before the credentials.
  answer = exchange(port, "GET http://127.0.0.1:8080/ HTTP/1.0\r\n\r\n");
  // This request had no credentials either, yet it gets 400 and not 407, which shows the order of
  // the checks.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Invalid HTTP Message\r\n", 0), 0u) << answer;
  // The credentials are right here, so what is refused is the form: a proxy request names a full
  // URL, not just a path. The next one is refused for the user part in its URL.
  answer = exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n" + good + "\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Invalid HTTP Message\r\n", 0), 0u) << answer;
  answer = exchange(port, "GET http://a@b/ HTTP/1.1\r\nHost: x\r\n" + good + "\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;

  // The SSH connection cannot be made: 502, marked for the browser page with
  // why, and a page that says so; a HEAD request gets the length without it.
  answer = exchange(port, "GET http://example.com/ HTTP/1.1\r\nHost: x\r\n" + good + "\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 SSH Connection Failed\r\nTovelSSH-Proxy-Error: connection-failed\r\n"
                         "TovelSSH-Proxy-Failure: server-unreachable\r\n",
                         0),
            0u)
      << answer;
  EXPECT_NE(answer.find("<h1>Server Not Reachable</h1>"), std::string::npos) << answer;
  EXPECT_NE(answer.find("<a href=\"\">Reload</a>"), std::string::npos) << answer;
  // The body starts after the blank line, whose two line ends take 4 bytes. Its size is what the
  // HEAD answer has to announce.
  const std::string page = answer.substr(answer.find("\r\n\r\n") + 4);
  answer = exchange(port, "HEAD http://example.com/ HTTP/1.1\r\nHost: x\r\n" + good + "\r\n");
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos) << answer;
  // The answer ends with its head: not one byte of the page follows, although its length was
  // given.
  EXPECT_EQ(answer.size(), answer.find("\r\n\r\n") + 4) << answer;
  // HTTP/1.0 is accepted for CONNECT though not for GET, so this gets past the version check and
  // fails only on the SSH connection.
  answer = exchange(port, "CONNECT example.com:443 HTTP/1.0\r\n" + good + "\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 SSH Connection Failed\r\n", 0), 0u) << answer;
}

}  // namespace
