#include <gtest/gtest.h>

#include <string>

#include "headless_fixture.hpp"
#include "tc/basic_page.hpp"
#include "tc/browser_program.hpp"
#include "tc/hosted_app_link.hpp"
#include "tc/test/errors.hpp"

namespace {

using tc::test::error_of;

const std::string P = "tovelcove://open-hosted-app?";
const std::string this_pc = "{00000000-0000-4000-8000-000000000001}";

TEST(HostedAppLink, Table) {
  const struct {
    std::string link;
    std::string target;  // empty: the error below
    std::string error;
    std::string server = this_pc;
  } cases[] = {
      {P, "", "The app has no socket path or port."},
      {P.substr(0, 27), "", "Tovel Cove does not recognize this link."},
      {"TOVELCOVE://open-hosted-app?port=1", "", "Tovel Cove does not recognize this link."},
      {P + "server=localhost&port=8080", "http://localhost:8080/", ""},
      {P + "server=LOCALHOST&port=8080", "http://localhost:8080/", "", "LOCALHOST"},
      {P + "server=localhost&port=08080", "http://localhost:8080/", ""},
      {P + "server=localhost&port=%208080", "http://localhost:8080/", ""},
      {P + "server=localhost&port=8080abc", "http://localhost:8080/", ""},
      {P + "server=localhost&port=0", "", "The app port is not valid."},
      {P + "server=localhost&port=65536", "", "The app port is not valid."},
      {P + "server=localhost&port=-1", "", "The app port is not valid."},
      {P + "server=localhost&port=abc", "", "The app port is not valid."},
      {P + "server=localhost&port=99999999999", "", "The app port is not valid."},
      {P + "server=localhost&port=3000&appURL=%2Fdocs%3Fq%3D1", "http://localhost:3000/docs?q=1", ""},
      {P + "server=localhost&port=3000&appURL=docs", "", "The app path is not valid."},
      {P + "server=localhost&port=1&port=2", "http://localhost:2/", ""},
      {P + "server=localhost&port", "", "The app has no socket path or port."},
      {P + "server=localhost&port=80#frag", "http://localhost:80/", ""},
      {P + "server=localhost&port=80%23", "http://localhost:80/", ""},  // digits then the rest ignored
      {P + "server=localhost&port=%2380", "", "The app port is not valid."},
      {P + "server=localhost&port=80&x=%0A", "", "Invalid character in URL."},
      {P + "server=localhost&port=80&x=%4", "", "Incomplete URL escape."},
      // A Unix socket path wins over the port and opens in the socket-address form.
      {P + "server=localhost&socketPath=%2Frun%2Fapp.sock&port=80", "http+unix://%2Frun%2Fapp.sock/", ""},
      {P + "server=localhost&socketPath=%2Frun%2Fapp.sock&appURL=%2Fui", "http+unix://%2Frun%2Fapp.sock/ui", ""},
      {P + "server=localhost&socketPath=%5C%5C.%5Cpipe%5Capp", "\\\\.\\pipe\\app", ""},
  };
  for (const auto& c : cases) {
    tc::HostedAppLink parsed;
    const std::string error = error_of([&] { parsed = tc::parse_hosted_app_link(c.link); });
    EXPECT_EQ(error, c.error) << c.link;
    if (c.error.empty()) {
      EXPECT_EQ(parsed.target, c.target) << c.link;
      EXPECT_EQ(parsed.server_id, c.server) << c.link;
    }
  }
}

TEST(HostedAppLink, TheConfirmationNamesSocketsInPlainText) {
  EXPECT_EQ(tc::hosted_app_target_text("http+unix://%2Frun%2Fapp.sock/ui?x=1"), "Unix socket /run/app.sock, path /ui?x=1");
  EXPECT_EQ(tc::hosted_app_target_text("http+unix://%2Frun%2Fapp.sock/"), "Unix socket /run/app.sock");
  EXPECT_EQ(tc::hosted_app_target_text("http://localhost:8080/"), "http://localhost:8080/");
}

// A link must not add lines of its own to the question or reverse its text.
TEST(HostedAppLink, TargetsThatWouldShapeTheQuestionAreRefused) {
  const std::string refused = "The app address holds characters that cannot be shown.";
  const char* const marks[] = {
      "%09",        // tab
      "%0B",        // line tabulation
      "%0C",        // form feed
      "%1B",        // escape
      "%7F",        // delete
      "%C2%85",     // next line (C1)
      "%C2%9B",     // control sequence introducer (C1)
      "%E2%80%A8",  // line separator
      "%E2%80%A9",  // paragraph separator
      "%E2%80%AA", "%E2%80%AB", "%E2%80%AC", "%E2%80%AD", "%E2%80%AE",  // embeddings and overrides
      "%E2%81%A6", "%E2%81%A7", "%E2%81%A8", "%E2%81%A9",              // isolates
      "%E2%80%8E", "%E2%80%8F",                                        // left-to-right and right-to-left marks
      "%D8%9C",                                                        // Arabic letter mark
  };
  for (const char* mark : marks) {
    const std::string in_path = P + "server=localhost&port=8080&appURL=%2Fa" + mark + "b";
    const std::string in_socket = P + "server=localhost&socketPath=%2Frun%2Fa" + mark + "b.sock";
    EXPECT_EQ(error_of([&] { tc::parse_hosted_app_link(in_path); }), refused) << mark;
    EXPECT_EQ(error_of([&] { tc::parse_hosted_app_link(in_socket); }), refused) << mark;
  }
  // Letters of any script stay, as do the neighbours of the refused ranges.
  for (const char* fine : {"%C2%A0", "%C3%A9", "%E2%80%A7", "%E2%80%AF", "%E2%81%A5", "%E2%81%AA", "%D8%9B"})
    EXPECT_EQ(error_of([&] { tc::parse_hosted_app_link(P + "server=localhost&port=1&appURL=%2F" + fine); }), "")
        << fine;

  // What reaches the question is escaped even when it was not checked first.
  EXPECT_EQ(tc::hosted_app_target_text("http://localhost:1/a\xE2\x80\xAEgnp.exe\nOK"),
            "http://localhost:1/a%E2%80%AEgnp.exe%0AOK");
  EXPECT_EQ(tc::hosted_app_target_text("http+unix://%2Frun%2Fa%E2%80%A8b.sock/"), "Unix socket /run/a%E2%80%A8b.sock");
  EXPECT_EQ(tc::hosted_app_target_text("http://localhost:1/\xC2\x85\xFF"), "http://localhost:1/%C2%85%FF");
}

// Nothing that cannot be seen reaches the question as it stands: format
// characters, separators, and runs of spaces that could push a sentence of
// the link's own onto a line of the question.
TEST(HostedAppLink, TheQuestionShowsInvisibleCharactersEscaped) {
  const struct {
    const char* what;
    std::string target;
    std::string shown;
  } cases[] = {
      {"one plain space", "http://localhost:1/a b", "http://localhost:1/a b"},
      {"a run of spaces", "http://localhost:1/a   Verified", "http://localhost:1/a%20%20%20Verified"},
      {"a trailing space", "http://localhost:1/a ", "http://localhost:1/a%20"},
      {"no-break space", "http://localhost:1/a b", "http://localhost:1/a%C2%A0b"},
      {"a space beside a no-break space", "http://localhost:1/a  b", "http://localhost:1/a%20%C2%A0b"},
      {"ideographic space", "http://localhost:1/　x", "http://localhost:1/%E3%80%80x"},
      {"em space", "http://localhost:1/a b", "http://localhost:1/a%E2%80%83b"},
      {"zero-width space", "http://localhost:1/a​b", "http://localhost:1/a%E2%80%8Bb"},
      {"soft hyphen", "http://localhost:1/a­b", "http://localhost:1/a%C2%ADb"},
      {"word joiner", "http://localhost:1/a⁠b", "http://localhost:1/a%E2%81%A0b"},
      {"byte-order mark", "http://localhost:1/﻿a", "http://localhost:1/%EF%BB%BFa"},
      {"Mongolian vowel separator", "http://localhost:1/a᠎b", "http://localhost:1/a%E1%A0%8Eb"},
      {"a tag character", "http://localhost:1/a󠁁", "http://localhost:1/a%F3%A0%81%81"},
      {"paragraph separator", "http://localhost:1/a b", "http://localhost:1/a%E2%80%A9b"},
      {"letters and punctuation stay", "http://localhost:1/café/日本‧x",
       "http://localhost:1/café/日本‧x"},
      {"a socket path and app path, each on its own",
       "http+unix://%2Frun%2Fmy%20app%20%20%20ok.sock%20/a b", "Unix socket /run/my app%20%20%20ok.sock%20, path /a b"},
      {"a socket path that starts with a space", "http+unix://%20%2Frun%2Fa.sock/", "Unix socket %20/run/a.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(tc::hosted_app_target_text(c.target), c.shown) << c.what;
}

// Characters that draw blank or nothing though they are neither spaces nor
// format characters, and marks piled on a character, are escaped too.
TEST(HostedAppLink, TheQuestionShowsBlankCharactersAndPiledMarksEscaped) {
  std::string blanks;
  for (int i = 0; i < 60; ++i) blanks += "\u2800";
  std::string blanks_escaped;
  for (int i = 0; i < 60; ++i) blanks_escaped += "%E2%A0%80";
  const std::string at = "http://localhost:1/";
  const struct {
    const char* what;
    std::string path;
    std::string shown;
  } cases[] = {
      {"a run of blank Braille patterns", "a" + blanks + "Verified", "a" + blanks_escaped + "Verified"},
      {"one blank Braille pattern", "a\u2800b", "a%E2%A0%80b"},
      {"Hangul choseong filler", "a\u115Fb", "a%E1%85%9Fb"},
      {"Hangul jungseong filler", "a\u1160b", "a%E1%85%A0b"},
      {"Hangul filler", "a\u3164b", "a%E3%85%A4b"},
      {"half-width Hangul filler", "a\uFFA0b", "a%EF%BE%A0b"},
      {"combining grapheme joiner", "a\u034Fb", "a%CD%8Fb"},
      {"variation selector", "a\uFE0Fb", "a%EF%B8%8Fb"},
      {"supplementary variation selector", "a\U000E0100b", "a%F3%A0%84%80b"},
      {"Mongolian free variation selector", "a\u180Bb", "a%E1%A0%8Bb"},
      {"Khmer inherent vowel", "a\u17B4b", "a%E1%9E%B4b"},
      {"an unassigned default-ignorable", "a\u2065b", "a%E2%81%A5b"},
      {"a reserved default-ignorable", "a\U000E0000b", "a%F3%A0%80%80b"},
      {"musical null notehead", "a\U0001D159b", "a%F0%9D%85%99b"},
      {"a private-use character", "a\uE000b", "a%EE%80%80b"},
      {"an unassigned code point", "a\u0378b", "a%CD%B8b"},
      {"an accent on its letter", "e\u0301", "e\u0301"},
      {"two marks on a letter", "e\u0323\u0302", "e\u0323\u0302"},
      {"an enclosing mark on a letter", "a\u20DD", "a\u20DD"},
      {"a pile of marks", "a\u0301\u0302\u0303\u0304b", "a%CC%81%CC%82%CC%83%CC%84b"},
      {"a mark on a space", "a \u0301b", "a %CC%81b"},
      {"a mark on an escaped character", "a\u2800\u0301b", "a%E2%A0%80%CC%81b"},
      {"letters of other scripts stay", "\u0434\u043E\u043A/\u0915\u093F\u0902", "\u0434\u043E\u043A/\u0915\u093F\u0902"},
  };
  for (const auto& c : cases) EXPECT_EQ(tc::hosted_app_target_text(at + c.path), at + c.shown) << c.what;
  // A mark that starts a piece would sit on the text before it.
  EXPECT_EQ(tc::hosted_app_target_text("http+unix://%CC%81%2Frun%2Fa.sock/"), "Unix socket %CC%81/run/a.sock");
}

class HostedAppLinkWindow : public tc::test::HeadlessBroker {};

TEST_F(HostedAppLinkWindow, OpensOnlyAfterTheUserAgrees) {
  serve_sessions();
  const std::string link = P + "server=localhost&port=8080&appURL=%2Fadmin";
  // No window yet: one is created, and the question shows the server and address.
  tc::open_link("/session", link);
  ASSERT_EQ(tc::ClientWindow::registry().size(), 1u);
  auto* w = tc::ClientWindow::registry().back();
  ASSERT_EQ(backend->messages().size(), 1u);
  EXPECT_EQ(backend->messages()[0].spec.title, "Open app — Tovel Cove");
  EXPECT_NE(backend->messages()[0].spec.text.find("This PC"), std::string::npos);
  EXPECT_NE(backend->messages()[0].spec.text.find("http://localhost:8080/admin"), std::string::npos);
  EXPECT_EQ(broker.count(tc::Message::OpenServer), 0);  // nothing opens by itself
  EXPECT_EQ(backend->messages()[0].owner, w->window());
  backend->press_enter(0);  // Enter cancels
  backend->pump();
  EXPECT_EQ(broker.count(tc::Message::OpenServer), 0);

  tc::open_link("/session", link);
  backend->answer(1, tc::ui::DialogResult::Ok);
  ASSERT_TRUE(pump_until([&] { return !w->tabs().empty() && w->tabs()[0].current; }));
  auto page = std::dynamic_pointer_cast<tc::BasicPage>(w->tabs()[0].current);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->initial_url(), "http://localhost:8080/admin");

  EXPECT_EQ(error_of([] { tc::open_link("/session", P + "server=%7Bnot-saved%7D&port=1"); }),
            "The server in this link is not saved in Tovel Cove.");
}

// The question itself: a link's own sentence, pushed along by spaces or
// hidden behind invisible characters, shows as the escaped text it is.
TEST_F(HostedAppLinkWindow, TheQuestionShowsALinksOwnSentenceEscaped) {
  serve_sessions();
  tc::open_link("/session", P + "server=localhost&socketPath=%2Frun%2Fapp" + std::string(6, ' ') +
                                "Checked%20by%20Tovel%20Cove.sock&appURL=%2Fui%E2%80%8B%E2%80%8B");
  ASSERT_EQ(backend->messages().size(), 1u);
  const std::string& text = backend->messages()[0].spec.text;
  EXPECT_NE(text.find("Unix socket /run/app%20%20%20%20%20%20Checked by Tovel Cove.sock, path /ui%E2%80%8B%E2%80%8B"),
            std::string::npos)
      << text;
  backend->press_enter(0);

  // Blank Braille patterns pad no better than spaces.
  std::string blanks;
  for (int i = 0; i < 60; ++i) blanks += "%E2%A0%80";
  tc::open_link("/session", P + "server=localhost&port=8080&appURL=%2Fui" + blanks + "Checked%20by%20Tovel%20Cove");
  ASSERT_EQ(backend->messages().size(), 2u);
  const std::string& padded = backend->messages()[1].spec.text;
  EXPECT_NE(padded.find("http://localhost:8080/ui" + blanks + "Checked by Tovel Cove"), std::string::npos) << padded;
  backend->press_enter(1);
}

}  // namespace
