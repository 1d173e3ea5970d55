/*
 * Checks how URLs are taken apart, refused, combined with relative references and sorted into
 * external links and local ones. Parsing normalises the text first, and the link rule is tested on
 * hosts in many spellings, so that a local address counts as local however it is written. Parsing
 * reports a failure by throwing, whereas is_external_url answers false for text that is no usable
 * URL. The expected values lean on the boundaries of address ranges and number formats.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tc/url.hpp"
#include "tc/test/errors.hpp"

namespace {

using namespace std::string_literals;

using tc::test::error_of;

// Expected both for a scheme other than the accepted ones and for an HTTP URL with no host or with
// user information.
const std::string wrong_scheme = "Enter an HTTP or HTTPS URL, a port, or an http+unix socket address.";

TEST(Url, ParsesIntoItsParts) {
  struct Case {
    std::string text, scheme, host;
    int port;
    std::string path, origin;
  };
  // The path field carries the query and fragment as well. Brackets around an IPv6 host appear
  // only in the origin, and the origin always names the port, taken from the scheme when absent.
  // Dot segments are resolved in the path but not in the query, and a second # becomes %23.
  // Literals are split after \xBC because the c that follows would be read as another hex digit.
  const std::vector<Case> cases = {
      {"http://localhost:8080/a?b#c", "http", "localhost", 8080, "/a?b#c", "http://localhost:8080"},
      {"https://example.com", "https", "example.com", 443, "/", "https://example.com:443"},
      {"http://[::1]:3000/", "http", "::1", 3000, "/", "http://[::1]:3000"},
      {"http://localhost", "http", "localhost", 80, "/", "http://localhost:80"},
      {"HTTP://LOCALHOST/", "http", "localhost", 80, "/", "http://localhost:80"},
      {"http://h/p?q=%41#%42", "http", "h", 80, "/p?q=%41#%42", "http://h:80"},
      {"http://h?x", "http", "h", 80, "/?x", "http://h:80"},
      {"http://h#f", "http", "h", 80, "/#f", "http://h:80"},
      {"https://h:/", "https", "h", 443, "/", "https://h:443"},
      {"http://h:0080/", "http", "h", 80, "/", "http://h:80"},
      {"https://h:65535", "https", "h", 65535, "/", "https://h:65535"},
      {"http://[0:0:0:0:0:0:0:1]/", "http", "::1", 80, "/", "http://[::1]:80"},
      {"http://[FE80::A]/", "http", "fe80::a", 80, "/", "http://[fe80::a]:80"},
      {"https://example.com./", "https", "example.com.", 443, "/", "https://example.com.:443"},
      // Dot segments go, forbidden characters become escapes, escapes stay.
      {"http://h/a/./b/../c", "http", "h", 80, "/a/c", "http://h:80"},
      {"http://h/../../x", "http", "h", 80, "/x", "http://h:80"},
      {"http://h/a b?c d#e f", "http", "h", 80, "/a%20b?c%20d#e%20f", "http://h:80"},
      {"http://h/%zz/%4", "http", "h", 80, "/%25zz/%254", "http://h:80"},
      {"http://h/caf\xC3\xA9", "http", "h", 80, "/caf%C3%A9", "http://h:80"},
      {"http://h/a?b/../c?d#e#f", "http", "h", 80, "/a?b/../c?d#e%23f", "http://h:80"},
      {"http://B\xC3\xBC" "cher.example/", "http", "b\xC3\xBC" "cher.example", 80, "/",
       "http://b\xC3\xBC" "cher.example:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const tc::Url url = tc::parse_url(c.text);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.origin, c.origin);
    // What comes out reads back to itself.
    EXPECT_EQ(tc::parse_url(url.origin + url.path).path, url.path);
  }
}

TEST(Url, Refusals) {
  // The message depends on how far the text can be read. "localhost:8080" has the form of a scheme
  // followed by a path, so its scheme is wrong. A port with a letter is an invalid URL, while a
  // port made of digits but outside 1 to 65535 gets the port message, even when it exceeds 64
  // bits. The s suffix keeps the NUL in the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/\n", "Invalid URL."},
      {"http://h/\r", "Invalid URL."},
      {"http://h/\0"s, "Invalid URL."},
      {"http://h/\t", "Invalid URL."},
      {"http://h/\x7F", "Invalid URL."},
      {"not a url", "Invalid URL."},
      {"", "Invalid URL."},
      {"/relative", "Invalid URL."},
      {"1http://h/", "Invalid URL."},
      {"http://h h/", "Invalid URL."},
      {"http://h\\x/", "Invalid URL."},
      {"http://h%41/", "Invalid URL."},
      {"http://[::1/", "Invalid URL."},
      {"http://[::g]/", "Invalid URL."},
      {"http://[fe80::1%25eth0]/", "Invalid URL."},
      {"http://[::1]x/", "Invalid URL."},
      {"http://h:8a/", "Invalid URL."},
      {"http://h:1:2/", "Invalid URL."},
      {"ftp://example.com/", wrong_scheme},
      {"mailto:x", wrong_scheme},
      {"http:x", wrong_scheme},
      {"http:///path", wrong_scheme},
      {"http://:80/", wrong_scheme},
      {"http://user@host/", wrong_scheme},
      {"http://user:pw@host/", wrong_scheme},
      {"http://@host/", wrong_scheme},
      {"localhost:8080", wrong_scheme},
      {"http://h:0/", "Invalid URL port."},
      {"http://h:65536/", "Invalid URL port."},
      {"http://h:99999999999999999999/", "Invalid URL port."},
      {"http://h/\xC3", "Invalid UTF-8 text."},
  };
  for (const auto& c : cases) {
    const std::string& text = c.first;
    EXPECT_EQ(error_of([&] { tc::parse_url(text); }), c.second) << text;
  }
}

TEST(Url, CombinesRelativeReferences) {
  const std::string base = "http://localhost:8080/a/b?x#y";
  // The base path is /a/b, so "c" replaces b and "../c" climbs out of /a. A lone fragment keeps
  // the base's query, a new query replaces it, and an empty reference keeps it but drops the
  // fragment.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"?q=1", "http://localhost:8080/a/b?q=1"},
      {"/c", "http://localhost:8080/c"},
      {"#z", "http://localhost:8080/a/b?x#z"},
      {"/c/../d?e#f", "http://localhost:8080/d?e#f"},
      {"c", "http://localhost:8080/a/c"},
      {"../c", "http://localhost:8080/c"},
      {"//other/x", "http://other/x"},
      {"", "http://localhost:8080/a/b?x"},
  };
  for (const auto& [relative, expected] : cases) {
    EXPECT_EQ(tc::combine_url(base, relative), expected) << relative;
  }
  // The base has no host or path hierarchy to resolve "/x" against.
  EXPECT_EQ(error_of([] { tc::combine_url("about:blank", "/x"); }), "Invalid relative URL.");
  // Overlong results get the same message; this path has 40001 characters.
  EXPECT_EQ(error_of([] { tc::combine_url("http://h/", "/" + std::string(40000, 'a')); }),
            "Invalid relative URL.");
}

TEST(Url, ExternalLinks) {
  for (const std::string url :
       {"https://example.com/", "https://example.com./", "http://x.notlocal/", "http://100.128.0.1/",
        "http://172.32.0.1/", "http://224.0.0.1/", "http://255.255.255.255/",
        "http://[2001:db8::1]/", "http://8.8.8.8:53/", "http://[::ffff:8.8.8.8]/"}) {
    EXPECT_TRUE(tc::is_external_url(url, "")) << url;
  }
  for (const std::string url :
       {"http://printer/", "http://nas.local/", "http://media.home.arpa/", "http://db.internal/",
        "http://app.localhost/", "http://localhost/", "http://a.tovelcove.localhost/",
        "http://f4.unix.tovelssh.localhost/", "http://617070.pipe.tovelcove.invalid/",
        "http://10.0.0.1/", "http://100.64.0.1/", "http://100.127.255.255/", "http://172.16.0.1/",
        "http://172.20.1.1/", "http://172.31.0.1/", "http://192.168.1.1/", "http://169.254.1.1/",
        "http://127.0.0.1/", "http://0.0.0.0/", "http://[::1]/", "http://[::]/",
        "http://[fe80::1]/", "http://[febf::1]/", "http://[fd00::1]/", "http://[fc00::1]/",
        "http://[::ffff:192.168.0.1]/", "http://..../", "not a url", "", "ftp://example.com/"}) {
    EXPECT_FALSE(tc::is_external_url(url, "")) << url;
  }
  // The page's own origin stays inside whatever its host.
  EXPECT_FALSE(tc::is_external_url("https://example.com/x", "HTTPS://Example.com:443/y"));
  // The port is part of the origin: 443 from the scheme differs from 8443. A page address that
  // cannot be read matches no link.
  EXPECT_TRUE(tc::is_external_url("https://example.com/x", "https://example.com:8443/"));
  EXPECT_TRUE(tc::is_external_url("https://example.com/x", "garbage"));
}

// A browser reads every spelling of an IPv4 address, so each must meet the
// address rule: these name loopback, private and link-local addresses.
TEST(Url, ExternalLinksReadIpv4AsBrowsersDo) {
  for (const std::string url :
       {"http://127.1:631/", "http://0x7f.1/", "http://0X7F.0.0.1/", "http://0177.0.0.1/", "http://10.1/",
        "http://192.168.1/", "http://169.254.43518/", "http://2130706433/", "http://0x7f000001/",
        "http://017700000001/", "http://127.0.0.1./", "http://0/", "http://0x/", "http://172.0x10.1/",
        "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xE3\x80\x82\xEF\xBC\x90.0.1/",  // full-width
        // Hosts ending in a number that are no address: browsers refuse them.
        "http://1.2.3.4.5/", "http://256.1.1.1/", "http://1.2.3.256/", "http://1.2.65536/", "http://08.1.1.1/",
        "http://example.0x1/", "http://1..2/", "http://4294967296/"}) {
    EXPECT_FALSE(tc::is_external_url(url, "")) << url;
  }
  // The same spellings with public addresses must stay external: 134744072 is 0x08080808, and in
  // 8.8.2056 the last part is 8 * 256 + 8, so both are 8.8.8.8. "4x" and "0x1g" are not numbers,
  // which makes those hosts ordinary names.
  for (const std::string url : {"http://8.8.8.8/", "http://134744072/", "http://0x8.0x8.0x8.0x8/", "http://8.8.2056/",
                                "http://010.010.010.010/", "http://1.2.3.4x/", "http://1.0x1g/", "http://b\xC3\xBC" "cher.example/",
                                "http://4294967295/"}) {
    EXPECT_TRUE(tc::is_external_url(url, "")) << url;
  }
  EXPECT_EQ(tc::ipv4_host_address("127.1"), 0x7F000001u);
  EXPECT_EQ(tc::ipv4_host_address("0x7f.0.0.01"), 0x7F000001u);
  // 43518 is 169 * 256 + 254, so the last two bytes are 169 and 254.
  EXPECT_EQ(tc::ipv4_host_address("169.254.43518"), 0xA9FEA9FEu);
  EXPECT_EQ(tc::ipv4_host_address("nas.example"), std::nullopt);
  // The leading zero makes 09 octal, where 9 is no digit. The result is empty, as it is for an
  // ordinary name.
  EXPECT_EQ(tc::ipv4_host_address("1.2.3.09"), std::nullopt);
}

TEST(Url, ControlCharacters) {
  // The flag adds whitespace to what is looked for, including the no-break space and the
  // ideographic space. Control characters are found either way.
  EXPECT_FALSE(tc::contains_control_characters("", true));
  EXPECT_FALSE(tc::contains_control_characters("a b", false));
  EXPECT_TRUE(tc::contains_control_characters("a b", true));
  EXPECT_TRUE(tc::contains_control_characters("a\tb", false));
  // These two bytes are U+0085, a control character above the ASCII range, so the text is judged
  // by characters and not by bytes.
  EXPECT_TRUE(tc::contains_control_characters("a\xC2\x85", false));
  EXPECT_TRUE(tc::contains_control_characters("a\x7F", false));
  EXPECT_TRUE(tc::contains_control_characters("a\xC2\xA0", true));
  EXPECT_FALSE(tc::contains_control_characters("a\xC2\xA0", false));
  EXPECT_TRUE(tc::contains_control_characters("a\xE3\x80\x80", true));
  EXPECT_FALSE(tc::contains_control_characters("caf\xC3\xA9 \xF0\x9F\x98\x80", false));
  EXPECT_EQ(error_of([] { tc::contains_control_characters("\xFF", false); }),
            "Invalid UTF-8 text.");
}

}  // namespace
