// Pair and share link texts.
#include <gtest/gtest.h>

#include <string>

#include "tc/pairing/links.hpp"
#include "tc/test/errors.hpp"

namespace {

using tc::pairing::Bytes;
using tc::pairing::Link;
using tc::test::error_of;

const std::string kInvalid = "The pairing message is invalid.";
const std::string kNotALink = "This is not an Tovel Cove pairing link.";
const std::string kBadRelay = "Invalid pairing relay URL.";
const std::string kExpired = "This request has expired. Create a new request to try again.";
const std::string kId = "AbCdEfGhIjKlMnOpQrStUv-_";
const std::string kToken = "tok_" + std::string(28, 'T');
// 32 bytes 0..31 in base64url.
const std::string kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::uint64_t kNow = 1700000000000;

Bytes key_bytes() {
  Bytes key(32);
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
  return key;
}

// A link text from its parts, the query given as written.
std::string link_text(const std::string& query, const std::string& fragment = kKeyText,
                      const std::string& prefix = "tovelcove://pair/", const std::string& id = kId) {
  return prefix + id + "?" + query + "#" + fragment;
}

std::string query(const std::string& relay = "https%3A%2F%2Frelay.example", const std::string& expires = "1700000100.000000",
                  const std::string& token = kToken) {
  return "v=2&relay=" + relay + "&token=" + token + "&expires=" + expires;
}

TEST(PairingLink, WrittenTextAndRoundTrip) {
  Link link;
  link.id = kId;
  link.relay = "https://relay.example:8443/";
  link.token = kToken;
  link.expires = 1700000000123;
  link.key = key_bytes();
  const std::string text = tc::pairing::format_link(link);
  EXPECT_EQ(text, "tovelcove://pair/" + kId + "?v=2&relay=https%3A%2F%2Frelay.example%3A8443%2F&token=" + kToken +
                      "&expires=1700000000.123000#" + kKeyText);
  const Link back = tc::pairing::parse_link(text, kNow);
  EXPECT_EQ(back.id, kId);
  EXPECT_EQ(back.relay, link.relay);
  EXPECT_EQ(back.token, kToken);
  EXPECT_EQ(back.expires, link.expires);
  EXPECT_EQ(back.key, link.key);
  EXPECT_FALSE(back.share);

  link.share = true;
  link.expires = 1700000000005;
  const std::string share = tc::pairing::format_link(link);
  EXPECT_TRUE(share.starts_with("tovelcove://share/" + kId + "?"));
  EXPECT_NE(share.find("&expires=1700000000.005000#"), std::string::npos);
  EXPECT_TRUE(tc::pairing::parse_link(share, kNow).share);
}

TEST(PairingLink, EveryMillisecondReadsBackExactly) {
  // Seconds with a decimal fraction are not exact in binary: the reader must
  // still give back the millisecond the writer started from.
  Link link;
  link.id = kId;
  link.relay = "https://relay.example";
  link.token = kToken;
  link.key = key_bytes();
  for (std::uint64_t expires : {1ull, 999ull, 4303001750400ull, 554335082758783ull, 999999999999999ull}) {
    link.expires = expires;
    ASSERT_EQ(tc::pairing::parse_link(tc::pairing::format_link(link), 0).expires, expires);
  }
  for (std::uint64_t expires = 1700000000000; expires < 1700000003000; ++expires) {
    link.expires = expires;
    ASSERT_EQ(tc::pairing::parse_link(tc::pairing::format_link(link), 0).expires, expires);
  }
}

TEST(PairingLink, WriterRefusesWhatNoReaderTakes) {
  Link good;
  good.id = kId;
  good.relay = "https://relay.example";
  good.token = kToken;
  good.expires = kNow;
  good.key = key_bytes();
  const auto with = [&](auto change) {
    Link link = good;
    change(link);
    return error_of([&] { tc::pairing::format_link(link); });
  };
  EXPECT_EQ(with([](Link&) {}), "");
  EXPECT_EQ(with([](Link& l) { l.id.pop_back(); }), kInvalid);
  EXPECT_EQ(with([](Link& l) { l.token = std::string(31, 't'); }), kInvalid);
  EXPECT_EQ(with([](Link& l) { l.token = std::string(129, 't'); }), kInvalid);
  EXPECT_EQ(with([](Link& l) { l.key.pop_back(); }), kInvalid);
  EXPECT_EQ(with([](Link& l) { l.expires = 0; }), kInvalid);
  EXPECT_EQ(with([](Link& l) { l.expires = 1000000000000000; }), kInvalid);
}

TEST(PairingLink, ParametersInAnyOrderAndEscapedNames) {
  const std::string text =
      link_text("expires=1700000000.5&%74oken=" + kToken + "&relay=https%3a%2f%2Frelay.example%3A443&v=%32");
  const Link link = tc::pairing::parse_link(text, kNow);
  EXPECT_EQ(link.relay, "https://relay.example:443");
  EXPECT_EQ(link.expires, 1700000000500u);
  EXPECT_EQ(link.key, key_bytes());
  // One "&" directly before the fragment is tolerated.
  EXPECT_EQ(tc::pairing::parse_link(link_text(query() + "&"), kNow).id, kId);
}

TEST(PairingLink, Refusals) {
  const std::string good = link_text(query());
  ASSERT_EQ(tc::pairing::parse_link(good, kNow).token, kToken);
  const struct {
    std::string text, error;
  } cases[] = {
      // Not a pairing link at all.
      {"TOVELCOVE://pair/" + good.substr(17), kNotALink},
      {"tovelcove://Pair/" + good.substr(17), kNotALink},
      {"https://example/" + good.substr(17), kNotALink},
      {"tovelcove://pair", kNotALink},
      {good + std::string(8193 - good.size(), 'x'), kNotALink},
      // Its shape.
      {"tovelcove://pair/" + kId + "?" + query(), kInvalid},
      {"tovelcove://pair/" + kId + "#" + kKeyText + "?" + query(), kInvalid},
      {link_text(query(), kKeyText, "tovelcove://pair/", kId.substr(1)), kInvalid},
      {link_text(query(), kKeyText, "tovelcove://pair/", kId + "A"), kInvalid},
      {link_text(query(), kKeyText, "tovelcove://pair/", kId.substr(1) + "+"), kInvalid},
      // The query.
      {link_text(query() + "&extra=1"), kInvalid},
      {link_text(query() + "&v=2"), kInvalid},
      {link_text("v=2&relay=https%3A%2F%2Fr&token=" + kToken), kInvalid},
      {link_text("&" + query()), kInvalid},
      {link_text(query() + "&&"), kInvalid},
      {link_text("v=2&&relay=https%3A%2F%2Fr&token=" + kToken + "&expires=1700000100"), kInvalid},
      {link_text("v&relay=https%3A%2F%2Fr&token=" + kToken + "&expires=1700000100"), kInvalid},
      {link_text("v=3&relay=https%3A%2F%2Fr&token=" + kToken + "&expires=1700000100"), kInvalid},
      {link_text("x=2&relay=https%3A%2F%2Fr&token=" + kToken + "&expires=1700000100"), kInvalid},
      {link_text(query("https%3A%2F%2Frelay.example", "1700000100", std::string(31, 't'))), kInvalid},
      {link_text(query("https%3A%2F%2Frelay.example", "1700000100", std::string(129, 't'))), kInvalid},
      {link_text(query("https%3A%2F%2Frelay.example", "1700000100", std::string(31, 't') + "%2B")), kInvalid},
      {link_text(query("https%3A%2F%2Frelay.exa%0Ample")), kInvalid},
      {link_text(query("https%3A%2F%2Frelay.exa%G0mple")), kInvalid},
      {link_text(query("https%3A%2F%2Frelay.example", "1700000100%2")), kInvalid},
      // The relay.
      {link_text(query("http%3A%2F%2Frelay.example")), kBadRelay},
      {link_text(query("HTTPS%3A%2F%2Frelay.example")), kBadRelay},
      {link_text(query("https%3A%2F%2Fuser%40relay.example")), kBadRelay},
      {link_text(query("https%3A%2F%2Frelay.example%3Fq")), kBadRelay},
      {link_text(query("https%3A%2F%2Frelay.example%5C")), kBadRelay},
      {link_text(query("https%3A%2F%2Frelay%20example")), kBadRelay},
      {link_text("v=2&token=" + kToken + "&expires=1700000100&other=1"), kBadRelay},
      {link_text(query("https%3A%2F%2Frelay.example%2Fv1")), kInvalid},
      {link_text(query("https%3A%2F%2Frelay.example%2F%2F")), kInvalid},
      // The expiry.
      {link_text(query("https%3A%2F%2Fr", "1700000000")), kExpired},
      {link_text(query("https%3A%2F%2Fr", "1699999999.999")), kExpired},
      {link_text(query("https%3A%2F%2Fr", "0")), kInvalid},
      {link_text(query("https%3A%2F%2Fr", "-1700000100")), kInvalid},
      {link_text(query("https%3A%2F%2Fr", "inf")), kInvalid},
      {link_text(query("https%3A%2F%2Fr", "nan")), kInvalid},
      {link_text(query("https%3A%2F%2Fr", "1e12")), kInvalid},
      {link_text(query("https%3A%2F%2Fr", "1700000100abc")), kInvalid},
      {link_text(query("https%3A%2F%2Fr", "1700000100%20")), kInvalid},
      {link_text(query("https%3A%2F%2Fr", "1700000100,5")), kInvalid},
      {link_text(query("https%3A%2F%2Fr", "abc")), "invalid stod argument"},
      {link_text(query("https%3A%2F%2Fr", "")), "invalid stod argument"},
      {link_text(query("https%3A%2F%2Fr", "+-1")), "invalid stod argument"},
      {link_text("v=2&relay=https%3A%2F%2Fr&token=" + kToken + "&other=1"), "invalid stod argument"},
      {link_text(query("https%3A%2F%2Fr", "1e400")), "stod argument out of range"},
      // The key.
      {link_text(query(), kKeyText + "="), kInvalid},
      {link_text(query(), kKeyText.substr(0, 42) + "9"), kInvalid},  // spare bits set
      {link_text(query(), kKeyText.substr(0, 42)), kInvalid},        // 31 bytes
      {link_text(query(), kKeyText + "AA"), kInvalid},                // 33 bytes
      {link_text(query(), kKeyText.substr(0, 42) + "%38"), kInvalid},
      {link_text(query(), ""), kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { tc::pairing::parse_link(c.text, kNow); }), c.error) << c.text.substr(0, 200);
  }
  // The length limit counts the whole text: a long relay host fills it.
  const std::string base = link_text(query("https%3A%2F%2F"));
  const std::string longest = link_text(query("https%3A%2F%2F" + std::string(8192 - base.size(), 'r')));
  ASSERT_EQ(longest.size(), 8192u);
  EXPECT_EQ(tc::pairing::parse_link(longest, kNow).relay.size(), 8 + 8192 - base.size());
  const std::string too_long = link_text(query("https%3A%2F%2F" + std::string(8193 - base.size(), 'r')));
  EXPECT_EQ(error_of([&] { tc::pairing::parse_link(too_long, kNow); }), kNotALink);
}

TEST(PairingLink, ExpiryForms) {
  const auto expires = [](const std::string& text) {
    return tc::pairing::parse_link(link_text(query("https%3A%2F%2Frelay.example%2F", text)), 0).expires;
  };
  EXPECT_EQ(expires("1700000000.5"), 1700000000500u);
  EXPECT_EQ(expires("%201700000000"), 1700000000000u);  // leading white space is skipped
  EXPECT_EQ(expires("%2B17e8"), 1700000000000u);
  EXPECT_EQ(expires("999999999999.999"), 999999999999999u);
  EXPECT_EQ(expires("0.001"), 1u);
}

TEST(PairingLink, PercentDecoding) {
  EXPECT_EQ(tc::pairing::percent_decode("%41%6a%6A+b"), "Ajj+b");
  EXPECT_EQ(tc::pairing::percent_decode(""), "");
  EXPECT_EQ(tc::pairing::percent_decode("%C3%A9"), "\xC3\xA9");
  for (const std::string bad : {"%0A", "%7F", "%1f", "%G1", "%4", "%", "a%4g", "tab\there", "\x7F"}) {
    EXPECT_EQ(error_of([&] { tc::pairing::percent_decode(bad); }), kInvalid) << bad;
  }
}

}  // namespace
