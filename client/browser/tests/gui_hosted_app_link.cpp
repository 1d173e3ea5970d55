// The question a hosted-app link asks, on the desktop.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <string>

#include "tc/browser_program.hpp"
#include "tc/client_window.hpp"
#include "tc/connection.hpp"
#include "tc/session_client.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/gui.hpp"
#include "tc/ui.hpp"
#include "tc/ui/gtk.hpp"

namespace {

namespace gui = tc::test::gui;

// Every label's text below a widget, one after another.
std::string shown_text(GtkWidget* widget) {
  std::string text;
  if (GTK_IS_LABEL(widget)) text += std::string(gtk_label_get_text(GTK_LABEL(widget))) + "\n";
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
    text += shown_text(child);
  return text;
}

// Blank characters cannot pad a sentence of the link's own onto a line of
// the question: they show as the escapes they are.
TEST(HostedAppLinkOnGtk, BlankPaddingShowsAsItsEscapes) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  tc::initialize_ui();
  tc::test::FakeBroker broker;
  broker.serve_servers(tc::test::sample_servers());
  broker.start();
  tc::SessionClient::instance().start(broker.take_child_end(), 0);
  tc::start_connection_events({});
  struct Stop {
    tc::test::FakeBroker& broker;
    ~Stop() {
      tc::SessionClient::instance().shutdown();
      broker.close();
      tc::shutdown_ui();
    }
  } stop{broker};

  auto w = tc::ClientWindow::create("/session", true);
  ASSERT_TRUE(gui::wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(tc::ui::gtk_window_of(*w->window()))); }));
  std::string blanks;
  for (int i = 0; i < 60; ++i) blanks += "%E2%A0%80";
  tc::open_link("/session", "tovelcove://open-hosted-app?server=localhost&port=8080&appURL=%2Fui" + blanks +
                                "Checked%20by%20Tovel%20Cove");
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(gui::wait_until([&] { return (dialog = gui::open_message_dialog()) != nullptr; }));
  const std::string text = shown_text(dialog);
  EXPECT_NE(text.find("http://localhost:8080/ui" + blanks + "Checked by Tovel Cove"), std::string::npos) << text;
  EXPECT_EQ(text.find("\u2800"), std::string::npos) << text;
  gui::wait_until([] { return false; }, 1);  // its first frames
  const auto shown = gui::top_window_of(dialog);
  ASSERT_TRUE(shown);
  gui::save_artifact(gui::grab(*shown), "hosted-app-link-question.png");
  // The long address breaks inside the box, which stays on the screen.
  EXPECT_LE(shown->width, 800);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(broker.count(tc::Message::OpenServer), 0);
  w->window()->close();
  gui::settle();
  w.reset();
}

}  // namespace
