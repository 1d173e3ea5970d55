/*
 * Checks how HTTP heads, URLs and HTML bodies change on their way between a browser and an app
 * behind the proxy. Most cases go through forward(), which builds a Head from plain string pairs,
 * runs tovelsshpriv_forward_headers and compares the exact bytes gathered by append_to. Body cases
 * go through run_body(), where a response head has to be forwarded first, because that pass
 * decides whether the rewriter will touch the body. Rewriters come from rewriter_for() with a
 * single owner. The last test stands apart: it sorts the first bytes of a tunnel into HTTP, TLS,
 * raw or not yet decided.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proxies/http_head.h"
#include "proxies/http_rewrite.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A head over its own copy of the fields.
struct Head {
  // The entries of fields point into these strings, so they must not change after the constructor;
  // a copied Head would still point into the strings of the one it came from.
  Fields owned;
  std::vector<TovelSSHHTTPField> fields;
  TovelSSHHTTPHead head{};
  // The host is taken as raw bytes with a length and is not checked here, so a test can hand the
  // forwarder a host that is empty or holds a line break.
  Head(const Fields& list, bool request, const std::string& host = "", uint16_t port = 80)
      : owned(list) {
    // Binding by reference matters: the pointers must lead into owned, not into a copy of the pair
    // that ends with the loop step.
    for (const auto& [name, value] : owned)
      fields.push_back({name.data(), name.size(), value.data(), value.size()});
    head.request = request;
    // Taken after the loop, since a push_back may move the vector's storage.
    head.fields = fields.data();
    head.field_count = fields.size();
    std::memcpy(head.target.host, host.data(), host.size());
    head.target.length = host.size();
    head.target.port = port;
    // The engine's proxy addresses the apps of a server's sockets as localhost.
    head.socket_app = tovelsshpriv_host_names_socket(&head.target);
  }
};

// Accepts whatever it is given, so a failure seen by forward() comes from the forwarder itself and
// not from its sink.
bool append_to(void* context, const char* bytes, size_t length) {
  static_cast<std::string*>(context)->append(bytes, length);
  return true;
}

// unique_ptr does not call its deleter on null, so the null that a refused target yields needs no
// check in the tests.
struct RewriterFree {
  void operator()(TovelSSHAuthorityRewriter* r) const { tovelsshpriv_rewriter_free(r); }
};
using Rewriter = std::unique_ptr<TovelSSHAuthorityRewriter, RewriterFree>;

// Parses the name and port as a proxy target first and builds the rewriter from the result. The
// parse is not checked here: a refused name is passed on, and shows up as a null Rewriter.
Rewriter rewriter_for(const std::string& host, uint16_t port, bool rewrite = true) {
  TovelSSHHostPort request{};
  std::memcpy(request.host, host.data(), host.size());
  request.length = host.size();
  request.port = port;
  const TovelSSHProxyTarget target = tovelsshpriv_proxy_target_parse(request);
  return Rewriter(tovelsshpriv_rewriter_create(&target, rewrite));
}

// Forwards a head; "!" when forwarding refused it.
std::string forward(const Fields& list, bool request, const std::string& host = "example.com",
                    uint16_t port = 80, TovelSSHAuthorityRewriter* rewriter = nullptr,
                    bool chunk_response = false) {
  Head h(list, request, host, port);
  std::string out;
  // What was appended before a refusal is dropped, so a case sees that the head was refused but
  // not how far it got.
  if (!tovelsshpriv_forward_headers(&h.head, append_to, &out, rewriter, chunk_response)) return "!";
  return out;
}

// A token counts as listed when it equals a whole element of some Connection field, without regard
// to case in the field's name or in the token.
TEST(HttpHeaders, ConnectionTokens) {
  // The first value splits at the comma into " keep-alive " and "\tX-Private\t"; the blanks and
  // tabs around them are trimmed before comparing. The second field has to be searched too, for
  // "upgrade" to be found.
  const Fields fields = {{"Connection", " keep-alive ,\tX-Private\t"},
                         {"connection", "Upgrade"},
                         {"X-Other", "close"}};
  Head h(fields, true);
  struct Case {
    std::string token;
    bool listed;
  };
  // The false cases mark the edges: "close" stands in a field of another name, "keep" is just a
  // prefix of an element, "keep-alive ," contains the separator, and the empty token has no empty
  // element to match in this list.
  for (const Case& c : std::vector<Case>{{"keep-alive", true},
                                         {"KEEP-ALIVE", true},
                                         {"x-private", true},
                                         {"upgrade", true},
                                         {"close", false},
                                         {"keep", false},
                                         {"keep-alive ,", false},
                                         {"", false}}) {
    EXPECT_EQ(tovelsshpriv_connection_lists_token(h.fields.data(), h.fields.size(), c.token.data(),
                                                  c.token.size()),
              c.listed)
        << c.token;
  }
  // An empty list element is an empty token.
  Head empty({{"Connection", "a,,b"}}, true);
  EXPECT_TRUE(tovelsshpriv_connection_lists_token(empty.fields.data(), 1, "", 0));
}

// The client's own Host is discarded and a new one is written from the target, ahead of the other
// fields. X-Private goes because Connection names it, the other hop-by-hop fields because of their
// own names.
TEST(HttpHeaders, RequestLinesDropHopByHopAndTakeHostFromTarget) {
  const Fields fields = {
      {"HOST", "evil.example"},           {"Connection", "keep-alive, X-Private"},
      {"X-Private", "secret"},            {"Proxy-Authorization", "Basic abc"},
      {"Proxy-Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"},
      {"TE", "trailers"},                 {"Trailer", "X"},
      {"Transfer-Encoding", "chunked"},   {"Upgrade", "websocket"},
      {"Accept", "text/html \t "},        {"X-Custom", ""},
  };
  // Of twelve fields two survive. Accept loses its trailing blanks and tab, and X-Custom keeps its
  // line although its value is empty. Port 80 is the default and is left out of Host.
  EXPECT_EQ(forward(fields, true, "example.com", 80),
            "Host: example.com\r\nAccept: text/html\r\nX-Custom: \r\n");
  struct HostCase {
    std::string host;
    uint16_t port;
    std::string line;
  };
  // The port is written unless it is 80, and an IPv6 address gets brackets unless it has them:
  // "::1" and "[::1]" with port 3000 both give "[::1]:3000".
  for (const HostCase& c : std::vector<HostCase>{
           {"example.com", 8080, "Host: example.com:8080\r\n"},
           {"::1", 80, "Host: [::1]\r\n"},
           {"::1", 3000, "Host: [::1]:3000\r\n"},
           {"[::1]", 3000, "Host: [::1]:3000\r\n"},
           {"x.unix.tovelssh.localhost", 80, "Host: x.unix.tovelssh.localhost\r\n"},
       }) {
    EXPECT_EQ(forward({}, true, c.host, c.port), c.line) << c.host;
  }
  // Hosts that cannot be written into a Host line.
  for (const std::string& host : std::vector<std::string>{"", "a b", "a\r\nX: y", std::string(256, 'a')}) {
    // Written out as it is, the third host would end the Host line early and start a field X of
    // its own; the whole head is refused instead.
    EXPECT_EQ(forward({}, true, host, 80), "!") << host;
  }
}

TEST(HttpHeaders, ResponseLinesAndUnsafeFields) {
  const Fields response = {{"Content-Length", "12"}, {"Content-Type", "text/plain"},
                           {"Connection", "close"},  {"Set-Cookie", "a=b"}};
  // With the body sent on in chunks, a Content-Length of 12 would contradict the framing, so the
  // field is dropped.
  EXPECT_EQ(forward(response, false, "", 0, nullptr, true),
            "Content-Type: text/plain\r\nSet-Cookie: a=b\r\n");
  // Without chunking the length still describes the body and has to stay. Connection is dropped in
  // both cases.
  EXPECT_EQ(forward(response, false, "", 0, nullptr, false),
            "Content-Length: 12\r\nContent-Type: text/plain\r\nSet-Cookie: a=b\r\n");
  // The fields that name the proxy's own failures are the proxy's to give:
  // an app's would have the client show its failure page for the app's.
  const Fields claimed = {{"tovelssh-proxy-failure", "symbolic-link"},
                          {"TovelSSH-Proxy-Failure-Path", "/home/u/.ssh/agent.sock"},
                          {"X-TovelSSH-Proxy-Failure", "kept"}};
  // The match ignores case but covers the name from its first character, so the name with "X-" in
  // front is an ordinary field.
  EXPECT_EQ(forward(claimed, false), "X-TovelSSH-Proxy-Failure: kept\r\n");
  // One bad field refuses the whole head, in both directions. The value with a NUL needs its
  // explicit length of 3, because a plain literal would end at the NUL and become a harmless "a".
  for (const Fields& bad : std::vector<Fields>{{{"X-A", "one\r\nX-Injected: two"}},
                                               {{"X-A", "one\ntwo"}},
                                               {{"X-A", std::string("a\0b", 3)}},
                                               {{"Bad Name", "v"}},
                                               {{"X:A", "v"}},
                                               {{"", "v"}}}) {
    EXPECT_EQ(forward(bad, true), "!") << bad[0].first;
    EXPECT_EQ(forward(bad, false), "!") << bad[0].first;
  }
}

// Toward the upstream a name ending in ".tcp.tovelssh.localhost" loses that suffix; toward the
// browser a loopback host gains it. The scheme's spelling, the port, path, query and fragment are
// carried over.
TEST(HttpRewrite, UrlAuthorities) {
  struct Case {
    std::string url;
    int direction;
    std::string out;
  };
  const int up = TOVELSSH_REWRITE_TO_UPSTREAM, down = TOVELSSH_REWRITE_TO_BROWSER;
  const std::vector<Case> cases = {
      {"http://localhost.tcp.tovelssh.localhost:3000/a?b#c", up, "http://localhost:3000/a?b#c"},
      {"HTTPS://LOCALHOST.TCP.TOVELSSH.LOCALHOST", up, "HTTPS://localhost"},
      {"ws://ip6-localhost.tcp.tovelssh.localhost:8080", up, "ws://[::1]:8080"},
      {"wss://127.0.0.2.tcp.tovelssh.localhost/x", up, "wss://127.0.0.2/x"},
      {"http://example.com:3000/", up, "http://example.com:3000/"},
      {"ftp://localhost.tcp.tovelssh.localhost/", up, "ftp://localhost.tcp.tovelssh.localhost/"},
      {"null", up, "null"},
      {"http://localhost:3000/login", down, "http://localhost.tcp.tovelssh.localhost:3000/login"},
      {"http://LocalHost:3000", down, "http://localhost.tcp.tovelssh.localhost:3000"},
      {"ws://127.0.0.1:9000/ws", down, "ws://127.0.0.1.tcp.tovelssh.localhost:9000/ws"},
      {"http://[::1]:3000/", down, "http://ip6-localhost.tcp.tovelssh.localhost:3000/"},
      {"http://[0:0:0:0:0:0:0:1]/", down, "http://ip6-localhost.tcp.tovelssh.localhost/"},
      {"http://localhost", down, "http://localhost.tcp.tovelssh.localhost"},
      {"https://localhost:3000/", down, "https://localhost:3000/"},
      {"wss://localhost:3000/", down, "wss://localhost:3000/"},
      {"http://127.0.0.01:3000/", down, "http://127.0.0.01:3000/"},
      {"http://10.0.0.1:3000/", down, "http://10.0.0.1:3000/"},
      {"http://localhost.example:3000/", down, "http://localhost.example:3000/"},
      {"/relative/path", down, "/relative/path"},
      {"http://[::1", down, "http://[::1"},
      {"", down, ""},
  };
  for (const auto& c : cases) {
    size_t length = 0;
    char* out = tovelsshpriv_rewrite_url_authority(c.url.data(), c.url.size(), c.direction, &length);
    // A result is expected even for input that needs no change and for the empty string, so null
    // is a failure; the assertion also guards the string built from it below.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), c.out) << c.url;
    // The comparison above relies on the terminator, this one on the reported length; the two have
    // to agree.
    EXPECT_EQ(length, c.out.size());
    // The result belongs to the caller and comes from malloc, also where it equals the input.
    std::free(out);
  }
}

// Three outcomes are told apart: no rewriter at all, one with an upstream_authority to translate
// to, and one without it that may still know that its page lies under the engine's suffix.
TEST(HttpRewrite, RewriterCreation) {
  const Rewriter alias = rewriter_for("localhost.tcp.tovelssh.localhost", 3000);
  ASSERT_NE(alias, nullptr);
  EXPECT_STREQ(alias->upstream_authority, "localhost:3000");
  EXPECT_TRUE(alias->under_engine_suffix);
  // Port 80 is left out of the authority here as it is in a Host line. The temporary Rewriter
  // lives until the comparison is done.
  EXPECT_STREQ(rewriter_for("ip6-localhost.tcp.tovelssh.localhost", 80)->upstream_authority, "[::1]");
  // The trailing dot of a fully qualified name is accepted and does not reach the authority.
  EXPECT_STREQ(rewriter_for("127.0.0.5.tcp.tovelssh.localhost.", 81)->upstream_authority,
               "127.0.0.5:81");
  // A socket's name has no host and port to translate to, so the authority stays null while the
  // suffix flag is set.
  const Rewriter socket = rewriter_for("f5zhk3rpmfyhalttn5rww.unix.tovelssh.localhost", 80);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->upstream_authority, nullptr);
  EXPECT_TRUE(socket->under_engine_suffix);
  const Rewriter plain = rewriter_for("localhost", 3000);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->upstream_authority, nullptr);
  EXPECT_FALSE(plain->under_engine_suffix);
  // With rewriting switched off even an alias gives a rewriter, but one with both properties
  // unset, just as for plain localhost.
  const Rewriter off = rewriter_for("localhost.tcp.tovelssh.localhost", 3000, false);
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->upstream_authority, nullptr);
  EXPECT_FALSE(off->under_engine_suffix);
  EXPECT_EQ(rewriter_for("anything.tovelssh.localhost", 80), nullptr);  // refused target
  EXPECT_EQ(tovelsshpriv_rewriter_create(nullptr, true), nullptr);
}

TEST(HttpRewrite, RequestAndResponseFieldsThroughTheRewriter) {
  const Rewriter r = rewriter_for("localhost.tcp.tovelssh.localhost", 3000);
  // Origin and Referer name the page's own alias and are translated; Sec-WebSocket-Origin names
  // another site and has to arrive untouched.
  const Fields request = {
      {"Accept", "TEXT/HTML,application/xhtml+xml"},
      {"Accept-Encoding", "gzip, br"},
      {"Origin", "http://localhost.tcp.tovelssh.localhost:3000"},
      {"Referer", "http://localhost.tcp.tovelssh.localhost:3000/page"},
      {"Sec-WebSocket-Origin", "http://example.com"},
      {"Cookie", "a=b"},
  };
  // Because Accept names text/html, in whatever case, the encodings the client offered are
  // replaced by identity: HTML that comes compressed could not be rewritten. The old line is
  // dropped and the new one is written after the other fields.
  EXPECT_EQ(forward(request, true, "localhost.tcp.tovelssh.localhost", 3000, r.get()),
            "Host: localhost:3000\r\n"
            "Accept: TEXT/HTML,application/xhtml+xml\r\n"
            "Origin: http://localhost:3000\r\n"
            "Referer: http://localhost:3000/page\r\n"
            "Sec-WebSocket-Origin: http://example.com\r\n"
            "Cookie: a=b\r\n"
            "Accept-Encoding: identity\r\n");

  const Fields response = {
      {"Location", "http://localhost:3000/login"},
      {"Access-Control-Allow-Origin", "http://127.0.0.1:3000"},
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Length", "100"},
  };
  EXPECT_EQ(forward(response, false, "", 0, r.get(), true),
            "Location: http://localhost.tcp.tovelssh.localhost:3000/login\r\n"
            "Access-Control-Allow-Origin: http://127.0.0.1.tcp.tovelssh.localhost:3000\r\n"
            "Content-Type: text/html; charset=utf-8\r\n");
  // Forwarding the head set this flag: the type is text/html, its charset parameter does not
  // matter, and the body is to be chunked.
  EXPECT_TRUE(r->rewrite_body);

  // A fresh rewriter, so that what the two heads above left in the first one plays no part.
  const Rewriter secure = rewriter_for("localhost.tcp.tovelssh.localhost", 3000);
  EXPECT_EQ(forward({{"Location", "https://localhost:3000/login"}}, false, "", 0, secure.get(), true),
            "Location: https://localhost:3000/login\r\n");

  // Without an alias the Accept-Encoding rule still applies under the engine
  // suffix, but nothing else changes.
  const Rewriter socket = rewriter_for("f5zhk3rpmfyhalttn5rww.unix.tovelssh.localhost", 80);
  // Accept names just text/plain here, so gzip stays, and in its original place. Origin names
  // localhost:3000, which is not this page's host, and is kept; Host becomes localhost because the
  // target is a socket.
  EXPECT_EQ(forward({{"Accept", "text/plain"}, {"Accept-Encoding", "gzip"},
                     {"Origin", "http://localhost:3000"}},
                    true, "f5zhk3rpmfyhalttn5rww.unix.tovelssh.localhost", 80, socket.get()),
            "Host: localhost\r\nAccept: text/plain\r\n"
            "Accept-Encoding: gzip\r\nOrigin: http://localhost:3000\r\n");
}

// An app on a socket sees "localhost", as when a client connects the socket
// itself; the fields that name the page's own host name localhost toward the
// app, and its answers that name localhost name the page's host again.
TEST(HttpHeaders, SocketAppsAreAddressedAsLocalhost) {
  // No rewriter is passed in this test: the translation depends on the head alone, through the
  // socket_app flag that Head sets from the host name.
  const std::string page = "f5zhk3rpmfyhalttn5rww.unix.tovelssh.localhost";  // /run/app.sock
  const std::string other = "f5zhk3rpn52gqzlsfzzw6y3l.unix.tovelssh.localhost";
  struct Case {
    std::string name;
    std::string value;
    std::string sent;  // the value forwarded
  };
  // The scheme must be http or ws and the whole authority must equal the page's, ignoring case,
  // with port 80 or none. Port 81, https, or a longer name that merely begins with the page's host
  // is another origin and passes unchanged, as do fields outside the request set, such as
  // X-Forwarded-Host.
  const Case requests[] = {
      {"Origin", "http://" + page, "http://localhost"},
      {"origin", "HTTP://F5ZHK3RPMFYHALTTN5RWW.UNIX.TOVELSSH.LOCALHOST:80", "HTTP://localhost"},
      {"Referer", "http://" + page + "/tree?path=a#b", "http://localhost/tree?path=a#b"},
      {"Sec-WebSocket-Origin", "ws://" + page, "ws://localhost"},
      {"Origin", "http://" + other, "http://" + other},   // another site stays another site
      {"Origin", "http://" + page + ":81", "http://" + page + ":81"},
      {"Origin", "https://" + page, "https://" + page},
      {"Origin", "null", "null"},
      {"Referer", "http://" + page + ".evil.example/", "http://" + page + ".evil.example/"},
      {"X-Forwarded-Host", page, page},
      {"Location", "http://" + page + "/", "http://" + page + "/"},  // a response field
  };
  for (const Case& c : requests) {
    EXPECT_EQ(forward({{c.name, c.value}}, true, page, 80), "Host: localhost\r\n" + c.name + ": " + c.sent + "\r\n")
        << c.name << ": " << c.value;
  }
  const Case responses[] = {
      {"Location", "http://localhost/tree", "http://" + page + "/tree"},
      {"Location", "http://LocalHost:80/login?next=%2F", "http://" + page + "/login?next=%2F"},
      {"Content-Location", "http://localhost/a.json", "http://" + page + "/a.json"},
      {"Access-Control-Allow-Origin", "http://localhost", "http://" + page},
      {"Location", "http://localhost:8888/", "http://localhost:8888/"},  // another app on the server
      {"Location", "https://localhost/", "https://localhost/"},
      {"Location", "/tree", "/tree"},
      {"Location", "http://localhost.example/", "http://localhost.example/"},
      {"Access-Control-Allow-Origin", "*", "*"},
      {"Link", "<http://localhost/style.css>; rel=preload", "<http://localhost/style.css>; rel=preload"},
      {"Origin", "http://localhost", "http://localhost"},  // a request field
  };
  for (const Case& c : responses) {
    EXPECT_EQ(forward({{c.name, c.value}}, false, page, 80), c.name + ": " + c.sent + "\r\n") << c.name << ": " << c.value;
  }
  // A TCP app keeps its own host and sees no translation.
  EXPECT_EQ(forward({{"Origin", "http://localhost:3000"}}, true, "localhost", 3000),
            "Host: localhost:3000\r\nOrigin: http://localhost:3000\r\n");
  // The same Location would be translated for a socket's page; the target localhost:3000 is no
  // socket, so it stays.
  EXPECT_EQ(forward({{"Location", "http://localhost/"}}, false, "localhost", 3000), "Location: http://localhost/\r\n");
  // A name under the socket suffixes that the grammar refuses is no socket.
  EXPECT_EQ(forward({}, true, "x.unix.tovelssh.localhost", 80), "Host: x.unix.tovelssh.localhost\r\n");
}

// Holds one entry for each call of the sink, so a test sees the boundaries between chunks and not
// just the joined text.
struct BodyRun {
  std::vector<std::string> chunks;
  bool html_rewritten;
};

// Runs a response head and a body (in pieces) through a fresh alias rewriter.
BodyRun run_body(const Fields& response, const std::vector<std::string>& pieces,
                 bool chunk_response = true) {
  const Rewriter r = rewriter_for("localhost.tcp.tovelssh.localhost", 3000);
  // Has to come before the body: the rewriter learns from this head whether the body is HTML that
  // it may change.
  EXPECT_NE(forward(response, false, "", 0, r.get(), chunk_response), "!");
  // The flag is read before a piece of the body is fed, so it reports what the head decided and
  // not what became of the body.
  BodyRun run{{}, r->rewrite_body};
  // The lambda captures nothing, which lets it pass as a plain function pointer; the list of
  // chunks travels as the context.
  auto emit = [](void* context, const char* bytes, size_t length) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(bytes, length);
    return true;
  };
  for (const auto& piece : pieces)
    EXPECT_TRUE(tovelsshpriv_rewriter_body(r.get(), piece.data(), piece.size(), emit, &run.chunks));
  // HTML is held back until this call, which rewrites and emits it. The repeated call must succeed
  // and add nothing, or the chunk counts checked by the tests would be off.
  EXPECT_TRUE(tovelsshpriv_rewriter_finish(r.get(), emit, &run.chunks));
  EXPECT_TRUE(tovelsshpriv_rewriter_finish(r.get(), emit, &run.chunks));  // once only
  // In chunked coding a chunk of length zero ends the body, so an empty one would cut the response
  // short.
  for (const auto& chunk : run.chunks) EXPECT_FALSE(chunk.empty());
  return run;
}

TEST(HttpRewrite, HtmlBodies) {
  const Fields html = {{"Content-Type", "text/html"}};
  struct Case {
    std::string in;
    std::string out;
  };
  // A bare "//" counts at the start of the text or after "(" or "=", but not after the letter in
  // "a//localhost:1". A port must have digits and be at most 65535: 65536, 123456 and a lone colon
  // leave the text as it is.
  const std::vector<Case> cases = {
      {"<a href=\"http://localhost:3000/x\">", "<a href=\"http://localhost.tcp.tovelssh.localhost:3000/x\">"},
      {"<a href=\"http://localhost/x\">", "<a href=\"http://localhost/x\">"},
      {"<a href=\"https://localhost:3000/x\">", "<a href=\"https://localhost:3000/x\">"},
      {"<script>new WebSocket('ws://127.0.0.1:9000')</script>",
       "<script>new WebSocket('ws://127.0.0.1.tcp.tovelssh.localhost:9000')</script>"},
      {"<img src=//[::1]:8080/i.png>", "<img src=//ip6-localhost.tcp.tovelssh.localhost:8080/i.png>"},
      {"//localhost:1 (//LOCALHOST:2)", "//localhost.tcp.tovelssh.localhost:1 (//localhost.tcp.tovelssh.localhost:2)"},
      {"a//localhost:1", "a//localhost:1"},
      {"wss://localhost:3000", "wss://localhost:3000"},
      {"http://localhost:65536 http://localhost:123456 http://localhost:", 
       "http://localhost:65536 http://localhost:123456 http://localhost:"},
      {"http://localhost:65535", "http://localhost.tcp.tovelssh.localhost:65535"},
      {"http://10.0.0.1:80 http://127.0.0.1.evil:80", "http://10.0.0.1:80 http://127.0.0.1.evil:80"},
      {"http://[::2]:80", "http://[::2]:80"},
  };
  for (const auto& c : cases) {
    // Split every input in two to check that pieces are collected first.
    const BodyRun run = run_body(html, {c.in.substr(0, c.in.size() / 2), c.in.substr(c.in.size() / 2)});
    EXPECT_TRUE(run.html_rewritten);
    ASSERT_EQ(run.chunks.size(), 1u) << c.in;
    EXPECT_EQ(run.chunks[0], c.out) << c.in;
  }
  const std::string page = "<a href=\"http://localhost:3000/\">";
  // Encoded HTML, other types and bodies that are not re-chunked pass as they come.
  for (const Fields& head : std::vector<Fields>{{{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}},
                                                {{"Content-Type", "application/json"}}}) {
    // The page is sent twice and has to come back as two chunks, which shows that nothing was held
    // back.
    const BodyRun run = run_body(head, {page, page});
    EXPECT_FALSE(run.html_rewritten);
    EXPECT_EQ(run.chunks, (std::vector<std::string>{page, page}));
  }
  // Identity means no encoding; it is recognised in spite of the blanks and the capital.
  EXPECT_TRUE(run_body({{"Content-Type", "text/html"}, {"Content-Encoding", " Identity "}}, {page})
                  .html_rewritten);
  // Without chunking the head keeps its Content-Length, and a rewritten body would no longer have
  // that length.
  EXPECT_FALSE(run_body(html, {page}, false).html_rewritten);
}

TEST(HttpRewrite, LargeHtmlPassesUnchanged) {
  const std::string link = "http://localhost:3000/";
  // Exactly TOVELSSH_REWRITE_BODY_MAX bytes: the link at the front and filler behind it.
  std::string first = link + std::string(TOVELSSH_REWRITE_BODY_MAX - link.size(), 'a');
  const BodyRun run = run_body({{"Content-Type", "text/html"}}, {first, link, link});
  EXPECT_TRUE(run.html_rewritten);
  // The second piece takes the body past the limit, so the held bytes go out as they came and the
  // later pieces follow untouched, links included. The flag above stays true because it records
  // the head's decision.
  EXPECT_EQ(run.chunks, (std::vector<std::string>{first, link, link}));

  // Exactly at the limit it is still rewritten; a result above 8 MiB is not.
  const BodyRun at_limit = run_body({{"Content-Type", "text/html"}}, {first});
  ASSERT_EQ(at_limit.chunks.size(), 1u);
  // The one link grows by ".tcp.tovelssh.localhost", which is 23 bytes.
  EXPECT_EQ(at_limit.chunks[0].size(), first.size() + 23);
  // Each ten-byte entry would become 41 bytes, since the five of "[::1]" turn into the 36 of its
  // alias. The input stays within the limit for collecting while the result would be about four
  // times as long.
  std::string dense;
  while (dense.size() + 10 <= TOVELSSH_REWRITE_BODY_MAX) dense += " //[::1]:1";
  const BodyRun too_big = run_body({{"Content-Type", "text/html"}}, {dense});
  EXPECT_EQ(too_big.chunks, std::vector<std::string>{dense});
}

// Undecided means that the bytes so far fit a request line or a TLS start but do not settle it, so
// the caller has to come back with more; the other answers are final.
TEST(HttpTunnelStart, WhatTheFirstBytesAre) {
  // A request line needs a method in capitals and an HTTP/1 version, and counts once its line has
  // ended, be it with a bare "\n". Waiting is bounded: 21 capitals without a space are raw while
  // the nine of SUBSCRIBE are undecided, and so is an overlong target. TLS takes three bytes to
  // recognise, with 01 and 04 accepted as the third and 05 refused.
  const struct {
    std::string bytes;
    int look;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", TOVELSSH_TUNNEL_HTTP},
      {"GE", TOVELSSH_TUNNEL_UNDECIDED},
      {"GET / HTTP/1.1", TOVELSSH_TUNNEL_UNDECIDED},
      {"PROPFIND /dav HTTP/1.1\r\n", TOVELSSH_TUNNEL_HTTP},
      {"M-SEARCH * HTTP/1.1\r\n", TOVELSSH_TUNNEL_HTTP},
      // Requests the reader refuses are HTTP too: refused with an answer.
      {"FOO / HTTP/1.1\r\n", TOVELSSH_TUNNEL_HTTP},
      {"GET /\xff HTTP/1.1\r\n", TOVELSSH_TUNNEL_HTTP},
      {"GET / HTTP/1.1\n", TOVELSSH_TUNNEL_HTTP},
      {"GET / HTTP/1.0\r\n", TOVELSSH_TUNNEL_HTTP},
      {"GET / HTTP/2\r\n", TOVELSSH_TUNNEL_RAW},
      {"GET /\r\n", TOVELSSH_TUNNEL_RAW},
      {"get / HTTP/1.1\r\n", TOVELSSH_TUNNEL_RAW},
      {"-GET / HTTP/1.1\r\n", TOVELSSH_TUNNEL_RAW},
      {"HELLO\r\n", TOVELSSH_TUNNEL_RAW},
      {"SUBSCRIBE", TOVELSSH_TUNNEL_UNDECIDED},
      {std::string(21, 'A'), TOVELSSH_TUNNEL_RAW},
      {"GET " + std::string(70000, 'a'), TOVELSSH_TUNNEL_RAW},
      {"\r\n", TOVELSSH_TUNNEL_RAW},
      {std::string("\x16\x03\x01\x02\x00", 5), TOVELSSH_TUNNEL_TLS},
      {std::string("\x16\x03\x04", 3), TOVELSSH_TUNNEL_TLS},
      {std::string("\x16", 1), TOVELSSH_TUNNEL_UNDECIDED},
      {std::string("\x16\x03", 2), TOVELSSH_TUNNEL_UNDECIDED},
      {std::string("\x16\x02\x01", 3), TOVELSSH_TUNNEL_RAW},
      {std::string("\x16\x03\x05", 3), TOVELSSH_TUNNEL_RAW},
      {std::string("\x17\x03\x03", 3), TOVELSSH_TUNNEL_RAW},  // application data first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tovelsshpriv_http_tunnel_start(c.bytes.data(), c.bytes.size()), c.look) << c.bytes;
  }
}

}  // namespace
