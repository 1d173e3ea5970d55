/*
 * Follows menu commands and shortcuts from the user's gesture to their effect. Some tests read the
 * item lists directly; the others open a client window on the headless backend, which records each
 * menu so that a test can choose from it by command id. After a pump the result is read where it
 * lands: on the fake web view, in the scripted broker's requests, or in the message and about
 * boxes the backend recorded. A page needs its fake view set before page commands or a search can
 * be checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "headless_fixture.hpp"
#include "tc/basic_page.hpp"
#include "tc/client_window_views.hpp"
#include "tc/web/fake.hpp"
#include "tc/window_menus.hpp"

namespace {

using tc::ClientWindow;
using tc::Message;
namespace command = tc::window_command;

// An item of a menu: -1 when absent, 0 when greyed, 1 when it can be chosen.
int state(const std::vector<tc::ui::MenuItem>& items, int id) {
  // Separators are skipped so that an id they happen to carry is not taken for a command.
  for (const auto& i : items)
    if (!i.separator && i.id == id) return i.enabled ? 1 : 0;
  return -1;
}

TEST(WindowMenuItems, WhatTheCurrentTabAllows) {
  // The list, or a page still without its web view: no page commands, no SSH command.
  const auto bare = tc::window_menu_items({});
  for (int id : {command::downloads, command::print, command::zoom_in, command::zoom_out, command::actual_size})
    EXPECT_EQ(state(bare, id), 0) << id;
  EXPECT_EQ(state(bare, command::reopen_closed_tab), 0);
  EXPECT_EQ(state(bare, command::copy_ssh), -1);
  // The accelerator shows a true minus sign, not the keyboard's hyphen, so an edit must keep the
  // character.
  EXPECT_EQ(bare.at(8).accelerator, "Ctrl+−");

  tc::WindowMenuState page;
  // The three flags set here turn the commands on; the download flag is left at its default, which
  // is why downloads stays greyed below.
  page.page_view = page.copy_ssh = page.has_closed_tabs = true;
  const auto full = tc::window_menu_items(page);
  for (int id : {command::print, command::zoom_in, command::zoom_out, command::actual_size, command::reopen_closed_tab})
    EXPECT_EQ(state(full, id), 1) << id;
  EXPECT_EQ(state(full, command::downloads), 0);  // the page has no download list to show
  ASSERT_EQ(state(full, command::copy_ssh), 1);
  EXPECT_EQ(full.back().text, "Copy SSH Command");

  // The step is added and the result held between 0.25 and 5: 4.95 + 0.1 = 5.05 becomes 5.0, and
  // 0.3 - 0.1 = 0.2 becomes 0.25.
  EXPECT_DOUBLE_EQ(tc::next_zoom(4.95, 0.1), 5.0);
  EXPECT_DOUBLE_EQ(tc::next_zoom(0.3, -0.1), 0.25);
  EXPECT_DOUBLE_EQ(tc::next_zoom(1.0, 0.1), 1.1);

  const std::string shortcuts = tc::keyboard_shortcuts_text();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this line.
  EXPECT_EQ(shortcuts.rfind("Ctrl+T   New tab\n", 0), 0u);
  EXPECT_NE(shortcuts.find("\nCtrl+F   Find in page\n"), std::string::npos);
  EXPECT_NE(shortcuts.find("\n\nMiddle-click a tab to close it."), std::string::npos);
  const std::string credits = tc::acknowledgments_text();
  EXPECT_EQ(credits.rfind("GTK — Windows and input\nThe GTK Team · LGPL 2.1 or later\n\n", 0), 0u);
  EXPECT_NE(credits.find("librsvg — Server marks\n"), std::string::npos);
  EXPECT_NE(credits.find("OpenSSL — Cryptography\nThe OpenSSL Project · Apache 2.0"), std::string::npos);
}

// Fixture for a whole client window with a scripted session service. One fake engine and at most
// one environment serve the pages a test opens.
class WindowMenuTest : public tc::test::HeadlessBroker {
 protected:
  void SetUp() override {
    HeadlessBroker::SetUp();
    serve_sessions();
    // The process id keeps test programs running side by side out of each other's folder, which
    // TearDown deletes.
    profile = std::filesystem::temp_directory_path() / ("tc-menus-" + std::to_string(::getpid()));
  }
  void TearDown() override {
    HeadlessBroker::TearDown();
    std::filesystem::remove_all(profile);
  }

  std::shared_ptr<ClientWindow> window() {
    auto w = ClientWindow::create("/session", true);
    w->window()->set_client_size({1200, 800});
    // Waits for the first server list, which the cards and open_server depend on. EXPECT is used
    // because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(pump_until([&] { return !w->reload_pending(); }));
    return w;
  }

  // Opens the server in the current tab, ready, with a fake web view.
  std::pair<std::shared_ptr<tc::BasicPage>, tc::web::FakeWebView*> open(ClientWindow& w, const tc::Server& server) {
    auto page = std::dynamic_pointer_cast<tc::BasicPage>(w.open_server(server, false));
    EXPECT_TRUE(page);
    EXPECT_TRUE(pump_until([&] { return page->ready(); }));
    // Created on the first call and reused after that, so later pages share the environment.
    if (!environment) environment = engine.create_environment({profile, 8080, {}, false, {}});
    auto view = environment->create_view();
    // The raw pointer is taken before the view is moved into the page. It is only for looking at
    // the view and lasts no longer than the view itself.
    auto* fake = static_cast<tc::web::FakeWebView*>(view.get());
    page->set_web_view(std::move(view));
    return {page, fake};
  }

  // Opens the window menu and chooses the command.
  void choose(ClientWindow& w, int id) {
    // Opens a fresh menu each time, so the item states match the current tab, and chooses from the
    // newest one, since the backend keeps the earlier ones. The pump lets the command take effect
    // before the caller checks it.
    w.window_menu();
    ASSERT_FALSE(backend->menus().empty());
    backend->choose(backend->menus().size() - 1, id);
    backend->pump();
  }

  std::filesystem::path profile;
  tc::web::FakeEngine engine;
  std::shared_ptr<tc::web::Environment> environment;
  const std::vector<tc::Server> servers = tc::test::sample_servers();
};

TEST_F(WindowMenuTest, PageCommandsGoToTheCurrentPagesWebView) {
  auto w = window();
  w->window_menu();
  EXPECT_EQ(state(backend->menus().back().items, command::copy_ssh), -1);  // the list shows
  backend->choose(backend->menus().size() - 1, 0);

  auto [page, view] = open(*w, servers[1]);
  choose(*w, command::zoom_in);
  EXPECT_DOUBLE_EQ(view->zoom(), 1.1);
  choose(*w, command::actual_size);
  EXPECT_DOUBLE_EQ(view->zoom(), 1.0);
  choose(*w, command::print);
  EXPECT_EQ(page->prints, 1);

  // The SSH command of the page's session.
  ASSERT_EQ(state(backend->menus().back().items, command::copy_ssh), 1);
  // The broker's refusal carries no text, so the message box must show the window's own wording.
  broker.on(Message::CopySessionSshCommand, [](const tc::Packet&) -> std::optional<tc::Packet> {
    return tc::Packet{tc::kind_of(Message::Failed), 0, {}};
  });
  choose(*w, command::copy_ssh);
  // The reply comes back through the event loop, so the message box does not exist yet when choose
  // returns.
  ASSERT_TRUE(pump_until([&] { return !backend->messages().empty(); }));
  EXPECT_EQ(backend->messages().back().spec.text, "Could not copy SSH command.");
  EXPECT_EQ(broker.count(Message::CopySessionSshCommand), 1);

  choose(*w, command::shortcuts);
  EXPECT_EQ(backend->messages().back().spec.title, tc::shortcuts_caption);
  choose(*w, command::about);
  ASSERT_EQ(backend->about_boxes().size(), 1u);
  EXPECT_EQ(backend->about_boxes()[0].version.rfind("0.", 0), 0u);
  EXPECT_EQ(backend->about_boxes()[0].acknowledgments, tc::acknowledgments_text());
}

TEST_F(WindowMenuTest, ARightClickOnACardOpensItsServerMenu) {
  auto w = window();
  auto& native = static_cast<tc::ui::HeadlessWindow&>(*w->window());
  const auto* card = w->views().server_buttons.at(2);
  // The click is given in window coordinates, hence the conversion from a point inside the card.
  native.click(card->to_host({30, 30}), tc::ui::MouseButton::Right);
  ASSERT_FALSE(backend->menus().empty());
  EXPECT_EQ(backend->menus().back().items.at(0).text, "Edit…");
  EXPECT_EQ(w->selected_server(), 2);
  backend->choose(backend->menus().size() - 1, tc::server_command::move_earlier);
  backend->pump();
  auto order = broker.next_request(Message::ReorderServer);
  ASSERT_TRUE(order);
  // Moving card 2 one place earlier turns 0, 1, 2 into 0, 2, 1. The request carries the whole new
  // order, each id in quotes and ended by a newline.
  EXPECT_EQ(order->parts.at(0), "\"" + servers[0].id + "\"\n\"" + servers[2].id + "\"\n\"" + servers[1].id + "\"\n");
  // The right click selects the card but must not open its server.
  EXPECT_EQ(broker.count(Message::OpenServer), 0);
}

TEST_F(WindowMenuTest, ThisPcPagesOfferNoSshCommand) {
  auto w = window();
  // Print being available shows that the page has its view, so the absent SSH command is due to
  // the server and not to a page still loading.
  open(*w, servers[0]);
  w->window_menu();
  EXPECT_EQ(state(backend->menus().back().items, command::copy_ssh), -1);
  EXPECT_EQ(state(backend->menus().back().items, command::print), 1);
}

TEST_F(WindowMenuTest, CtrlFFindsInThePageUntilTheBarCloses) {
  auto w = window();
  auto& native = static_cast<tc::ui::HeadlessWindow&>(*w->window());
  native.key(tc::ui::Key::F, tc::ui::modifier::control);  // the list: nothing to find in
  backend->pump();
  EXPECT_FALSE(w->find_bar_open());

  auto [page, view] = open(*w, servers[1]);
  // Taken before the bar opens, to check later that closing it gives the page its full height
  // back.
  const int full_height = page->window()->bounds().height();
  native.key(tc::ui::Key::F, tc::ui::modifier::control);
  ASSERT_TRUE(pump_until([&] { return w->find_bar_open(); }));
  const auto& v = w->views();
  EXPECT_TRUE(v.find_bar->visible());
  EXPECT_TRUE(v.find_edit->focused());
  EXPECT_LT(page->window()->bounds().height(), full_height);  // the page makes room for the bar
  EXPECT_EQ(page->window()->bounds().bottom, v.find_bar->bounds().top);

  // The keys reach the find box because it has the focus, and each change goes on to the view's
  // search.
  native.type("needle");
  EXPECT_EQ(view->find_text, "needle");
  EXPECT_TRUE(view->finding);
  view->report_matches(3);
  EXPECT_EQ(w->find_status(), "3 matches");
  // Enter steps forward and Shift+Enter back, so the three keys leave 1 - 1 + 1 = 1.
  native.key(tc::ui::Key::Enter);
  native.key(tc::ui::Key::Enter, tc::ui::modifier::shift);
  native.key(tc::ui::Key::Enter);
  EXPECT_EQ(view->find_steps, 1);

  native.key(tc::ui::Key::Escape);
  backend->pump();
  EXPECT_FALSE(w->find_bar_open());
  EXPECT_FALSE(v.find_bar->visible());
  EXPECT_FALSE(view->finding);
  EXPECT_EQ(page->window()->bounds().height(), full_height);

  // Another tab takes the bar away and ends the search.
  native.key(tc::ui::Key::F, tc::ui::modifier::control);
  ASSERT_TRUE(pump_until([&] { return w->find_bar_open(); }));
  native.type("x");
  EXPECT_TRUE(view->finding);
  // The search is ended on the view of the tab being left, so the old page does not keep its
  // matches marked as active.
  w->new_tab();
  backend->pump();
  EXPECT_FALSE(w->find_bar_open());
  EXPECT_FALSE(view->finding);
}

}  // namespace
