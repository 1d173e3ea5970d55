// The connection's readiness steps, home lookups and close, driven with
// made-up engine events on a worker loop (no pool, no server).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tc/ssh_connection.hpp"
#include "tc/worker_loop.hpp"

namespace {

using namespace std::chrono_literals;

struct Fixture {
  tc::WorkerLoop loop;
  std::shared_ptr<tc::SSHConnection> connection = std::make_shared<tc::SSHConnection>();

  // Runs the loop until the queued tasks (and what they post) are done.
  void settle() {
    loop.post([this] { loop.post([this] { loop.quit(0); }); });
    ASSERT_EQ(loop.run(30s), std::optional<int>(0));
  }
};

TovelSSHEvent homepage_event(const char* url, const char* source) {
  TovelSSHEvent event{};
  event.kind = TOVELSSH_EVENT_HOMEPAGE;
  event.data.completion.result.homepage = {true, url, std::strlen(url), source, std::strlen(source)};
  return event;
}

TovelSSHEvent helper_reply(const std::string& bytes) {
  TovelSSHEvent event{};
  event.kind = TOVELSSH_EVENT_HELPER_REPLY;
  event.data.completion.result.data = {false, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  return event;
}

TEST(ConnectionEvents, HomepageAtTheRootOfTheHomeApplicationIsNotRecorded) {
  const std::string own = "http+unix://" + std::string("%2Fhome%2Fme%2F.run") + "%2F" +
                          "org.toveldunes.TovelDunes/";
  struct Case {
    std::string url;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {own, false},
      {own + "apps/", true},
      {"http+unix://%2Frun%2Fother.sock/", true},
      {"http://localhost:8080/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Fixture f;
    std::vector<std::string> done;
    auto connect = std::make_shared<tc::Connect>(
        tc::Connect{f.connection, [&](const std::string& error) { done.push_back(error); }});
    tc::homepage_received(connect, homepage_event(c.url.c_str(), "/home/me/.config/homepage"));
    f.settle();
    EXPECT_EQ(done, std::vector<std::string>{""});
    EXPECT_EQ(f.connection->home.has_value(), c.recorded);
    EXPECT_EQ(f.connection->homepage, c.recorded ? c.url : "");
  }
}

TEST(ConnectionEvents, InvalidHomepageEndsTheAttempt) {
  Fixture f;
  std::vector<std::string> done;
  auto connect = std::make_shared<tc::Connect>(
      tc::Connect{f.connection, [&](const std::string& error) { done.push_back(error); }});
  tc::homepage_received(connect, homepage_event("ftp://example.com/", "/etc/homepage"));
  f.settle();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].rfind("Invalid homepage in /etc/homepage", 0), 0u) << done[0];
}

TEST(ConnectionEvents, HomeApplicationReplies) {
  struct Case {
    std::string reply;
    std::string socket;  // expected address socket (its URL is the browser's http form)
    std::string error;
  };
  const std::string socket = "/run/user/1000/org.toveldunes.TovelDunes";
  const std::vector<Case> cases = {
      {"  " + socket + "\r\n", socket, ""},
      {"/run/user/1000/other.sock", "", "Tovel Dunes returned an invalid socket path."},
      {"relative/org.toveldunes.TovelDunes", "", "Tovel Dunes returned an invalid socket path."},
      {"\\\\.\\pipe\\org.toveldunes.toveldunes.s-1-x-not-a-sid", "", "Tovel Dunes returned an invalid pipe path."},
      {"\\\\.\\pipe\\something.else", "", "Tovel Dunes returned an invalid pipe path."},
      {" \r\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Fixture f;
    int calls = 0;
    tc::Address address;
    std::string error;
    auto home = std::make_shared<tc::Home>(tc::Home{f.connection, [&](const tc::Address& a, const std::string& e) {
                                                      ++calls;
                                                      address = a;
                                                      error = e;
                                                    }});
    tc::home_found(home, helper_reply(c.reply));
    f.settle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(address.socket, c.socket);
    EXPECT_EQ(address.url.empty(), c.socket.empty());
    EXPECT_EQ(address.url.find(".unix.tovelssh.localhost/") != std::string::npos, !c.socket.empty());
    EXPECT_EQ(error, c.error);
    if (!c.socket.empty()) {
      EXPECT_EQ(f.connection->home_socket, socket);
    }
  }
}

TEST(ConnectionEvents, PassphraseFailureIsFlaggedOnlyForItsCode) {
  for (const int code : {10, 11}) {
    Fixture f;
    std::string failure;
    auto connect = std::make_shared<tc::Connect>(
        tc::Connect{f.connection, [&](const std::string& error) { failure = error; }});
    TovelSSHError error{};
    error.domain = TOVELSSH_ERROR_DOMAIN_SSH;
    error.code = code;
    error.message = "Login failed.";
    error.message_length = 13;
    tc::session_ready(connect, error);
    f.settle();
    EXPECT_EQ(failure, "Login failed.");
    EXPECT_EQ(f.connection->passphrase_failed, code == 10);
  }
}

TEST(ConnectionEvents, CloseCallbacksRunOnceClosedInCallOrder) {
  Fixture f;
  std::vector<int> order;
  f.connection->close([&] { order.push_back(1); });
  f.connection->close([&] { order.push_back(2); });
  EXPECT_TRUE(f.connection->closing);
  EXPECT_TRUE(order.empty());
  f.settle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  f.connection->close([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ConnectionEvents, RequestsWhileClosing) {
  Fixture f;
  f.connection->close(nullptr);
  std::string command_error;
  f.connection->run_command("true", "", [&](const tc::CommandResult& result, const std::string& error) {
    EXPECT_TRUE(result.output.empty());
    command_error = error;
  });
  EXPECT_EQ(command_error, "Could not submit the SSH request.");
  bool icon_answered = false;
  f.connection->endpoint_icon("tcp", "localhost", 80, [&](const std::string& icon) {
    EXPECT_TRUE(icon.empty());
    icon_answered = true;
  });
  EXPECT_TRUE(icon_answered);
  bool home_called = false;
  f.connection->find_home([&](const tc::Address&, const std::string&) { home_called = true; });
  f.settle();
  EXPECT_FALSE(home_called);
  EXPECT_TRUE(f.connection->pending.empty());
}

}  // namespace
