/*
 * Checks the web layer's pure rules and then its fake engine. The first tests call free functions
 * directly: the wording of a display start failure, the proxy address, the realm in a challenge,
 * the decision to answer a challenge, and header lookup. The later tests use a fixture that makes
 * an environment, then a view from it, and drive that view by hand while handlers record or answer
 * its events. Both halves share one set of session credentials and port 4711, so the rule tested
 * alone is met again through a view.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tc/test/process.hpp"
#include "tc/web/display_start.hpp"
#include "tc/web/fake.hpp"

namespace tc::web {
namespace {

// The failures a person meets starting the display's program are said in
// words, with what to do; the system's own text for the number is not shown.
TEST(DisplayStart, FailuresAreSaidInWords) {
  // Sentences are compared whole, so a change of wording must be made here too. Only the first
  // four rows end in the reinstall advice; the busy and memory rows carry advice of their own.
  const std::string lead = "The display that keeps pages away from your other windows did not start: ";
  const std::string reinstall = " Reinstall the package xvfb (sudo apt install --reinstall xvfb), then reload.";
  const struct {
    int error;
    std::string sentence;
  } cases[] = {
      {ENOEXEC, lead + "Xvfb is not a program this computer can run (it may be made for another kind of "
                       "computer, or be damaged)." + reinstall},
      {EACCES, lead + "this account may not run Xvfb (it is not marked as a program, or its file system "
                      "does not allow running programs)." + reinstall},
      {ENOENT, lead + "the loader that Xvfb needs in order to start is missing (it may be made for another "
                      "kind of computer)." + reinstall},
      {ELIBBAD, lead + "the loader that Xvfb needs in order to start is damaged (it may be made for another "
                       "kind of computer)." + reinstall},
      {ETXTBSY, lead + "Xvfb is being written (an update may be under way). Reload once it has finished."},
      {ENOMEM, lead + "the computer has too little free memory, or runs too many programs, to start Xvfb. "
                      "Close some programs, then reload."},
  };
  for (const auto& c : cases) {
    const std::string said = display_start_failure("Xvfb", c.error);
    EXPECT_EQ(said, c.sentence) << c.error;
    // Looks for the system's text anywhere in the sentence, so appending it after the friendly
    // words would fail as well.
    EXPECT_EQ(said.find(std::strerror(c.error)), std::string::npos) << said;
  }
  EXPECT_EQ(display_start_failure("Xvfb", EPERM), display_start_failure("Xvfb", EACCES));
  // An error without words of its own gives an empty string rather than a general sentence, so a
  // caller must be ready for that.
  EXPECT_EQ(display_start_failure("Xvfb", EMFILE), "");
}

TEST(ProxyRules, ProxyAddressTakesOnlyPorts) {
  EXPECT_EQ(proxy_address(1), "http://127.0.0.1:1");
  EXPECT_EQ(proxy_address(8080), "http://127.0.0.1:8080");
  EXPECT_EQ(proxy_address(65535), "http://127.0.0.1:65535");
  // The values just outside the range 1 to 65535, and a negative one. The try block is used
  // instead of EXPECT_THROW because the message is compared too; ADD_FAILURE is reached only when
  // nothing was thrown.
  for (const int port : {0, -1, 65536}) {
    try {
      proxy_address(port);
      ADD_FAILURE() << port;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Invalid proxy port.");
    }
  }
}

TEST(ProxyRules, RealmOfChallenge) {
  // Accepted is the scheme Basic, one or more spaces, and a single quoted realm, with scheme and
  // parameter name in any case. The realm itself keeps its case and its bytes, as the two UTF-8
  // bytes of the accented letter show. A second parameter, a backslash escape, a tab, a missing
  // closing quote or a missing space after the scheme makes the whole challenge refused, not
  // partly read.
  const struct {
    const char* challenge;
    const char* realm;  // nullptr: refused
  } cases[] = {
      {"Basic realm=\"Tovel Cove 7f1c\"", "Tovel Cove 7f1c"},
      {"basic REALM=\"TovelCove-{0B5E}\"", "TovelCove-{0B5E}"},
      {"Basic  realm=\"two spaces\"", "two spaces"},
      {"Basic realm=\"\"", ""},
      {"Basic realm=\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"Basic realm=unquoted", nullptr},
      {"Basic realm=\"open", nullptr},
      {"Basic realm=\"a\", charset=\"UTF-8\"", nullptr},
      {"Basic realm=\"a\\\"b\"", nullptr},
      {"Basic realm=\"tab\there\"", nullptr},
      {"Digest realm=\"a\"", nullptr},
      {"Basicrealm=\"a\"", nullptr},
      {"Basic", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    // Tests the pointer, not the text: the row with an empty realm is not null, so it must be
    // accepted and give an empty string.
    if (c.realm) {
      EXPECT_EQ(realm_of_challenge(c.challenge), c.realm);
    } else {
      EXPECT_THROW(realm_of_challenge(c.challenge), std::runtime_error);
    }
  }
}

// The realm given last must equal the one in the challenges below, since a differing realm, even
// only in case, is refused.
ProxyCredentials session_credentials() {
  return ProxyCredentials{SecretString(std::string_view("user")), SecretString(std::string_view("secret")), "Tovel Cove user"};
}

TEST(ProxyRules, OnlyTheSessionProxysFirstBasicChallengeIsAnswered) {
  const AuthChallenge proxy{true, "127.0.0.1", 4711, AuthScheme::Basic, "Tovel Cove user", false};
  // Copies the acceptable challenge and changes one field, so each refused row can fail for that
  // one reason only.
  const auto with = [&](auto change) {
    AuthChallenge challenge = proxy;
    change(challenge);
    return challenge;
  };
  const struct {
    const char* name;
    AuthChallenge challenge;
    bool answered;
  } cases[] = {
      {"the session proxy", proxy, true},
      {"a retry", with([](AuthChallenge& c) { c.retry = true; }), false},
      {"an origin server on the same address", with([](AuthChallenge& c) { c.for_proxy = false; }), false},
      {"another realm", with([](AuthChallenge& c) { c.realm = "Tovel Cove other"; }), false},
      {"a realm differing in case", with([](AuthChallenge& c) { c.realm = "tovel cove user"; }), false},
      {"another port", with([](AuthChallenge& c) { c.port = 4712; }), false},
      {"localhost instead of the address", with([](AuthChallenge& c) { c.host = "localhost"; }), false},
      {"another scheme", with([](AuthChallenge& c) { c.scheme = AuthScheme::Other; }), false},
  };
  const CredentialsProvider provider = [] { return std::optional<ProxyCredentials>(session_credentials()); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = answer_challenge(c.challenge, 4711, provider);
    // ASSERT leaves the test at the first wrong row, so the rows after it are not tried.
    ASSERT_EQ(answer.has_value(), c.answered);
    if (answer) {
      EXPECT_EQ(answer->user.str(), "user");
      EXPECT_EQ(answer->password.str(), "secret");
    }
  }
  // A session that is not ready yet has no credentials: refused, and so is
  // an environment made without a provider.
  EXPECT_FALSE(answer_challenge(proxy, 4711, [] { return std::optional<ProxyCredentials>(); }));
  EXPECT_FALSE(answer_challenge(proxy, 4711, CredentialsProvider()));
}

TEST(ProxyRules, ResponseHeadersIgnoreCase) {
  ResponseInfo info;
  info.headers = {{"Content-Type", "text/plain"}, {"content-disposition", "attachment"}, {"X-Twice", "one"},
                  {"x-twice", "two"}};
  EXPECT_EQ(info.header("CONTENT-DISPOSITION"), "attachment");
  EXPECT_EQ(info.header("content-type"), "text/plain");
  // With the same name present twice in different case, the first entry wins: "one", not "two".
  EXPECT_EQ(info.header("X-Twice"), "one");
  // An absent header reads as an empty string, so this call alone can't tell it from a header with
  // an empty value.
  EXPECT_EQ(info.header("Location"), "");
}

// GoogleTest builds a new fixture for each test, so event ids and armed failures don't carry over.
// The folder is declared before the engine and is therefore destroyed after it.
class FakeEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<Environment> make_environment() {
    EnvironmentOptions options;
    options.profile_folder = folder / "Profiles" / "one";
    options.proxy_port = 4711;
    options.credentials = [] { return std::optional<ProxyCredentials>(session_credentials()); };
    return engine.create_environment(options);
  }
  test::TempDir folder;
  FakeEngine engine;
};

TEST_F(FakeEngineTest, EnvironmentsCheckTheirOptionsLikeTheRealEngine) {
  EnvironmentOptions options;
  options.profile_folder = folder / "p";
  options.proxy_port = 0;
  EXPECT_THROW(engine.create_environment(options), std::runtime_error);
  const auto environment = make_environment();
  EXPECT_TRUE(std::filesystem::is_directory(folder / "Profiles" / "one"));
  EXPECT_EQ(environment->proxy_port(), 4711);
  // Arms a failure for the next creation. The options are the ones that just worked, and comparing
  // the message shows that the armed failure was thrown and not some other one.
  engine.fail_next("Could not start the web engine.");
  try {
    make_environment();
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Could not start the web engine.");
  }
}

TEST_F(FakeEngineTest, ANavigationRunsItsEventsInOrder) {
  auto environment = make_environment();
  auto view = environment->create_view();
  // The cast is unchecked and holds only because the fake engine made this view. It gives access
  // to the driving calls that the general interface lacks.
  auto& fake = static_cast<FakeWebView&>(*view);
  std::vector<std::string> seen;
  view->events().on_navigation_policy = [&](const NavigationAction& action) {
    seen.push_back("policy " + action.uri);
    return action.uri.find("refused") == std::string::npos ? Decision::Allow : Decision::Cancel;
  };
  view->events().on_navigation_started = [&](const NavigationStarted& started) {
    seen.push_back("started " + std::to_string(started.id));
  };
  view->events().on_uri_changed = [&](const std::string& uri) { seen.push_back("uri " + uri); };
  view->events().on_navigation_completed = [&](const NavigationCompleted& completed) {
    seen.push_back("completed " + std::to_string(completed.id) + " " + std::to_string(completed.http_status) +
                   (completed.succeeded() ? " ok" : " failed"));
  };
  EXPECT_TRUE(fake.load("http://127.0.0.1:9/a"));
  EXPECT_FALSE(fake.load("http://127.0.0.1:9/refused"));
  // The result tells whether the policy let the load run, not whether it succeeded: a 404 returns
  // true yet completes as failed.
  EXPECT_TRUE(fake.load("http://127.0.0.1:9/missing", 404));
  // A navigation replaced by the next one ends as cancelled with its own id.
  fake.begin_navigation("http://127.0.0.1:9/slow");
  fake.begin_navigation("http://127.0.0.1:9/fast");
  // Ids are given at the start, so the refused load uses none and the missing page gets 2.
  // Navigations begun by hand skip the policy handler. The slow one, id 3, completes with status 0
  // before 4 is started, and 4 stays open, so it has no completed entry.
  const std::vector<std::string> expected = {
      "policy http://127.0.0.1:9/a",       "started 1",           "uri http://127.0.0.1:9/a",
      "completed 1 200 ok",                "policy http://127.0.0.1:9/refused",
      "policy http://127.0.0.1:9/missing", "started 2",           "uri http://127.0.0.1:9/missing",
      "completed 2 404 failed",            "started 3",           "uri http://127.0.0.1:9/slow",
      "completed 3 0 failed",              "started 4",           "uri http://127.0.0.1:9/fast",
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(FakeEngineTest, NewWindowsShareTheSessionAndScriptsAndUnansweredRequestsAreRefused) {
  auto environment = make_environment();
  auto view = environment->create_view();
  auto& fake = static_cast<FakeWebView&>(*view);
  view->add_document_start_script("window.marker = 1;");
  EXPECT_EQ(fake.request_new_window("http://127.0.0.1:9/popup", true), nullptr);  // no handler: refused

  std::unique_ptr<WebView> popup;
  // Creating the view inside the handler is what grants the request. Without a user gesture the
  // handler does nothing, and the request gives nullptr.
  view->events().on_new_window = [&](NewWindowRequest& request) {
    if (request.user_gesture()) popup = request.create_view();
  };
  EXPECT_EQ(fake.request_new_window("http://127.0.0.1:9/popup", false), nullptr);
  FakeWebView* made = fake.request_new_window("http://127.0.0.1:9/popup", true);
  // The returned pointer doesn't own the view, which popup holds; it is used below, so a null must
  // end the test here.
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made, popup.get());
  EXPECT_EQ(&popup->environment(), environment.get());
  // The script was added to the opener only, before the request, so finding it here shows that the
  // new view took it over.
  EXPECT_EQ(made->scripts, std::vector<std::string>{"window.marker = 1;"});
  // Headless, the host is a native child without a widget.
  const auto host = popup->make_host();
  EXPECT_EQ(&host->web_view(), popup.get());
  EXPECT_EQ(host->peer(), nullptr);

  // Dialogs, permissions and downloads nobody handles are refused.
  EXPECT_FALSE(fake.open_dialog(DialogKind::Confirm, "Sure?")->accepted());
  EXPECT_FALSE(fake.request_permission(PermissionKind::Camera)->allowed());
  EXPECT_TRUE(fake.start_download("http://127.0.0.1:9/file")->cancelled());
  // The challenge follows the real rule with the environment's credentials.
  EXPECT_TRUE(fake.challenge({true, "127.0.0.1", 4711, AuthScheme::Basic, "Tovel Cove user", false}));
  // Differs from the accepted challenge only in the last field, the retry mark, so the same
  // credentials are not offered twice.
  EXPECT_FALSE(fake.challenge({true, "127.0.0.1", 4711, AuthScheme::Basic, "Tovel Cove user", true}));
}

}  // namespace
}  // namespace tc::web
