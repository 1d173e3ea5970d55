// The grant window on GTK under a real display: the share look with its
// link and a QR code that a scanner reads back from the screen, and the
// receive look with the camera placeholder, in the light and dark themes
// (kept as screenshots).
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <string>

#include "tc/test/gui.hpp"
#include "tc/test/qr.hpp"
#include "tc/ui.hpp"
#include "tc/ui/gtk.hpp"
#include "tc/vurur_window_view.hpp"

namespace {

using tc::vurur::Control;
using tc::vurur::VururWindowView;
namespace gui = tc::test::gui;

const std::string share_link =
    "tovelcove://share/Qm9vdHN0cmFwUGFpcmluZ0lk?v=2&relay=https%3A%2F%2Frelay.tovelcove.example&token="
    "tQ7yZ2mV9kP4wX1nL6sR3bH8&expires=1765731600.000000#c2VjcmV0LWtleS1vZi10aGUtcGFpcmluZy1saW5rLTMy";

class VururWindowOnGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    tc::initialize_ui();
  }
  void TearDown() override {
    if (!view_) return;
    view_.reset();
    gui::settle();
    set_dark(false);
    tc::shutdown_ui();
  }

  void set_dark(bool dark) {
    if (tc::theme_is_dark() == dark) return;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    ASSERT_TRUE(gui::wait_until([&] { return tc::theme_is_dark() == dark; }));
  }

  // What the state machine sets for a share link on screen.
  void show_share(VururWindowView& view) {
    view.set_title("Share Server \u2014 Tovel Cove");
    view.set_text(Control::heading, "Share Build box");
    view.move(Control::info, {28, 150, 594, 124});
    view.set_text(Control::info,
                  "On the other device, open Tovel Cove and scan this code, or open the link there.\r\n"
                  "Fingerprint of this PC: SHA256:3q2+7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    view.set_read_only(Control::link_edit, true);
    view.set_text(Control::link_edit, share_link);
    view.show(Control::server_list, false);
    view.show(Control::default_button, false);
    view.show(Control::scan_view, false);
    const tc::ui::QrCode qr = tc::ui::make_qr_code(share_link);
    view.set_qr(tc::vurur::QrModules{qr.size, qr.modules});
    view.show(Control::qr_view, true);
    view.show(Control::copy_button, true);
  }

  void show_receive(VururWindowView& view) {
    view.set_title("Receive a shared server \u2014 Tovel Cove");
    view.set_text(Control::heading, "Receive a shared server");
    view.set_text(Control::info,
                  "On the other device, open Servers and choose \"Share\u2026\" from a server\u2019s menu. Scan its "
                  "QR code, or paste its sharing link here.\r\nYou\u2019ll review the server and verify the "
                  "fingerprint before adding it.");
    view.show(Control::server_list, false);
  }

  // Shows the window and waits until the screen shows it painted.
  tc::ui::Image shown(VururWindowView& view) {
    view.show_window();
    tc::ui::Window& window = view.window();
    EXPECT_TRUE(gui::wait_until([&] { return window.is_visible() && gui::has_content(window.capture()); }));
    gui::settle();
    return window.capture();
  }

  std::shared_ptr<VururWindowView> view_;
};

TEST_F(VururWindowOnGtk, ShareLookShowsTheLinkAndAReadableQrCode) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    set_dark(dark);
    view_ = std::make_shared<VururWindowView>();
    show_share(*view_);
    const tc::ui::Image image = shown(*view_);
    EXPECT_EQ(image.width, tc::vurur::vurur_client_width);
    EXPECT_EQ(image.height, tc::vurur::vurur_client_height);
    EXPECT_FALSE(gui::save_artifact(image, dark ? "vurur-share-dark.png" : "vurur-share-light.png").empty());
    EXPECT_EQ(view_->window().title(), "Share Server \u2014 Tovel Cove");
    // A phone pointed at the screen reads the link.
    EXPECT_EQ(tc::test::read_qr_codes(image), std::vector<std::string>{share_link});
    // The window background follows the theme; the QR code stays on white.
    EXPECT_EQ(image.pixel(5, 5), tc::theme_color(tc::ThemeColor::Window));
    EXPECT_EQ(image.pixel(220, 286), tc::ui::Color::rgb(0xFFFFFF));
    view_.reset();
    gui::settle();
  }
}

TEST_F(VururWindowOnGtk, ReceiveLookShowsTheCameraPlaceholder) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    set_dark(dark);
    view_ = std::make_shared<VururWindowView>();
    show_receive(*view_);
    view_->focus(Control::link_edit);
    const tc::ui::Image image = shown(*view_);
    EXPECT_FALSE(gui::save_artifact(image, dark ? "vurur-receive-dark.png" : "vurur-receive-light.png").empty());
    // The placeholder panel in the Hover colour, inside the camera area.
    EXPECT_EQ(image.pixel(28 + 30, 260 + 20), tc::theme_color(tc::ThemeColor::Hover));
    // The link box has the keyboard focus once the window is up.
    GtkWidget* field = tc::ui::gtk_widget_of(static_cast<tc::ui::NativeView&>(view_->view(Control::link_edit)));
    ASSERT_NE(field, nullptr);
    GtkWindow* top = tc::ui::gtk_window_of(view_->window());
    EXPECT_TRUE(gui::wait_until([&] {
      GtkWidget* focus = gtk_window_get_focus(top);
      return focus && (focus == field || gtk_widget_is_ancestor(focus, field));
    }));
    view_.reset();
    gui::settle();
  }
}

}  // namespace
