/*
 * Drives client windows on a headless desktop against a fake broker and checks tabs, page stacks,
 * server cards and the life of sessions. Input goes in as native clicks and keys or as direct
 * calls on the window and its pages; the results are read from the window's state, the backend's
 * recorded boxes and menus, and the requests that the broker counted. Replies arrive
 * asynchronously, so a test pumps until a condition holds before it checks what follows from a
 * reply. A session is shared by the pages of one server across windows, and many tests turn on
 * when its Close request is sent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "headless_fixture.hpp"
#include "tc/basic_page.hpp"
#include "tc/client_window_views.hpp"
#include "tc/server_list_text.hpp"
#include "tc/window_menus.hpp"
#include "tc/test/errors.hpp"

namespace {

using tc::BasicPage;
using tc::ClientWindow;
using tc::Message;
using PageList = std::vector<std::shared_ptr<tc::Page>>;

// A stack written as text: "L" for the server list, digits for pages.
std::string describe(const ClientWindow::Tab& tab, const PageList& pages) {
  std::string out;
  for (std::size_t i = 0; i < tab.pages.size(); ++i) {
    // Null for an entry that holds monostate, which stands for the server list.
    const auto* page = std::get_if<std::shared_ptr<tc::Page>>(&tab.pages[i]);
    if (!page) {
      out += "L";
    } else {
      // The digit is the page's index in the given list, so the text stays readable for indexes 0
      // to 9.
      out += std::to_string(std::find(pages.begin(), pages.end(), *page) - pages.begin());
    }
    // The star follows the entry at the cursor: L0* is a list with page 0 in front of it and
    // shown.
    if (i == tab.cursor) out += "*";
  }
  return out;
}

TEST(PageStack, TheNinthLivePageEvictsTheOldestAndTheListEntriesBeforeIt) {
  PageList pages;
  for (int i = 0; i < 12; ++i) pages.push_back(std::make_shared<BasicPage>());
  ClientWindow::Tab tab;
  tab.pages.emplace_back(std::monostate{});
  PageList dropped;
  for (int i = 0; i < 8; ++i) {
    // push returns the pages it dropped, so the caller can let go of them. Eight pages fit, and
    // the list entry at the start does not count as a page.
    auto out = tab.push(pages[static_cast<std::size_t>(i)]);
    dropped.insert(dropped.end(), out.begin(), out.end());
  }
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(describe(tab, pages), "L01234567*");
  dropped = tab.push(pages[8]);
  EXPECT_EQ(dropped, PageList{pages[0]});
  EXPECT_EQ(describe(tab, pages), "12345678*");  // the list in front of page 0 went with it

  // Back onto an earlier page, then a push drops the forward entries first.
  tab.cursor = 3;
  // The cursor stands on page 4 in 12345678, so pages 5 to 8 lie ahead of it. They are dropped
  // from the far end backwards, and the list then takes the place after page 4.
  dropped = tab.push(std::monostate{});
  EXPECT_EQ(dropped, (PageList{pages[8], pages[7], pages[6], pages[5]}));
  EXPECT_EQ(describe(tab, pages), "1234L*");
}

TEST(PageStack, TheCursorsOwnPageIsNeverEvicted) {
  PageList pages;
  for (int i = 0; i < 10; ++i) pages.push_back(std::make_shared<BasicPage>());
  ClientWindow::Tab tab;
  tab.pages.emplace_back(pages[0]);
  // Ten pages pass through a stack that keeps eight, so pages 0 and 1 are evicted and 2 to 9
  // remain. The cursor moves to each pushed page, which puts the newest one out of reach of the
  // eviction.
  for (int i = 1; i < 10; ++i) tab.push(pages[static_cast<std::size_t>(i)]);
  EXPECT_EQ(tab.live_pages().size(), tc::max_live_pages);
  EXPECT_EQ(tab.cursor_page(), pages[9]);
  EXPECT_EQ(describe(tab, pages), "23456789*");
}

// Fixture for tests that need a settled window and pages of the sample servers. The helpers report
// failures as expectations, so a test that depends on a returned page still has to assert it.
class WindowTest : public tc::test::HeadlessBroker {
 protected:
  std::shared_ptr<ClientWindow> window() {
    auto w = ClientWindow::create("/session", true);
    // A fixed size keeps the card and tab positions the same for tests that click by coordinates.
    w->window()->set_client_size({1200, 800});
    // Showing it made it active, which reloads the list: let that end.
    EXPECT_TRUE(pump_until([&] { return !w->reload_pending(); }));
    // Two list requests have been made by now, so a test that reloads once counts three.
    return w;
  }
  std::shared_ptr<BasicPage> current(ClientWindow& w, int tab) {
    // Null when the tab has no current page or one of another type; at() throws when there is no
    // such tab.
    return std::dynamic_pointer_cast<BasicPage>(w.tabs().at(static_cast<std::size_t>(tab)).current);
  }
  bool current_ready(ClientWindow& w) {
    // Looks at the first tab, for tests that open a page by a click or a reply and have no pointer
    // to wait on.
    auto page = current(w, 0);
    return page != nullptr && page->ready();
  }
  // Opens the server in the current tab and waits until its page is ready.
  std::shared_ptr<BasicPage> open_ready(ClientWindow& w, const tc::Server& server) {
    // open_server gives null while the window is busy, so this needs a window with no connection
    // under way.
    auto page = std::dynamic_pointer_cast<BasicPage>(w.open_server(server, false));
    EXPECT_TRUE(page);
    // A null page makes the condition false, so a refused opening shows as a failed expectation
    // and not as a crash.
    EXPECT_TRUE(pump_until([&] { return page && page->ready(); }));
    return page;
  }
  // Tests address these by index: 0 is This PC and 1 is the web server. Card indexes match them
  // while the order is unchanged.
  const std::vector<tc::Server> servers = tc::test::sample_servers();
};

TEST_F(WindowTest, OpensWithOneListTabAndTheCards) {
  auto w = window();
  ASSERT_EQ(w->tabs().size(), 1u);
  EXPECT_TRUE(w->showing_list());
  EXPECT_EQ(w->window()->title(), "Servers — Tovel Cove");
  ASSERT_EQ(w->views().server_buttons.size(), 3u);
  EXPECT_EQ(w->card_text(0), "This PC, Treat this machine like a server");
  EXPECT_EQ(w->card_text(1), "Web server, ann@web.example:2222");
  EXPECT_FALSE(w->views().tab_strip->visible());
}

TEST_F(WindowTest, AServerOpensFromItsCardAndBackShowsTheListUnderItsToolbar) {
  serve_sessions();
  auto w = window();
  auto* card = w->views().server_buttons.at(1);
  auto& native = static_cast<tc::ui::HeadlessWindow&>(*w->window());
  // The click is sent in host coordinates, so finding the card under the pointer is tested too,
  // not just its handler.
  const auto centre = card->to_host({card->bounds().width() / 2, card->bounds().height() / 2});
  native.click(centre);
  ASSERT_TRUE(pump_until([&] { return current_ready(*w); }));
  auto page = current(*w, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->server().name, "Web server");
  EXPECT_FALSE(w->connecting());
  EXPECT_FALSE(w->busy());
  EXPECT_EQ(w->window()->title(), "Home — Web server — Tovel Cove");
  // connected() maps a server's id to the number of tabs that show it, and the card's text repeats
  // that number.
  EXPECT_EQ(w->connected().at(servers[1].id), 1);
  EXPECT_EQ(w->card_text(1), "Web server, ann@web.example:2222, Connected, 1 tab open");

  // Back hides the page but keeps it in the tab's stack, which is why its session stays in use
  // although the list is shown.
  page->on_history(-1);
  EXPECT_TRUE(page->hidden());
  EXPECT_TRUE(w->showing_list());
  EXPECT_EQ(w->window()->title(), "Servers — Tovel Cove");
  EXPECT_EQ(page->region_height(), 56);
  // The connected dot tells how many tabs show the server: none now.
  const auto* card_view = w->views().server_buttons.at(1);
  // The rectangle is relative to the card, so the point inside it is converted with to_host before
  // the tooltip is looked up.
  const auto dot = tc::connected_dot_rect(card_view->bounds().width(), 96);
  const auto tip = w->window()->host().tooltip_at(card_view->to_host({dot.left + 2, dot.top + 2}));
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->text, "Connected");
  // A point elsewhere on the card has no tooltip, which shows that the tip belongs to the dot and
  // not to the whole card.
  EXPECT_FALSE(w->window()->host().tooltip_at(card_view->to_host({30, 30})));
  // Behind the cursor it still uses its session: the server cannot be removed.
  EXPECT_TRUE(w->has_live_connection(servers[1].id));
}

TEST_F(WindowTest, DisconnectingAsksFirstAndEnterOrEscapeKeepTheTabs) {
  serve_sessions();
  auto w = window();
  auto page = open_ready(*w, servers[1]);
  ASSERT_TRUE(page);
  // A second tab that shows nothing but the server: closing it is asked first.
  ASSERT_TRUE(w->open_tab(page, "", -1));
  std::size_t asked = 0;
  // The Disconnect button has to come last, since it ends the session that the first two ways must
  // leave alive.
  for (const int way : {0, 1, 2}) {  // Enter, Escape, the Disconnect button
    w->disconnect_server(servers[1].id);
    // Counts up once per round, so asked - 1 below is the index of the box just shown.
    ASSERT_EQ(backend->messages().size(), ++asked);
    const auto& shown = backend->messages().back();
    EXPECT_EQ(shown.owner, w->window());
    EXPECT_EQ(shown.spec.title, "Disconnect server — Tovel Cove");
    // rfind with position 0 can match at the start alone, so this compares the beginning and
    // leaves the rest of the text open.
    EXPECT_EQ(shown.spec.text.rfind("Disconnect from Web server?", 0), 0u) << shown.spec.text;
    EXPECT_EQ(shown.spec.ok_label, "_Disconnect");
    // Enter answers as Escape does: the default choice keeps the tabs, so a hasty key press loses
    // no work.
    if (way == 0) backend->press_enter(asked - 1);
    if (way == 1) backend->dismiss(asked - 1);
    if (way == 2) backend->answer(asked - 1, tc::ui::DialogResult::Ok);
    backend->pump();
    EXPECT_EQ(w->has_live_connection(servers[1].id), way != 2) << way;
  }
}

// A tab that shows a page of the server may hold unsaved work, however the
// page was opened: from its card (the list stays behind it), from a page of
// it, or with other servers' pages in the same tab. Only pages the tab has
// left behind go without a question.
TEST_F(WindowTest, DisconnectingAsksWheneverATabShowsAPageOfThatServer) {
  serve_sessions();
  auto w = window();
  const auto& web = servers[1];
  // Reads the newest box, so each use follows an assertion on the number of boxes.
  const auto question = [&] { return backend->messages().back().spec.text; };

  // Opened from its card: the tab goes back to the list, and the session ends.
  auto page = open_ready(*w, web);
  ASSERT_TRUE(page);
  w->disconnect_server(web.id);
  ASSERT_EQ(backend->messages().size(), 1u);
  // The tab has the list behind its page, so the text speaks of closing pages in a tab and not of
  // closing the tab.
  EXPECT_EQ(question(), "Disconnect from Web server?\n\nThis closes its pages in 1 tab and ends the SSH connection.");
  backend->dismiss(0);
  backend->pump();
  EXPECT_TRUE(w->has_live_connection(web.id));
  EXPECT_EQ(current(*w, 0), page);
  w->disconnect_server(web.id);
  ASSERT_EQ(backend->messages().size(), 2u);
  backend->answer(1, tc::ui::DialogResult::Ok);
  // The count runs on through the whole test: each of the four disconnects adds one Close, so a
  // session closed twice would break a later step.
  ASSERT_TRUE(pump_until([&] { return broker.count(Message::Close) == 1; }));
  EXPECT_FALSE(w->has_live_connection(web.id));
  ASSERT_EQ(w->tabs().size(), 1u);
  EXPECT_TRUE(w->showing_list());
  EXPECT_EQ(w->window()->title(), "Servers — Tovel Cove");

  // From its card in one tab, and a tab of its own opened from that page.
  page = open_ready(*w, web);
  // This tab holds nothing but the server's page and is closed whole, while the first tab falls
  // back to its list. Hence the question names 1 tab and 1 other tab.
  ASSERT_TRUE(w->open_tab(page, "", -1));
  w->disconnect_server(web.id);
  ASSERT_EQ(backend->messages().size(), 3u);
  EXPECT_EQ(question(),
            "Disconnect from Web server?\n\nThis closes 1 tab and its pages in 1 other tab and ends the SSH connection.");
  backend->answer(2, tc::ui::DialogResult::Ok);
  ASSERT_TRUE(pump_until([&] { return broker.count(Message::Close) == 2; }));
  ASSERT_EQ(w->tabs().size(), 1u);
  EXPECT_TRUE(w->showing_list());

  // This PC ends no SSH connection.
  open_ready(*w, servers[0]);
  w->disconnect_server(servers[0].id);
  ASSERT_EQ(backend->messages().size(), 4u);
  EXPECT_EQ(question(), "Disconnect from This PC?\n\nThis closes its pages in 1 tab.");
  backend->answer(3, tc::ui::DialogResult::Ok);
  ASSERT_TRUE(pump_until([&] { return broker.count(Message::Close) == 3; }));

  // Back at the list, the page is only behind it: it goes without a question.
  page = open_ready(*w, web);
  page->on_history(-1);
  ASSERT_TRUE(w->showing_list());
  w->disconnect_server(web.id);
  // Still four boxes: the page behind the list was dropped unasked, and the Close below shows that
  // its session ended all the same.
  EXPECT_EQ(backend->messages().size(), 4u);
  ASSERT_TRUE(pump_until([&] { return broker.count(Message::Close) == 4; }));
  EXPECT_FALSE(w->has_live_connection(web.id));
}

TEST_F(WindowTest, ASessionRetiresOnlyWhenItsLastPageInAnyWindowGoes) {
  serve_sessions();
  auto a = window();
  auto b = window();
  auto first = open_ready(*a, servers[1]);
  auto second = open_ready(*b, servers[1]);  // the same session, from the other window
  // Both windows hold the same connection object, and the broker was asked to open the server
  // once.
  EXPECT_EQ(first->connection(), second->connection());
  EXPECT_EQ(broker.count(Message::OpenServer), 1);

  a->close_tab(0);  // the only tab: the window closes
  ASSERT_TRUE(pump_until([&] { return ClientWindow::registry().size() == 1; }));
  EXPECT_EQ(broker.count(Message::Close), 0);

  // The test still holds the page, but it has lost its window. The session lives on through the
  // second window's page, so no Close was sent.
  EXPECT_FALSE(first->window());

  second->on_choose_server();  // back to the list: the page stays behind it, still in use
  // Gives the window a second tab, so that closing the first one drops the page without closing
  // the window too.
  b->new_tab();
  backend->pump();
  EXPECT_EQ(broker.count(Message::Close), 0);
  b->close_tab(0);  // the tab that holds the session's last page
  ASSERT_TRUE(pump_until([&] { return broker.count(Message::Close) == 1; }));
  ASSERT_EQ(b->tabs().size(), 1u);
  b->close_tab(0);
  ASSERT_TRUE(pump_until([&] { return ClientWindow::registry().empty(); }));
  // Closing the window after its session has ended must not send a second Close.
  EXPECT_EQ(broker.count(Message::Close), 1);
}

TEST_F(WindowTest, TheProgramEndsAfterTheLastWindowAndEveryCloseReply) {
  serve_sessions();
  // Takes the automatic answer away, so the test can look at the state between the request and its
  // reply.
  broker.on(Message::Close, nullptr);  // answered by hand below
  auto w = window();
  open_ready(*w, servers[2]);
  w->close_tab(0);
  backend->pump();
  EXPECT_TRUE(w->destroyed());
  // The destroyed window stays registered while its Close is unanswered. Ending the program at
  // that point could cut off the broker's work on the session.
  EXPECT_EQ(ClientWindow::registry().size(), 1u);  // waits for the broker
  auto close = broker.next_request(Message::Close);
  ASSERT_TRUE(close);
  // The request names the session by the id from the broker's reply, s1 for the first one opened.
  EXPECT_EQ(close->parts, std::vector<std::string>{"s1"});
  broker.reply(*close, Message::Ok);
  ASSERT_TRUE(pump_until([&] { return ClientWindow::registry().empty(); }));
}

TEST_F(WindowTest, CancellingAConnectionBringsTheListBackAndRetiresTheSession) {
  auto w = window();  // no rule for OpenServer: it stays connecting
  auto page = std::dynamic_pointer_cast<BasicPage>(w->open_server(servers[1], false));
  ASSERT_TRUE(page);
  backend->pump();
  EXPECT_TRUE(w->connecting());
  EXPECT_TRUE(w->busy());
  EXPECT_TRUE(w->showing_list());
  EXPECT_FALSE(w->views().new_tab_button->enabled());
  // A second opening during a connection is refused with null, and the first attempt goes on
  // undisturbed.
  EXPECT_FALSE(w->open_server(servers[2], false));  // busy
  page->on_cancel();
  EXPECT_FALSE(w->connecting());
  EXPECT_FALSE(w->busy());
  // The page put on the stack for the attempt is gone again, which leaves the list entry alone.
  EXPECT_EQ(w->tabs()[0].pages.size(), 1u);
  EXPECT_FALSE(page->window());
  auto request = broker.next_request(Message::OpenServer);
  ASSERT_TRUE(request);
  // The broker did open the session, and its answer comes after the cancel. With no page left to
  // use it, the window has to send Close, or the session would stay open at the broker.
  broker.reply(*request, Message::Ready, ready("late").parts);
  ASSERT_TRUE(pump_until([&] { return broker.count(Message::Close) == 1; }));
}

// Fails both ways of making a page, as if the browser window could not be created.
class ThrowingFactory : public tc::PageFactory {
 public:
  std::shared_ptr<tc::Page> open(const tc::Server&, bool, tc::ui::View&) override {
    throw std::runtime_error("Could not create browser window.");
  }
  std::shared_ptr<tc::Page> open_tab(const std::shared_ptr<tc::Page>&, tc::ui::View&, const std::string&) override {
    throw std::runtime_error("Could not create browser window.");
  }
};

TEST_F(WindowTest, AFailedPageCreationLeavesTheListUsable) {
  auto w = window();
  tc::set_page_factory(std::make_shared<ThrowingFactory>());
  // The exception reaches the caller, so open_server has to undo its connecting and busy state on
  // the way out. Otherwise the window would refuse every later opening.
  EXPECT_EQ(tc::test::error_of([&] { w->open_server(servers[1], false); }), "Could not create browser window.");
  EXPECT_FALSE(w->connecting());
  EXPECT_FALSE(w->busy());
  EXPECT_TRUE(w->views().add_button->enabled());
}

TEST_F(WindowTest, SessionEventsReachEveryPageOfTheSession) {
  serve_sessions();
  auto w = window();
  auto page = open_ready(*w, servers[1]);
  // The second argument ties the address to a socket path, and that path decides which page a
  // SocketGone packet concerns.
  page->set_address("http://app.tcp.tovelssh.localhost/", {"http://app.tcp.tovelssh.localhost/", "/run/app.sock"});
  auto other = std::dynamic_pointer_cast<BasicPage>(w->open_tab(page, "", -1));
  ASSERT_TRUE(pump_until([&] { return other->ready(); }));
  other->set_address("http://other.tcp.tovelssh.localhost/", {"http://other.tcp.tovelssh.localhost/", "/run/other.sock"});

  // Names the session and one socket: the page on /run/app.sock reports the stopped app, while the
  // page on the other socket keeps its status.
  broker.send(tc::Packet{tc::kind_of(Message::SocketGone), 0, {"s1", "/run/app.sock"}});
  ASSERT_TRUE(pump_until([&] { return page->status() == tc::app_stopped_text; }));
  EXPECT_EQ(other->status(), "Connected.");

  // Names the session alone, so it also reaches the page that the socket event left untouched.
  broker.send(tc::Packet{tc::kind_of(Message::Failed), 0, {"s1", "The server went away."}});
  ASSERT_TRUE(pump_until([&] { return other->status() == "The server went away."; }));
  EXPECT_TRUE(w->connected().empty());
  // The pages are still open, but the card drops its connected text because the session is gone.
  EXPECT_EQ(w->card_text(1), "Web server, ann@web.example:2222");
}

// While a session's lost connection is made again, its server is not
// connected (its apps cannot be searched), and its card and the card's menu
// say that it reconnects, in every window of the session; Disconnect stays.
TEST_F(WindowTest, ALostConnectionShowsAsReconnectingOnTheCardAndItsMenu) {
  serve_sessions();
  auto w = window();
  auto other = window();
  auto page = open_ready(*w, servers[1]);
  ASSERT_EQ(w->connected().count(servers[1].id), 1u);
  // The texts of the card's menu, as it opens.
  const auto menu_of = [&](tc::ClientWindow& window) {
    // Takes a card index and adds a menu to the backend's list, so the newest entry is the one to
    // read.
    window.server_menu(1);
    std::vector<std::pair<std::string, bool>> texts;
    for (const auto& item : backend->menus().back().items)
      if (!item.separator) texts.emplace_back(item.text, item.enabled);
    // Answers the menu after its items have been copied, so that it does not stay open for the
    // next call.
    backend->choose(backend->menus().size() - 1, 0);
    return texts;
  };
  // The flag tells whether the item is enabled: Reconnecting is there to inform and cannot be
  // chosen.
  const std::pair<std::string, bool> disconnect{"Disconnect…", true}, reconnecting{"Reconnecting…", false};
  EXPECT_EQ(menu_of(*w).back(), disconnect);

  // The parts are the session, its state and the reason, and the reason turns up in reconnecting()
  // under the server's id.
  broker.send(tc::Packet{tc::kind_of(Message::SessionState), 0, {"s1", "reconnecting", "The server stopped answering."}});
  ASSERT_TRUE(pump_until([&] { return w->connected().empty(); }));
  // The second window has no page of this server and must show the same state, since one session
  // serves all windows.
  for (tc::ClientWindow* each : {w.get(), other.get()}) {
    EXPECT_TRUE(each->connected().empty());
    EXPECT_EQ(each->reconnecting(), (std::map<std::string, std::string>{{servers[1].id, "The server stopped answering."}}));
    EXPECT_EQ(each->card_text(1), "Web server, ann@web.example:2222, Reconnecting…");
    EXPECT_EQ(each->views().server_buttons.at(1)->accessible_name(), each->card_text(1));
    const auto items = menu_of(*each);
    ASSERT_GE(items.size(), 2u);
    // The notice stands directly above Disconnect, which stays last, as it was before the
    // connection was lost.
    EXPECT_EQ(items[items.size() - 2], reconnecting);
    EXPECT_EQ(items.back(), disconnect);
  }
  EXPECT_TRUE(w->has_live_connection(servers[1].id));  // its session is still there to close

  broker.send(tc::Packet{tc::kind_of(Message::SessionState), 0, {"s1", "connected", ""}});
  ASSERT_TRUE(pump_until([&] { return w->connected().count(servers[1].id) == 1; }));
  EXPECT_TRUE(w->reconnecting().empty());
  // The page stayed open through the interruption, so the count is one tab again without a new
  // opening.
  EXPECT_EQ(w->card_text(1), "Web server, ann@web.example:2222, Connected, 1 tab open");
  const auto items = menu_of(*w);
  EXPECT_EQ(items.back(), disconnect);
  EXPECT_EQ(std::count(items.begin(), items.end(), reconnecting), 0);
}

TEST_F(WindowTest, TabsOpenSelectMoveAndClose) {
  serve_sessions();
  auto w = window();
  auto page = open_ready(*w, servers[1]);
  page->set_title("Dashboard");
  w->new_tab();
  w->new_tab();
  ASSERT_EQ(w->tabs().size(), 3u);
  EXPECT_EQ(w->active_tab(), 2);
  EXPECT_TRUE(w->views().tab_strip->visible());
  EXPECT_EQ(w->last_layout().band, 44);

  // Ctrl+1 goes to the first tab, Ctrl+Tab on the last wraps to the first.
  auto& native = static_cast<tc::ui::HeadlessWindow&>(*w->window());
  native.key(tc::ui::Key::Digit1, tc::ui::modifier::control);
  backend->pump();
  EXPECT_EQ(w->active_tab(), 0);
  EXPECT_EQ(w->window()->title(), "Dashboard — Web server — Tovel Cove");
  // Goes back to the last tab, so that the next Ctrl+Tab has to wrap around.
  w->select_tab(2, true);
  native.key(tc::ui::Key::Tab, tc::ui::modifier::control);
  backend->pump();
  EXPECT_EQ(w->active_tab(), 0);

  // Dragging tab 0 onto tab 2 while tab 1 is current keeps tab 1's content current.
  w->select_tab(1, true);
  const auto* second_tab = &w->tabs()[1];
  (void)second_tab;
  const auto strip = w->views().tab_strip->rect_in_host();
  const auto item = [&](int i) {
    // The item's rectangle is relative to the strip, so the strip's corner is added to get a point
    // in the window. The layout is read at each call and follows changes in the tabs.
    const auto r = tc::tab_item_rect(w->last_layout(), i);
    return tc::ui::Point{strip.left + r.left + 20, strip.top + r.top + r.height() / 2};
  };
  native.mouse_down(item(0));
  native.mouse_move(item(2));
  native.mouse_up(item(2));
  // The order page, list, list has become list, list, page.
  ASSERT_EQ(w->tabs()[2].current, page);
  EXPECT_EQ(w->active_tab(), 2);  // the tab pressed became current before the move

  // A drag ends when the window loses the pointer with the focus.
  native.mouse_down(item(0));
  // Ends the drag before the button is released, so the release over tab 1 moves nothing and the
  // page stays at index 2.
  native.set_active(false);
  native.mouse_up(item(1));
  EXPECT_EQ(w->tabs()[2].current, page);
  // -1 means that no tab is being dragged.
  EXPECT_EQ(w->dragged_tab(), -1);

  // The close mark of a tab closes it; Ctrl+W closes the current one.
  const auto close_mark = [&](int i) {
    const auto r = tc::tab_item_rect(w->last_layout(), i);
    // Ten units in from the right edge, where the mark is; a click near the left edge would select
    // the tab instead.
    return tc::ui::Point{strip.left + r.right - 10, strip.top + r.top + r.height() / 2};
  };
  native.click(close_mark(2));
  backend->pump();
  ASSERT_EQ(w->tabs().size(), 2u);
  EXPECT_EQ(w->closed_tabs().size(), 0u);  // the page had no address
  native.key(tc::ui::Key::W, tc::ui::modifier::control);
  backend->pump();
  ASSERT_EQ(w->tabs().size(), 1u);
  EXPECT_FALSE(w->views().tab_strip->visible());
  // Closing tab 2 dropped the session's one page. The other tabs held just the list, so a single
  // Close is expected.
  ASSERT_TRUE(pump_until([&] { return broker.count(Message::Close) == 1; }));
}

TEST_F(WindowTest, TheTabMenuClosesTheOtherTabs) {
  auto w = window();
  w->new_tab();
  w->new_tab();
  auto& native = static_cast<tc::ui::HeadlessWindow&>(*w->window());
  const auto strip = w->views().tab_strip->rect_in_host();
  const auto r = tc::tab_item_rect(w->last_layout(), 1);
  // Scripted before the click, since the menu takes its answer as it opens. The value 2 is not the
  // item's position, which is 3 below.
  backend->script_menu_choice(2);  // "Close other tabs"
  native.click({strip.left + r.left + 20, strip.top + r.top + 10}, tc::ui::MouseButton::Right);
  backend->pump();
  ASSERT_EQ(backend->menus().size(), 1u);
  EXPECT_EQ(backend->menus()[0].items.at(3).text, "Close other tabs");
  // The menu was opened on the middle of three tabs, so the tabs on both sides of it are closed.
  EXPECT_EQ(w->tabs().size(), 1u);
}

TEST_F(WindowTest, ClosedTabsAreRememberedUpToTwenty) {
  serve_sessions();
  auto w = window();
  auto page = open_ready(*w, servers[1]);
  for (int i = 0; i < 21; ++i) {
    auto tab_page = std::dynamic_pointer_cast<BasicPage>(w->open_tab(page, "", -1));
    ASSERT_TRUE(pump_until([&] { return tab_page->ready(); }));
    // Needed before the close, because a tab whose page has no address is not remembered.
    tab_page->set_address("http://a/" + std::to_string(i));
    w->close_tab(static_cast<int>(w->tabs().size()) - 1);
  }
  ASSERT_EQ(w->closed_tabs().size(), 20u);
  // Of 21 closed tabs, numbered 0 to 20, the oldest is forgotten. The list runs from the oldest to
  // the newest.
  EXPECT_EQ(w->closed_tabs().front().address, "http://a/1");
  EXPECT_EQ(w->closed_tabs().back().address, "http://a/20");
}

TEST_F(WindowTest, PopupsLineUpAfterTheirOpener) {
  serve_sessions();
  auto w = window();
  auto page = open_ready(*w, servers[1]);
  // Puts a list tab behind the opener and makes it current, so the popups' places must come from
  // their opener and not from the current tab.
  w->new_tab();
  auto first = page->on_new_window();
  auto second = page->on_new_window();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(w->tabs()[1].current, first);
  // The second popup goes behind the first and not directly behind the opener, which gives page,
  // first, second, list.
  EXPECT_EQ(w->tabs()[2].current, second);
  EXPECT_EQ(w->tabs().size(), 4u);
  EXPECT_EQ(second->opener.lock(), page);
}

TEST_F(WindowTest, AnUnchangedServerListCausesNoRebuild) {
  auto w = window();
  w->views().server_buttons.at(2)->set_tooltip("marked");  // gone with a rebuild
  w->reload_servers();
  ASSERT_TRUE(pump_until([&] { return !w->reload_pending(); }));
  EXPECT_EQ(broker.count(Message::ListServers), 3);  // creation, activation, this one
  EXPECT_EQ(w->views().server_buttons.at(2)->tooltip(), "marked");  // the same view: nothing was rebuilt

  auto renamed = tc::test::sample_servers();
  renamed[2].name = "Build farm";
  // Changes what the broker answers from now on; the window learns of it with the next reload.
  broker.set_servers(renamed);
  w->reload_servers();
  ASSERT_TRUE(pump_until([&] { return w->servers().at(2).name == "Build farm"; }));
  // The marker is gone, so a changed name did build new card views. Pointers to the earlier ones
  // must not be used after this.
  EXPECT_EQ(w->views().server_buttons.at(2)->tooltip(), "");
}

TEST_F(WindowTest, APageRecordFollowsAnEditedServer) {
  serve_sessions();
  auto w = window();
  auto page = open_ready(*w, servers[1]);
  // Puts the page behind the list, to show that hidden pages get the new record too.
  page->on_choose_server();
  auto renamed = tc::test::sample_servers();
  renamed[1].name = "Web front";
  broker.set_servers(renamed);
  w->reload_servers();
  ASSERT_TRUE(pump_until([&] { return page->server().name == "Web front"; }));
}

TEST_F(WindowTest, GatewaysStayOffTheCardsUntilShownAndTheOrderTextKeepsThemLast) {
  auto list = tc::test::sample_servers();
  auto gateway = tc::test::sample_server("{33333333-3333-4333-8333-333333333333}", "Jump", "jump.example");
  gateway.gateway = true;
  // Placed second on purpose, so that its last place in the order text below cannot come from the
  // broker's own order.
  list.insert(list.begin() + 1, gateway);
  broker.set_servers(list);
  auto w = window();
  ASSERT_EQ(w->servers().size(), 3u);
  EXPECT_EQ(w->gateways().size(), 1u);
  EXPECT_TRUE(w->views().gateways_button->visible());

  // The indexes count the shown cards, without the gateway. Moving card 0 to place 2 gives
  // list[2], list[3], list[0], and the hidden gateway follows at the end.
  w->reorder_server(0, 2);
  auto order = broker.next_request(Message::ReorderServer);
  ASSERT_TRUE(order);
  // Each id stands in quotes on a line of its own, the last line included.
  EXPECT_EQ(order->parts.at(0), "\"" + list[2].id + "\"\n\"" + list[3].id + "\"\n\"" + list[0].id + "\"\n\"" +
                                    gateway.id + "\"\n");
  EXPECT_TRUE(w->busy());
  broker.reply(*order, Message::Ok);
  ASSERT_TRUE(pump_until([&] { return !w->busy(); }));

  w->toggle_gateways();
  // Once shown, the gateway joins servers() as a fourth entry behind the others.
  EXPECT_EQ(w->servers().size(), 4u);
  EXPECT_EQ(w->servers().back().id, gateway.id);
  EXPECT_EQ(w->card_text(3), "Jump, Gateway, ann@jump.example");
  // A gateway's card cannot be clicked to open it, but its action button still works, so it can be
  // managed.
  EXPECT_FALSE(w->views().server_buttons.at(3)->enabled());
  EXPECT_TRUE(w->views().action_buttons.at(3)->enabled());
  EXPECT_EQ(w->views().gateways_button->text(), "Hide gateways");
}

TEST_F(WindowTest, ArrowKeysMoveTheSelectionAndAltMovesTheServer) {
  auto w = window();
  auto& native = static_cast<tc::ui::HeadlessWindow&>(*w->window());
  w->views().server_buttons.at(0)->focus();
  native.key(tc::ui::Key::Right);
  // The selection and the keyboard focus move together, so the next key acts on the card just
  // selected.
  EXPECT_EQ(w->selected_server(), 1);
  EXPECT_TRUE(w->views().server_buttons.at(1)->focused());
  native.key(tc::ui::Key::Right, tc::ui::modifier::alt);
  auto order = broker.next_request(Message::ReorderServer);
  ASSERT_TRUE(order);
  // Checked before the broker has answered: the window shows the new order at once and does not
  // wait for the reply.
  EXPECT_EQ(w->servers().at(2).name, "Web server");
  broker.reply(*order, Message::Ok);
  // The reply ends the busy state and a reload may follow, so the next keys wait until both are
  // over.
  ASSERT_TRUE(pump_until([&] { return !w->busy() && !w->reload_pending(); }));

  // Delete removes a server through the broker, but never This PC.
  w->views().server_buttons.at(0)->focus();
  native.key(tc::ui::Key::Delete);
  backend->pump();
  EXPECT_EQ(broker.count(Message::RemoveServer), 0);
  w->views().server_buttons.at(1)->focus();
  native.key(tc::ui::Key::Delete);
  auto removal = broker.next_request(Message::RemoveServer);
  ASSERT_TRUE(removal);
  // Compared with the window's own second server, so the check does not depend on the order left
  // by the move above.
  EXPECT_EQ(removal->parts, std::vector<std::string>{w->servers().at(1).id});
}

TEST_F(WindowTest, RemovingIsRefusedWhileAPageUsesTheServer) {
  serve_sessions();
  auto w = window();
  auto page = open_ready(*w, servers[1]);
  // The page goes behind the list but still uses its session, and that is enough to refuse the
  // removal.
  page->on_choose_server();
  w->set_selected_server(1);
  w->remove_selected_server();
  ASSERT_FALSE(backend->messages().empty());
  EXPECT_EQ(backend->messages().back().spec.text, "Close this server's tabs before removing it.");
  // The window refuses by itself, before any request reaches the broker.
  EXPECT_EQ(broker.count(Message::RemoveServer), 0);
}

TEST_F(WindowTest, AnEditReplyWithOneServerOpensIt) {
  serve_sessions();
  auto w = window();
  broker.on(Message::EditServer, [&](const tc::Packet&) -> std::optional<tc::Packet> {
    // The Ok reply carries an encoded list with one server, and the window takes that as the
    // server to open.
    return tc::Packet{tc::kind_of(Message::Ok), 0, {tc::encode_server_list({servers[2]})}};
  });
  // Sends the EditServer request that the rule above answers, so no editor is involved.
  w->views().add_button->activate();
  ASSERT_TRUE(pump_until([&] { return current_ready(*w); }));
  auto page = current(*w, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->server().id, servers[2].id);
}

}  // namespace

namespace {

// Has no helpers of its own, as its test needs a narrower window than the other fixture gives.
class CardDragTest : public tc::test::HeadlessBroker {};

TEST_F(CardDragTest, DroppingOnTheLowerOrUpperHalfOfACardGivesItsPlace) {
  const auto list = tc::test::sample_servers();
  // Card 0 is dropped on card 2. At 0.8 of its height it lands after that card, giving 1, 2, 0; at
  // 0.2 it lands before it, giving 1, 0, 2.
  const struct {
    double fraction;  // where in card 2 the pointer is released, from its top
    std::vector<std::size_t> order;
  } cases[] = {{0.8, {1, 2, 0}}, {0.2, {1, 0, 2}}};
  for (const auto& c : cases) {
    auto w = ClientWindow::create("/session", true);
    w->window()->set_client_size({800, 900});  // one column
    ASSERT_TRUE(pump_until([&] { return !w->reload_pending(); }));
    ASSERT_EQ(w->server_columns(), 1);
    auto& native = static_cast<tc::ui::HeadlessWindow&>(*w->window());
    const auto* first = w->views().server_buttons.at(0);
    const auto* third = w->views().server_buttons.at(2);
    const auto from = first->to_host({30, 40});
    const auto to = third->to_host({30, static_cast<int>(third->bounds().height() * c.fraction)});
    native.mouse_down(from);
    // A short move with the button down comes first, then the jump to the target, so the drag
    // begins on the card that was pressed.
    native.mouse_move({from.x, from.y + 10});
    native.mouse_move(to);
    EXPECT_TRUE(w->dragging_card());
    native.mouse_up(to);
    auto order = broker.next_request(Message::ReorderServer);
    ASSERT_TRUE(order);
    std::string expected;
    // Built from the sample order in both rounds, so the second window has to start from that
    // order as well.
    for (std::size_t i : c.order) expected += "\"" + list[i].id + "\"\n";
    EXPECT_EQ(order->parts.at(0), expected) << c.fraction;
    EXPECT_EQ(broker.count(Message::OpenServer), 0);  // a drag is no click
    broker.reply(*order, Message::Ok);
    ASSERT_TRUE(pump_until([&] { return !w->busy() && !w->reload_pending(); }));
    // Each round ends with no window registered, so the next one starts with a fresh window and
    // fresh cards.
    w->close_window();
    ASSERT_TRUE(pump_until([] { return ClientWindow::registry().empty(); }));
  }
}

}  // namespace
