// Page dialogs, page icons and the address box's suggestions on WebKitGTK
// under a real display. The page's session proxy is the test proxy, which
// serves the app's pages itself; the scripts' alert, confirm, prompt and
// leave-this-page questions arrive through the engine's own dialog requests.
#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include "tc/browser.hpp"
#include "tc/endpoints_text.hpp"
#include "tc/page_dialogs.hpp"
#include "tc/page_icons.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/http_proxy.hpp"
#include "tc/test/process.hpp"
#include "tc/ui.hpp"
#include "tc/ui/gtk.hpp"
#include "tc/web/webkit.hpp"

// The display's root window (X11's names stay in their own file).
unsigned long root_window_id();

namespace {

using tc::Message;
using tc::web::DialogKind;
namespace gui = tc::test::gui;

constexpr char app_url[] = "http://127.0.0.1:8080/";

class ProxySession final : public tc::BrowserConnection {
 public:
  ProxySession(const tc::test::HttpProxy& proxy, std::filesystem::path folder) : folder_(std::move(folder)) {
    port_ = proxy.port();
    credentials_.user = tc::SecretString(std::string_view(proxy.options().user));
    credentials_.password = tc::SecretString(std::string_view(proxy.options().password));
    credentials_.challenge = "Basic realm=\"" + proxy.options().realm + "\"";
    std::string text;
    for (const char* field : {"tcp", "127.0.0.1", "8080", "Dialogs", "ann", "forms", "tcp", "127.0.0.1", "3000",
                              "Grafana", "ann", "dashboards"}) {
      text += field;
      text.push_back('\0');
    }
    EXPECT_TRUE(tc::decode_endpoints(text, records_));
  }
  std::string session_id() const override { return "session-1"; }
  int proxy_port() const override { return port_; }
  const tc::SessionProxyCredentials* credentials() const override { return &credentials_; }
  std::filesystem::path profile_folder() const override { return folder_; }
  std::string user_name() const override { return "ann"; }
  std::string home_page() const override { return ""; }
  bool closing() const override { return false; }
  const tc::EndpointRecords* endpoint_records() const override { return &records_; }
  void resolve(const tc::Address& address, Done done) override { done(address, {}); }
  void home(Done done, bool) override {
    tc::post_to_ui([done] { done({app_url, ""}, ""); });
  }

 private:
  int port_ = 0;
  tc::SessionProxyCredentials credentials_;
  std::filesystem::path folder_;
  tc::EndpointRecords records_;
};

std::string orange_png() {
  tc::ui::Image image = tc::ui::Image::blank(32, 32);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = 0x10;
    image.pixels[i + 1] = 0x80;
    image.pixels[i + 2] = 0xf0;
    image.pixels[i + 3] = 0xff;
  }
  const auto png = tc::ui::encode_png(image);
  return {png.begin(), png.end()};
}

tc::ui::KeyEvent key(tc::ui::Key k) {
  tc::ui::KeyEvent event;
  event.key = k;
  return event;
}

class PageOnWebKit : public testing::Test {
 protected:
  void SetUp() override {
    if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
    const std::string page =
        "<!doctype html><html><head><title>Dialogs</title><link rel=icon href=/icon.png></head>"
        "<body style='font-family:sans-serif;background:#eef4fb;margin:40px'>"
        "<h1>Release notes</h1><p>Draft 3 of the release notes, edited by ann.</p>"
        "<textarea style='width:500px;height:160px'>Fixed the login loop.</textarea>"
        "<script>addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = ''; });</script>"
        "</body></html>";
    proxy_.add_page(app_url, tc::test::HttpResponse::html(page));
    proxy_.add_page(std::string(app_url) + "icon.png", tc::test::HttpResponse::of_type("image/png", orange_png()));
    proxy_.add_page(std::string(app_url) + "next", tc::test::HttpResponse::html("<title>Next</title><p>Next page"));
    tc::test::HttpResponse login;  // an app that takes its token and moves on
    login.status = 302;
    login.headers = {{"Location", "/next"}};
    proxy_.add_page(std::string(app_url) + "login?token=0123abcd", login);

    tc::initialize_ui();
    engine_ = tc::web::create_webkit_engine();
    session_ = std::make_shared<ProxySession>(proxy_, profiles_ / "profile");
    tc::BrowserPlatform platform;
    platform.engine = engine_.get();
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    platform.animations = [] { return false; };
    platform.open_connection = [this](const tc::Server&, std::function<void(const std::string&)> opened) {
      opened_ = std::move(opened);
      return session_;
    };
    platform.request = [](Message kind, std::vector<std::string>, std::function<void(const tc::Packet&)> reply) {
      // The server has no endpoint icons; everything else is fine.
      const tc::Packet answer = kind == Message::EndpointIcon ? tc::Packet{tc::kind_of(kind), 1, {""}}
                                                              : tc::Packet{tc::kind_of(Message::Ok), 1, {}};
      tc::post_to_ui([reply, answer] { reply(answer); });
    };
    tc::set_browser_platform(platform);

    tc::ui::WindowOptions options;
    options.title = "Dialogs — Tovel Cove";
    options.size = {1100, 720};
    window_ = tc::ui_backend().create_window(options);
    tc::apply_window_theme(*window_);
    tc::Server server;
    server.id = "{own}";
    server.name = "Build box";
    page_ = tc::Browser::open(server, true, window_->root());
    page_->window->set_bounds(window_->root().local_bounds());
    window_->set_on_resize([this](tc::ui::Size size) {
      if (page_ && page_->window) page_->window->set_bounds({0, 0, size.width, size.height});
    });
    window_->show();
    page_->begin_transition();
    ASSERT_TRUE(gui::wait_until([&] { return window_->is_visible(); }));
    tc::post_to_ui([this] { opened_(""); });
    ASSERT_TRUE(gui::wait_until([&] { return page_->title == "Dialogs" && !page_->loading; }, 120))
        << page_->title << " / " << page_->status;
  }

  void TearDown() override {
    if (!window_) return;
    page_->destroy_window();
    page_.reset();
    window_->close();
    gui::settle();
    tc::shutdown_ui();
    tc::set_browser_platform({});
  }

  // Runs the script in the page later, so that the call itself returns at once.
  void run_later(const std::string& script) {
    page_->webview->evaluate("setTimeout(() => { " + script + " }, 0); true", [](const tc::web::ScriptResult&) {});
  }
  tc::PageDialog* wait_dialog(DialogKind kind) {
    EXPECT_TRUE(gui::wait_until([&] { return page_->page_dialog && page_->page_dialog->kind() == kind; }, 60));
    return page_->page_dialog;
  }
  tc::ui::Image shot(const std::string& name) {
    tc::ui::Image image;
    EXPECT_TRUE(gui::wait_until([&] {
      image = window_->capture();
      return !image.empty() && gui::has_content(image);
    }));
    gui::save_artifact(image, name);
    return image;
  }
  bool title_is(const std::string& text) {
    return gui::wait_until([&] { return page_->title == text; }, 60);
  }

  tc::test::HttpProxy proxy_;
  tc::test::TempDir profiles_;
  std::unique_ptr<tc::web::Engine> engine_;
  std::shared_ptr<ProxySession> session_;
  std::function<void(const std::string&)> opened_;
  std::unique_ptr<tc::ui::Window> window_;
  std::shared_ptr<tc::Browser> page_;
};

TEST_F(PageOnWebKit, ScriptDialogsAreAnsweredFromThePagesOwnDialog) {
  // alert: Enter answers it and the script goes on.
  run_later("alert('The draft was saved on the server.'); document.title = 'alert done';");
  tc::PageDialog* dialog = wait_dialog(DialogKind::Alert);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->title(), "ann / Dialogs / forms");  // the registered app behind the origin
  shot("page-dialog-alert.png");
  EXPECT_TRUE(window_->host().dispatch_key(key(tc::ui::Key::Enter)));
  ASSERT_TRUE(title_is("alert done")) << page_->title;
  EXPECT_EQ(page_->page_dialog, nullptr);

  // confirm: OK gives true, Esc false.
  run_later("document.title = 'confirm ' + confirm('Publish the release notes to every user?');");
  ASSERT_NE(wait_dialog(DialogKind::Confirm), nullptr);
  shot("page-dialog-confirm.png");
  page_->page_dialog->ok_button()->activate();
  ASSERT_TRUE(title_is("confirm true")) << page_->title;
  run_later("document.title = 'confirm ' + confirm('Discard the draft?');");
  ASSERT_NE(wait_dialog(DialogKind::Confirm), nullptr);
  window_->host().dispatch_key(key(tc::ui::Key::Escape));
  ASSERT_TRUE(title_is("confirm false")) << page_->title;

  // prompt: the box's text comes back; Cancel gives null.
  run_later("document.title = 'prompt ' + prompt('Name of the release', 'draft 3');");
  ASSERT_NE(wait_dialog(DialogKind::Prompt), nullptr);
  EXPECT_EQ(page_->page_dialog->prompt_box()->text(), "draft 3");
  shot("page-dialog-prompt.png");
  page_->page_dialog->prompt_box()->set_text("Spring release");
  window_->host().dispatch_key(key(tc::ui::Key::Enter));
  ASSERT_TRUE(title_is("prompt Spring release")) << page_->title;
  run_later("document.title = 'prompt ' + prompt('Name?', 'x');");
  ASSERT_NE(wait_dialog(DialogKind::Prompt), nullptr);
  page_->page_dialog->cancel_button()->activate();
  ASSERT_TRUE(title_is("prompt null")) << page_->title;
}

TEST_F(PageOnWebKit, LeavingAPageWithChangesAsksFirst) {
  // The engine asks only on pages the user has used: a real click first.
  const auto top = gui::find_client_window();
  ASSERT_TRUE(top);
  gui::click_at(top->x + 300, top->y + 300);
  gui::settle();
  // Typed into the address box, as a person leaves a page.
  const std::string shown = page_->address_box->text();
  const tc::ui::Point box = page_->address_box->to_host({40, 10});
  gui::click_at(top->x + box.x, top->y + box.y);
  ASSERT_TRUE(gui::wait_until([&] { return page_->address_box->focused(); }, 30));
  gui::settle();
  page_->address_box->set_text("/next");
  page_->suggestions.filter("/next");  // as typing does
  gui::press_key("Return");
  tc::PageDialog* dialog = wait_dialog(DialogKind::BeforeUnload);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->message(), "Leave this page? Changes you made may not be saved.");
  // The question is about the page: it stands over the page's picture (its
  // dark heading at the top left, left of the dialog), not over nothing.
  const tc::ui::Image leave = shot("page-dialog-leave.png");
  int heading_ink = 0;
  for (int y = 80; y < 140 && y < leave.height; ++y)
    for (int x = 40; x < 280 && x < leave.width; ++x)
      if (const tc::ui::Color c = leave.pixel(x, y); c.r < 90 && c.g < 90 && c.b < 90) ++heading_ink;
  EXPECT_GT(heading_ink, 200) << "no page under the leave question";
  // Enter stays on the page, which the box shows again; nothing is opening.
  window_->host().dispatch_key(key(tc::ui::Key::Enter));
  ASSERT_TRUE(gui::wait_until([&] { return !page_->page_dialog && !page_->loading; }, 60));
  gui::settle();
  EXPECT_EQ(page_->title, "Dialogs");
  EXPECT_EQ(page_->address_box->text(), shown);
  EXPECT_EQ(page_->status_label_text(), "");
  shot("page-stayed.png");
  // Leave goes.
  page_->navigate(std::string(app_url) + "next");
  ASSERT_NE(wait_dialog(DialogKind::BeforeUnload), nullptr);
  page_->page_dialog->ok_button()->activate();
  ASSERT_TRUE(title_is("Next")) << page_->title;
}

// A tab that a page opens shows nothing yet when it is selected: its web
// content takes the keyboard once it shows, and the box shows where the app
// went, not the token it was opened with.
TEST_F(PageOnWebKit, ATabTakesTheKeyboardWhenItsPageShows) {
  auto tab = tc::Browser::open_tab(page_, window_->root(), std::string(app_url) + "login?token=0123abcd");
  tab->window->set_bounds(window_->root().local_bounds());
  page_->window->set_visible(false);
  tab->window->set_visible(true);
  tab->focus_page();  // as selecting its tab does
  ASSERT_TRUE(gui::wait_until([&] { return tab->title == "Next" && !tab->loading && tab->web_view_shown(); }, 60))
      << tab->status;
  gui::settle();
  GtkWidget* focus = gtk_window_get_focus(tc::ui::gtk_window_of(*window_));
  ASSERT_NE(focus, nullptr);
  EXPECT_TRUE(WEBKIT_IS_WEB_VIEW(focus)) << G_OBJECT_TYPE_NAME(focus);
  EXPECT_EQ(tab->address_box->text(), "ann / Dialogs / forms / next");
  tab->destroy_window();
  page_->window->set_visible(true);
}

TEST_F(PageOnWebKit, PageIconIsFoundAndTheAddressBoxSuggestsApps) {
  // The page's icon link, drawn at 16 pixels and kept in the profile folder.
  ASSERT_TRUE(gui::wait_until([&] { return !page_->favicon.empty(); }, 60));
  ASSERT_EQ(page_->favicon_size, 16);
  EXPECT_EQ(page_->favicon[0], 0x10);
  EXPECT_EQ(page_->favicon[2], 0xf0);
  for (const auto& key_text : tc::page_icon_keys(app_url))
    EXPECT_TRUE(tc::read_page_icon_file(tc::page_icon_path(session_->profile_folder(), key_text)).present);
  // The server had no icon for the app: the page's icon became its icon.
  ASSERT_TRUE(gui::wait_until([&] { return session_->endpoint_icons.size() == 1; }, 30));

  page_->address_box->focus();
  gui::settle();
  ASSERT_TRUE(gui::wait_until([&] { return page_->suggestions.active; }, 30));
  page_->address_box->set_text("a");
  page_->suggestions.filter("a");
  ASSERT_TRUE(gui::wait_until([&] { return page_->suggestions.visible(); }, 30));
  page_->suggestions.move_selection(1);
  gui::settle();
  // The popup is a window of its own: the screen shows it over the page.
  const auto top = gui::find_client_window();
  ASSERT_TRUE(top);
  const gui::TopWindow screen{root_window_id(), 0, 0,
                              top->x + top->width, top->y + top->height};
  const tc::ui::Rect popup = page_->suggestions.placement.rect;
  tc::ui::Image image;
  EXPECT_TRUE(gui::wait_until([&] {
    image = gui::grab(screen);
    // Inside the popup's first row: not the page's own background any more.
    const tc::ui::Color c = image.pixel(top->x + popup.left + 30, top->y + popup.top + 12);
    return !(c.r == 0xee && c.g == 0xf4 && c.b == 0xfb);
  }));
  gui::save_artifact(image, "page-suggestions.png");
  EXPECT_EQ(page_->suggestions.rows.size(), 2u);
  // Around the popup the page shows, not a black frame: this display has
  // no compositor to show the popup's shadow and rounded corners through.
  const int left = top->x + popup.left, right = top->x + popup.right, upper = top->y + popup.top,
            lower = top->y + popup.bottom, middle_x = (left + right) / 2, middle_y = (upper + lower) / 2;
  for (const auto& [x, y] : {std::pair{left - 2, middle_y}, std::pair{right + 1, middle_y},
                             std::pair{middle_x, lower + 1}, std::pair{left + 1, lower - 2}}) {
    const tc::ui::Color c = image.pixel(x, y);
    EXPECT_FALSE(c.r < 0x20 && c.g < 0x20 && c.b < 0x20) << "black at " << x << "," << y;
  }
}

}  // namespace
