// The grant window on GTK under a real display, driven by its real state
// machine: Share mode with the link of a relay pairing and a QR code that a
// scanner reads back from the screen; Receive mode with the camera
// placeholder; and a running scan that shows the camera's pictures. Light
// and dark themes; every look is kept as a screenshot.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tc/barcode_scan.hpp"
#include "tc/pairing/relay.hpp"
#include "tc/pairing/runs.hpp"
#include "tc/servers.hpp"
#include "tc/test/fake_relay.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"
#include "tc/test/qr.hpp"
#include "tc/ui.hpp"
#include "tc/ui/gtk.hpp"
#include "tc/vurur_program.hpp"

namespace {

using tc::vurur::Control;
using tc::vurur::VururWindow;
using tc::vurur::VururWindowView;
namespace gui = tc::test::gui;
namespace ui = tc::ui;

// A camera that keeps showing the same scene, with no code in it. A slow
// camera: the window is captured only when no redraw is pending, which a
// sanitizer build, drawing each picture slowly, would never reach at a
// real camera's rate.
class SceneSource : public tc::FrameSource {
 public:
  void open(const std::atomic<bool>&) override {}
  std::optional<tc::BarcodeScan::Frame> next_frame(std::chrono::milliseconds limit) override {
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(250)));
    tc::BarcodeScan::Frame frame;
    frame.width = 640;
    frame.height = 480;
    frame.pixels.resize(640 * 480 * 4);
    for (std::uint32_t y = 0; y < 480; ++y) {
      for (std::uint32_t x = 0; x < 640; ++x) {
        std::uint8_t* p = &frame.pixels[(y * 640 + x) * 4];
        const bool desk = y > 330;
        const bool paper = x > 220 && x < 420 && y > 120 && y < 300;
        p[0] = static_cast<std::uint8_t>(paper ? 235 : desk ? 60 : 120 + x / 8);  // blue
        p[1] = static_cast<std::uint8_t>(paper ? 235 : desk ? 90 : 100 + y / 8);  // green
        p[2] = static_cast<std::uint8_t>(paper ? 230 : desk ? 130 : 90);           // red
        p[3] = 0;  // means nothing; the window draws the picture opaque
      }
    }
    return frame;
  }
  void close() noexcept override {}
};

// Runs the loop until the condition holds; false after the limit. Unlike
// gui::wait_until it looks between bounded runs of the loop, which a window
// showing a live picture never leaves idle.
bool pump_until(const std::function<bool()>& condition, int seconds = 120) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    for (int i = 0; i < 20 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The message boxes on screen.
std::vector<GtkWidget*> visible_questions() {
  std::vector<GtkWidget*> found;
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(windows, i));
    if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(window)) found.push_back(window);
    g_object_unref(window);  // the list of toplevels keeps it
  }
  return found;
}

class VururWindowOnGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    tc::initialize_ui();
    std::ofstream(folder_ / "pairing-relay.txt") << relay_.base_url() << "\n";
    tc::Server server;
    server.name = "Build box";
    server.host = "build.example";
    server.user = "ann";
    server.key_path = (folder_ / "id_ecdsa").string();
    tc::write_servers(folder_ / "servers.txt", {server});
    server_id_ = tc::load_servers(folder_ / "servers.txt").front().id;
  }
  void TearDown() override {
    if (!backend()) return;
    close_window();
    set_dark(false);
    tc::shutdown_ui();
  }
  static ui::Backend* backend() {
    try {
      return &tc::ui_backend();
    } catch (const std::logic_error&) {
      return nullptr;
    }
  }

  void set_dark(bool dark) {
    if (tc::theme_is_dark() == dark) return;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    ASSERT_TRUE(gui::wait_until([&] { return tc::theme_is_dark() == dark; }));
  }

  // The program's start, on the test's loop.
  void open_window(const std::string& link, const std::string& server_id, bool receive) {
    view_ = std::make_shared<VururWindowView>();
    tc::vurur::VururOptions options;
    options.data_directory = folder_.path();
    options.start_scan = [](tc::BarcodeScan::ResultFunction done) {
      return tc::BarcodeScan::start(std::make_unique<SceneSource>(), std::move(done));
    };
    grant_ = VururWindow::make(view_, options);
    view_->set_actions(tc::vurur::vurur_actions(grant_));
    grant_->create(link, server_id, receive);
    view_->show_window();
    ASSERT_TRUE(gui::wait_until([&] { return view_->window().is_visible() && gui::has_content(capture()); }));
  }
  // Escape, as the user closes it, then the program's shut-down.
  void close_window() {
    if (!grant_) {
      view_.reset();
      gui::settle();
      return;
    }
    if (view_->window().is_open()) {
      view_->window().present();
      gui::settle();
      gui::press_key("Escape");
      EXPECT_TRUE(gui::wait_until([&] { return !view_->window().is_open(); }));
    }
    grant_->shut_down();
    grant_.reset();
    view_.reset();
    gui::settle();
  }
  ui::Image capture() { return view_->window().capture(); }
  // The window as drawn once the changes made so far are on screen (the
  // window has no picture while a redraw is pending).
  ui::Image settled_capture() {
    ui::Image image;
    EXPECT_TRUE(pump_until([&] {
      image = capture();
      return !image.empty();
    })) << "the window is not on screen (open: " << view_->window().is_open() << ")";
    return image;
  }

  tc::test::FakeRelay relay_{tc::test::FakeRelayOptions{false}};
  tc::test::TempDir folder_;
  std::string server_id_;
  std::shared_ptr<VururWindowView> view_;
  std::shared_ptr<VururWindow> grant_;
};

TEST_F(VururWindowOnGtk, ShareModeShowsTheRelayLinkAsTextAndAReadableQrCode) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    set_dark(dark);
    open_window("", server_id_, false);
    ASSERT_TRUE(gui::wait_until([&] { return grant_->qr().has_value(); }));
    const ui::Image image = settled_capture();
    ASSERT_FALSE(image.empty());
    EXPECT_FALSE(gui::save_artifact(image, dark ? "vurur-share-dark.png" : "vurur-share-light.png").empty());
    EXPECT_EQ(image.width, tc::vurur::vurur_client_width);
    EXPECT_EQ(image.height, tc::vurur::vurur_client_height);
    EXPECT_EQ(view_->window().title(), "Share Server \u2014 Tovel Cove");
    EXPECT_EQ(view_->text(Control::link_edit), grant_->link_text());
    // A phone pointed at the screen reads the link.
    EXPECT_EQ(tc::test::read_qr_codes(image), std::vector<std::string>{grant_->link_text()});
    // The window follows the theme; the QR code stays on white.
    EXPECT_EQ(image.pixel(5, 5), tc::theme_color(tc::ThemeColor::Window));
    EXPECT_EQ(image.pixel(220, 286), ui::Color::rgb(0xFFFFFF));

    // Closing before the other device answered withdraws the pairing.
    close_window();
    bool deleted = false;
    for (const auto& request : relay_.requests()) deleted |= request.method == "DELETE";
    EXPECT_TRUE(deleted);
  }
}

TEST_F(VururWindowOnGtk, ReceiveModeShowsTheCameraPlaceholderThenThePictures) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    set_dark(dark);
    open_window("", "", true);
    ui::Image image = settled_capture();
    ASSERT_FALSE(image.empty());
    EXPECT_FALSE(gui::save_artifact(image, dark ? "vurur-receive-dark.png" : "vurur-receive-light.png").empty());
    EXPECT_EQ(view_->window().title(), "Receive a shared server \u2014 Tovel Cove");
    // The placeholder panel in the Hover colour, inside the camera area.
    EXPECT_EQ(image.pixel(28 + 30, 260 + 20), tc::theme_color(tc::ThemeColor::Hover));
    // The link box has the keyboard focus once the window is up.
    GtkWidget* field = ui::gtk_widget_of(static_cast<ui::NativeView&>(view_->view(Control::link_edit)));
    ASSERT_NE(field, nullptr);
    GtkWindow* top = ui::gtk_window_of(view_->window());
    EXPECT_TRUE(gui::wait_until([&] {
      GtkWidget* focus = gtk_window_get_focus(top);
      return focus && (focus == field || gtk_widget_is_ancestor(focus, field));
    }));

    // A click on the camera area starts the scan; its pictures fill the area.
    int x = 0, y = 0;
    ASSERT_TRUE(gui::screen_point(gtk_window_get_child(top), 325, 380, x, y));
    gui::click_at(x, y);
    ASSERT_TRUE(pump_until([&] { return grant_->scanning() && grant_->scan_frame() != nullptr; }));
    ASSERT_TRUE(pump_until([&] {
      // The scene's paper sheet, in the middle of the fitted picture.
      image = capture();
      return !image.empty() && image.pixel(325, 380) == ui::Color{230, 235, 235, 255};
    }));
    EXPECT_FALSE(gui::save_artifact(image, dark ? "vurur-scanning-dark.png" : "vurur-scanning-light.png").empty());
    EXPECT_EQ(view_->text(Control::scan_button), "Stop scanning");

    // "Stop scanning" ends the scan and brings the placeholder back.
    ASSERT_TRUE(gui::screen_point(gtk_window_get_child(top), 100, 530, x, y));
    gui::click_at(x, y);
    ASSERT_TRUE(pump_until([&] { return !grant_->scanning(); }));
    EXPECT_TRUE(gui::wait_until(
        [&] { return settled_capture().pixel(28 + 30, 260 + 20) == tc::theme_color(tc::ThemeColor::Hover); }));
    close_window();
  }
}

// A pair link that another program handed over: the request arrives with
// the warning and a locked server list.
// Links name HTTPS relays only: these tests use one, with its own CA.
class LinkOnGtk : public VururWindowOnGtk {
 protected:
  void SetUp() override {
    VururWindowOnGtk::SetUp();
    if (IsSkipped()) return;
    std::ofstream(folder_ / "pairing-relay.txt") << tls_relay_.base_url() << "\n" << tls_relay_.ca_file().string() << "\n";
    tc::pairing::set_relay_ca_file(tls_relay_.base_url(), tls_relay_.ca_file());
  }
  void TearDown() override {
    VururWindowOnGtk::TearDown();
    tc::pairing::set_relay_ca_file("", {});
  }
  tc::test::FakeRelay tls_relay_;
};

TEST_F(LinkOnGtk, ARequestFromAnotherProgramsLinkIsLockedBehindAWarning) {
  std::mutex lock;
  std::vector<tc::PairingUpdate> updates;
  auto requester = tc::pairing::start_access_request(
      [&](tc::PairingUpdate update) {
        std::lock_guard guard(lock);
        updates.push_back(std::move(update));
      },
      tls_relay_.base_url());
  std::string link;
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard guard(lock);
    if (!updates.empty()) link = updates.front().link;
    return !updates.empty();
  }));
  ASSERT_FALSE(link.empty()) << updates.front().error;
  open_window(link, "", false);
  ASSERT_TRUE(pump_until([&] { return grant_->received(); }, 20)) << view_->text(Control::info);
  const ui::Image image = settled_capture();
  ASSERT_FALSE(image.empty());
  EXPECT_FALSE(gui::save_artifact(image, "vurur-request-from-program-light.png").empty());
  EXPECT_EQ(view_->text(Control::default_button), "Choose Servers\u2026");
  EXPECT_NE(view_->text(Control::info).find("A program on this computer opened this link."), std::string::npos);

  // Enter asks; Enter again answers No: nothing can be ticked yet.
  const auto open_questions = [] { return visible_questions().size(); };
  view_->window().present();
  gui::settle();
  gui::press_key("Return");
  ASSERT_TRUE(pump_until([&] { return open_questions() == 1; }, 30));
  gui::settle();
  gui::press_key("Return");
  ASSERT_TRUE(pump_until([&] { return open_questions() == 0; }, 30));
  EXPECT_FALSE(grant_->busy());
  EXPECT_EQ(view_->text(Control::default_button), "Choose Servers\u2026");
  close_window();
  requester.reset();
}

// A share link that another program handed over: the offer with its gateway,
// the warning and a question before anything is sent; once accepted, the
// window shows this PC's new key.
TEST_F(LinkOnGtk, AReceivedOfferShowsItsGatewayThenThisPcsKey) {
  tc::pairing::RelayClient sharer(tls_relay_.base_url());
  tc::pairing::SharedRoute offered;
  offered.name = "Build box";
  offered.host = "build.example";
  offered.user = "ann";
  offered.port = 22;
  tc::pairing::SharedRoute jump;
  jump.host = "jump.example";
  jump.user = "ops";
  jump.port = 2222;
  offered.gateways = {jump};
  const tc::pairing::ShareStart share = tc::pairing::start_share(sharer, offered);
  open_window(share.text, "", true);
  ASSERT_TRUE(pump_until([&] { return grant_->received(); }, 20)) << view_->text(Control::info);
  ui::Image image = settled_capture();
  ASSERT_FALSE(image.empty());
  EXPECT_FALSE(gui::save_artifact(image, "vurur-offer-from-program-light.png").empty());
  EXPECT_NE(view_->text(Control::info).find("\r\nthrough ops@jump.example:2222\r\n"), std::string::npos);

  // The offer reads like the saved "Build box": the window says so.
  EXPECT_NE(view_->text(Control::info).find("Warning: your saved server \u201cBuild box\u201d (ann@build.example:22) "
                                            "has the same name and host."),
            std::string::npos)
      << view_->text(Control::info);

  // Enter asks; Enter again answers No and nothing goes to the sharing device.
  view_->window().present();
  gui::settle();
  gui::press_key("Return");
  ASSERT_TRUE(pump_until([&] { return visible_questions().size() == 1; }, 30));
  gui::settle();
  gui::press_key("Return");
  ASSERT_TRUE(pump_until([&] { return visible_questions().empty(); }, 30));
  EXPECT_FALSE(grant_->busy());
  EXPECT_EQ(view_->text(Control::default_button), "Fingerprint Matches \u2014 Add Server\u2026");

  // Asked again, Yes accepts the server.
  view_->window().present();
  gui::settle();
  gui::press_key("Return");
  ASSERT_TRUE(pump_until([&] { return visible_questions().size() == 1; }, 30));
  GtkWidget* question = visible_questions().front();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_width(question) > 0; }, 30));
  gui::settle();
  const ui::Image asked = gui::picture_of(question);
  EXPECT_FALSE(asked.empty());
  EXPECT_FALSE(gui::save_artifact(asked, "vurur-offer-question-light.png").empty());
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_YES);
  ASSERT_TRUE(pump_until([&] { return view_->text(Control::info).find("key fingerprint") != std::string::npos; }));
  // The key in the window is the one the sharing device receives.
  const tc::pairing::Request request = tc::pairing::wait_for_request(sharer, share.link);
  EXPECT_NE(view_->text(Control::info).find(request.fingerprint), std::string::npos) << view_->text(Control::info);
  image = settled_capture();
  EXPECT_FALSE(gui::save_artifact(image, "vurur-receiver-key-light.png").empty());
  close_window();
}

TEST_F(VururWindowOnGtk, ServerListOfARequestTicksWithTheKeyboard) {
  // The look of an arrived request: the list in the camera area's place.
  view_ = std::make_shared<VururWindowView>();
  view_->set_text(Control::info,
                  "Phone (Android) asks for access.\r\nFingerprint: SHA256:4hLTsX3GeoRWG1Aa6f/vejL+5RcJVVQY1/vRx68UVqI\r\n"
                  "Choose the servers to share.");
  view_->set_text(Control::default_button, "Vurur Access");
  view_->show(Control::scan_view, false);
  view_->show(Control::server_list, true);
  view_->enable(Control::server_list, true);
  std::vector<std::string> items;
  for (const char* name : {"Build box \u2014 ann@build.example", "Media \u2014 pi@media.lan", "router.lan \u2014 admin@router.lan",
                           "Lab \u2014 ops@10.0.0.9", "Backup \u2014 ann@nas.example", "Printer \u2014 root@printer.lan",
                           "Gateway \u2014 ann@gw.example", "Spare \u2014 ann@spare.example"})
    items.push_back(name);
  view_->set_server_items(items);
  view_->focus(Control::server_list);
  view_->show_window();
  ASSERT_TRUE(gui::wait_until([&] { return view_->window().is_visible() && gui::has_content(capture()); }));
  gui::settle();
  // Space ticks the selected row, Down moves on.
  gui::press_key("space");
  gui::press_key("Down");
  gui::press_key("Down");
  gui::press_key("space");
  ASSERT_TRUE(gui::wait_until([&] { return view_->ticked() == std::vector<bool>{true, false, true, false, false, false, false, false}; }));
  const ui::Image image = settled_capture();
  ASSERT_FALSE(image.empty());
  EXPECT_FALSE(gui::save_artifact(image, "vurur-request-light.png").empty());
}

}  // namespace
