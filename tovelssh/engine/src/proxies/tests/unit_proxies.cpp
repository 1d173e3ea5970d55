// The proxies without an SSH server: the listener table, forwarders (their
// credentials, starts and origin credentials), the SOCKS5 handshake, and
// proxy connections whose session cannot be had or never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "engine_testing.hpp"
#include "proxies/proxy_record.hpp"
#include "proxy_testing.hpp"
#include "runtime/pool_record.hpp"

namespace {

using engine_testing::run_on;
using proxy_testing::AttachResult;
using proxy_testing::EventLog;
using proxy_testing::LocalClient;
using proxy_testing::SeenEvent;

// Takes ints so that values such as 0xFF can be listed without casts at the call; zero bytes are
// kept, as the string goes by its length.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A SOCKS5 CONNECT request for a domain name.
std::string connect_request(const std::string& host, int port, int command = 1) {
  // Version 5, the command, a reserved zero, address type 3 for a name, the name behind its
  // one-byte length, then the port with its high byte first: 8080 goes out as 31, 144. The length
  // byte limits host to 255 bytes.
  return bytes({5, command, 0, 3, static_cast<int>(host.size())}) + host +
         bytes({(port >> 8) & 0xff, port & 0xff});
}

// The user and password message has its own version, 1, and a length byte before each text: "user"
// and "secret" give 1, 4, "user", 6, "secret", 13 bytes in all.
std::string login(const std::string& user, const std::string& password) {
  return bytes({1, static_cast<int>(user.size())}) + user + bytes({static_cast<int>(password.size())}) +
         password;
}

// The cast is needed because isdigit is undefined for negative char values. An empty text passes,
// so the caller checks the length as well.
bool lower_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
}

// Gives each test an event queue, a log that reads it, and a pool whose SSH server refuses
// connections, so that proxies can run up to the point where a session is needed. Pools and
// forwarders made through the helpers are recorded here and closed by TearDown, so a test does not
// close them itself.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = tovelssh_event_queue_create();
    ASSERT_NE(events_, nullptr);
    log_ = std::make_unique<EventLog>(events_);
    // The port refuses connections, so a session fails quickly instead of waiting for a timeout.
    pool_ = make_pool(refusing_.port());
    ASSERT_NE(pool_, nullptr);
    // Most calls on connectors and forwarders in these tests are made on this queue, through
    // run_on.
    queue_ = tovelsshpriv_session_pool_queue(pool_);
  }
  void TearDown() override {
    // The pools' sessions end first, so that nothing a forwarder still waits
    // for can hold up its close; the pools themselves go last.
    for (size_t i = 0; i < pools_.size(); ++i) EXPECT_TRUE(tovelssh_session_pool_close(pools_[i], 1000 + i));
    // The forwarders are closed between the call that closes the pools and the wait for the pools'
    // closed events.
    for (TovelSSHForwarder* forwarder : forwarders_) proxy_testing::close_forwarder(forwarder);
    for (size_t i = 0; i < pools_.size(); ++i) {
      // The tags start at 1000, above those the tests use for their own events, so an earlier
      // completion cannot be taken for a pool's.
      auto closed = log_->completion(1000 + i);
      EXPECT_TRUE(closed && closed->kind == TOVELSSH_EVENT_CLOSED);
    }
    // The log was created on the queue and goes before it.
    log_.reset();
    tovelssh_event_queue_free(events_);
  }

  // Builds a pool for a server on the loopback address and records it for TearDown if it was made.
  // The host is given with its length, without the terminator, and the events of each such pool go
  // to the one shared queue.
  TovelSSHSessionPool* make_pool(int port) {
    static const char kLoopback[] = "127.0.0.1";
    TovelSSHSessionConfig config = engine_testing::password_config();
    config.host = kLoopback;
    config.host_length = sizeof kLoopback - 1;
    config.port = static_cast<uint16_t>(port);
    TovelSSHError error{};
    TovelSSHSessionPool* pool = tovelssh_session_pool_create(events_, &config, &error);
    if (pool != nullptr) pools_.push_back(pool);
    return pool;
  }

  // Falls back to the fixture's pool and to a local error where the caller gives none. A forwarder
  // that was made is recorded, so TearDown closes it.
  TovelSSHForwarder* forwarder(uint8_t auth_required, const TovelSSHForwarderCredentials* credentials,
                               TovelSSHError* error = nullptr, TovelSSHSessionPool* pool = nullptr) {
    TovelSSHError local{};
    TovelSSHForwarder* made =
        tovelsshpriv_forwarder_create(pool != nullptr ? pool : pool_, auth_required, credentials,
                                      error != nullptr ? error : &local);
    if (made != nullptr) forwarders_.push_back(made);
    return made;
  }

  // A started SOCKS5 forwarder with the credentials user:secret.
  TovelSSHForwarder* socks(int* port) {
    const TovelSSHForwarderCredentials credentials{"user", 4, "secret", 6};
    TovelSSHForwarder* made = forwarder(1, &credentials);
    // Port 0 lets the system choose; the port it chose comes back in the event with tag 7.
    auto started = proxy_testing::start(*log_, made, 0, 7);
    EXPECT_TRUE(started && started->domain == 0) << (started ? started->message : "no event");
    *port = started ? started->port : 0;
    // After a failed start the forwarder is returned all the same, with *port at 0.
    return made;
  }

  tc::test::ClosedPort refusing_;
  TovelSSHEventQueue* events_ = nullptr;
  std::unique_ptr<EventLog> log_;
  TovelSSHSessionPool* pool_ = nullptr;
  // Belongs to pool_, which SetUp takes it from; TearDown does not release it separately.
  TovelSSHQueue* queue_ = nullptr;
  std::vector<TovelSSHSessionPool*> pools_;
  std::vector<TovelSSHForwarder*> forwarders_;
};

// For calls that report their end through a C callback. The context must be a promise that
// outlives the call, and one promise serves one call, since setting it twice throws.
void set_promise(void* context) { static_cast<std::promise<void>*>(context)->set_value(); }

// Follows one handle through its life: listen, stop, relisten on the same port, close. A stopped
// listener keeps its slot and credentials, a closed one loses both.
TEST_F(ProxyTest, ListenerTable) {
  TovelSSHConnector* connector = tovelsshpriv_connector_create(queue_);
  ASSERT_NE(connector, nullptr);
  TovelSSHHandle first{};
  int32_t port = 0;
  std::promise<void> stopped;
  run_on(queue_, [&] {
    TovelSSHError error =
        tovelsshpriv_connector_listen(connector, &first, 0, &port, "u", 1, "p", 1, 1, 120000);
    ASSERT_EQ(error.domain, 0) << std::string(error.message, error.message_length);
    EXPECT_GT(port, 0);
    // A generation of 0 marks a handle without a listener.
    EXPECT_NE(first.generation, 0u);
    EXPECT_TRUE(LocalClient(port).connected());

    // The port stays ours: a second listener on it fails to bind.
    TovelSSHHandle second{7, 7};
    // Starts as {7, 7}, so that the zero generation checked below shows that the failed call
    // cleared the handle and did not merely leave it alone.
    int32_t unused = 0;
    error = tovelsshpriv_connector_listen(connector, &second, static_cast<uint16_t>(port), &unused, "u",
                                          1, "p", 1, 1, 120000);
    EXPECT_EQ(error.domain, TOVELSSH_ERROR_DOMAIN_ENGINE);
    // Code 3 with the system's errno tells a failed bind from rejected arguments, which give code
    // 1 and EINVAL below.
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(error.errno_value, EADDRINUSE);
    EXPECT_EQ(std::string(error.message, error.message_length), "Failed to bind the SOCKS proxy listener.");
    EXPECT_EQ(second.generation, 0u);

    struct Case {
      const char* name;
      size_t user_length;
      uint64_t wait;
    };
    const std::string long_user(256, 'u');
    // Each case has a single fault. The user's length picks how much of long_user is passed, so
    // length 1 is a valid name and the wait alone is wrong. 9223372036855 times a million is just
    // above the largest signed 64-bit value.
    for (const Case& c : {Case{"user of 256 bytes", 256, 120000}, Case{"no connect wait", 1, 0},
                          Case{"a wait beyond the clock", 1, 9223372036855ull}}) {
      SCOPED_TRACE(c.name);
      error = tovelsshpriv_connector_listen(connector, &second, 0, &unused, long_user.data(),
                                            c.user_length, "p", 1, 1, c.wait);
      EXPECT_EQ(error.code, 1);
      EXPECT_EQ(error.errno_value, EINVAL);
      EXPECT_EQ(std::string(error.message, error.message_length),
                "Failed to create the SOCKS proxy listener.");
    }
    // Only starts the stop; its end is reported through the promise, which is waited for outside
    // this block.
    tovelsshpriv_connector_stop_listener(connector, &first, set_promise, &stopped);
  });
  // Stopping closes the socket and keeps the slot for a relisten on the port.
  stopped.get_future().wait();
  EXPECT_FALSE(LocalClient(port).connected());
  run_on(queue_, [&] {
    // The handle still finds its slot, without a socket but with the user name it was given, which
    // is why a relisten asks for no credentials.
    TovelSSHProxyListener* listener = tovelsshpriv_connector_listener(connector, &first);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(tovelsshpriv_listener_socket(listener), -1);
    EXPECT_EQ(std::string(listener->user, listener->user_length), "u");
    int32_t again = 0;
    TovelSSHError error =
        tovelsshpriv_connector_relisten(connector, &first, static_cast<uint16_t>(port), &again);
    EXPECT_EQ(error.domain, 0) << std::string(error.message, error.message_length);
    EXPECT_TRUE(LocalClient(port).connected());
    EXPECT_TRUE(tovelsshpriv_connector_close_listener(connector, &first));
    // The first close used up the handle: a second one reports false instead of failing, and a
    // lookup gives null.
    EXPECT_FALSE(tovelsshpriv_connector_close_listener(connector, &first));
    EXPECT_EQ(tovelsshpriv_connector_listener(connector, &first), nullptr);
  });
  std::promise<void> destroyed;
  // The connector works on the pool's queue, so the test waits until it is gone before TearDown
  // closes the pool.
  tovelsshpriv_connector_destroy(connector, set_promise, &destroyed);
  destroyed.get_future().wait();
}

// The arguments are checked at creation, before there is a listener: a refused forwarder is null
// and the error carries the exact message.
TEST_F(ProxyTest, ForwarderCreationChecksItsArguments) {
  const std::string long_name(256, 'u');
  struct Case {
    const char* name;
    bool pool;
    uint8_t auth_required;
    TovelSSHForwarderCredentials credentials;
    bool given;
    const char* message;
  };
  // Where given is false, null credentials are passed. With authentication required those are
  // valid and mean random ones, so the first case fails for the missing pool alone.
  const Case cases[] = {
      {"no pool", false, 1, {}, false, "An SSH session pool is required."},
      {"credentials without authentication", true, 0, {"u", 1, "p", 1}, true, "Invalid forwarding credentials."},
      {"user of 256 bytes", true, 1, {long_name.data(), 256, "p", 1}, true, "Invalid forwarding credentials."},
      {"empty password", true, 1, {"u", 1, "", 0}, true, "Invalid forwarding credentials."},
      {"no user text", true, 1, {nullptr, 1, "p", 1}, true, "Invalid forwarding credentials."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TovelSSHError error{};
    EXPECT_EQ(tovelsshpriv_forwarder_create(c.pool ? pool_ : nullptr, c.auth_required,
                                            c.given ? &c.credentials : nullptr, &error),
              nullptr);
    EXPECT_EQ(error.domain, TOVELSSH_ERROR_DOMAIN_ENGINE);
    EXPECT_EQ(error.code, 12);
    EXPECT_EQ(std::string(error.message, error.message_length), c.message);
  }
  struct Destination {
    const char* name;
    std::string host;
    uint16_t port;
  };
  // The host is passed with its length, so the NUL in the middle arrives as part of a three-byte
  // name. These destinations share one message, whether the host or the port is at fault.
  for (const Destination& d : {Destination{"empty host", "", 22}, Destination{"host with NUL", std::string("a\0b", 3), 22},
                               Destination{"host of 256 bytes", long_name, 22}, Destination{"port 0", "example.com", 0}}) {
    SCOPED_TRACE(d.name);
    TovelSSHError error{};
    EXPECT_EQ(tovelsshpriv_forwarder_create_for_target(pool_, d.host.data(), d.host.size(), d.port, &error),
              nullptr);
    EXPECT_EQ(std::string(error.message, error.message_length), "Invalid port forwarding destination.");
  }
}

// Starts a forwarder four times: fresh, again while active, on another port while active, and
// after a stop.
TEST_F(ProxyTest, StartsReportTheListenerAndItsCredentials) {
  TovelSSHForwarder* random = forwarder(1, nullptr);
  ASSERT_NE(random, nullptr);
  auto first = proxy_testing::start(*log_, random, 0, 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->domain, 0) << first->message;
  EXPECT_GT(first->port, 0);
  // Random credentials: 16 random bytes each, as lower-case hexadecimal.
  EXPECT_EQ(first->user.size(), 32u);
  EXPECT_EQ(first->password.size(), 32u);
  EXPECT_TRUE(lower_hex(first->user) && lower_hex(first->password));
  // The two are drawn separately, not one value used twice.
  EXPECT_NE(first->user, first->password);
  uint64_t route = 0;
  // The id is kept to show below that a restart does not reuse it.
  run_on(queue_, [&] { route = tovelsshpriv_forwarder_route_id(random); });

  // A start of an active forwarder with port 0 asks for no port in particular, so it succeeds and
  // reports the listener that is there.
  auto again = proxy_testing::start(*log_, random, 0, 2);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->domain, 0);
  EXPECT_EQ(again->port, first->port);
  // Any port but the active one will do. At 65535 it steps down, because adding one would wrap to
  // 0, and 0 would be accepted as no particular port.
  const uint16_t other = static_cast<uint16_t>(first->port == 65535 ? 65534 : first->port + 1);
  auto elsewhere = proxy_testing::start(*log_, random, other, 3);
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->message, "The proxy server is already active on another port.");
  // The refused start still reports the port and credentials of the running listener, so the
  // caller can go on using it.
  EXPECT_EQ(elsewhere->port, first->port);
  EXPECT_EQ(elsewhere->user, first->user);
  EXPECT_EQ(elsewhere->password, first->password);

  // A stop closes the listener; a new start listens again under a new route.
  run_on(queue_, [&] { tovelsshpriv_forwarder_stop(random); });
  EXPECT_FALSE(LocalClient(first->port).connected());
  auto restarted = proxy_testing::start(*log_, random, 0, 4);
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ(restarted->domain, 0);
  EXPECT_TRUE(LocalClient(restarted->port).connected());
  run_on(queue_, [&] {
    // The old id finds no forwarder any more, so whoever still holds it from before the stop does
    // not reach the restarted one.
    EXPECT_NE(tovelsshpriv_forwarder_route_id(random), route);
    EXPECT_EQ(tovelsshpriv_session_pool_find_forwarder(pool_, route), nullptr);
    EXPECT_EQ(tovelsshpriv_session_pool_find_forwarder(pool_, tovelsshpriv_forwarder_route_id(random)),
              random);
  });
}

// Besides its main credentials a forwarder can hold further users, each tied to one origin.
// Looking up a user and password gives that origin, either from the two texts or from the base64
// token of HTTP Basic authentication.
TEST_F(ProxyTest, OriginCredentials) {
  const TovelSSHForwarderCredentials main{"main", 4, "secret", 6};
  TovelSSHForwarder* proxy = forwarder(1, &main);
  TovelSSHForwarder* http = forwarder(1, &main);
  TovelSSHForwarder* open = forwarder(0, nullptr);
  ASSERT_TRUE(proxy != nullptr && http != nullptr && open != nullptr);
  // Sets this forwarder apart from the SOCKS one: a user name with a colon is refused in this
  // mode, as Basic authentication ends the name at its first colon.
  tovelsshpriv_forwarder_set_http_mode(http);
  uint64_t tag = 10;
  auto set = [&](TovelSSHForwarder* f, const std::string& user, const char* password,
                 const std::string& origin) -> std::optional<SeenEvent> {
    TovelSSHEventNode* event = tovelsshpriv_event_new(pool_, TOVELSSH_EVENT_DONE, ++tag);
    // The return value decides who owns the event. When true it was taken and comes back later as
    // a completion with this tag; when false nothing will arrive and the caller has to discard it.
    const bool queued = tovelsshpriv_forwarder_set_origin_credentials(
        f, user.data(), user.size(), password, password != nullptr ? std::strlen(password) : 0, origin.data(),
        origin.size(), event);
    if (!queued) {
      tovelsshpriv_event_discard(event);
      return std::nullopt;
    }
    return log_->completion(tag);
  };
  auto origin_of = [&](const std::string& user, const std::string& password) {
    std::string found = "(none)";
    run_on(queue_, [&] {
      char* origin = nullptr;
      uint64_t length = 0;
      // On a match the origin comes back as an allocated text with its length, which is copied and
      // then freed here.
      if (tovelsshpriv_forwarder_origin_for_credentials(proxy, user.data(), user.size(), password.data(),
                                                        password.size(), &origin, &length)) {
        found.assign(origin, length);
        std::free(origin);
      }
    });
    return found;
  };
  auto origin_of_basic = [&](const std::string& token) {
    std::string found = "(none)";
    run_on(queue_, [&] {
      char* origin = nullptr;
      uint64_t length = 0;
      if (tovelsshpriv_forwarder_origin_for_basic(proxy, token.data(), token.size(), &origin, &length)) {
        found.assign(origin, length);
        std::free(origin);
      }
    });
    return found;
  };

  // Refused without an event.
  EXPECT_FALSE(set(proxy, "main", "x", "http://example.com").has_value());
  EXPECT_FALSE(set(http, "a:b", "x", "http://example.com").has_value());
  EXPECT_FALSE(set(open, "alice", "x", "http://example.com").has_value());
  EXPECT_FALSE(set(proxy, "alice", "x", "http://example.com/").has_value());
  EXPECT_FALSE(set(proxy, "alice", "", "http://example.com").has_value());
  EXPECT_FALSE(set(proxy, std::string(256, 'a'), "x", "http://example.com").has_value());

  auto added = set(proxy, "alice", "pw1", "HTTP://Example.COM:80");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->domain, 0);
  ASSERT_TRUE(set(proxy, "bob", "pw2", "http://localhost.tcp.tovelssh.localhost:3000").has_value());
  EXPECT_EQ(origin_of("alice", "pw1"), "http://example.com");
  // pw2 is a valid password, but bob's; it must match the user it is given with.
  EXPECT_EQ(origin_of("alice", "pw2"), "(none)");
  EXPECT_EQ(origin_of("bob", "pw2"), "http://localhost.tcp.tovelssh.localhost:3000");
  EXPECT_EQ(origin_of_basic("YWxpY2U6cHcx"), "http://example.com");  // alice:pw1
  EXPECT_EQ(origin_of_basic("YWxpY2U6cHcy"), "(none)");               // alice:pw2
  EXPECT_EQ(origin_of_basic("Ym9iOnB3Mg"), "(none)");                 // bob:pw2 without its padding
  EXPECT_EQ(origin_of_basic("Ym9iOnB3Mg=="), "http://localhost.tcp.tovelssh.localhost:3000");

  // Setting a known user again replaces both password and origin, so the old password stops
  // working.
  ASSERT_TRUE(set(proxy, "alice", "new", "http://example.com:8080").has_value());
  EXPECT_EQ(origin_of("alice", "pw1"), "(none)");
  EXPECT_EQ(origin_of("alice", "new"), "http://example.com:8080");
  // A null password removes the user. The origin passed here lacks the stored ":8080" and the
  // removal still works, so the name alone selects the entry.
  auto removed = set(proxy, "alice", nullptr, "http://example.com");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->domain, 0);
  EXPECT_EQ(origin_of("alice", "new"), "(none)");
  EXPECT_EQ(origin_of("bob", "pw2"), "http://localhost.tcp.tovelssh.localhost:3000");
  // Removing a user that was never added counts as done, and the empty origin is no obstacle.
  auto unknown = set(proxy, "carol", nullptr, "");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->domain, 0);
}

// Sends whole handshakes, good up to a chosen point, and checks what the proxy answers before it
// closes the connection.
TEST_F(ProxyTest, SocksHandshake) {
  int port = 0;
  TovelSSHForwarder* proxy = socks(&port);
  ASSERT_NE(port, 0);
  TovelSSHEventNode* event = tovelsshpriv_event_new(pool_, TOVELSSH_EVENT_DONE, 50);
  ASSERT_TRUE(tovelsshpriv_forwarder_set_origin_credentials(proxy, "alice", 5, "pw", 2, "http://example.com", 18,
                                                            event));
  ASSERT_TRUE(log_->completion(50).has_value());

  // Offers one method, number 2, which is user name and password.
  const std::string greeting = bytes({5, 1, 2});
  // What a client gets after a good login: the chosen method, then status 0 for the credentials.
  // Replies to the request follow it.
  const std::string welcome = bytes({5, 2}) + bytes({1, 0});
  auto request_reply = [](int code) { return bytes({5, code, 0, 1, 127, 0, 0, 1, 0, 0}); };
  struct Case {
    const char* name;
    std::string sent;
    std::string reply;  // everything the client gets before the proxy closes it
  };
  // A wrong version ends the connection without an answer at that step, while a refused method,
  // login or destination gets its code first. The wrong user "users" extends the right one, so a
  // comparison of the first four letters alone would let it in.
  const Case cases[] = {
      {"a version 4 greeting", bytes({4, 1, 0}), ""},
      {"only the method without authentication", bytes({5, 1, 0}), bytes({5, 0xFF})},
      {"a wrong password", greeting + login("user", "wrong"), bytes({5, 2, 1, 1})},
      {"a wrong user", greeting + login("users", "secret"), bytes({5, 2, 1, 1})},
      {"a bad authentication version", greeting + bytes({2, 1, 'u'}), bytes({5, 2})},
      {"a BIND request", greeting + login("user", "secret") + connect_request("example.com", 80, 2),
       welcome + request_reply(7)},
      {"address type 2", greeting + login("user", "secret") + bytes({5, 1, 0, 2, 0}), welcome + request_reply(8)},
      {"a bad request version", greeting + login("user", "secret") + bytes({4, 1, 0, 1}), welcome},
      {"a name under the engine's suffix",
       greeting + login("user", "secret") + connect_request("other.tovelssh.localhost", 80),
       welcome + request_reply(2)},
      {"an alias with port 0",
       greeting + login("user", "secret") + connect_request("localhost.tcp.tovelssh.localhost", 0),
       welcome + request_reply(2)},
      {"an origin credential",
       greeting + login("alice", "pw") + connect_request("x.tcp.tovelssh.localhost", 80),
       welcome + request_reply(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalClient client(port);
    ASSERT_TRUE(client.connected());
    // The stages go out at once, without waiting for the replies between them, so the proxy has to
    // keep bytes that arrive ahead of their turn.
    ASSERT_TRUE(client.send(c.sent));
    // Reading to the end also checks that the proxy closes the connection after its refusal.
    EXPECT_EQ(client.read_to_end(), c.reply);
  }
  // These clients were turned away before a session was needed, which does not count as a failed
  // connection and raises no event.
  EXPECT_EQ(log_->connect_failures(), 0u);
}

TEST_F(ProxyTest, SocksClientWhoseSessionCannotBeMade) {
  int port = 0;
  TovelSSHForwarder* proxy = socks(&port);
  int marker = 0;
  // The address serves as a recognisable context, which has to come back in the failure event.
  run_on(queue_, [&] { tovelsshpriv_forwarder_set_context(proxy, &marker); });
  LocalClient client(port);
  ASSERT_TRUE(client.send(bytes({5, 1, 2}) + login("user", "secret") + connect_request("127.0.0.1", 8080)));
  // Method and login are accepted first; the failure shows only in the reply to the request, as
  // code 1, a general failure.
  EXPECT_EQ(client.read_to_end(), bytes({5, 2, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 0}));
  auto failure = log_->connect_failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->context, &marker);
  EXPECT_EQ(failure->host, "127.0.0.1");
  EXPECT_EQ(failure->host_port, 8080);
  EXPECT_EQ(failure->domain, TOVELSSH_ERROR_DOMAIN_SSH);
  EXPECT_EQ(failure->code, 6);
  // The event's host and port are the destination the client asked for, while the message names
  // the SSH server that refused.
  EXPECT_EQ(failure->message, "Could not connect to 127.0.0.1 port " + std::to_string(refusing_.port()) +
                                  ": connection refused.");
}

// Covers sockets handed to a forwarder directly, without a handshake. The outcome goes to a
// callback as one number that carries both a status and a failure.
TEST_F(ProxyTest, AttachedSocketsThatCannotBeRelayed) {
  TovelSSHForwarder* gateway = forwarder(0, nullptr);
  ASSERT_NE(gateway, nullptr);
  struct Case {
    const char* name;
    std::string host;
    int32_t port;
    uint32_t status;
    bool reported;
    uint8_t failure;  // what the page of an HTTP client is told
  };
  // Status 2 is for names that are refused as such, status 1 for the other failures. Just the last
  // case gets as far as needing a session, so it alone raises an event and gives a reason for the
  // page. The port is a signed 32-bit value, so 65536 can be passed and turned down.
  const Case cases[] = {
      {"empty host", "", 22, 1, false, 0},
      {"port out of range", "example.com", 65536, 1, false, 0},
      {"refused name", "nothing.tovelssh.localhost", 80, 2, false, 0},
      {"invalid socket path", "lroc4xdqnfygkxdbobya.pipe.tovelssh.localhost", 81, 2, false, 0},
      {"a server that cannot be reached", "example.com", 22, 1, true, TOVELSSH_FAILURE_SERVER_UNREACHABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttachResult result;
    LocalClient client(proxy_testing::attach_pair(gateway, c.host, c.port, &result), true);
    auto outcome = result.wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(proxy_testing::status_of(*outcome), c.status);
    EXPECT_EQ(proxy_testing::failure_of(*outcome), c.failure);
    // The forwarder closes the socket it was given also when it refuses it, so the client sees the
    // end and does not wait.
    EXPECT_TRUE(client.closed_by_peer());
    if (c.reported) {
      auto failure = log_->connect_failure();
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->host, c.host);
      EXPECT_EQ(failure->host_port, c.port);
    }
  }
  // The one event was taken out of the log inside the loop; none left means that the refused cases
  // raised none.
  EXPECT_EQ(log_->connect_failures(), 0u);
  // A forwarder that is not active takes nothing.
  TovelSSHForwarder* idle = forwarder(0, nullptr);
  AttachResult result;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  LocalClient client(pair[0], true);
  run_on(queue_, [&] {
    // The forwarder gets one end of the pair, and the client above holds the other; 11 is the
    // length of the host name.
    tovelsshpriv_forwarder_attach_socket(idle, pair[1], "example.com", 11, 80, TovelSSHRelayPolicy{},
                                         AttachResult::record, &result);
  });
  EXPECT_EQ(result.wait(), std::optional<uint64_t>(1));
}

TEST_F(ProxyTest, AClientThatLeavesWhileWaitingEndsItsConnection) {
  // A server that takes the connection and never says a word: the session
  // stays in its handshake.
  int silent_port = 0;
  int silent = engine_testing::loopback_socket(&silent_port);
  ASSERT_GE(silent, 0);
  // The test never accepts. The system completes connections from the backlog by itself, so the
  // session connects and then waits for a greeting that does not come.
  ASSERT_EQ(::listen(silent, 4), 0);
  // A second pool beside the fixture's, recorded by make_pool, so TearDown closes it too.
  TovelSSHSessionPool* pool = make_pool(silent_port);
  TovelSSHForwarder* gateway = forwarder(0, nullptr, nullptr, pool);
  ASSERT_NE(gateway, nullptr);
  AttachResult result;
  LocalClient client(proxy_testing::attach_pair(gateway, "example.com", 80, &result), true);
  // No outcome yet: the attached socket is waiting for the session, so what ends it below is the
  // client's leaving.
  EXPECT_FALSE(result.get().has_value());
  client.close();
  auto outcome = result.wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(proxy_testing::status_of(*outcome), 1u);
  // The client gave up and the server did not fail, so no failure is reported.
  EXPECT_EQ(log_->connect_failures(), 0u);
  ::close(silent);
}

}  // namespace
