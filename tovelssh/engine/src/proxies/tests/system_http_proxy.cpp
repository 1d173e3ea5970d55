// The HTTP proxy against the real sshd with real clients: curl reaches a web
// app on the server's side (GET, POST, HEAD, chunked and close-delimited
// bodies, keep-alive), the Basic challenge, CONNECT to a TLS server, a
// WebSocket upgrade, the cross-site checks for loopback destinations, strict
// framing and head limits.
#include "http_proxy_testing.hpp"
#include "proxies/http_proxy_record.hpp"
#include "tc/test/connection_churn.hpp"
#include "tc/test/http_proxy.hpp"
#include "web_app.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using http_proxy_testing::ProxiedServer;
using proxy_testing::LocalClient;
using proxy_testing::closed_now;
using proxy_testing::read_until;

class HttpProxySystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_testing::agent_cleared);
    TC_REQUIRE_SSHD();
    server_ = std::make_unique<tc::test::SshServer>();
    proxied_ = std::make_unique<ProxiedServer>(*server_);
    ASSERT_TRUE(proxied_->ready());
    ASSERT_NE(app_.port(), 0);
  }
  void TearDown() override {
    proxied_.reset();
    server_.reset();
  }

  std::string app_url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(app_.port()) + path;
  }
  std::string credentials() const { return proxied_->user() + ":" + proxied_->password(); }
  std::string authorization() const {
    return "Proxy-Authorization: Basic " + tc::test::base64_encode(credentials()) + "\r\n";
  }

  // curl through the proxy with its credentials; -sS and the arguments.
  tc::test::CommandResult curl(std::vector<std::string> arguments, bool authenticate = true) const {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "30", "-x", proxied_->proxy_url()};
    if (authenticate) {
      argv.push_back("--proxy-user");
      argv.push_back(credentials());
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return tc::test::run_command(argv);
  }

  // POSTs "payload" to the app's /echo through the proxy, with these header lines.
  tc::test::CommandResult post_payload(const std::vector<std::string>& headers,
                                       const std::string& host = "127.0.0.1") const {
    std::vector<std::string> arguments{"-i", "--data-binary", "payload"};
    for (const std::string& header : headers) {
      arguments.push_back("-H");
      arguments.push_back(header);
    }
    arguments.push_back(app_url("/echo", host));
    return curl(arguments);
  }

  // Sends raw bytes to the proxy and reads until it closes.
  std::string exchange(const std::string& bytes) const {
    LocalClient client(proxied_->port());
    if (!client.send(bytes)) return "(send failed)";
    return client.read_to_end();
  }

  web_app::WebApp app_;
  std::unique_ptr<tc::test::SshServer> server_;
  std::unique_ptr<ProxiedServer> proxied_;
};

TEST_F(HttpProxySystem, CurlReachesTheWebApp) {
  auto get = curl({app_url("/hello")});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, "hello world\n");

  // The loopback alias reaches the same app.
  auto alias = curl({app_url("/hello", "localhost.tcp.tovelssh.localhost")});
  EXPECT_EQ(alias.out, "hello world\n") << alias.err;

  auto post = curl({"--data-binary", "field=value&other=1", app_url("/echo")});
  EXPECT_EQ(post.out, "got 19 bytes: field=value&other=1") << post.err;

  // A chunked request body is re-chunked on its way.
  auto chunked_post = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "abc", app_url("/echo")});
  EXPECT_EQ(chunked_post.out, "got 3 bytes: abc") << chunked_post.err;

  auto head = curl({"-I", app_url("/hello")});
  EXPECT_EQ(head.exit_code, 0) << head.err;
  EXPECT_NE(head.out.find("HTTP/1.1 200"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Content-Length: 12"), std::string::npos) << head.out;

  auto chunked = curl({"-i", app_url("/chunked")});
  EXPECT_NE(chunked.out.find("Transfer-Encoding: chunked"), std::string::npos) << chunked.out;
  EXPECT_NE(chunked.out.find("\r\n\r\nfirst second third"), std::string::npos) << chunked.out;

  // Without length, ended by the app closing: complete, and chunked to us.
  auto closing = curl({"-i", app_url("/close")});
  EXPECT_EQ(closing.exit_code, 0) << closing.err;
  EXPECT_NE(closing.out.find("Transfer-Encoding: chunked"), std::string::npos) << closing.out;
  EXPECT_NE(closing.out.find("\r\n\r\nuntil the end of the stream"), std::string::npos) << closing.out;

  // Keep-alive: one client connection, and the upstream is reused too (the
  // app sees the same client port).
  auto twice = curl({"-w", " connects=%{num_connects}\n", app_url("/peer"), app_url("/peer")});
  EXPECT_EQ(twice.exit_code, 0) << twice.err;
  const size_t first_end = twice.out.find(" connects=1\n");
  ASSERT_NE(first_end, std::string::npos) << twice.out;
  const std::string first = twice.out.substr(0, first_end);
  EXPECT_EQ(twice.out, first + " connects=1\n" + first + " connects=0\n");
}

TEST_F(HttpProxySystem, APortWhereNothingListensGetsAPageThatSaysSo) {
  const tc::test::ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  for (const std::string host : {"127.0.0.1", "localhost.tcp.tovelssh.localhost"}) {
    SCOPED_TRACE(host);
    const auto answer = curl({"-i", "http://" + host + ":" + port + "/app"});
    EXPECT_EQ(answer.out.rfind("HTTP/1.1 502 SSH Connection Failed\r\n", 0), 0u) << answer.out;
    for (const std::string& said : {std::string("\r\nTovelSSH-Proxy-Error: connection-failed\r\n"),
                                   std::string("\r\nTovelSSH-Proxy-Failure: nothing-listening\r\n"),
                                   "<h1>Nothing Answers on Port " + port + "</h1>",
                                   "<p>Nothing answers on port " + port + " of the server. Start the app on the server",
                                   std::string("<a href=\"\">Reload</a>")})
      EXPECT_NE(answer.out.find(said), std::string::npos) << said << "\n" << answer.out;
  }
}

// A session's work beside its pages waits for the first answer an app
// gives a page through the proxy. The proxy's own refusals do not count:
// each reached the client after anything the proxy posted for it.
TEST_F(HttpProxySystem, TheFirstAnswerFromAnAppEndsTheWaitsForIt) {
  ASSERT_TRUE(proxied_->await_first_answer(201));
  EXPECT_NE(curl({"-i", app_url("/hello")}, false).out.find("HTTP/1.1 407 "), std::string::npos);
  EXPECT_EQ(exchange("GET /relative HTTP/1.1\r\nHost: x\r\n" + authorization() + "\r\n").rfind("HTTP/1.1 400 ", 0),
            0u);
  EXPECT_EQ(exchange("GET " + app_url("/hello", "example.com") + " HTTP/1.1\r\nHost: example.com\r\n" +
                     authorization() + "Origin: http://example.com\r\nSec-Fetch-Site: cross-site\r\n\r\n")
                .rfind("HTTP/1.1 403 ", 0),
            0u);
  EXPECT_FALSE(proxied_->completion_now(201));

  EXPECT_EQ(curl({app_url("/hello")}).out, "hello world\n");
  const auto answered = proxied_->completion(201);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->domain, 0) << answered->message;
  // Once answered, a new wait ends at once.
  ASSERT_TRUE(proxied_->await_first_answer(202));
  const auto again = proxied_->completion(202);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->domain, 0);
}

// A page that shows the proxy's own page for an app it cannot reach has its
// answer too; a proxy that stops first ends the wait with the closing error.
TEST_F(HttpProxySystem, AnAppThatCannotBeReachedAnswersTheWaitAndAStopEndsIt) {
  ASSERT_TRUE(proxied_->await_first_answer(211));
  const tc::test::ClosedPort closed;
  EXPECT_EQ(curl({"-i", "http://127.0.0.1:" + std::to_string(closed.port()) + "/"}).out.rfind("HTTP/1.1 502 ", 0), 0u);
  const auto answered = proxied_->completion(211);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->domain, 0) << answered->message;

  http_proxy_testing::ProxiedServer other(*server_);
  ASSERT_TRUE(other.ready());
  ASSERT_TRUE(other.await_first_answer(212));
  ASSERT_TRUE(tovelssh_http_proxy_stop(other.proxy(), 213));
  const auto stopped = other.completion(212);
  ASSERT_TRUE(stopped);
  EXPECT_NE(stopped->domain, 0);
  EXPECT_TRUE(other.completion(213));
}

TEST_F(HttpProxySystem, TheChallengeAnswersMissingWrongAndDoubledCredentials) {
  const std::string challenge = "Proxy-Authenticate: Basic realm=\"Test Realm\"";
  auto none = curl({"-i", app_url("/hello")}, false);
  EXPECT_NE(none.out.find("HTTP/1.1 407 Proxy Authentication Required"), std::string::npos) << none.out;
  EXPECT_NE(none.out.find(challenge), std::string::npos) << none.out;

  auto wrong = curl({"-i", "--proxy-user", proxied_->user() + ":not-the-password", app_url("/hello")}, false);
  EXPECT_NE(wrong.out.find("HTTP/1.1 407 "), std::string::npos) << wrong.out;

  const std::string request_line = "GET " + app_url("/hello") + " HTTP/1.1\r\nHost: x\r\n";
  const std::string doubled = exchange(request_line + authorization() + authorization() + "\r\n");
  EXPECT_EQ(doubled.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << doubled;
  EXPECT_NE(doubled.find(challenge), std::string::npos);

  // Every request of a connection is checked: the second one lacks them.
  const std::string two = exchange(request_line + authorization() + "\r\n" + request_line + "\r\n");
  EXPECT_EQ(two.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << two;
  EXPECT_NE(two.find("HTTP/1.1 407 "), std::string::npos) << two;

  // CONNECT is checked too.
  const std::string connect = exchange("CONNECT 127.0.0.1:" + std::to_string(app_.port()) +
                                       " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connect.rfind("HTTP/1.1 407 ", 0), 0u) << connect;
}

int free_port() {
  int port = 0;
  const int fd = engine_testing::loopback_socket(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

TEST_F(HttpProxySystem, ConnectReachesATlsServer) {
  tc::test::TempDir dir;
  const std::string key = (dir / "key.pem").string();
  const std::string cert = (dir / "cert.pem").string();
  auto made = tc::test::run_command({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                     cert, "-days", "1", "-subj", "/CN=localhost"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const int port = free_port();
  tc::test::Child tls({"/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                       "-key", key, "-cert", cert, "-www"});
  ASSERT_TRUE(engine_testing::wait_until([&] { return LocalClient(port).connected(); }));
  auto result = curl({"-k", "https://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("s_server"), std::string::npos) << result.out;
}

// One masked client frame.
std::string client_frame(const std::string& text) {
  std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | text.size())};
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  return frame;
}

std::string server_frame(const std::string& text) {
  return std::string{static_cast<char>(0x81), static_cast<char>(text.size())} + text;
}

TEST_F(HttpProxySystem, AWebSocketUpgradeEchoesBothWays) {
  const std::string host = "localhost.tcp.tovelssh.localhost:" + std::to_string(app_.port());
  LocalClient client(proxied_->port());
  ASSERT_TRUE(client.send("GET ws://" + host + "/ws HTTP/1.1\r\nHost: " + host + "\r\n" + authorization() +
                          "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Origin: http://" + host + "\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::string more = client.read(1);
    if (more.empty()) break;
    head += more;
  }
  EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
  EXPECT_NE(head.find("Upgrade: websocket"), std::string::npos) << head;
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  for (const std::string text : {"first message", "second"}) {
    ASSERT_TRUE(client.send(client_frame(text)));
    const std::string expected = server_frame("echo: " + text);
    EXPECT_EQ(client.read(expected.size()), expected);
  }
}

TEST_F(HttpProxySystem, CrossSiteRequestsToLoopbackAreBlocked) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool blocked;
  };
  const std::string same_origin = "Origin: http://127.0.0.1:" + std::to_string(app_.port());
  const Case cases[] = {
      {"cross-site fetch metadata", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors"}, true},
      {"a public origin", {"Origin: https://example.com"}, true},
      {"a public origin without fetch metadata", {"Origin: http://example.com:8080"}, true},
      {"two origins", {same_origin, same_origin}, true},
      {"same-origin fetch metadata", {"Sec-Fetch-Site: same-origin", same_origin}, false},
      {"a loopback origin", {same_origin}, false},
      {"no origin at all (a tool, not a page)", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = post_payload(c.headers);
    if (c.blocked) {
      EXPECT_EQ(result.out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << result.out;
      EXPECT_NE(result.out.find("<title>Request Blocked</title>"), std::string::npos) << result.out;
      // The page names the reason: the request's site, not a socket's owner.
      EXPECT_NE(result.out.find("other sites can only link to it"), std::string::npos) << result.out;
      EXPECT_EQ(result.out.find("belongs to another account"), std::string::npos) << result.out;
    } else {
      EXPECT_NE(result.out.find("got 7 bytes: payload"), std::string::npos) << result.out;
    }
  }
  // Names that mean the server itself are loopback destinations too.
  for (const std::string host : {"ip6-localhost", "ip6-loopback", "localhost.localdomain"}) {
    SCOPED_TRACE(host);
    auto result = curl({"-i", "--data-binary", "payload", "-H", "Sec-Fetch-Site: cross-site",
                        app_url("/echo", host)});
    EXPECT_EQ(result.out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << result.out;
  }
}

TEST_F(HttpProxySystem, MalformedAndOversizedHeadsAreRefused) {
  const std::string target = app_url("/echo");
  const std::string line = "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + authorization();
  std::string many_fields;
  for (int i = 0; i < 257; ++i) many_fields += "X-Field-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"Transfer-Encoding with Content-Length",
       line + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "400"},
      {"two Content-Length fields", line + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "400"},
      {"a Content-Length that is not decimal", line + "Content-Length: 0x3\r\n\r\nabc", "400"},
      {"white space before a colon", line + "Content-Length : 3\r\n\r\nabc", "400"},
      {"a Transfer-Encoding other than chunked", line + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "400"},
      {"Connection listing host", line + "Connection: host\r\nContent-Length: 0\r\n\r\n", "400"},
      {"HTTP/1.0", "GET " + target + " HTTP/1.0\r\n" + authorization() + "\r\n", "400"},
      {"origin form", "GET /echo HTTP/1.1\r\nHost: x\r\n" + authorization() + "\r\n", "400"},
      {"257 header fields", line + many_fields + "Content-Length: 0\r\n\r\n", "400"},
      {"65537 bytes of header", line + "X-Big: " + std::string(65537, 'a') + "\r\nContent-Length: 0\r\n\r\n", "400"},
      {"a request cut short", line + "Content-Length: 10\r\n\r\nabc", "400 Truncated HTTP Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalClient client(proxied_->port());
    ASSERT_TRUE(client.send(c.request));
    if (c.answer.find("Truncated") != std::string::npos) client.shut_write();
    const std::string answer = client.read_to_end();
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.answer, 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(client.closed_by_peer());
  }
}


// Other idle and request-head limits for the connections a proxy accepts
// while this lives.
class ProxyLimits {
 public:
  ProxyLimits(std::chrono::milliseconds idle, std::chrono::milliseconds head) {
    tovelsshpriv_http_connection_set_limits(static_cast<uint64_t>(idle.count()) * 1000000u,
                                            static_cast<uint64_t>(head.count()) * 1000000u);
  }
  ~ProxyLimits() { tovelsshpriv_http_connection_set_limits(kTovelSSHHTTPIdleLimit, kTovelSSHHTTPHeadLimit); }
};

TEST_F(HttpProxySystem, PipelinedRequestsAreAnsweredInOrder) {
  const std::string head = " HTTP/1.1\r\nHost: x\r\n" + authorization();
  LocalClient client(proxied_->port());
  ASSERT_TRUE(client.send("GET " + app_url("/hello") + head + "\r\n" +
                          "POST " + app_url("/echo") + head + "Content-Length: 3\r\n\r\nabc" +
                          "GET " + app_url("/peer") + head + "\r\n" +
                          "GET " + app_url("/hello") + head + "Connection: close\r\n\r\n"));
  const std::string answers = client.read_to_end();
  const size_t first = answers.find("hello world\n");
  const size_t second = answers.find("got 3 bytes: abc");
  const size_t fourth = answers.rfind("hello world\n");
  ASSERT_NE(first, std::string::npos) << answers;
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_LT(first, second);
  EXPECT_LT(second, fourth);
  size_t heads = 0;
  for (size_t at = 0; (at = answers.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos; ++at) ++heads;
  EXPECT_EQ(heads, 4u) << answers;
  EXPECT_EQ(answers.substr(answers.size() - 5), "0\r\n\r\n");
}

// A browser closes its connection after each answer it takes from its cache
// (a 304), so a page's requests keep arriving on new connections: the idle
// upstream of a client that left goes to the next client of the same app,
// which the app sees as one connection. An upstream whose client is still
// there is its own.
TEST_F(HttpProxySystem, AClientThatLeavesHandsItsIdleUpstreamToTheNext) {
  const std::string request = "GET " + app_url("/peer") + " HTTP/1.1\r\nHost: x\r\n" + authorization() + "\r\n";
  // The app's port of the upstream that answers (the body, re-chunked: its
  // size line, then the port).
  auto peer = [&](const LocalClient& client) {
    if (!client.send(request)) return std::string("(send failed)");
    const std::string answer = read_until(client, "0\r\n\r\n");
    const size_t body = answer.find("\r\n\r\n");
    const size_t port = body == std::string::npos ? body : answer.find("\r\n", body + 4);
    return port == std::string::npos ? answer : answer.substr(port + 2, answer.find("\r\n", port + 2) - port - 2);
  };
  LocalClient first(proxied_->port());
  const std::string upstream = peer(first);
  // The client leaves; once the proxy has seen it go, it closes its end.
  first.shut_write();
  ASSERT_TRUE(engine_testing::wait_until([&] { return closed_now(first); }));
  LocalClient second(proxied_->port());
  EXPECT_EQ(peer(second), upstream);
  // An upstream whose client is still there is its own.
  LocalClient third(proxied_->port());
  EXPECT_NE(peer(third), upstream);
  EXPECT_FALSE(closed_now(second));
}

// What the hand-over must never pass on: an upstream that carried a request
// of a client with origin-restricted credentials, or one opened for a CONNECT
// tunnel; nor may such a client, or HTTP inside a tunnel, take one that
// waits for the next plain client.
TEST_F(HttpProxySystem, TheIdleUpstreamHandOverKeepsToPlainClients) {
  const std::string port = std::to_string(app_.port());
  ASSERT_TRUE(proxied_->add_origin_credentials("page", "page-secret", "http://127.0.0.1:" + port));
  const std::string head = " HTTP/1.1\r\nHost: x\r\n";
  const std::string plain = "GET " + app_url("/peer") + head + authorization() + "\r\n";
  const std::string restricted = "GET " + app_url("/peer") + head + "Proxy-Authorization: Basic " +
                                 tc::test::base64_encode("page:page-secret") + "\r\n\r\n";
  const std::string connect = "CONNECT 127.0.0.1:" + port + head + authorization() + "\r\n";
  const std::string inside = "GET /peer HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
  // Sends each request on the client and returns the app's connection that
  // answered the last (its port; the body after the chunk's size line).
  auto peer = [&](const LocalClient& client, const std::vector<std::string>& requests) {
    std::string answer;
    for (const std::string& request : requests) {
      if (!client.send(request)) return std::string("(send failed)");
      answer = read_until(client, request.rfind("CONNECT", 0) == 0 ? "\r\n\r\n" : "0\r\n\r\n");
    }
    const size_t body = answer.find("\r\n\r\n");
    const size_t size_line = body == std::string::npos ? body : answer.find("\r\n", body + 4);
    return size_line == std::string::npos ? answer
                                          : answer.substr(size_line + 2, answer.find("\r\n", size_line + 2) - size_line - 2);
  };
  auto leave = [&](const LocalClient& client) {
    client.shut_write();
    return engine_testing::wait_until([&] { return closed_now(client); });
  };

  // Taking: an upstream left by a plain client waits for the next plain one.
  LocalClient first(proxied_->port());
  const std::string parked = peer(first, {plain});
  ASSERT_TRUE(leave(first));
  LocalClient by_page(proxied_->port());
  EXPECT_NE(peer(by_page, {restricted}), parked) << "an origin-restricted client took it";
  LocalClient by_tunnel(proxied_->port());
  EXPECT_NE(peer(by_tunnel, {connect, inside}), parked) << "HTTP inside a tunnel took it";
  LocalClient next(proxied_->port());
  EXPECT_EQ(peer(next, {plain}), parked);
  ASSERT_TRUE(leave(next));

  // Leaving: an upstream that served any of these stays with its client.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"an origin-restricted client", {restricted}},
      {"a restricted request after a plain one", {plain, restricted}},
      {"HTTP inside a CONNECT tunnel", {connect, inside}},
  };
  for (const auto& [name, requests] : cases) {
    LocalClient client(proxied_->port());
    const std::string used = peer(client, requests);
    ASSERT_TRUE(leave(client)) << name;
    LocalClient after(proxied_->port());
    EXPECT_NE(peer(after, {plain}), used) << name << " handed its upstream over";
  }
}

// A body larger than every buffer on its way reaches a client that does not
// read at first, and then reads, whole and in order: what the client's socket
// does not take at once waits in the proxy ahead of what follows.
TEST_F(HttpProxySystem, ALargeBodyReachesASlowReaderWholeAndInOrder) {
  constexpr size_t kBody = 6u << 20;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;  // a small window, so the proxy's sends fall short
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(proxied_->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  LocalClient client(fd, true);
  ASSERT_TRUE(client.send("GET " + app_url("/pattern?n=" + std::to_string(kBody)) +
                          " HTTP/1.1\r\nHost: x\r\n" + authorization() + "Connection: close\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string answer = client.read_to_end();
  const size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << answer.substr(0, 200);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, head_end);
  ASSERT_NE(answer.substr(0, head_end).find("Transfer-Encoding: chunked"), std::string::npos);
  // Undo the chunks.
  std::string body;
  size_t at = head_end + 4;
  for (;;) {
    const size_t line_end = answer.find("\r\n", at);
    ASSERT_NE(line_end, std::string::npos) << "body so far " << body.size();
    const size_t size = std::stoul(answer.substr(at, line_end - at), nullptr, 16);
    at = line_end + 2;
    if (size == 0) break;
    ASSERT_LE(at + size + 2, answer.size()) << "body so far " << body.size();
    body.append(answer, at, size);
    ASSERT_EQ(answer.compare(at + size, 2, "\r\n"), 0) << "body so far " << body.size();
    at += size + 2;
  }
  EXPECT_EQ(answer.substr(at), "\r\n");
  ASSERT_EQ(body.size(), kBody);
  size_t wrong = 0;
  for (size_t i = 0; i < kBody && wrong == 0; ++i) {
    if (static_cast<unsigned char>(body[i]) != i % 251) wrong = i + 1;
  }
  EXPECT_EQ(wrong, 0u) << "first wrong byte at " << wrong - 1;
}

TEST_F(HttpProxySystem, AResponseCutShortIsNotPassedOffAsWhole) {
  // Before its head is complete: the proxy answers for it.
  auto head = curl({"-i", app_url("/cut-head")});
  EXPECT_EQ(head.out.rfind("HTTP/1.1 502 Truncated HTTP Response\r\n", 0), 0u) << head.out;
  // After the head went out: the client's connection ends without the last
  // chunk, so the client sees the body is incomplete.
  LocalClient client(proxied_->port());
  ASSERT_TRUE(client.send("GET " + app_url("/cut-body") + " HTTP/1.1\r\nHost: x\r\n" + authorization() + "\r\n"));
  const std::string answer = client.read_to_end();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("only ten b"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("0\r\n\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpProxySystem, IdleAndSlowClientsAreClosed) {
  // A connection whose upstream is open already (opening one is bounded by
  // the same limit, and may take longer than the short one on a loaded
  // machine): quiet after its answer under the short limits, it is closed.
  LocalClient quiet(proxied_->port());
  const std::string hello = "GET " + app_url("/hello") + " HTTP/1.1\r\nHost: x\r\n" + authorization() + "\r\n";
  ASSERT_TRUE(quiet.send(hello));
  EXPECT_NE(read_until(quiet, "0\r\n\r\n").find("hello world"), std::string::npos);
  ProxyLimits limits(std::chrono::milliseconds(1000), std::chrono::milliseconds(2000));
  ASSERT_TRUE(quiet.send(hello));
  EXPECT_NE(read_until(quiet, "0\r\n\r\n").find("hello world"), std::string::npos);
  EXPECT_TRUE(quiet.closed_by_peer());

  // A client that sends its head a byte at a time never gets further than the
  // fixed limit from its accept: the bytes do not extend it.
  LocalClient slow(proxied_->port());
  const std::string request = "GET " + app_url("/hello") + " HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
  bool closed = false;
  for (size_t i = 0; i < request.size() && !closed; ++i) {
    if (!slow.send(request.substr(i, 1))) {
      closed = true;
      break;
    }
    pollfd entry{slow.fd(), POLLIN, 0};
    closed = ::poll(&entry, 1, 250) == 1 && closed_now(slow);
  }
  EXPECT_TRUE(closed) << "still open after a minute of trickling";
}

TEST_F(HttpProxySystem, SlowUnauthenticatedClientsDoNotKeepTheBrowserOut) {
  // More clients than the proxy has slots, each holding its connection with
  // one byte of a request head and no credentials.
  std::vector<std::unique_ptr<LocalClient>> holders;
  for (int i = 0; i < 520; ++i) {
    holders.push_back(std::make_unique<LocalClient>(proxied_->port()));
    ASSERT_TRUE(holders.back()->connected());
    ASSERT_TRUE(holders.back()->send("G"));
  }
  // Wait until the proxy has seen them all: some were closed then.
  ASSERT_TRUE(engine_testing::wait_until([&] {
    size_t closed = 0;
    for (const auto& holder : holders) closed += closed_now(*holder) ? 1 : 0;
    return closed >= 8;
  }));
  auto get = curl({app_url("/hello")});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, "hello world\n");
}

// Another account that opens connections to the proxy as fast as it can, and
// holds them without a word, makes none of the user's requests fail: each on
// a new connection, as a browser opens them.
TEST_F(HttpProxySystem, AnotherAccountsChurnOfConnectionsFailsNoneOfTheUsersRequests) {
  if (::geteuid() != 0) GTEST_SKIP() << "the churning processes take another account's ids";
  const tc::test::ConnectionChurn churn(proxied_->port(), 4);
  ASSERT_TRUE(tc::test::wait_until([&] { return churn.connections() > 1000; }, std::chrono::seconds(30)));
  int answered = 0;
  std::string failures;
  for (int i = 0; i < 20; ++i) {
    const auto fetched = curl({app_url("/hello")});
    if (fetched.out == "hello world\n")
      ++answered;
    else
      failures += std::to_string(i) + ": " + fetched.err + fetched.out.substr(0, 200) + "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(answered, 20) << failures;
  std::cout << "[figures] " << churn.connections() << " connections of another account meanwhile\n";
}

TEST_F(HttpProxySystem, TheConnectionCapHolds) {
  // However slowly a loaded machine fills them, no slot goes idle meanwhile.
  ProxyLimits limits(std::chrono::minutes(30), std::chrono::minutes(30));
  // Every slot held by a client with credentials, its connection kept alive.
  const std::string request = "GET " + app_url("/hello") + " HTTP/1.1\r\nHost: x\r\n" + authorization() + "\r\n";
  std::vector<std::unique_ptr<LocalClient>> clients;
  for (int i = 0; i < 512; ++i) {
    clients.push_back(std::make_unique<LocalClient>(proxied_->port()));
    ASSERT_TRUE(clients.back()->send(request));
    ASSERT_NE(read_until(*clients.back(), "0\r\n\r\n").find("hello world"), std::string::npos) << i;
  }
  LocalClient over(proxied_->port());
  over.send(request);
  EXPECT_EQ(over.read_to_end(), "");
  EXPECT_TRUE(over.closed_by_peer());
  for (const auto& client : clients) EXPECT_FALSE(closed_now(*client));
  // A slot given back is taken again.
  clients.back()->close();
  EXPECT_TRUE(engine_testing::wait_until([&] {
    auto get = curl({app_url("/hello")});
    return get.out == "hello world\n";
  }));
}

// A tunnel to a loopback app passes TLS, or HTTP that is checked request by
// request; other bytes would reach the app unchecked, and do not.
TEST_F(HttpProxySystem, ATunnelToLoopbackCarriesNothingUnchecked) {
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(app_.port()) + " HTTP/1.1\r\nHost: x\r\n" +
                              authorization() + "\r\n";
  const struct {
    std::string inside;
    std::string answer;  // its beginning
  } cases[] = {
      {"HELLO app\r\n\r\n", ""},
      {std::string("\x00\x01\x02 binary\r\n\r\n", 14), ""},
      {"GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Invalid HTTP Message\r\n"},
      {"PROPFIND /dav HTTP/1.1\r\nHost: x\r\nOrigin: http://example.com\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inside);
    LocalClient client(proxied_->port());
    ASSERT_TRUE(client.send(connect));
    EXPECT_EQ(read_until(client, "\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
    ASSERT_TRUE(client.send(c.inside));
    const std::string answer = client.read_to_end();
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
    if (c.answer.empty()) {
      EXPECT_EQ(answer, "");
    }
    EXPECT_TRUE(client.closed_by_peer());
  }
  // HTTP/1.1 inside is served after its checks.
  LocalClient client(proxied_->port());
  ASSERT_TRUE(client.send(connect));
  EXPECT_EQ(read_until(client, "\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(client.read_to_end().find("hello world"), std::string::npos);
}

// The server's own host name leads to its loopback apps like "localhost"
// does, so the cross-site checks hold for it too.
TEST_F(HttpProxySystem, TheServersOwnHostNameIsCheckedLikeLoopback) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string host = name;
  // The app listens on 127.0.0.1 only: whether the name reaches it depends
  // on what the name resolves to (127.0.1.1 on many Debian systems).
  bool reaches_app = false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      reaches_app |= reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    }
    ::freeaddrinfo(found);
  }
  const std::string own_origin = "Origin: http://" + host + ":" + std::to_string(app_.port());
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool blocked;
  };
  const Case cases[] = {
      {"cross-site fetch metadata", {"Sec-Fetch-Site: cross-site"}, true},
      {"a public origin", {"Origin: http://example.com"}, true},
      {"its own origin", {own_origin}, false},
      {"same-origin fetch metadata", {"Sec-Fetch-Site: same-origin", own_origin}, false},
      {"no origin at all", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = post_payload(c.headers, host);
    if (c.blocked) {
      EXPECT_EQ(result.out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << result.out;
    } else {
      EXPECT_EQ(result.out.find("HTTP/1.1 403"), std::string::npos) << result.out;
      if (reaches_app) {
        EXPECT_NE(result.out.find("got 7 bytes: payload"), std::string::npos) << result.out;
      }
    }
  }
  // A WebSocket upgrade from another site is refused before it reaches the app.
  const std::string authority = host + ":" + std::to_string(app_.port());
  const std::string upgrade = "GET ws://" + authority + "/ws HTTP/1.1\r\nHost: " + authority + "\r\n" +
                              authorization() + "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string refused = exchange(upgrade + "Origin: http://example.com\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << refused;
  if (reaches_app) {
    LocalClient client(proxied_->port());
    ASSERT_TRUE(client.send(upgrade + "Origin: http://" + authority + "\r\n\r\n"));
    EXPECT_EQ(read_until(client, "\r\n\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
  }
}

}  // namespace

// A real browser through the proxy. The proxy asks for no credentials here:
// answering the challenge is the browser page's job, not this engine's.
TEST(HttpProxyBrowser, HeadlessChromiumLoadsAPageOfTheWebApp) {
  ASSERT_TRUE(session_testing::agent_cleared);
  TC_REQUIRE_SSHD();
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  web_app::WebApp app;
  ASSERT_NE(app.port(), 0);
  tc::test::SshServer server;
  http_proxy_testing::ProxyOptions options;
  options.auth_mode = TOVELSSH_HTTP_PROXY_AUTH_NONE;
  ProxiedServer proxied(server, options);
  ASSERT_TRUE(proxied.ready());
  tc::test::TempDir profile;
  const std::string page =
      "http://localhost.tcp.tovelssh.localhost:" + std::to_string(app.port()) + "/";
  // The browser resolves no name itself, so only the proxy can bring it to
  // the page; without the proxy the same load finds nothing.
  auto load = [&](bool through_proxy) {
    std::vector<std::string> argv{"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                  "--no-first-run", "--user-data-dir=" + profile.path().string(),
                                  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--disable-quic"};
    if (through_proxy) {
      argv.push_back("--proxy-server=" + proxied.proxy_url());
      argv.push_back("--proxy-bypass-list=<-loopback>");
    }
    argv.push_back("--dump-dom");
    argv.push_back(page);
    return tc::test::run_command(argv, {}, std::chrono::seconds(90));
  };
  auto result = load(true);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("<title>Web App Home</title>"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Hello from the web app"), std::string::npos) << result.out;
  auto direct = load(false);
  EXPECT_EQ(direct.out.find("Hello from the web app"), std::string::npos) << direct.out;
}

// A SOCKS5 client of a SOCKS5 proxy to a loopback port: HTTP inside the
// tunnel is read and checked like any proxied request.
TEST(HttpProxySocks, HttpInsideASocksTunnelIsCheckedRequestByRequest) {
  ASSERT_TRUE(session_testing::agent_cleared);
  TC_REQUIRE_SSHD();
  web_app::WebApp app;
  ASSERT_NE(app.port(), 0);
  tc::test::SshServer server;
  http_proxy_testing::ProxyOptions options;
  options.socks = true;
  ProxiedServer proxied(server, options);
  ASSERT_TRUE(proxied.ready());
  auto open = [&] {
    auto client = std::make_unique<LocalClient>(proxied.port());
    const std::string host = "127.0.0.1";
    std::string hello{5, 1, 2, 1, 4};
    hello += "user";
    hello += std::string{6} + "secret";
    hello += std::string{5, 1, 0, 3, static_cast<char>(host.size())} + host;
    hello += std::string{static_cast<char>(app.port() >> 8), static_cast<char>(app.port() & 0xff)};
    EXPECT_TRUE(client->send(hello));
    EXPECT_EQ(client->read(14), (std::string{5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    return client;
  };
  {
    auto client = open();
    ASSERT_TRUE(client->send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answer = client->read_to_end();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("hello world"), std::string::npos) << answer;
  }
  {
    auto client = open();
    ASSERT_TRUE(client->send("POST /echo HTTP/1.1\r\nHost: x\r\nSec-Fetch-Site: cross-site\r\n"
                             "Content-Length: 1\r\n\r\nx"));
    const std::string answer = client->read_to_end();
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
  }
}

// A server whose policy refuses port forwarding: the client is told so, with
// the port it asked for.
TEST(HttpProxyForwarding, ADeniedForwardingGetsItsOwnPage) {
  ASSERT_TRUE(session_testing::agent_cleared);
  TC_REQUIRE_SSHD();
  tc::test::SshServerOptions options;
  options.config = {"AllowTcpForwarding no"};
  tc::test::SshServer server(options);
  ProxiedServer proxied(server);
  ASSERT_TRUE(proxied.ready());
  LocalClient client(proxied.port());
  ASSERT_TRUE(client.send("GET http://127.0.0.1:4321/ HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic " +
                          tc::test::base64_encode(proxied.user() + ":" + proxied.password()) + "\r\n\r\n"));
  const std::string answer = client.read_to_end();
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 SSH Server Denied Port Forwarding\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("<title>SSH Server Denied Port Forwarding</title>"), std::string::npos) << answer;
  EXPECT_NE(answer.find("the server refused forwarding to port 4321."), std::string::npos) << answer;
  EXPECT_EQ(answer.find("TovelSSH-Proxy-Error"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nTovelSSH-Proxy-Failure: forwarding-denied\r\n"), std::string::npos) << answer;
}
