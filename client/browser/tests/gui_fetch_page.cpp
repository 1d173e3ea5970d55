// The fetch-access page in the real window on the desktop, its broker
// scripted over a real channel: the pairing events come from the script
// (they stand for the pairing programs), the QR code on the screen is read
// back by a scanner, and nothing waits for the broker's answers.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "tc/client_window.hpp"
#include "tc/client_window_views.hpp"
#include "tc/connection.hpp"
#include "tc/fetch_page.hpp"
#include "tc/session_client.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/qr.hpp"
#include "tc/ui.hpp"
#include "tc/ui/gtk.hpp"

namespace {

namespace gui = tc::test::gui;
using tc::ClientWindow;
using tc::Message;

bool click_view(ClientWindow& w, const tc::ui::View& view) {
  GtkWindow* native = tc::ui::gtk_window_of(*w.window());
  const tc::ui::Point in_window = view.to_host({view.bounds().width() / 2, view.bounds().height() / 2});
  int x = 0, y = 0;
  if (!gui::screen_point(GTK_WIDGET(native), in_window.x, in_window.y, x, y)) return false;
  gui::click_at(x, y);
  return true;
}

// Keeps what the window shows once it has painted the condition's state.
tc::ui::Image keep(ClientWindow& w, const std::string& name) {
  gui::wait_until([] { return false; }, 1);  // let the frames paint
  const auto shot = w.window()->capture();
  gui::save_artifact(shot, name);
  return shot;
}

TEST(FetchPageOnGtk, APairingRequestShowsAScannableCodeAndItsResult) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  tc::initialize_ui();
  tc::test::FakeBroker broker;
  broker.serve_servers(tc::test::sample_servers());
  // StartPairing is answered; CancelPairing never is, and nothing waits for it.
  broker.on(Message::StartPairing,
            [](const tc::Packet&) -> std::optional<tc::Packet> { return tc::Packet{tc::kind_of(Message::Ok), 0, {}}; });
  broker.start();
  tc::SessionClient::instance().start(broker.take_child_end(), 0);
  tc::start_connection_events({});

  auto w = ClientWindow::create("/session", true);
  ASSERT_TRUE(gui::wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(tc::ui::gtk_window_of(*w->window()))); }));
  w->window()->set_client_size({1000, 800});
  ASSERT_TRUE(gui::wait_until([&] { return w->views().fetch_button->drawn(); }));

  ASSERT_TRUE(click_view(*w, *w->views().fetch_button));
  ASSERT_TRUE(gui::wait_until([&] { return w->fetch_page() != nullptr; }));
  auto page = w->fetch_page();
  ASSERT_TRUE(gui::wait_until([&] { return page->send_button->drawn(); }));
  keep(*w, "fetch-page-choices.png");

  ASSERT_TRUE(click_view(*w, *page->send_button));
  ASSERT_TRUE(gui::wait_until([&] { return broker.count(Message::StartPairing) == 1; }));
  const std::string link =
      "tovelcove://pair/?v=2&relay=relay.example.net&token=Q2xvdWQgcGFpcmluZyB0b2tlbg&expires=1797000000"
      "#k=3q2-7wEAAABkYXRhIGZvciBhIGtleSBvZiAzMiBieXRlcw";
  broker.send(tc::Packet{tc::kind_of(Message::PairingLink), 0, {link, "SHA256:Vq0ZpT3cN9gL1mW5yXbR2sHkJ8dF4aE6uC7iO0nQ1tY"}});
  ASSERT_TRUE(gui::wait_until([&] { return page->qr.has_value(); }));
  const auto waiting = keep(*w, "fetch-page-waiting.png");
  EXPECT_EQ(tc::test::read_qr_codes(waiting), std::vector<std::string>{link});

  broker.send(tc::Packet{tc::kind_of(Message::PairingResult), 0, {"2", "web\ndb"}});
  ASSERT_TRUE(gui::wait_until([&] { return page->finished; }));
  keep(*w, "fetch-page-finished.png");

  // Done: the page goes and the servers are read afresh.
  const int lists = broker.count(Message::ListServers);
  ASSERT_TRUE(click_view(*w, *page->cancel_button));
  ASSERT_TRUE(gui::wait_until([&] { return !w->fetch_page() && broker.count(Message::ListServers) > lists; }));
  EXPECT_TRUE(w->views().server_list->visible());

  // Closing the window while the page is open does not wait for the broker.
  ASSERT_TRUE(click_view(*w, *w->views().fetch_button));
  ASSERT_TRUE(gui::wait_until([&] { return w->fetch_page() != nullptr; }));
  const int cancels = broker.count(Message::CancelPairing);
  ASSERT_TRUE(click_view(*w, *w->views().close_button));
  ASSERT_TRUE(gui::wait_until([] { return ClientWindow::registry().empty(); }));
  EXPECT_TRUE(gui::wait_until([&] { return broker.count(Message::CancelPairing) > cancels; }));
  w.reset();
  tc::SessionClient::instance().shutdown();
  broker.close();
  tc::shutdown_ui();
}

}  // namespace
