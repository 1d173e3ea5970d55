// The relay between a browser connection and an app on this PC: its
// silence limits (an answer that takes longer than the browser's receive
// time-out still arrives whole, a browser that stops within its request is
// let go), the heads an app on a pipe and the page see, and upgrades. Socket
// pairs stand for the browser and the app; the browser socket's receive
// time-out is made short, as the proxy sets it long. What the browser gets
// is read back with the message layer the relay writes it by.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tc/http_relay.hpp"
#include "tc/pipe_rules.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto browser_limit = 250ms;

void set_receive_limit(int socket, std::chrono::microseconds limit) {
  const timeval value{static_cast<time_t>(limit.count() / 1000000), static_cast<suseconds_t>(limit.count() % 1000000)};
  ASSERT_EQ(::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value), 0);
}

void send_text(int socket, const std::string& text) {
  ASSERT_EQ(::send(socket, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything until the end of the stream (or a generous limit, so that a
// broken relay fails the test instead of hanging it).
std::string read_to_end(int socket) {
  set_receive_limit(socket, 30s);
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t got = ::recv(socket, block, sizeof block, 0);
    if (got <= 0) break;
    text.append(block, static_cast<std::size_t>(got));
  }
  return text;
}

// Reads what the relay wrote to the app until a head is complete.
std::string read_head(int socket) {
  set_receive_limit(socket, 30s);
  std::string text;
  char c = 0;
  while (text.find("\r\n\r\n") == std::string::npos && ::recv(socket, &c, 1, 0) == 1) text.push_back(c);
  return text;
}

// Exactly `count` bytes, or what came before the end.
std::string read_exactly(int socket, std::size_t count) {
  set_receive_limit(socket, 30s);
  std::string text;
  char c = 0;
  while (text.size() < count && ::recv(socket, &c, 1, 0) == 1) text.push_back(c);
  return text;
}

// One answer as the browser reads it: its head's start line and fields, its
// body with the framing removed.
struct Answer {
  unsigned status = 0;
  std::string fields;  // "Name: value\n" each
  std::string body;
  bool whole = false;
};

Answer read_answer(int socket) {
  Answer answer;
  const TovelSSHHTTPReadHandler handler{
      [](void* context, const TovelSSHHTTPHeadInfo* head) {
        auto* out = static_cast<Answer*>(context);
        if (head->status < 200 && head->status != 101) return static_cast<int>(TOVELSSH_HTTP_GO_ON);
        out->status = head->status;
        for (std::size_t i = 0; i < head->field_count; ++i)
          out->fields += std::string(head->fields[i].name, head->fields[i].name_length) + ": " +
                         std::string(head->fields[i].value, head->fields[i].value_length) + "\n";
        return static_cast<int>(TOVELSSH_HTTP_GO_ON);
      },
      [](void* context, const char* bytes, std::size_t length) {
        static_cast<Answer*>(context)->body.append(bytes, length);
        return static_cast<int>(TOVELSSH_HTTP_GO_ON);
      },
      nullptr};
  TovelSSHHTTPReader* reader = tovelssh_http_reader_create(false, &handler, &answer);
  set_receive_limit(socket, 30s);
  char c = 0;
  // A byte at a time: nothing after the answer is taken from the socket.
  while (!answer.whole && ::recv(socket, &c, 1, 0) == 1) {
    std::size_t taken = 0;
    const int read = tovelssh_http_read(reader, &c, 1, &taken);
    if (read == TOVELSSH_HTTP_READ_FAILED) break;
    answer.whole = read == TOVELSSH_HTTP_READ_END || read == TOVELSSH_HTTP_READ_SWITCHED;
  }
  if (!answer.whole) answer.whole = tovelssh_http_read_eof(reader) == TOVELSSH_HTTP_READ_END;
  tovelssh_http_reader_free(reader);
  return answer;
}

struct RelayBench {
  int browser[2] = {-1, -1};  // the relay's end, the test's browser
  int app[2] = {-1, -1};      // the relay's end, the test's app
  tc::RequestJudge judge;
  tc::AppDestination destination{"app", 80, false};
  std::thread relay;
  std::atomic<bool> ended{false};

  RelayBench() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, browser), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app), 0);
    set_receive_limit(browser[0], browser_limit);
    // By default every request passes; a test's judge refuses what it must.
    judge = [this](const TovelSSHHTTPHeadInfo& head, bool) {
      tc::RequestVerdict verdict;
      verdict.path.assign(head.target, head.target_length);
      verdict.destination = destination;
      return verdict;
    };
  }
  ~RelayBench() {
    if (relay.joinable()) {
      ::shutdown(browser[1], SHUT_RDWR);
      ::shutdown(app[1], SHUT_RDWR);
      relay.join();
    }
    for (const int fd : {browser[0], browser[1], app[0], app[1]}) ::close(fd);
  }
  void start(const std::string& first) {
    relay = std::thread([this, first] {
      tc::relay_http(browser[0], judge, nullptr, tc::RelayOptions{}, first, app[0]);
      ended = true;
    });
  }
};

const std::string request = "GET /events HTTP/1.1\r\nHost: app\r\n\r\n";

TEST(HttpRelay, AnswersLongerThanTheBrowserSilenceArriveWhole) {
  struct Case {
    const char* name;
    int pieces;                      // sent one after another...
    std::chrono::milliseconds wait;  // ...this long apart, the first one too
  };
  // Each answer takes four times the browser's silence limit or more.
  const Case cases[] = {
      {"event stream", 10, 100ms},
      {"long poll", 1, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench bench;
    bench.start(request);
    EXPECT_EQ(read_head(bench.app[1]), "GET /events HTTP/1.1\r\nHost: app\r\n\r\n");
    std::string expected;
    std::thread app([&] {
      send_text(bench.app[1], "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      for (int i = 0; i < c.pieces; ++i) {
        std::this_thread::sleep_for(c.wait);
        send_text(bench.app[1], "data: " + std::to_string(i) + "\n\n");
      }
      ::shutdown(bench.app[1], SHUT_WR);
    });
    for (int i = 0; i < c.pieces; ++i) expected += "data: " + std::to_string(i) + "\n\n";
    const Answer answer = read_answer(bench.browser[1]);
    EXPECT_TRUE(answer.whole);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.fields, "Content-Type: text/event-stream\nTransfer-Encoding: chunked\nConnection: close\n");
    EXPECT_EQ(answer.body, expected);
    app.join();
  }
}

// The browser waits for the answer to its upgrade request without a word:
// an app that takes longer than the browser's silence limit to switch still
// gets its conversation.
TEST(HttpRelay, AnUpgradeAnsweredLateStillSwitches) {
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: app\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string rebuilt = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  RelayBench bench;
  bench.start(upgrade);
  EXPECT_EQ(read_head(bench.app[1]),
            "GET /ws HTTP/1.1\r\nHost: app\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  std::this_thread::sleep_for(4 * browser_limit);
  send_text(bench.app[1], switched);
  EXPECT_EQ(read_exactly(bench.browser[1], rebuilt.size()), rebuilt);
  send_text(bench.browser[1], "\x81\x02hi");
  EXPECT_EQ(read_exactly(bench.app[1], 4), "\x81\x02hi");
  send_text(bench.app[1], "\x81\x03you");
  EXPECT_EQ(read_exactly(bench.browser[1], 5), "\x81\x03you");
}

// Bytes the app sends after a whole answer while the browser, keeping the
// connection, has asked nothing more (a second answer, a body after a HEAD
// answer): the relay ends the connection by itself.
TEST(HttpRelay, BytesNobodyAskedForEndTheConnection) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    std::string unasked;
  };
  const Case cases[] = {
      {"a second answer", request, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a body after a HEAD answer", "HEAD /events HTTP/1.1\r\nHost: app\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench bench;
    bench.start(c.request);
    read_head(bench.app[1]);
    send_text(bench.app[1], c.answer);
    if (c.request.starts_with("HEAD")) {
      EXPECT_EQ(read_head(bench.browser[1]).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    } else {
      const Answer answer = read_answer(bench.browser[1]);
      EXPECT_TRUE(answer.whole);
      EXPECT_EQ(answer.body, "ok");
    }
    send_text(bench.app[1], c.unasked);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!bench.ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(bench.ended);
    EXPECT_EQ(read_to_end(bench.browser[1]), "");
  }
}

TEST(HttpRelay, BrowserThatStopsWithinItsRequestIsLetGo) {
  RelayBench bench;
  // Ten body bytes announced, three sent, and then nothing.
  bench.start("POST /upload HTTP/1.1\r\nHost: app\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_NE(read_head(bench.app[1]).find("Content-Length: 10"), std::string::npos);
  // The relay gives up by itself and closes the browser's connection.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!bench.ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(bench.ended);
  EXPECT_EQ(read_to_end(bench.browser[1]), "");
}

// A pipe app is addressed as localhost; the page keeps its pipe host name,
// and an answer that names localhost (a redirect) names the page's host.
TEST(HttpRelay, AppsSeeLocalhostAndTheirRedirectsStayOnThePipe) {
  const std::string page = "5c5c2e5c706970655c6a757079746572.pipe.tovelcove.invalid";
  RelayBench bench;
  bench.destination = {page, 80, true};
  bench.start("POST /login HTTP/1.1\r\nHost: " + page + "\r\nOrigin: http://" + page + "\r\nReferer: http://" +
              page + "/login?next=%2F\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(read_head(bench.app[1]),
            "POST /login HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nReferer: "
            "http://localhost/login?next=%2F\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(read_exactly(bench.app[1], 2), "ok");
  // An interim answer, then the redirect, sent in pieces that split the heads.
  const std::string answer =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: http://localhost/tree\r\nContent-Location: "
      "http://localhost:8888/x\r\nContent-Length: 27\r\n\r\nLocation: http://localhost/";
  for (std::size_t at = 0; at < answer.size(); at += 7) send_text(bench.app[1], answer.substr(at, 7));
  EXPECT_EQ(read_exactly(bench.browser[1], 25), "HTTP/1.1 100 Continue\r\n\r\n");
  const Answer redirect = read_answer(bench.browser[1]);
  EXPECT_EQ(redirect.status, 302u);
  EXPECT_EQ(redirect.fields, "Location: http://" + page +
                                 "/tree\nContent-Location: http://localhost:8888/x\nTransfer-Encoding: chunked\n");
  EXPECT_EQ(redirect.body, "Location: http://localhost/");
}

// An upgrade the app allows turns the connection into a raw conversation;
// one it refuses, on a connection it keeps, leaves the next request to be
// judged like any other.
TEST(HttpRelay, AnUpgradeTurnsRawOnlyWhenTheAppSwitches) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: app\r\nOrigin: http://app\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string cross_site = "POST /delete HTTP/1.1\r\nHost: app\r\nOrigin: http://other.example\r\n"
                                 "Content-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    unsigned status;      // of the answer the browser reads
    bool reaches;         // whether the cross-site request then reaches the app
  };
  const Case cases[] = {
      {"switched", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 101, true},
      {"refused and kept", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 403, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench bench;
    bench.judge = [&bench](const TovelSSHHTTPHeadInfo& head, bool) {
      tc::RequestVerdict verdict;
      const TovelSSHHTTPField* origin = tovelssh_http_field(head.fields, head.field_count, "origin", nullptr);
      if (origin == nullptr || std::string_view(origin->value, origin->value_length) != "http://app") {
        verdict.kind = tc::RequestVerdict::refuse;
        verdict.answer = tc::pipe_refusal_response(403);
        return verdict;
      }
      verdict.path.assign(head.target, head.target_length);
      verdict.destination = bench.destination;
      return verdict;
    };
    bench.start(upgrade);
    EXPECT_NE(read_head(bench.app[1]), "");
    send_text(bench.app[1], c.answer);
    EXPECT_EQ(read_answer(bench.browser[1]).status, c.status);
    send_text(bench.browser[1], cross_site);
    if (c.reaches) {
      EXPECT_EQ(read_exactly(bench.app[1], cross_site.size()), cross_site);
      continue;
    }
    EXPECT_EQ(read_answer(bench.browser[1]).status, 403u);
    bench.relay.join();
    char left[64];
    EXPECT_EQ(::recv(bench.app[1], left, sizeof left, MSG_DONTWAIT), -1) << "the app got the refused request";
  }
}

}  // namespace
