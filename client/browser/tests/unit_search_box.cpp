// The window's search box over the server list: it offers the web apps of
// the connected servers, and Enter opens the chosen one in the current tab.
#include <gtest/gtest.h>

#include "headless_fixture.hpp"
#include "tc/basic_page.hpp"
#include "tc/client_window_views.hpp"

namespace {

using tc::ClientWindow;
using tc::Message;
using tc::ui::Key;

// The endpoints text of TCP apps on the server's loopback: port and name.
std::string endpoints(const std::vector<std::pair<std::string, std::string>>& apps) {
  std::string text;
  for (const auto& [port, name] : apps)
    for (const std::string& field : {std::string("tcp"), std::string("127.0.0.1"), port, name,
                                     std::string("ann"), std::string("listening")}) {
      text += field;
      text.push_back('\0');
    }
  return text;
}

class SearchBoxTest : public tc::test::HeadlessBroker {
 protected:
  // A window whose list shows under a connected server's toolbar, and the
  // server's apps reported.
  std::shared_ptr<ClientWindow> connected_window() {
    serve_sessions();
    auto w = ClientWindow::create("/session", true);
    w->window()->set_client_size({1200, 800});
    EXPECT_TRUE(pump_until([&] { return !w->reload_pending(); }));
    auto page = std::dynamic_pointer_cast<tc::BasicPage>(w->open_server(servers[1], false));
    EXPECT_TRUE(page && pump_until([&] { return page->ready(); }));
    page->on_choose_server();
    broker.send(tc::Packet{tc::kind_of(Message::Endpoints), 0,
                           {"s1", endpoints({{"3000", "Grafana"}, {"9090", "Prometheus"}})}});
    EXPECT_TRUE(pump_until([&] { return page->connection()->endpoint_records.count() == 2; }));
    EXPECT_TRUE(w->views().search_frame->visible());
    return w;
  }
  tc::ui::HeadlessWindow& native(ClientWindow& w) { return static_cast<tc::ui::HeadlessWindow&>(*w.window()); }

  const std::vector<tc::Server> servers = tc::test::sample_servers();
};

TEST_F(SearchBoxTest, TypingOffersTheAppsAndEnterOpensTheChosenOne) {
  auto w = connected_window();
  auto& desktop = native(*w);
  w->views().search_edit->focus();
  backend->pump();
  EXPECT_TRUE(w->search_suggestions().active);
  EXPECT_FALSE(w->search_suggestions().visible());  // nothing typed: no rows yet

  desktop.type("prom");
  backend->pump();
  ASSERT_TRUE(w->search_suggestions().visible());
  const auto& rows = w->search_suggestions().rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].entry.label, "ann / Prometheus / listening");
  EXPECT_EQ(rows[0].server_name, "Web server");

  // Esc hides the list and keeps the text; typing brings it back.
  desktop.key(Key::Escape);
  EXPECT_FALSE(w->search_suggestions().visible());
  EXPECT_EQ(w->views().search_edit->text(), "prom");
  desktop.type("e");
  backend->pump();
  ASSERT_TRUE(w->search_suggestions().visible());

  // Enter opens the app on that server's session, in the current tab.
  const int bells = backend->bells();
  desktop.key(Key::Enter);
  backend->pump();
  EXPECT_EQ(backend->bells(), bells);
  auto opened = std::dynamic_pointer_cast<tc::BasicPage>(w->tabs()[0].current);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->initial_url(), "http://127.0.0.1:9090/");
  EXPECT_EQ(w->views().search_edit->text(), "");
  EXPECT_EQ(broker.count(Message::OpenServer), 1);  // the session it already had
}

TEST_F(SearchBoxTest, KeysWithoutAChoiceBeepOrClear) {
  auto w = connected_window();
  auto& desktop = native(*w);
  w->views().search_edit->focus();
  backend->pump();
  // The arrows move through the rows.
  desktop.type("a");
  backend->pump();
  ASSERT_TRUE(w->search_suggestions().visible());
  ASSERT_EQ(w->search_suggestions().rows.size(), 2u);
  EXPECT_EQ(w->search_suggestions().selection, 0);
  desktop.key(Key::Down);
  EXPECT_EQ(w->search_suggestions().selection, 1);
  desktop.key(Key::Up);
  EXPECT_EQ(w->search_suggestions().selection, 0);

  // Nothing matches: Enter beeps and opens nothing.
  desktop.type("zzz");
  backend->pump();
  EXPECT_FALSE(w->search_suggestions().visible());
  const int bells = backend->bells();
  desktop.key(Key::Enter);
  EXPECT_EQ(backend->bells(), bells + 1);
  EXPECT_TRUE(w->showing_list());

  // With no popup Esc clears the text and gives the focus to the selected card.
  desktop.key(Key::Escape);
  backend->pump();
  EXPECT_EQ(w->views().search_edit->text(), "");
  EXPECT_TRUE(w->views().server_buttons.at(static_cast<std::size_t>(w->selected_server()))->focused());
  EXPECT_FALSE(w->search_suggestions().active);
}

}  // namespace
