/*
 * Checks the text helpers: strict conversion between UTF-8 and UTF-16, trimming, lowercasing, URL
 * escapes and system error messages. Conversions are tried in both directions and malformed input
 * must be refused with an exact sentence, which error_of captures from the thrown exception. The
 * helpers work on bytes and ASCII rules, so several cases pin down what must stay untouched.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tc/text.hpp"
#include "tc/test/errors.hpp"

namespace {

using namespace std::string_literals;

using tc::test::error_of;

TEST(Text, Utf8RoundTripsAndKeepsEmbeddedNul) {
  EXPECT_EQ(tc::utf8_to_utf16(""), u"");
  EXPECT_EQ(tc::utf16_to_utf8(u""), "");
  // The s suffix keeps the text after the NUL. The six characters take 1, 1, 1, 2, 3 and 4 bytes;
  // in UTF-16 the last needs a surrogate pair, which makes seven units.
  const std::string text = "a\0b\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"s;
  const std::u16string wide = tc::utf8_to_utf16(text);
  EXPECT_EQ(wide, u"a\0b\u00E9\u20AC\U0001F600"s);
  EXPECT_EQ(wide.size(), 7u);
  EXPECT_EQ(tc::utf16_to_utf8(wide), text);
}

TEST(Text, StrictUtf8Refusals) {
  // Covers stray continuation bytes, overlong forms, encoded surrogates, values above U+10FFFF,
  // sequences cut short and bytes that can never start a character.
  for (const std::string& bad : {"\x80"s, "a\xBF"s, "\xC0\xAF"s, "\xC1\xBF"s, "\xE0\x80\xAF"s,
                                "\xED\xA0\x80"s, "\xED\xBF\xBF"s, "\xF0\x80\x80\xAF"s,
                                "\xF4\x90\x80\x80"s, "\xF5\x80\x80\x80"s, "\xC3"s, "\xE2\x82"s,
                                "\xFF"s}) {
    EXPECT_EQ(error_of([&] { tc::utf8_to_utf16(bad); }), "Invalid UTF-8 text.") << bad;
    EXPECT_FALSE(tc::is_valid_utf8(bad));
  }
  // A high surrogate must be followed at once by a low one; either half alone is refused.
  for (const std::u16string& bad : {u"\xD800"s, u"a\xDC00"s, u"\xD800\x0041"s, u"\xDBFF"s}) {
    EXPECT_EQ(error_of([&] { tc::utf16_to_utf8(bad); }), "Invalid Unicode text.");
  }
}

TEST(Text, TrimAndLowercase) {
  EXPECT_EQ(tc::trim(" \t\r\n a b \n\r\t "), "a b");
  EXPECT_EQ(tc::trim(" \t\r\n"), "");
  EXPECT_EQ(tc::trim(""), "");
  // Only space, tab, carriage return and line feed are trimmed; vertical tab, form feed and the
  // no-break space below stay.
  EXPECT_EQ(tc::trim("\va\f"), "\va\f");
  EXPECT_EQ(tc::trim("\xC2\xA0x"), "\xC2\xA0x");
  EXPECT_EQ(tc::ascii_lowercase("AbZ09-\xC3\x89"), "abz09-\xC3\x89");
}

TEST(Text, PercentEncode) {
  EXPECT_EQ(tc::percent_encode(""), "");
  EXPECT_EQ(tc::percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(tc::percent_encode(" /%+\xC3\xA9"), "%20%2F%25%2B%C3%A9");
}

TEST(Text, PercentDecode) {
  struct Case {
    std::string input, output, error;
  };
  // The character rules apply after decoding too: %0A is refused like a raw line feed, and %C3 is
  // a well-formed escape that leaves half a character. A plus sign is not turned into a space.
  const Case cases[] = {
      {"a%2fb%2Fc", "a/b/c", ""},
      {"a+b", "a+b", ""},
      {"%C3%A9", "\xC3\xA9", ""},
      {"%", "", "Incomplete URL escape."},
      {"%4", "", "Incomplete URL escape."},
      {"%4g", "", "Invalid URL escape."},
      {"%0A", "", "Invalid character in URL."},
      {"%0d", "", "Invalid character in URL."},
      {"%00", "", "Invalid character in URL."},
      {"a\nb", "", "Invalid character in URL."},
      {"a\0b"s, "", "Invalid character in URL."},
      {"%C3", "", "Invalid UTF-8 text."},
  };
  for (const auto& c : cases) {
    std::string got;
    const std::string error = error_of([&] { got = tc::percent_decode(c.input); });
    EXPECT_EQ(error, c.error) << c.input;
    if (c.error.empty()) {
      EXPECT_EQ(got, c.output) << c.input;
    }
  }
}

TEST(Text, SystemErrorForm) {
  EXPECT_NO_THROW(tc::check_system(true, "Never"));
  // The number in the message comes from errno, so it is set just before the failing call.
  errno = 2;
  EXPECT_EQ(error_of([] { tc::check_system(false, "Could not inspect user"); }),
            "Could not inspect user (system error 2).");
  EXPECT_EQ(tc::user_sid(1000), "S-1-22-1-1000");
}

}  // namespace
