// The relay's silence limits: an answer that takes longer than the browser's
// receive time-out still arrives whole, while a browser that stops within
// its request is let go. Socket pairs stand for the browser and the pipe; the
// browser socket's receive time-out is made short, as the proxy sets it long.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tc/pipe_relay.hpp"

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

// Reads what the relay wrote to the app until the request head is complete.
std::string read_head(int socket) {
  set_receive_limit(socket, 30s);
  std::string text;
  char c = 0;
  while (text.find("\r\n\r\n") == std::string::npos && ::recv(socket, &c, 1, 0) == 1) text.push_back(c);
  return text;
}

struct RelayBench {
  int browser[2] = {-1, -1};  // the relay's end, the test's browser
  int pipe[2] = {-1, -1};     // the relay's end, the test's app
  tc::PipeHttpFilter filter;
  std::thread relay;
  std::atomic<bool> ended{false};

  RelayBench() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, browser), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe), 0);
    set_receive_limit(browser[0], browser_limit);
    filter.permissive = true;
  }
  ~RelayBench() {
    if (relay.joinable()) {
      ::shutdown(browser[1], SHUT_RDWR);
      ::shutdown(pipe[1], SHUT_RDWR);
      relay.join();
    }
    for (const int fd : {browser[0], browser[1], pipe[0], pipe[1]}) ::close(fd);
  }
  void start(const std::string& first) {
    relay = std::thread([this, first] {
      tc::relay_pipe_http(browser[0], pipe[0], first, &filter);
      ended = true;
    });
  }
};

const std::string request = "GET /events HTTP/1.1\r\nHost: app\r\nConnection: close\r\n\r\n";
const std::string answer_head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

TEST(PipeRelay, AnswersLongerThanTheBrowserSilenceArriveWhole) {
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
    EXPECT_EQ(read_head(bench.pipe[1]), request);
    std::string expected = answer_head;
    std::thread app([&] {
      send_text(bench.pipe[1], answer_head);
      for (int i = 0; i < c.pieces; ++i) {
        std::this_thread::sleep_for(c.wait);
        const std::string piece = "data: " + std::to_string(i) + "\n\n";
        send_text(bench.pipe[1], piece);
      }
      ::shutdown(bench.pipe[1], SHUT_WR);
    });
    for (int i = 0; i < c.pieces; ++i) expected += "data: " + std::to_string(i) + "\n\n";
    EXPECT_EQ(read_to_end(bench.browser[1]), expected);
    app.join();
  }
}

// The browser waits for the answer to its upgrade request without a word:
// an app that takes longer than the browser's silence limit to switch still
// gets its conversation.
TEST(PipeRelay, AnUpgradeAnsweredLateStillSwitches) {
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: app\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  RelayBench bench;
  bench.start(upgrade);
  EXPECT_EQ(read_head(bench.pipe[1]), upgrade);
  std::this_thread::sleep_for(4 * browser_limit);
  send_text(bench.pipe[1], switched);
  std::string answer;
  char byte = 0;
  set_receive_limit(bench.browser[1], 30s);
  while (answer.size() < switched.size() && ::recv(bench.browser[1], &byte, 1, 0) == 1) answer.push_back(byte);
  EXPECT_EQ(answer, switched);
  send_text(bench.browser[1], "\x81\x02hi");
  std::string frame;
  set_receive_limit(bench.pipe[1], 30s);
  while (frame.size() < 4 && ::recv(bench.pipe[1], &byte, 1, 0) == 1) frame.push_back(byte);
  EXPECT_EQ(frame, "\x81\x02hi");
}

TEST(PipeRelay, BrowserThatStopsWithinItsRequestIsLetGo) {
  RelayBench bench;
  // Ten body bytes announced, three sent, and then nothing.
  bench.start("POST /upload HTTP/1.1\r\nHost: app\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc");
  EXPECT_NE(read_head(bench.pipe[1]).find("Content-Length: 10"), std::string::npos);
  // The relay gives up by itself and closes the browser's connection.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!bench.ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(bench.ended);
  EXPECT_EQ(read_to_end(bench.browser[1]), "");
}

// A pipe app is addressed as localhost; the page keeps its pipe host name,
// and an answer that names localhost (a redirect) names the page's host.
TEST(PipeRelay, AppsSeeLocalhostAndTheirRedirectsStayOnThePipe) {
  const std::string page = "lroc4xdqnfygkxdbobya.pipe.tovelssh.localhost";
  RelayBench bench;
  bench.filter.origin_check = [](std::string_view) { return true; };
  bench.filter.page_host = page;
  bench.start("POST /login HTTP/1.1\r\nHost: " + page + "\r\nOrigin: http://" + page + "\r\nReferer: http://" +
              page + "/login?next=%2F\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_EQ(read_head(bench.pipe[1]),
            "POST /login HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nReferer: "
            "http://localhost/login?next=%2F\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  // An interim answer, then the redirect, sent in pieces that split the heads.
  const std::string answer =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: http://localhost/tree\r\nContent-Location: "
      "http://localhost:8888/x\r\nContent-Length: 24\r\nConnection: close\r\n\r\nLocation: http://localhost/";
  for (std::size_t at = 0; at < answer.size(); at += 7) send_text(bench.pipe[1], answer.substr(at, 7));
  ::shutdown(bench.pipe[1], SHUT_WR);
  EXPECT_EQ(read_to_end(bench.browser[1]),
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: http://" + page +
                "/tree\r\nContent-Location: http://localhost:8888/x\r\nContent-Length: 24\r\nConnection: "
                "close\r\n\r\nLocation: http://localhost/");
}

// An upgrade the app allows turns the connection into a raw conversation;
// one it refuses, on a connection it keeps, leaves the next request to be
// judged like any other.
TEST(PipeRelay, AnUpgradeTurnsRawOnlyWhenTheAppSwitches) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: app\r\nOrigin: http://app\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::string next;      // what the browser sends once it has the answer
    std::string reaches;   // what of it reaches the app ("": nothing)
    std::string refusal;   // the start of the relay's answer to it ("": none)
  };
  const std::string cross_site = "POST /delete HTTP/1.1\r\nHost: app\r\nOrigin: http://other.example\r\n"
                                 "Content-Length: 0\r\n\r\n";
  const Case cases[] = {
      {"switched", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", cross_site, cross_site, ""},
      {"refused and kept", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", cross_site, "",
       "HTTP/1.1 403 Forbidden\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench bench;
    bench.filter.permissive = false;
    bench.filter.origin_check = [](std::string_view origin) { return origin == "http://app"; };
    bench.start(upgrade);
    EXPECT_EQ(read_head(bench.pipe[1]), upgrade);
    send_text(bench.pipe[1], c.answer);
    std::string answer;
    char byte = 0;
    set_receive_limit(bench.browser[1], 30s);
    while (answer.size() < c.answer.size() && ::recv(bench.browser[1], &byte, 1, 0) == 1) answer.push_back(byte);
    EXPECT_EQ(answer, c.answer);
    send_text(bench.browser[1], c.next);
    if (c.reaches.empty()) {
      EXPECT_EQ(read_to_end(bench.browser[1]).rfind(c.refusal, 0), 0u);
      bench.relay.join();
      char left[64];
      EXPECT_EQ(::recv(bench.pipe[1], left, sizeof left, MSG_DONTWAIT), -1) << "the app got the refused request";
    } else {
      std::string reached;
      set_receive_limit(bench.pipe[1], 30s);
      while (reached.size() < c.reaches.size() && ::recv(bench.pipe[1], &byte, 1, 0) == 1) reached.push_back(byte);
      EXPECT_EQ(reached, c.reaches);
    }
  }
}

}  // namespace
