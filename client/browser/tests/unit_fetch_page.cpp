// The fetch-access page on the headless UI with a scripted broker: its
// geometry, the generations of its requests, the pairing events, the QR code
// read back by a scanner, and how the client window opens and closes it.
#include <gtest/gtest.h>

#include "headless_fixture.hpp"
#include "tc/client_window_views.hpp"
#include "tc/fetch_page.hpp"
#include "tc/test/qr.hpp"

namespace {

using tc::FetchPage;
using tc::Message;
using tc::Packet;
using tc::ui::Rect;

TEST(FetchPageGeometry, QrSideAndModules) {
  EXPECT_EQ(tc::fetch_qr_side(500), 104);
  EXPECT_EQ(tc::fetch_qr_side(650), 198);
  EXPECT_EQ(tc::fetch_qr_side(800), 244);
  for (int height : {500, 650, 800}) {
    const tc::FetchLayout l = tc::fetch_layout({1000, height}, 96);
    EXPECT_EQ(l.qr_area.width(), tc::fetch_qr_side(height));
    EXPECT_EQ(l.qr_area.height(), tc::fetch_qr_side(height));
  }
  const tc::FetchLayout l = tc::fetch_layout({1000, 800}, 96);
  EXPECT_EQ(l.content_area, (Rect{195, 28, 805, 776}));
  EXPECT_EQ(l.qr_area, (Rect{378, 152, 622, 396}));
  EXPECT_EQ(l.link_edit, Rect::from_size(195, 432, 610, 52));
  EXPECT_EQ(l.copy_button, Rect::from_size(705, 492, 100, 30));
  EXPECT_EQ(l.status_area, (Rect{195, 586, 805, 734}));
  EXPECT_EQ(l.cancel_button, Rect::from_size(713, 748, 92, 32));
  EXPECT_EQ(l.new_request_button, Rect::from_size(541, 748, 160, 32));
  // A narrow window keeps 32 pixels on each side; 144 dpi scales each length.
  EXPECT_EQ(tc::fetch_layout({400, 800}, 96).content_area.width(), 336);
  EXPECT_EQ(tc::fetch_layout({1500, 1200}, 144).qr_area.width(), 366);

  // A symbol of 25 modules in a 244-pixel square: 7-pixel modules, centred.
  const tc::QrPlacement p = tc::place_qr(l.qr_area, 25);
  EXPECT_EQ(p.module, 7);
  EXPECT_EQ(p.left, l.qr_area.left + (244 - 175) / 2);
  EXPECT_EQ(p.top, l.qr_area.top + (244 - 175) / 2);
  EXPECT_EQ(tc::place_qr(Rect{0, 0, 20, 20}, 25).module, 1);
}

class FetchPageTest : public tc::test::HeadlessBroker {
 protected:
  std::shared_ptr<tc::ClientWindow> open_window() {
    auto w = tc::ClientWindow::create("/session", true);
    w->window()->set_client_size({1000, 800});
    EXPECT_TRUE(pump_until([&] { return !w->reload_pending(); }));
    return w;
  }
  // The broker's event, once the UI thread has dispatched it.
  void event(Message kind, std::vector<std::string> parts) {
    int seen = 0;
    const auto watch = tc::subscribe_events({tc::kind_of(kind)}, [&seen](const Packet&) { ++seen; });
    broker.send(Packet{tc::kind_of(kind), 0, std::move(parts)});
    ASSERT_TRUE(pump_until([&] { return seen > 0; }));
  }
  // Waits until the broker holds this many requests of the kind.
  bool requests(Message kind, int count) {
    return pump_until([&] { return broker.count(kind) >= count; });
  }
  static constexpr char link[] = "tovelcove://pair/?v=2&relay=relay.example&token=abc#key";
};

TEST_F(FetchPageTest, RequestsGoOutWithoutWaitingAndOnlyTheCurrentOneCounts) {
  auto w = open_window();
  w->fetch_access();
  auto page = w->fetch_page();
  ASSERT_TRUE(page && page->window);
  EXPECT_FALSE(w->views().server_list->visible());
  EXPECT_FALSE(w->views().fetch_button->visible());
  EXPECT_EQ(page->window->bounds(), (Rect{0, 56, 1000, 800}));
  EXPECT_TRUE(page->choosing);
  EXPECT_TRUE(page->cancel_button->focused());
  EXPECT_EQ(page->cancel_button->text(), "Cancel");
  ASSERT_TRUE(requests(Message::CancelPairing, 1));
  w->fetch_access();  // one page at a time
  EXPECT_EQ(w->fetch_page(), page);

  // The broker does not answer StartPairing: the UI goes on regardless.
  page->send_button->activate();
  EXPECT_FALSE(page->choosing);
  EXPECT_EQ(page->link_edit->text(), "Creating pairing…");
  EXPECT_EQ(page->status, "Creating an encrypted request…");
  EXPECT_FALSE(page->copy_button->enabled());
  EXPECT_EQ(page->cancel_button->text(), "Back");
  ASSERT_TRUE(requests(Message::StartPairing, 1));
  EXPECT_EQ(broker.count(Message::CancelPairing), 2);
  const int first = page->generation;

  event(Message::PairingLink, {link, "SHA256:first"});
  ASSERT_TRUE(page->qr);
  EXPECT_EQ(page->link_edit->text(), link);
  EXPECT_EQ(page->fingerprint, "SHA256:first");
  EXPECT_TRUE(page->copy_button->enabled());
  EXPECT_EQ(page->status, "Waiting for the other device to choose servers and grant access…");
  event(Message::PairingLink, {std::string(link) + "2", "SHA256:second"});
  EXPECT_EQ(page->link, std::string(link) + "2");
  EXPECT_EQ(page->fingerprint, "SHA256:second");

  // A session's own failure is not the pairing's.
  event(Message::Failed, {"s1", "The SSH connection ended."});
  EXPECT_FALSE(page->failed);

  // Back to the choices: a late event of the old request changes nothing.
  page->cancel_button->activate();
  EXPECT_TRUE(page->choosing);
  EXPECT_FALSE(page->qr);
  EXPECT_GT(page->generation, first);
  event(Message::PairingLink, {link, "SHA256:late"});
  EXPECT_FALSE(page->qr);
  EXPECT_EQ(page->fingerprint, "SHA256:second");
  ASSERT_TRUE(requests(Message::CancelPairing, 3));

  // The Servers button takes the page away; its pairing is cancelled.
  w->views().servers_button->activate();
  EXPECT_FALSE(w->fetch_page());
  EXPECT_EQ(page->window, nullptr);
  EXPECT_TRUE(w->views().server_list->visible());
  EXPECT_TRUE(w->views().fetch_button->visible());
  EXPECT_TRUE(requests(Message::CancelPairing, 4));
}

TEST_F(FetchPageTest, FailuresAndTheResult) {
  broker.on(Message::StartPairing, [](const Packet&) -> std::optional<Packet> {
    return Packet{tc::kind_of(Message::Failed), 0, {"The pairing worker could not start."}};
  });
  auto w = open_window();
  w->fetch_access();
  auto page = w->fetch_page();
  page->command(FetchPage::Send);
  ASSERT_TRUE(pump_until([&] { return page->failed; }));
  EXPECT_EQ(page->status, "The pairing worker could not start.");
  EXPECT_TRUE(page->new_request_button->visible());

  broker.on(Message::StartPairing, [](const Packet&) -> std::optional<Packet> {
    return Packet{tc::kind_of(Message::Ok), 0, {}};
  });
  struct Case {
    std::vector<std::string> parts;
    Message kind;
    std::string status;
  };
  const std::vector<Case> cases = {
      {{}, Message::Failed, "Access request failed."},
      {{"The relay is unreachable."}, Message::Failed, "The relay is unreachable."},
      {{link}, Message::PairingLink, "Invalid access request update."},
      {{"2", "web", "db"}, Message::PairingResult, "Invalid access request update."},
      {{std::string(8000, 'x'), "SHA256:big"}, Message::PairingLink, "The text is too long for a QR code."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const int before = page->generation;
    page->command(FetchPage::NewRequest);
    EXPECT_EQ(page->generation, before + 1);
    ASSERT_TRUE(pump_until([&] { return !page->failed; }));
    event(c.kind, c.parts);
    EXPECT_TRUE(page->failed);
    EXPECT_FALSE(page->qr);
    EXPECT_EQ(page->status, c.status);
    EXPECT_FALSE(page->copy_button->enabled());
    EXPECT_EQ(page->cancel_button->text(), "Back");
  }

  page->command(FetchPage::NewRequest);
  event(Message::PairingLink, {link, "SHA256:k"});
  event(Message::PairingResult, {"2", "web\ndb"});
  EXPECT_TRUE(page->finished);
  EXPECT_EQ(page->status, "Access received for 2 server(s).\nweb\ndb");
  EXPECT_EQ(page->cancel_button->text(), "Done");
  EXPECT_FALSE(page->link_edit->visible());
  EXPECT_FALSE(page->copy_button->visible());
  EXPECT_FALSE(page->qr);

  // Done closes the page; the window shows its servers, read afresh.
  const int lists = broker.count(Message::ListServers);
  page->cancel_button->activate();
  ASSERT_TRUE(pump_until([&] { return !w->fetch_page(); }));
  EXPECT_EQ(page->window, nullptr);
  EXPECT_TRUE(w->views().server_list->visible());
  EXPECT_TRUE(pump_until([&] { return broker.count(Message::ListServers) > lists; }));
}

TEST_F(FetchPageTest, TheQrCodeScansToTheLinkAndTheLinkCopies) {
  auto w = open_window();
  w->fetch_access();
  auto page = w->fetch_page();
  page->command(FetchPage::CopyLink);  // no link yet: nothing
  EXPECT_FALSE(backend->clipboard());
  page->command(FetchPage::Send);
  event(Message::PairingLink, {link, "SHA256:4Kk0b8J0tVn0Lr4m5bQ2GkqYv1XkC0rjvXW3ZPp9f1U"});
  const tc::ui::Image shot = w->window()->capture();
  EXPECT_EQ(tc::test::read_qr_codes(shot), std::vector<std::string>{link});

  page->copy_button->activate();
  EXPECT_EQ(backend->clipboard(), std::optional<std::string>(link));
  EXPECT_EQ(page->copy_button->text(), "Copied");
  backend->advance(1500);
  EXPECT_EQ(page->copy_button->text(), "Copy Link");

  // Receiving instead starts the sharing program and closes the page.
  page->command(tc::FetchPage::Back);
  page->receive_button->activate();
  ASSERT_TRUE(pump_until([&] { return !w->fetch_page() && broker.count(Message::ReceiveSharedServer) == 1; }));
}

}  // namespace

namespace {

// The page stands over the list of the tab it opened in: another tab, or
// closing that tab, ends it; Enter reaches nothing behind it.
TEST_F(FetchPageTest, ATabSwitchEndsThePageAndEnterOpensNothingBehindIt) {
  serve_sessions();
  auto w = open_window();
  auto page_of_web = w->open_server(tc::test::sample_servers()[1], false);
  ASSERT_TRUE(page_of_web);
  ASSERT_TRUE(pump_until([&] { return page_of_web->ready(); }));
  w->new_tab();
  ASSERT_EQ(w->active_tab(), 1);
  w->fetch_access();
  auto page = w->fetch_page();
  ASSERT_TRUE(page);
  auto& native = static_cast<tc::ui::HeadlessWindow&>(*w->window());

  // Enter wherever the focus rests opens no card behind the page.
  for (tc::ui::View* focus : {page->window, static_cast<tc::ui::View*>(page->link_edit),
                              static_cast<tc::ui::View*>(w->views().server_buttons.at(1))}) {
    focus->focus();
    native.key(tc::ui::Key::Enter);
    backend->pump();
    if (!w->fetch_page()) {
      ADD_FAILURE() << "Enter closed the page";
      w->fetch_access();
      page = w->fetch_page();
    }
  }
  // A card's own activation (Enter on it, or an assistive tool's press) too.
  w->views().server_buttons.at(2)->activate();
  backend->pump();
  EXPECT_EQ(broker.count(Message::OpenServer), 1);
  EXPECT_EQ(w->tabs()[1].live_pages().size(), 0u);
  EXPECT_TRUE(w->fetch_page());

  // The web page's tab: the fetch page goes, and the page shows alone.
  w->select_tab(0, true);
  EXPECT_FALSE(w->fetch_page());
  EXPECT_EQ(page->window, nullptr);
  EXPECT_TRUE(page_of_web->window()->visible());
  ASSERT_TRUE(pump_until([&] { return broker.count(Message::CancelPairing) >= 2; }));

  // Closing the tab it stands in ends it too.
  w->select_tab(1, true);
  w->fetch_access();
  ASSERT_TRUE(w->fetch_page());
  w->close_tab(1);
  EXPECT_FALSE(w->fetch_page());
  EXPECT_EQ(w->active_tab(), 0);
  EXPECT_TRUE(page_of_web->window()->visible());
}

}  // namespace
