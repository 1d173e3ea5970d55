// The request filter in front of pipe apps: what reaches the app and what is
// refused, checked with a socket pair standing for the pipe.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tc/local_worker.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/pipe_relay.hpp"
#include "tc/text.hpp"

namespace {

// A filter whose pipe is one end of a socket pair; the test reads the other.
struct FilterBench {
  int ends[2] = {-1, -1};
  tc::PipeHttpFilter filter;
  std::atomic<int> upgrade_answer{-1};  // what the relay reads of the app's answer

  explicit FilterBench(bool permissive = true, bool sniff = false, tc::OriginCheck check = {}) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    filter.pipe = ends[0];
    filter.upgrade_answer = &upgrade_answer;
    filter.permissive = permissive;
    filter.sniff = sniff;
    filter.origin_check = std::move(check);
  }
  ~FilterBench() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  int feed(const std::string& bytes) { return filter.feed(bytes.data(), bytes.size()); }
  std::string delivered() {
    std::string out;
    char block[65536];
    for (;;) {
      const ssize_t got = ::recv(ends[1], block, sizeof block, MSG_DONTWAIT);
      if (got <= 0) break;
      out.append(block, static_cast<std::size_t>(got));
    }
    return out;
  }
};

std::string get(const std::string& headers, const std::string& method = "GET") {
  return method + " / HTTP/1.1\r\nHost: app\r\n" + headers + "\r\n";
}

TEST(PipeFilter, OriginAndFetchMetadataDecide) {
  const auto allow_same = [](std::string_view origin) { return origin == "http://same.example"; };
  struct Case {
    const char* name;
    std::string request;
    bool permissive;
    int status;
  };
  const Case cases[] = {
      {"cross-site no-cors GET", get("Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"), true, 403},
      {"navigation to a document", get("Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"), false, 0},
      {"POST from a refused origin", get("Origin: http://other.example\r\nContent-Length: 0\r\n", "POST"), true, 403},
      {"POST from a refused origin as a navigation",
       get("Origin: http://other.example\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", "POST"), true, 403},
      {"same-origin POST", get("Origin: http://other.example\r\nSec-Fetch-Site: same-origin\r\n", "POST"), false, 0},
      {"allowed origin", get("Origin: http://same.example\r\n", "POST"), false, 0},
      {"allowed referer", get("Referer: HTTP://Same.Example/page?x\r\nSec-Fetch-Site: cross-site\r\n", "POST"), false, 0},
      {"user-typed GET", get("Sec-Fetch-Site: none\r\n"), false, 0},
      {"GET without metadata, strict", get(""), false, 0},
      {"POST without metadata, permissive", get("Content-Length: 0\r\n", "POST"), true, 0},
      {"POST without metadata, strict", get("Content-Length: 0\r\n", "POST"), false, 403},
      {"WebSocket from a refused origin", get("Origin: http://other.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"), true, 403},
      {"two Origin headers", get("Origin: http://same.example\r\nOrigin: http://same.example\r\n"), true, 403},
      {"equal lengths twice", get("Content-Length: 0\r\nContent-Length: 0\r\n"), true, 0},
      {"different lengths", get("Content-Length: 1\r\nContent-Length: 2\r\n"), true, 400},
      {"gzip, chunked", get("Transfer-Encoding: gzip, chunked\r\n"), true, 400},
      {"chunked with a length", get("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), true, 400},
      {"19-digit length", get("Content-Length: 1234567890123456789\r\n"), true, 400},
      {"CONNECT", "CONNECT app:80 HTTP/1.1\r\n\r\n", true, 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", true, 400},
      {"folded line", get(" folded: yes\r\n"), true, 400},
      {"lone LF", "GET / HTTP/1.1\nHost: app\r\n\r\n", true, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterBench bench(c.permissive, false, allow_same);
    EXPECT_EQ(bench.feed(c.request), c.status);
    EXPECT_EQ(bench.delivered(), c.status == 0 ? c.request : "");
  }
}

TEST(PipeFilter, FollowsFramingToEveryHead) {
  FilterBench bench(false);
  // A chunked upload split at awkward places, then a second request that is refused.
  const std::string first = "POST /up HTTP/1.1\r\nSec-Fetch-Site: same-origin\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string second = get("Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n");
  const std::string stream = first + second;
  int status = 0;
  for (std::size_t i = 0; i < stream.size() && status == 0; i += 7) status = bench.feed(stream.substr(i, 7));
  EXPECT_EQ(status, 403);
  EXPECT_EQ(bench.delivered(), first);

  // A body that looks like a refused head is only a body.
  FilterBench body(false);
  const std::string smuggled = get("Content-Length: 40\r\nSec-Fetch-Site: same-origin\r\n", "POST") +
                               get("Sec-Fetch-Site: cross-site\r\n", "PUT").substr(0, 40);
  EXPECT_EQ(body.feed(smuggled), 0);
  EXPECT_EQ(body.delivered(), smuggled);

  for (const auto& [name, chunk_line] : {std::pair{"sixteen digits", std::string("0000000000000001\r\n")},
                                         std::pair{"8193-byte line", std::string(8193, 'a') + "\r\n"},
                                         std::pair{"extension first", std::string(";x\r\n")}}) {
    SCOPED_TRACE(name);
    FilterBench chunked;
    EXPECT_EQ(chunked.feed(get("Transfer-Encoding: chunked\r\n", "POST") + chunk_line), 400);
  }
}

TEST(PipeFilter, HeadSizeLimits) {
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  const auto head_of = [&](std::size_t total) { return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n"; };
  FilterBench exact;
  EXPECT_EQ(exact.feed(head_of(65536)), 0);
  FilterBench over;
  EXPECT_EQ(over.feed(head_of(65537)), 431);
  FilterBench endless;
  EXPECT_EQ(endless.feed(start + std::string(65537, 'a')), 431);
}

TEST(PipeFilter, SniffPassesOtherProtocolsRaw) {
  FilterBench tls(true, true);
  const std::string record("\x16\x03\x01\x00\x05hello GET / HTTP/1.1\r\n\r\n", 30);
  EXPECT_EQ(tls.feed(record), 0);
  EXPECT_EQ(tls.filter.state, tc::PipeHttpFilter::raw);
  EXPECT_EQ(tls.delivered(), record);

  FilterBench word(true, true);
  EXPECT_EQ(word.feed(std::string(65, 'A')), 0);
  EXPECT_EQ(word.filter.state, tc::PipeHttpFilter::raw);

  FilterBench http(true, true);
  EXPECT_EQ(http.feed("GE"), 0);
  EXPECT_EQ(http.delivered(), "");
  EXPECT_EQ(http.feed("T / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), 0);
  EXPECT_EQ(http.filter.state, tc::PipeHttpFilter::head);
}

// An allowed upgrade turns the rest of the stream raw once the app has
// switched; an app that answers otherwise and keeps the connection gets the
// next request read and judged like any other, and a client that speaks
// before the answer is refused.
TEST(PipeFilter, AllowedUpgradeMakesTheRestRawOnceTheAppSwitched) {
  const std::string upgrade = get("Origin: http://app\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n");
  FilterBench bench(false, false, [](std::string_view origin) { return origin == "http://app"; });
  EXPECT_EQ(bench.feed(upgrade), 0);
  EXPECT_EQ(bench.filter.state, tc::PipeHttpFilter::upgrade_pending);
  EXPECT_EQ(bench.upgrade_answer.load(), 0) << "the relay is asked to read the answer";
  bench.upgrade_answer = 101;
  EXPECT_EQ(bench.feed("\x81\x05"), 0);
  EXPECT_EQ(bench.filter.state, tc::PipeHttpFilter::raw);
  EXPECT_EQ(bench.feed("CONNECT anything\r\n\r\n"), 0);
  EXPECT_EQ(bench.delivered(), upgrade + "\x81\x05" + "CONNECT anything\r\n\r\n");

  FilterBench refused(false, false, [](std::string_view origin) { return origin == "http://app"; });
  EXPECT_EQ(refused.feed(upgrade), 0);
  refused.upgrade_answer = 403;
  EXPECT_EQ(refused.feed(get("Origin: http://other.example\r\nContent-Length: 0\r\n", "POST")), 403);
  EXPECT_EQ(refused.delivered(), upgrade);

  FilterBench early(false, false, [](std::string_view origin) { return origin == "http://app"; });
  EXPECT_EQ(early.feed(upgrade + "\x81\x05"), 400);
  EXPECT_EQ(early.delivered(), upgrade);
}

// An upgrade request may carry a body (an h2c upgrade of a POST): the body
// is read as one, whatever it looks like, and the switch comes after it. A
// body that looks like a request head is never taken for one, so the filter
// reads the stream as the app does.
TEST(PipeFilter, AnUpgradeRequestsBodyComesBeforeTheSwitch) {
  const std::string looks_like_a_head = "POST /delete HTTP/1.1\r\nHost: app\r\nOrigin: http://other.example\r\n\r\n";
  const std::string chunked_body = "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n";
  const std::string upgrade = "POST / HTTP/1.1\r\nHost: app\r\nOrigin: http://app\r\nUpgrade: h2c\r\n"
                              "Connection: Upgrade, HTTP2-Settings\r\n";
  const std::string cross_site = get("Origin: http://other.example\r\nContent-Length: 0\r\n", "POST");
  struct Case {
    const char* name;
    std::string request;  // head and body
    int answer;           // the app's status once the body is in
    std::string next;     // what the client sends then
    int status;           // the filter's answer to it
    bool delivered;       // whether it reaches the app
  };
  const Case cases[] = {
      {"a body that looks like a head, refused upgrade",
       upgrade + "Content-Length: " + std::to_string(looks_like_a_head.size()) + "\r\n\r\n" + looks_like_a_head,
       400, cross_site, 403, false},
      {"a body that looks like a head, switched",
       upgrade + "Content-Length: " + std::to_string(looks_like_a_head.size()) + "\r\n\r\n" + looks_like_a_head,
       101, std::string("\x00\x00\x00\x04\x04", 5), 0, true},
      {"chunked body, refused upgrade", upgrade + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body, 200,
       cross_site, 403, false},
      {"chunked body, switched", upgrade + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body, 101, "PRI * HTTP/2.0",
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterBench bench(false, false, [](std::string_view origin) { return origin == "http://app"; });
    // The body is sent on at once, before the app's answer, and in pieces.
    for (std::size_t at = 0; at < c.request.size(); at += 9) EXPECT_EQ(bench.feed(c.request.substr(at, 9)), 0);
    EXPECT_EQ(bench.filter.state, tc::PipeHttpFilter::upgrade_pending);
    EXPECT_EQ(bench.upgrade_answer.load(), 0);
    bench.upgrade_answer = c.answer;
    EXPECT_EQ(bench.feed(c.next), c.status);
    EXPECT_EQ(bench.delivered(), c.request + (c.delivered ? c.next : ""));
  }
}

TEST(PipeFilter, TheUpgradeAnswerIsTheFirstFinalOne) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int status;  // after the last piece
  };
  const Case cases[] = {
      {"switched", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x00"}, 101},
      {"head in pieces", {"HTTP/1.1 10", "1 Switching\r\n", "\r\n"}, 101},
      {"not yet whole", {"HTTP/1.1 101 Switching Protocols\r\n"}, 0},
      {"refused", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, 403},
      {"interim first", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching\r\n\r\n"}, 101},
      {"early hints then a page", {"HTTP/1.1 103 Early Hints\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"}, 200},
      {"no HTTP", {"SSH-2.0-x\r\n\r\n"}, 502},
      {"endless head", {std::string(65537, 'a')}, 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tc::UpgradeAnswerWatch watch;
    int status = 0;
    for (const std::string& piece : c.pieces) status = watch.feed(piece.data(), piece.size());
    EXPECT_EQ(status, c.status);
  }
}

TEST(PipeFilter, RefusalResponses) {
  const std::string blocked = tc::pipe_refusal_response(403);
  const auto body = blocked.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(blocked.size() - body - 4, 344u);
  EXPECT_EQ(blocked.substr(0, body + 4),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 344\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(tc::pipe_refusal_response(431).substr(0, 46), "HTTP/1.1 431 Request Header Fields Too Large\r\n");
  EXPECT_NE(tc::pipe_refusal_response(400).find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(PipeOrigins, SameOwnerOrRootOnly) {
  const std::string mine = tc::encode_pipe_host("\\\\.\\pipe\\mine");
  const std::string root = tc::encode_pipe_host("\\\\.\\pipe\\system.s-1-5-18");
  const std::string other = tc::encode_pipe_host("\\\\.\\pipe\\theirs.s-1-22-1-4242");
  const std::string me = tc::process_user_sid();
  EXPECT_TRUE(tc::pipe_origin_allowed("http://" + mine, me));
  EXPECT_TRUE(tc::pipe_origin_allowed("HTTP://" + mine + ":80", me));
  EXPECT_TRUE(tc::pipe_origin_allowed("http://" + root, me));
  EXPECT_FALSE(tc::pipe_origin_allowed("http://" + other, me));
  EXPECT_TRUE(tc::pipe_origin_allowed("http://" + other, "S-1-22-1-4242"));
  EXPECT_FALSE(tc::pipe_origin_allowed("https://" + mine, me));
  EXPECT_FALSE(tc::pipe_origin_allowed("http://" + mine + ":8080", me));
  EXPECT_FALSE(tc::pipe_origin_allowed("http://localhost", me));
  EXPECT_FALSE(tc::pipe_origin_allowed("http://[::1]", me));
}

TEST(LocalCredentials, BasicTextAndComparison) {
  EXPECT_EQ(tc::basic_credentials("user", "pa:ss"), "Basic dXNlcjpwYTpzcw==");
  EXPECT_EQ(tc::basic_credentials("ab", ""), "Basic YWI6");
  EXPECT_TRUE(tc::same_secret("Basic YWI6", "Basic YWI6"));
  EXPECT_FALSE(tc::same_secret("Basic YWI6", "Basic YWI7"));
  EXPECT_FALSE(tc::same_secret("Basic YWI6", "Basic YWI6 "));
  EXPECT_FALSE(tc::same_secret("", "x"));
}

}  // namespace

namespace {

// With a whole-request rule (the loopback rule of a tunnel), every request of
// a kept connection is judged by it alone: one that passes reaches the app,
// the next one refused is answered with the page given, and a passed
// upgrade turns the rest of the stream raw.
TEST(PipeFilter, AWholeRequestRuleJudgesEveryRequest) {
  FilterBench bench;
  std::vector<std::string> seen;
  bench.filter.request_check = [&seen](std::string_view method, const tc::HeaderFields& fields, bool upgrade) {
    std::string line(method);
    for (const auto& [name, value] : fields) line += " " + std::string(name) + "=" + std::string(value);
    seen.push_back(line + (upgrade ? " upgrade" : ""));
    for (const auto& [name, value] : fields)
      if (tc::header_name_is(name, "origin")) return value == "http://localhost:3000";
    return method == "GET";
  };
  bench.filter.blocked_page = "blocked here";
  const std::string first = get("Origin: http://localhost:3000\r\nContent-Length: 2\r\n", "POST") + "hi";
  const std::string second = get("Origin:  https://attacker.example \r\n", "POST");
  EXPECT_EQ(bench.feed(first + second), 403);
  EXPECT_EQ(bench.delivered(), first);
  EXPECT_EQ(seen, (std::vector<std::string>{"POST Host=app Origin=http://localhost:3000 Content-Length=2",
                                            "POST Host=app Origin=https://attacker.example"}));
  const std::string refusal = tc::pipe_refusal_response(403, bench.filter.blocked_page);
  EXPECT_NE(refusal.find("Content-Length: 12\r\nConnection: close\r\n\r\nblocked here"), std::string::npos) << refusal;

  FilterBench upgraded;
  upgraded.filter.request_check = [](std::string_view, const tc::HeaderFields&, bool upgrade) { return upgrade; };
  const std::string ws = get("Upgrade: websocket\r\nConnection: Upgrade\r\n");
  EXPECT_EQ(upgraded.feed(ws), 0);
  upgraded.upgrade_answer = 101;
  EXPECT_EQ(upgraded.feed("\x81\x02hi"), 0);
  EXPECT_EQ(upgraded.delivered(), ws + "\x81\x02hi");
  // Without an Upgrade field the same rule refuses (the pipe's own rules,
  // which would pass a plain GET, are not asked).
  FilterBench plain;
  plain.filter.request_check = [](std::string_view, const tc::HeaderFields&, bool upgrade) { return upgrade; };
  EXPECT_EQ(plain.feed(get("")), 403);
  EXPECT_EQ(plain.delivered(), "");
}

}  // namespace
