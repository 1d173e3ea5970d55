// The window with its real pages (tc::Browser on the fake web engine), on
// the headless UI against the scripted broker: what a user does on a page's
// toolbar that reaches the window.
#include <gtest/gtest.h>

#include "headless_fixture.hpp"
#include "tc/client_window_views.hpp"
#include "tc/web/fake.hpp"
#include "tc/web_page.hpp"

namespace {

using tc::ClientWindow;
using tc::Message;

class WindowPagesTest : public tc::test::HeadlessBroker {
 protected:
  void SetUp() override {
    HeadlessBroker::SetUp();
    tc::set_page_factory(std::make_shared<tc::WebPageFactory>(
        [this] {
          auto fake = std::make_unique<tc::web::FakeEngine>();
          engine = fake.get();
          return fake;
        },
        [] { return false; }));
  }
  void TearDown() override {
    HeadlessBroker::TearDown();
    tc::set_page_factory(nullptr);
  }

  std::shared_ptr<ClientWindow> window() {
    auto w = ClientWindow::create("/session", true);
    w->window()->set_client_size({1200, 800});
    EXPECT_TRUE(pump_until([&] { return !w->reload_pending(); }));
    return w;
  }
  static std::shared_ptr<tc::Browser> browser_of(const std::shared_ptr<tc::Page>& page) {
    auto web = std::dynamic_pointer_cast<tc::WebPage>(page);
    return web ? web->browser() : nullptr;
  }
  static std::shared_ptr<tc::Page> current(const ClientWindow& w) {
    return w.tabs().at(static_cast<std::size_t>(w.active_tab())).current;
  }
  tc::ui::HeadlessWindow& native(ClientWindow& w) { return static_cast<tc::ui::HeadlessWindow&>(*w.window()); }

  const std::vector<tc::Server> servers = tc::test::sample_servers();
  tc::web::FakeEngine* engine = nullptr;
};

// With one tab the page's toolbar band is the title bar wherever the page
// has no group: a drag there moves the window and a double click maximises it.
TEST_F(WindowPagesTest, TheToolbarBandOutsideItsGroupsMovesTheWindow) {
  serve_sessions();
  auto w = window();
  ASSERT_TRUE(w->open_server(servers[1], false));
  auto page = browser_of(current(*w));
  ASSERT_TRUE(page);
  ASSERT_TRUE(pump_until([&] { return page->ready; }));
  w->layout();

  // A point of the band that no group and no window control covers.
  const tc::ui::Point origin = page->window->to_host({0, 0});
  std::optional<tc::ui::Point> free;
  for (int x = 0; x < 1200 && !free; x += 4) {
    const tc::ui::Point local{x, 28};
    const bool in_group = page->server_rect.contains(local) || page->home_rect.contains(local) ||
                          page->history_rect.contains(local) || page->address_rect.contains(local);
    if (!in_group && x > page->address_rect.right && x < 1200 - w->last_layout().toolbar_inset - 8)
      free = tc::ui::Point{origin.x + x, origin.y + 28};
  }
  ASSERT_TRUE(free) << "no free band between the address box and the window's buttons";
  auto& desktop = native(*w);
  desktop.mouse_down(*free);
  desktop.mouse_up(*free);
  EXPECT_EQ(desktop.moves_begun(), 1);
  desktop.mouse_down(*free, tc::ui::MouseButton::Left, 0, 2);
  desktop.mouse_up(*free);
  EXPECT_TRUE(desktop.is_maximized());

  // The groups stay the page's: a press on the address box moves nothing.
  const tc::ui::Point address = page->address_box->to_host({10, 10});
  desktop.click(address);
  EXPECT_EQ(desktop.moves_begun(), 1);
  EXPECT_TRUE(page->address_box->focused());
}

// A failed connect, and a session that ended: Reload and Home open the
// server again in the page's place instead of doing nothing.
TEST_F(WindowPagesTest, ReloadAndHomeConnectAgainAfterTheSessionFailed) {
  int attempts = 0;
  broker.on(Message::OpenServer, [&](const tc::Packet&) -> std::optional<tc::Packet> {
    if (++attempts == 1) return tc::Packet{tc::kind_of(Message::Failed), 0, {"Connection refused."}};
    return ready("s" + std::to_string(attempts));
  });
  auto w = window();
  ASSERT_TRUE(w->open_server(servers[1], false));
  auto failed = browser_of(current(*w));
  ASSERT_TRUE(failed);
  ASSERT_TRUE(pump_until([&] { return !failed->connecting; }));
  EXPECT_EQ(failed->status, "Connection refused.");
  EXPECT_FALSE(w->busy());

  // Reload: a new session in the same tab, in the failed page's place.
  failed->command(tc::Browser::Reload);
  ASSERT_TRUE(pump_until([&] { return browser_of(current(*w)) != failed; }));
  auto second = browser_of(current(*w));
  ASSERT_TRUE(pump_until([&] { return second->ready; }));
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(w->tabs().size(), 1u);
  EXPECT_EQ(w->tabs()[0].pages.size(), 2u);  // the list entry and the new page
  EXPECT_EQ(failed->window, nullptr);        // the failed page went
  EXPECT_EQ(w->connected().count(servers[1].id), 1u);

  // The session ends: the card's dot goes off, and Home connects again.
  broker.send(tc::Packet{tc::kind_of(Message::Failed), 0, {"s2", "The SSH connection ended."}});
  ASSERT_TRUE(pump_until([&] { return second->status == "The SSH connection ended."; }));
  EXPECT_TRUE(w->connected().empty());
  EXPECT_EQ(w->card_text(1), "Web server, ann@web.example:2222");
  second->command(tc::Browser::HomeButton);
  ASSERT_TRUE(pump_until([&] {
    auto now = browser_of(current(*w));
    return now && now != second && now->ready;
  }));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(w->connected().count(servers[1].id), 1u);
  ASSERT_TRUE(pump_until([&] { return broker.count(Message::Close) >= 1; }));  // the failed session is closed
}

// An address typed over a page: from the moment the page takes it, the page
// it showed is gone and the tab and the window are named after the address,
// loading; a failure page then names the tab and the window itself, and so
// does the page that loads at last.
TEST_F(WindowPagesTest, ThePageShownIsThePageNamedFromTheMomentAnAddressIsTaken) {
  serve_sessions();
  auto w = window();
  ASSERT_TRUE(w->open_server(servers[1], false));
  auto page = browser_of(current(*w));
  ASSERT_TRUE(page);
  ASSERT_TRUE(pump_until([&] { return page->ready && engine && !engine->environments().empty(); }));
  tc::web::FakeWebView& web = *engine->environments().at(0)->views().at(0);
  page->navigate("8080");
  ASSERT_TRUE(web.load(web.navigations.back()));
  web.set_title("Home Page");
  backend->pump();
  EXPECT_TRUE(page->web_view_shown());
  EXPECT_EQ(w->window()->title(), "Home Page — Web server — Tovel Cove");

  page->address_box->focus();
  backend->pump();
  native(*w).type("9999");
  native(*w).key(tc::ui::Key::Enter);
  EXPECT_EQ(web.navigations.back(), "http://localhost:9999/");
  EXPECT_TRUE(page->opening_address());
  EXPECT_FALSE(page->web_view_shown());
  EXPECT_TRUE(page->loading);
  EXPECT_EQ(page->title, "localhost:9999");
  EXPECT_EQ(w->window()->title(), "localhost:9999 — Web server — Tovel Cove");
  EXPECT_EQ(page->status, "Opening remote app…");
  EXPECT_EQ(page->status_label_text(), "");  // the message page says it, in the page's place
  backend->pump();
  EXPECT_EQ(page->address_box->text(), "localhost:9999");
  // The page being left still changes its title: nothing shows it.
  web.set_title("Home Page (1)");
  EXPECT_EQ(w->window()->title(), "localhost:9999 — Web server — Tovel Cove");

  // Nothing answers: the proxy's failure answer.
  web.begin_navigation("http://localhost:9999/");
  EXPECT_FALSE(page->web_view_shown());  // the old page stays hidden while the load runs
  tc::web::ResponseInfo info;
  info.uri = "http://localhost:9999/";
  info.status = 502;
  info.mime_type = "text/html";
  info.main_frame = true;
  info.headers = {{"TovelSSH-Proxy-Failure", "nothing-listening"}};
  ASSERT_EQ(web.respond(info), tc::web::ResponseAction::Ignore);
  web.complete_navigation(tc::web::LoadError::Cancelled, 502);
  backend->pump();
  ASSERT_TRUE(page->shown_failure.has_value());
  EXPECT_FALSE(page->opening_address());
  EXPECT_FALSE(page->web_view_shown());
  EXPECT_EQ(page->title, "Nothing Answers on Port 9999");
  EXPECT_EQ(w->window()->title(), "Nothing Answers on Port 9999 — Web server — Tovel Cove");
  web.set_title("Home Page (2)");
  EXPECT_EQ(w->window()->title(), "Nothing Answers on Port 9999 — Web server — Tovel Cove");

  // Reload: the address again; once the app answers, its page and its title.
  page->command(tc::Browser::FailureReload);
  EXPECT_FALSE(page->shown_failure.has_value());
  EXPECT_FALSE(page->web_view_shown());
  EXPECT_EQ(w->window()->title(), "localhost:9999 — Web server — Tovel Cove");
  ASSERT_TRUE(web.load(web.navigations.back()));
  EXPECT_TRUE(page->web_view_shown());
  EXPECT_FALSE(page->loading);
  // Until the app's page names itself, its address names it.
  EXPECT_EQ(w->window()->title(), "localhost:9999 — Web server — Tovel Cove");
  web.set_title("Started");
  EXPECT_EQ(w->window()->title(), "Started — Web server — Tovel Cove");

  // Stopped before anything came: the page it showed is back, under its title.
  page->navigate("7000");
  EXPECT_FALSE(page->web_view_shown());
  page->command(tc::Browser::Reload);  // Stop
  EXPECT_TRUE(page->web_view_shown());
  EXPECT_FALSE(page->loading);
  EXPECT_EQ(page->address, "http://localhost:9999/");
  EXPECT_EQ(w->window()->title(), "Started — Web server — Tovel Cove");
}

// The address box offers the apps of the window's other connected servers
// under the page's own.
TEST_F(WindowPagesTest, ThePagesSuggestionsTakeInTheOtherConnectedServers) {
  serve_sessions();
  auto w = window();
  ASSERT_TRUE(w->open_server(servers[1], false));
  auto first = browser_of(current(*w));
  ASSERT_TRUE(pump_until([&] { return first->ready; }));
  w->new_tab();
  ASSERT_TRUE(w->open_server(servers[2], false));
  auto second = browser_of(current(*w));
  ASSERT_TRUE(second && second != first);
  ASSERT_TRUE(pump_until([&] { return second->ready; }));

  second->address_box->focus();
  ASSERT_TRUE(pump_until([&] { return second->suggestions.active; }));
  const auto& sources = second->suggestions.sources;
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].server_id, servers[2].id);
  EXPECT_EQ(sources[1].server_id, servers[1].id);
  EXPECT_EQ(sources[1].server_name, servers[1].name);
  EXPECT_EQ(sources[1].group, tc::other_servers_group);
  // One page-side session per server session: icons and observers are shared.
  EXPECT_EQ(sources[1].connection, first->connection);
}

// The broker's questions belong to a client window of this program: the
// window program names the one that opened, then whichever becomes active,
// each time it changes.
TEST_F(WindowPagesTest, TheActiveWindowIsNamedToTheBrokerForItsQuestions) {
  auto first = window();
  const auto named = broker.next_request(Message::ClientWindow);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->parts, std::vector<std::string>{native(*first).exported_handle});
  auto second = window();
  const auto then = broker.next_request(Message::ClientWindow);
  ASSERT_TRUE(then);
  EXPECT_EQ(then->parts, std::vector<std::string>{native(*second).exported_handle});

  native(*second).set_active(false);
  native(*first).set_active(false);
  native(*first).set_active(true);
  const auto back = broker.next_request(Message::ClientWindow);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->parts, std::vector<std::string>{native(*first).exported_handle});
  // Active again without another in between: nothing new to tell.
  native(*first).set_active(false);
  native(*first).set_active(true);
  backend->pump();
  EXPECT_FALSE(broker.next_request(Message::ClientWindow, std::chrono::milliseconds(200)));
}

}  // namespace
