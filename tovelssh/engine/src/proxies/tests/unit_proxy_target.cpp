/*
 * Checks how a host and port are sorted into a TCP target, a local socket or pipe path, or a
 * refusal, and tests the host, address, origin and random hex functions that go with that parser.
 * Grammar tables send their rows through parse, which packs them with host_port and calls the
 * parser, while the name tests call the lower-level functions directly. Expected values sit beside
 * the inputs, and out parameters often start with junk so that a function that forgets to write
 * them is noticed. The tests share nothing but constants, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proxies/proxy_target.h"

namespace {

using namespace std::string_literals;

// The copy is capped at the array, but length keeps the full size, so an over-long host yields a
// record that claims more bytes than it stores. The parser has to refuse such a record by its
// length. Copying by size also carries an embedded NUL through, which a C string copy would cut
// off.
TovelSSHHostPort host_port(const std::string& host, uint16_t port) {
  TovelSSHHostPort request{};
  std::memcpy(request.host, host.data(), std::min(host.size(), sizeof request.host));
  request.length = host.size();
  request.port = port;
  return request;
}

TovelSSHProxyTarget parse(const std::string& host, uint16_t port) {
  return tovelsshpriv_proxy_target_parse(host_port(host, port));
}

constexpr uint32_t tcp = TOVELSSH_TARGET_TCP;
constexpr uint32_t sock = TOVELSSH_TARGET_SOCKET;
constexpr uint32_t refused = TOVELSSH_TARGET_REFUSED;

// One table row. For a socket, result is compared with path; for TCP, with connect.host; refused
// rows leave it empty and do not compare it. The loopback flag is read for TCP rows only, because
// a refusal must report false whatever the row says.
struct GrammarCase {
  std::string host;
  uint16_t port;
  uint32_t kind;
  std::string result;  // connect host for tcp, path for a socket
  bool loopback = false;
};

// The refused rows starting f1, f8, f9 and f0, and the one ending in rwx, differ from this label
// in a single character, so that character alone explains the refusal. The origin tests also
// append a port, a slash or a dot to this constant.
const std::string app_sock = "f5zhk3rpmfyhalttn5rww.unix.tovelssh.localhost";  // /run/app.sock
const std::string app_pipe = "lroc4xdqnfygkxdbobya.pipe.tovelssh.localhost";   // \\.\pipe\app
// DNS allows at most 63 bytes in a label, and the encoded text has 98 characters, so it is split
// into labels of 50 and 48. The table below refuses the same text with no dot, and with the dot
// after 49 characters, so a path has one accepted spelling apart from letter case, a final dot and
// brackets.
const std::string long_sock =  // "/" and 60 'x': a dot after the first 50 characters
    "f54hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb.4hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6"
    "dypa.unix.tovelssh.localhost";

TEST(ProxyTargetGrammar, SocketNames) {
  // Socket names are valid on port 80 alone: the same name with port 81 or 0 is refused instead of
  // falling back to TCP. The suffix and the decoded path must also agree, so a Unix path under
  // pipe and a pipe path under unix are both refused.
  const std::vector<GrammarCase> cases = {
      {app_sock, 80, sock, "/run/app.sock"},
      {"F5ZHK3RPMFYHALTTN5RWW.UNIX.TOVELSSH.LOCALHOST", 80, sock, "/run/app.sock"},
      {app_sock + ".", 80, sock, "/run/app.sock"},  // normalisation drops the trailing dot
      {"[" + app_sock + "]", 80, sock, "/run/app.sock"},
      {app_sock, 81, refused, ""},
      {app_sock, 0, refused, ""},
      {app_pipe, 80, sock, "\\\\.\\pipe\\app"},
      {"lroc4xdqnfygkxdnpewwc4dql4ys4ma.pipe.tovelssh.localhost", 80, sock,
       "\\\\.\\pipe\\my-app_1.0"},
      {"f52g24bpmetwelttn5rww.unix.tovelssh.localhost", 80, sock, "/tmp/a'b.sock"},
      {"f5zxe5rpk5sweicbobyc443pmnvq.unix.tovelssh.localhost", 80, sock, "/srv/Web App.sock"},
      {long_sock, 80, sock, "/" + std::string(60, 'x')},
      // Letters outside the alphabet, spare bits, misplaced or missing dots.
      {"f1zhk3rpmfyhalttn5rww.unix.tovelssh.localhost", 80, refused, ""},
      {"f8zhk3rpmfyhalttn5rww.unix.tovelssh.localhost", 80, refused, ""},
      {"f9zhk3rpmfyhalttn5rww.unix.tovelssh.localhost", 80, refused, ""},
      {"f0zhk3rpmfyhalttn5rww.unix.tovelssh.localhost", 80, refused, ""},
      {"f5zhk3rpmfyhalttn5rwx.unix.tovelssh.localhost", 80, refused, ""},
      {"f5.unix.tovelssh.localhost", 80, refused, ""},
      {"f5zhk3rpmf.yhalttn5rww.unix.tovelssh.localhost", 80, refused, ""},
      {"f54hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb4"
       "hq6dypa.unix.tovelssh.localhost",
       80, refused, ""},
      {"f54hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dyp.b4hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb4"
       "hq6dypa.unix.tovelssh.localhost",
       80, refused, ""},
      // Pipe rules: upper case after the prefix, the prefix alone, a Unix path.
      {"lroc4xdqnfygkxcbobya.pipe.tovelssh.localhost", 80, refused, ""},
      {"lroc4xdqnfygkxa.pipe.tovelssh.localhost", 80, refused, ""},
      {"f5zhk3rpmfyhalttn5rww.pipe.tovelssh.localhost", 80, refused, ""},
      {"lroc4xdqnfygkxdbobya.unix.tovelssh.localhost", 80, refused, ""},
      // The client can name a UTF-8 path; the proxies take printable ASCII only.
      {"f5ug63lff5vg646dvexxg.unix.tovelssh.localhost", 80, refused, ""},
      {".unix.tovelssh.localhost", 80, refused, ""},
      {"unix.tovelssh.localhost", 80, refused, ""},
  };
  for (const auto& c : cases) {
    const TovelSSHProxyTarget t = parse(c.host, c.port);
    EXPECT_EQ(t.kind, c.kind) << c.host << ":" << c.port;
    // The request is echoed byte for byte, even on refusal, so upper case, brackets and a trailing
    // dot are still there although matching ignores them.
    EXPECT_EQ(t.request.length, c.host.size());
    EXPECT_EQ(std::string(t.request.host, t.request.length), c.host);
    if (c.kind == sock) {
      // Building the string from a bare pointer also proves that path is NUL-terminated;
      // path_length must then agree without counting the terminator.
      EXPECT_EQ(std::string(t.path), c.result) << c.host;
      EXPECT_EQ(t.path_length, c.result.size());
    } else {
      EXPECT_EQ(t.path_length, 0u);
    }
  }
}

TEST(ProxyTargetGrammar, LoopbackAliasesAndTcpNames) {
  const std::vector<GrammarCase> cases = {
      {"localhost.tcp.tovelssh.localhost", 3000, tcp, "localhost", true},
      {"LOCALHOST.TCP.TOVELSSH.LOCALHOST.", 3000, tcp, "localhost", true},
      {"ip6-localhost.tcp.tovelssh.localhost", 8080, tcp, "::1", true},
      {"127.0.0.1.tcp.tovelssh.localhost", 80, tcp, "127.0.0.1", true},
      {"127.1.2.3.tcp.tovelssh.localhost", 443, tcp, "127.1.2.3", true},
      {"localhost.tcp.tovelssh.localhost", 0, refused, ""},
      {"127.000.0.1.tcp.tovelssh.localhost", 80, refused, ""},
      {"10.0.0.1.tcp.tovelssh.localhost", 80, refused, ""},
      {"example.tcp.tovelssh.localhost", 80, refused, ""},
      {"localhost.tcp.tovelssh.localhost..", 80, refused, ""},
      {"tovelssh.localhost", 80, refused, ""},
      {"anything.tovelssh.localhost", 80, refused, ""},
      {"TOVELSSH.LOCALHOST.", 80, refused, ""},
      // Numeric last labels must be whole dotted quads.
      {"1.2.3", 80, refused, ""},
      {"example.123", 80, refused, ""},
      {"example.0x", 80, refused, ""},
      {"example.0x1F", 80, refused, ""},
      {"127.1", 80, refused, ""},
      {"0x7f000001", 80, refused, ""},
      {"2130706433", 80, refused, ""},
      {"", 80, refused, ""},
      {"...", 80, refused, ""},
      {"example.com", 443, tcp, "example.com", false},
      {"Example.COM", 443, tcp, "Example.COM", false},  // sent as received
      {"example.0xg", 80, tcp, "example.0xg", false},
      {"db.internal", 0, tcp, "db.internal", false},
      {"10.0.0.1", 5432, tcp, "10.0.0.1", false},
      // Loopback by name and by address.
      {"localhost", 3000, tcp, "localhost", true},
      {"LocalHost", 3000, tcp, "LocalHost", true},
      {"app.localhost", 3000, tcp, "app.localhost", true},
      {"ip6-localhost", 3000, tcp, "ip6-localhost", true},
      {"ip6-loopback", 3000, tcp, "ip6-loopback", true},
      {"localhost.localdomain", 3000, tcp, "localhost.localdomain", true},
      {"localhost6", 3000, tcp, "localhost6", true},
      {"notlocalhost", 3000, tcp, "notlocalhost", false},
      {"localhost.example.com", 3000, tcp, "localhost.example.com", false},
      {"127.0.0.1", 3000, tcp, "127.0.0.1", true},
      {"127.255.255.254", 3000, tcp, "127.255.255.254", true},
      {"0.0.0.0", 3000, tcp, "0.0.0.0", true},
      {"0.0.0.1", 3000, tcp, "0.0.0.1", false},
      {"[::1]", 3000, tcp, "::1", true},  // brackets dropped for the server
      {"::1", 3000, tcp, "::1", true},
      {"[::]", 3000, tcp, "::", true},
      {"[0:0:0:0:0:0:0:1]", 3000, tcp, "0:0:0:0:0:0:0:1", true},
      {"[::ffff:127.0.0.1]", 3000, tcp, "::ffff:127.0.0.1", true},
      {"[::FFFF:7f00:1]", 3000, tcp, "::FFFF:7f00:1", true},
      {"[::127.0.0.1]", 3000, tcp, "::127.0.0.1", true},
      {"[::ffff:0.0.0.0]", 3000, tcp, "::ffff:0.0.0.0", true},
      {"[::ffff:10.0.0.1]", 3000, tcp, "::ffff:10.0.0.1", false},
      {"[::2]", 3000, tcp, "::2", false},
      {"[fe80::1%25eth0]", 3000, tcp, "fe80::1%25eth0", false},
      {"[::1%lo]", 3000, tcp, "::1%lo", true},
      {"[1::1]", 3000, tcp, "1::1", false},
      {"[:::1]", 3000, tcp, ":::1", false},  // not an address: a TCP name, flag clear
  };
  for (const auto& c : cases) {
    const TovelSSHProxyTarget t = parse(c.host, c.port);
    EXPECT_EQ(t.kind, c.kind) << c.host << ":" << c.port;
    EXPECT_EQ(std::string(t.request.host, t.request.length), c.host);
    if (c.kind == tcp) {
      EXPECT_EQ(std::string(t.connect.host), c.result) << c.host;
      EXPECT_EQ(t.connect.length, c.result.size());
      EXPECT_EQ(t.connect.port, c.port);
      EXPECT_EQ(t.loopback, c.loopback) << c.host;
    } else {
      // A refused target must carry no usable destination, so code that overlooks kind finds an
      // empty connect host and a clear flag.
      EXPECT_EQ(t.connect.length, 0u) << c.host;
      EXPECT_FALSE(t.loopback);
    }
  }
}

TEST(ProxyTargetGrammar, OutOfRangeRecordsRefuse) {
  TovelSSHHostPort request = host_port("example.com", 80);
  // The record stores the 11 bytes of example.com but claims 5000, so the length itself has to
  // cause the refusal.
  request.length = 5000;
  EXPECT_EQ(tovelsshpriv_proxy_target_parse(request).kind, refused);
  const std::string long_name = std::string(250, 'a') + ".com";  // 254 bytes: still a name
  EXPECT_EQ(parse(long_name, 80).kind, tcp);
  EXPECT_EQ(parse(std::string(256, 'a'), 80).kind, refused);
  // The s suffix keeps all 12 characters. Without it the string would end at the NUL and the test
  // would parse the plain name exa.
  EXPECT_EQ(parse("exa\0mple.com"s, 80).kind, refused);
}

// The cross-site checks guard every TCP target that may be the server itself:
// names, IP literals outside public address space, and the server's own
// addresses (all literals while those are not known).
TEST(ProxyTargetGrammar, CrossSiteGuardSparesOnlyPublicLiterals) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"example.com", true},
      {"myhost", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.1.2.3", true},
      {"100.64.0.1", true},
      {"100.127.255.254", true},
      {"169.254.10.20", true},
      {"172.16.0.1", true},
      {"172.31.255.1", true},
      {"192.168.1.10", true},
      {"[::1]", true},
      {"[::]", true},
      {"[fe80::1]", true},
      {"[fe80::1%25eth0]", true},
      {"[febf::1]", true},
      {"[fc00::1]", true},
      {"[fd12:3456::1]", true},
      {"[::ffff:192.168.0.1]", true},
      {"[::ffff:a9fe:101]", true},  // 169.254.1.1
      {"[::10.0.0.1]", true},
      // Reserved ranges.
      {"192.0.2.7", true},
      {"198.51.100.7", true},
      {"203.0.113.7", true},
      {"198.18.0.7", true},
      {"224.0.0.251", true},
      {"[2001:db8::1]", true},
      {"[ff05::2]", true},
      {"[::ffff:192.0.2.7]", true},
      // The server's own public address.
      {"8.8.4.4", true},
      {"[::ffff:8.8.4.4]", true},
      // Public literals of other hosts reach nothing of the server's own.
      {"8.8.8.8", false},
      {"[2001:4860::8888]", false},
      {"100.63.0.1", false},
      {"100.128.0.1", false},
      {"169.253.1.1", false},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.169.0.1", false},
      {"[::ffff:8.8.8.8]", false},
  };
  const uint8_t own_address[1][16] = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 8, 8, 4, 4}};
  // The address array must stay in scope for as long as own is used. The value-initialised unknown
  // below has a false first member and a zero count, which stands for a list that is not ready
  // yet.
  const TovelSSHServerAddresses own{true, 1, own_address};
  const TovelSSHServerAddresses unknown{};
  for (const auto& [host, guarded] : cases) {
    const TovelSSHProxyTarget t = parse(host, 80);
    // Fatal on purpose: the guard answers below mean something for a TCP row only, since a socket
    // target is guarded for a different reason.
    ASSERT_EQ(t.kind, tcp) << host;
    EXPECT_EQ(tovelsshpriv_target_guarded(&t, &own), guarded) << host;
    // Before the server has listed its addresses every literal may be its own.
    EXPECT_TRUE(tovelsshpriv_target_guarded(&t, &unknown)) << host;
    EXPECT_TRUE(tovelsshpriv_target_guarded(&t, nullptr)) << host;
  }
  const TovelSSHProxyTarget socket = parse(app_sock, 80);
  // A socket is local to the server, so it stays guarded even when the address list is known.
  EXPECT_TRUE(tovelsshpriv_target_guarded(&socket, &own));
}

TEST(ProxyTargetNames, HostNormalisation) {
  // Blanks, brackets and outer dots are stripped, a zone is cut at the percent sign and letters
  // are lowered: blank, tab, .Example.com.. and blank become example.com. This is not validation,
  // since an inner blank survives in "a b", and input with nothing left succeeds with an empty
  // result. Callers must reject empty hosts themselves.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Example.COM", "example.com"},
      {"[::1]", "::1"},
      {"[[::1]]", "::1"},
      {" \t.Example.com.. ", "example.com"},
      {"[ .a. ]", "a"},
      {"fe80::1%eth0", "fe80::1"},
      {"[fe80::1%eth0]", "fe80::1"},
      {"%zone", ""},
      {"", ""},
      {"...", ""},
      {"a b", "a b"},
  };
  for (const auto& [in, out] : cases) {
    char buffer[TOVELSSH_HOST_CAPACITY];
    // Starting at 99 makes the rows with empty output prove that zero is really written.
    uint64_t length = 99;
    ASSERT_TRUE(tovelsshpriv_host_normalize(in.data(), in.size(), buffer, &length)) << in;
    EXPECT_EQ(std::string(buffer), out) << in;
    EXPECT_EQ(length, out.size());
  }
  char buffer[TOVELSSH_HOST_CAPACITY];
  uint64_t length = 0;
  // 255 bytes is the longest host accepted; one more fails, and so does an embedded NUL.
  EXPECT_TRUE(tovelsshpriv_host_normalize(std::string(255, 'A').data(), 255, buffer, &length));
  EXPECT_FALSE(tovelsshpriv_host_normalize(std::string(256, 'a').data(), 256, buffer, &length));
  EXPECT_FALSE(tovelsshpriv_host_normalize("a\0b", 3, buffer, &length));
  // The accepted call left text in the buffer, so an empty first byte shows that failure clears
  // the output.
  EXPECT_EQ(buffer[0], '\0');
}

// Exactly four decimal parts from 0 to 255 are accepted, with no sign, blank, hex or leading zero.
// A lone 0 is fine, but 01 and 00 are refused, which leaves no room for an octal reading.
TEST(ProxyTargetNames, StrictDottedQuads) {
  for (const std::string text : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "10.20.30.40"}) {
    uint8_t out[4];
    EXPECT_TRUE(tovelsshpriv_ipv4_parse(text.data(), text.size(), out)) << text;
  }
  uint8_t out[4];
  // Fatal because out is read next. The first part lands in byte 0, so the result is in network
  // order.
  ASSERT_TRUE(tovelsshpriv_ipv4_parse("10.20.30.40", 11, out));
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[3], 40);
  for (const std::string text : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", "1.2.3.00",
                                 "1..2.3", "1.2.3.4.", ".1.2.3.4", "1.2.3.4 ", "1.2.3.a",
                                 "1.2.3.1000", "0x7f.0.0.1", "-1.2.3.4"}) {
    EXPECT_FALSE(tovelsshpriv_ipv4_parse(text.data(), text.size(), out)) << text;
  }
}

TEST(ProxyTargetNames, Ipv6Recognition) {
  struct V6 {
    std::string text;
    bool ok;
    // Expected bytes 0 and 15 of the parsed address, used by accepted rows only. The group 1 is
    // 0x0001, so "1::" has first byte 0, while ABCD::ef01 gives 0xAB and 0x01.
    uint8_t first, last;
  };
  const std::vector<V6> cases = {
      {"::", true, 0, 0},
      {"::1", true, 0, 1},
      {"1::", true, 0, 0},
      {"1:2:3:4:5:6:7:8", true, 0, 8},
      {"1:2:3:4:5:6:7::", true, 0, 0},
      {"::2:3:4:5:6:7:8", true, 0, 8},
      {"ABCD::ef01", true, 0xAB, 0x01},
      {"::ffff:1.2.3.4", true, 0, 4},
      {"1:2:3:4:5:6:1.2.3.4", true, 0, 4},
      {"1:2:3:4:5:6:7:1.2.3.4", false, 0, 0},  // the quad follows 7 groups
      {"1:2:3:4:5:6:7", false, 0, 0},
      {"1:2:3:4:5:6:7:8:9", false, 0, 0},
      {"1::2::3", false, 0, 0},
      {":1::2", false, 0, 0},
      {"1:2:", false, 0, 0},
      {":::", false, 0, 0},
      {"12345::", false, 0, 0},
      {"g::1", false, 0, 0},
      {"::1.2.3.4:5", false, 0, 0},
      {"::1.2.3", false, 0, 0},
      {"1:2:3:4:5:6:7:8::", false, 0, 0},
      {"1:2:3:4::5:6:7:8", false, 0, 0},
      {":", false, 0, 0},
  };
  for (const auto& c : cases) {
    uint8_t out[16];
    const bool ok = tovelsshpriv_ipv6_parse(c.text.data(), c.text.size(), out);
    EXPECT_EQ(ok, c.ok) << c.text;
    // After a failed parse out may be uninitialised, and a row that expected failure holds only
    // filler in first and last, so both flags are needed before comparing.
    if (ok && c.ok) {
      EXPECT_EQ(out[0], c.first) << c.text;
      EXPECT_EQ(out[15], c.last) << c.text;
    }
  }
}

TEST(ProxyTargetNames, OriginNormalisation) {
  struct OriginCase {
    std::string in;
    std::string out;  // empty: refused
    uint32_t kind = tcp;
  };
  // The result is one canonical spelling, fit for comparing as text: lower case, with the scheme's
  // default port removed. So http with :80 loses the port while https with :80 keeps it. Odd ports
  // such as 080, an empty port and 65536 are refused and not repaired, as are a path, user
  // information or even a lone final slash. Socket names are accepted with http on port 80 only,
  // and tcp aliases keep their alias spelling.
  const std::vector<OriginCase> cases = {
      {"HTTP://Example.COM", "http://example.com"},
      {"http://example.com:80", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://example.com:80", "https://example.com:80"},
      {"http://example.com:8080", "http://example.com:8080"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"http://[::1]", "http://[::1]"},
      {"http://localhost.tcp.tovelssh.localhost:3000", "http://localhost.tcp.tovelssh.localhost:3000"},
      {"http://" + app_sock, "http://" + app_sock, sock},
      {"http://" + app_sock + ":80", "http://" + app_sock, sock},
      {"http://" + app_sock + ":8080", ""},
      {"https://" + app_sock, ""},
      {"http://example.com/", ""},
      {"http://example.com:80/", ""},
      {"http://example.com:080", ""},
      {"http://example.com:", ""},
      {"http://example.com:65536", ""},
      {"http://example.com:123456", ""},
      {"http://example.com:8a", ""},
      {"http://exa mple.com", ""},
      {"http://user@example.com", ""},
      {"http://[::1]x", ""},
      {"http://[::1", ""},
      {"http://[]", ""},
      {"http://:80", ""},
      {"http://", ""},
      {"ftp://example.com", ""},
      {"null", ""},
      {"http://anything.tovelssh.localhost", ""},
      {"http://1.2.3", ""},
  };
  for (const auto& c : cases) {
    // Junk in both outputs makes refused rows prove that the text is emptied and the length set to
    // zero.
    char out[TOVELSSH_ORIGIN_CAPACITY] = "junk";
    uint64_t length = 99;
    TovelSSHProxyTarget target;
    const bool ok = tovelsshpriv_origin_normalize(c.in.data(), c.in.size(), out, &length, &target);
    EXPECT_EQ(ok, !c.out.empty()) << c.in;
    EXPECT_EQ(std::string(out), c.out) << c.in;
    EXPECT_EQ(length, c.out.size());
    if (ok) {
      EXPECT_EQ(target.kind, c.kind) << c.in;
    }
  }
  char out[TOVELSSH_ORIGIN_CAPACITY];
  uint64_t length = 0;
  TovelSSHProxyTarget target;
  // The origin keeps the brackets around the address, while target carries the parsed port and the
  // loopback flag.
  ASSERT_TRUE(tovelsshpriv_origin_normalize("http://[::1]:3000", 17, out, &length, &target));
  EXPECT_TRUE(target.loopback);
  EXPECT_EQ(target.connect.port, 3000);
  // The target pointer is optional; null asks for the normalised text alone.
  ASSERT_TRUE(tovelsshpriv_origin_normalize("https://example.com", 19, out, &length, nullptr));
  // The host is 251 + 4 = 255 bytes, the normaliser's limit, and the five-digit port is not the
  // default one. The result is 7 + 255 + 6 = 268 bytes, which must fit the origin buffer along
  // with its terminator.
  const std::string longest = "http://" + std::string(251, 'a') + ".com:65535";
  EXPECT_TRUE(tovelsshpriv_origin_normalize(longest.data(), longest.size(), out, &length, nullptr));
  EXPECT_EQ(length, longest.size());
}

TEST(ProxyTargetNames, SocketOrigins) {
  // This function takes a NUL-terminated origin and succeeds for socket origins only, so valid TCP
  // origins return false as well. It is stricter than the host parser in one respect: a final dot
  // after the name is refused here, although the same host with a dot parses as a socket.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://" + app_sock, "/run/app.sock"},
      {"HTTP://F5ZHK3RPMFYHALTTN5RWW.UNIX.TOVELSSH.LOCALHOST", "/run/app.sock"},
      {"http://" + app_sock + ":80", "/run/app.sock"},
      {"http://" + app_pipe, "\\\\.\\pipe\\app"},
      {"http://" + app_sock + ":8080", ""},
      {"http://" + app_sock + ":80/", ""},
      {"http://" + app_sock + "/", ""},
      {"http://" + app_sock + ".", ""},
      {"https://" + app_sock, ""},
      {"http://localhost.tcp.tovelssh.localhost", ""},
      {"http://example.com", ""},
      {"http://", ""},
  };
  for (const auto& [origin, path] : cases) {
    char out[TOVELSSH_SOCKET_PATH_SIZE] = "junk";
    uint64_t length = 99;
    EXPECT_EQ(tovelsshpriv_socket_origin_path(origin.c_str(), out, &length), !path.empty()) << origin;
    EXPECT_EQ(std::string(out), path) << origin;
    EXPECT_EQ(length, path.size());
  }
}

// The count is in random bytes, so 16 gives 32 lower-case hex digits. The caller owns the returned
// text and releases it with free.
TEST(ProxyTargetNames, RandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    // Starting at -1 shows that success writes 0 and does not just leave error alone.
    int error = -1;
    char* text = tovelsshpriv_random_hex(16, &error);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(error, 0);
    const std::string value(text);
    std::free(text);
    EXPECT_EQ(value.size(), 32u);
    EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
    seen.insert(value);
  }
  // Four 128-bit values practically never collide, so a repeat points to a generator that returns
  // the same bytes.
  EXPECT_EQ(seen.size(), 4u);
  // The error pointer may be null.
  char* big = tovelsshpriv_random_hex(10000, nullptr);  // more than one generator call
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(std::strlen(big), 20000u);
  std::free(big);
  // 4294967296 is 2 to the power 32, which would turn into 0 if cut to 32 bits, so the range has
  // to be checked on the full 64-bit count. Failure returns null and leaves nothing to free.
  for (const int64_t count : {int64_t{0}, int64_t{-1}, int64_t{4294967296}}) {
    int error = 0;
    EXPECT_EQ(tovelsshpriv_random_hex(count, &error), nullptr);
    EXPECT_EQ(error, 22);
  }
}

}  // namespace
