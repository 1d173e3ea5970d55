// The keyboard in a real page of the real window on the desktop: WebKitGTK
// pages of a session whose proxy is the test proxy, which asks for the
// session's credentials and serves the app's pages itself. Keys are typed
// with the real keyboard (XTEST), as a person types them.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <memory>
#include <thread>
#include <optional>
#include <string>

#include "tc/client_window.hpp"
#include "tc/client_window_views.hpp"
#include "tc/connection.hpp"
#include "tc/session_client.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/http_proxy.hpp"
#include "tc/ui.hpp"
#include "tc/ui/gtk.hpp"
#include "tc/web/webkit.hpp"
#include "tc/web_page.hpp"
#include "web_desktop.hpp"

namespace {

using tc::test::click_view;
using tc::test::current_browser;

namespace gui = tc::test::gui;
using tc::ClientWindow;
using tc::Message;

constexpr char app_url[] = "http://127.0.0.1:8080/";

// A sign-in form of two fields, and the page it leads to: a field of its
// own and a script that notes the keys the page receives.
const char sign_in_html[] =
    "<!doctype html><html><head><title>Sign in</title></head>"
    "<body style='font-family:sans-serif;background:#eef4fb;margin:40px'>"
    "<h1>Sign in</h1><form method=post action=/signed-in>"
    "<p><label>User <input name=user id=user></label></p>"
    "<p><label>Password <input name=password id=password type=password></label></p>"
    "<p><button>Sign in</button></p></form></body></html>";
const char signed_in_html[] =
    "<!doctype html><html><head><title>Signed in</title></head>"
    "<body style='font-family:sans-serif;background:#eef4fb;margin:40px'>"
    "<h1>Signed in</h1><p><label>Note <input name=note id=note></label></p>"
    "<script>window.keysSeen = [];"
    "addEventListener('keydown', e => window.keysSeen.push(e.key), true);</script>"
    "</body></html>";
// A page of two fields, and a page with nothing to focus, longer than the window.
const char profile_html[] =
    "<!doctype html><html><head><title>Profile</title></head>"
    "<body style='font-family:sans-serif;background:#eef4fb;margin:40px'>"
    "<h1>Profile</h1><p><label>Name <input name=name id=name></label></p>"
    "<p><label>Mail <input name=mail id=mail></label></p></body></html>";
std::string notes_html() {
  std::string html =
      "<!doctype html><html><head><title>Release notes</title></head>"
      "<body style='font-family:sans-serif;background:#fbf6ee;margin:40px'><h1>Release notes</h1>";
  for (int i = 120; i > 0; --i)
    html += "<p>Version 1." + std::to_string(i) + ": nothing on this page takes the keyboard.</p>";
  return html + "</body></html>";
}

// The UI, a scripted broker whose sessions name the test proxy, and the
// pages on WebKitGTK; all end with the scope.
struct WebDesktop {
  // The app's home page is the sign-in form, or another page of it.
  explicit WebDesktop(const char* home_html = sign_in_html, std::string policy = {}) {
    tc::initialize_ui();
    auto home = tc::test::HttpResponse::html(home_html);
    if (!policy.empty()) home.headers.emplace_back("Content-Security-Policy", std::move(policy));
    proxy.add_page(app_url, std::move(home));
    proxy.add_page(std::string(app_url) + "signed-in", tc::test::HttpResponse::html(signed_in_html));
    proxy.add_page(std::string(app_url) + "notes", tc::test::HttpResponse::html(notes_html()));
    tc::test::start_web_desktop(broker, proxy, app_url);
  }
  ~WebDesktop() { tc::test::stop_web_desktop(broker); }
  tc::test::HttpProxy proxy;
  tc::test::FakeBroker broker;
};

// Runs a script in the page and waits for its value as JSON.
std::string evaluate(tc::Browser& page, const std::string& script) {
  std::optional<tc::web::ScriptResult> result;
  page.webview->evaluate(script, [&](const tc::web::ScriptResult& r) { result = r; });
  EXPECT_TRUE(gui::wait_until([&] { return result.has_value(); }, 60)) << script;
  if (!result) return {};
  EXPECT_TRUE(result->ok) << result->error;
  return result->json;
}

// Clicks the middle of an element of the page with the real pointer, and
// waits until the page has had the whole click. The engine hands a page its
// pointer and its keys in queues of their own: a click still on its way can
// reach a busy page after keys pressed later, so what comes next waits.
bool click_element(ClientWindow& w, tc::Browser& page, const std::string& id) {
  const std::string json = evaluate(page, "(() => { const r = document.getElementById('" + id +
                                              "').getBoundingClientRect();"
                                              " if (!window.tcClicks) { window.tcClicks = 0;"
                                              " addEventListener('mouseup', () => ++window.tcClicks, true); }"
                                              " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2),"
                                              " window.tcClicks]; })()");
  int x = 0, y = 0, clicks = 0;
  if (std::sscanf(json.c_str(), "[%d,%d,%d]", &x, &y, &clicks) != 3) return false;
  const tc::ui::Rect content = page.content_rect();
  const tc::ui::Point in_window = page.window->to_host({content.left + x, content.top + y});
  int sx = 0, sy = 0;
  if (!gui::screen_point(GTK_WIDGET(tc::ui::gtk_window_of(*w.window())), in_window.x, in_window.y, sx, sy)) return false;
  gui::click_at(sx, sy);
  const std::string after = std::to_string(clicks);
  return gui::wait_until([&] { return evaluate(page, "window.tcClicks > " + after) == "true"; }, 60);
}

// The window as it draws itself now, kept among the test artifacts.
void shot(ClientWindow& w, const std::string& name) {
  tc::ui::Image image;
  EXPECT_TRUE(gui::wait_until([&] {
    image = w.window()->capture();
    return !image.empty() && gui::has_content(image);
  }));
  if (!image.empty()) gui::save_artifact(image, name);
}

void type(const std::string& text) {
  for (const char c : text) gui::press_key(std::string(1, c).c_str());
}

std::string active_element(tc::Browser& page) { return evaluate(page, "document.activeElement.id || ''"); }

const char* gtk_focus_type(ClientWindow& w) {
  GtkWidget* focus = gtk_window_get_focus(tc::ui::gtk_window_of(*w.window()));
  if (focus && WEBKIT_IS_WEB_VIEW(focus)) return "WebKitWebView";  // the page's widget, whatever derives it
  return focus ? G_OBJECT_TYPE_NAME(focus) : "";
}

// Opens the app of the list's third server and waits for its page.
std::shared_ptr<tc::Browser> open_app(ClientWindow& w, const std::string& title) {
  EXPECT_TRUE(gui::wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(tc::ui::gtk_window_of(*w.window()))); }));
  EXPECT_TRUE(click_view(w, *w.views().server_buttons.at(2)));
  std::shared_ptr<tc::Browser> page;
  EXPECT_TRUE(gui::wait_until([&] {
    page = current_browser(w);
    return page && page->title == title && !page->loading && page->web_view_shown();
  }, 120)) << (page ? page->status : std::string("no page"));
  return page && page->title == title ? page : nullptr;
}

std::string value_of(tc::Browser& page, const std::string& id) {
  return evaluate(page, "document.getElementById('" + id + "').value");
}

// A sign-in form filled with the keyboard: the user, Tab, the password and
// Enter. Tab moves to the page's next field and Enter sends the form: the
// app receives both fields, and no button of the window was pressed.
TEST(PageKeysOnGtk, TabAndEnterInAFormBelongToThePage) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  WebDesktop desktop;
  auto w = ClientWindow::create("/session", true);
  const std::shared_ptr<tc::Browser> page = open_app(*w, "Sign in");
  ASSERT_TRUE(page);

  ASSERT_TRUE(click_element(*w, *page, "user"));
  ASSERT_TRUE(gui::wait_until([&] { return active_element(*page) == "\"user\""; }, 30));
  type("ann");
  gui::press_key("Tab");
  type("pw1");
  // The page has its keys in order, but scripts overtake keys still queued.
  EXPECT_TRUE(gui::wait_until([&] { return value_of(*page, "password") == "\"pw1\""; }, 30));
  shot(*w, "page-keys-form-filled.png");
  EXPECT_EQ(value_of(*page, "user"), "\"ann\"");
  EXPECT_EQ(value_of(*page, "password"), "\"pw1\"");
  gui::press_key("Return");

  const std::string target = std::string(app_url) + "signed-in";
  ASSERT_TRUE(gui::wait_until([&] { return desktop.proxy.received(target); }, 60))
      << "the form was not sent; tabs: " << w->tabs().size();
  std::string body;
  for (const auto& request : desktop.proxy.requests())
    if (request.target == target) body = request.body;
  EXPECT_EQ(body, "user=ann&password=pw1");
  ASSERT_TRUE(gui::wait_until([&] { return page->title == "Signed in" && !page->loading; }, 60)) << page->title;
  EXPECT_EQ(w->tabs().size(), 1u);
  EXPECT_EQ(w->window()->title(), "Signed in — Build box — Tovel Cove");

  // Escape in the page is the page's: the app sees it, the window does nothing.
  ASSERT_TRUE(click_element(*w, *page, "note"));
  ASSERT_TRUE(gui::wait_until([&] { return active_element(*page) == "\"note\""; }, 30));
  gui::press_key("Escape");
  ASSERT_TRUE(gui::wait_until([&] { return evaluate(*page, "window.keysSeen.includes('Escape')") == "true"; }, 30));
  EXPECT_STREQ(gtk_focus_type(*w), "WebKitWebView");
  EXPECT_EQ(w->tabs().size(), 1u);

  // Shift+Tab out of the page's first field goes back into the window's
  // own views: Reload, at the address box's right end, then the box.
  gui::press_key("Tab", false, true);
  ASSERT_TRUE(gui::wait_until([&] { return page->button(tc::Browser::Reload)->focused(); }, 30))
      << "focus: " << gtk_focus_type(*w) << ", element " << active_element(*page);
  gui::press_key("Tab", false, true);
  ASSERT_TRUE(gui::wait_until([&] { return page->address_box->focused(); }, 30)) << gtk_focus_type(*w);
  // And Tab from there goes on, past Reload, into the page, to its first field.
  gui::press_key("Tab");
  ASSERT_TRUE(gui::wait_until([&] { return page->button(tc::Browser::Reload)->focused(); }, 30));
  gui::press_key("Tab");
  type("ok");
  EXPECT_TRUE(gui::wait_until([&] { return evaluate(*page, "document.getElementById('note').value") == "\"ok\""; }, 30));
  EXPECT_EQ(w->tabs().size(), 1u);
  // Tab past the page's last field goes on to the window's buttons after
  // the page, not to the title bar's Minimize, Maximize and Close.
  gui::press_key("Tab");
  ASSERT_TRUE(gui::wait_until([&] { return w->views().new_tab_button->focused(); }, 30)) << gtk_focus_type(*w);
  gui::press_key("Tab");
  ASSERT_TRUE(gui::wait_until([&] { return w->views().menu_button->focused(); }, 30));
  gui::press_key("Tab");
  ASSERT_TRUE(gui::wait_until([&] { return !w->views().menu_button->focused(); }, 30));
  for (const tc::ui::View* caption : {w->views().minimize_button, w->views().maximize_button, w->views().close_button})
    EXPECT_FALSE(caption->focused());
  EXPECT_EQ(w->tabs().size(), 1u);
  shot(*w, "page-keys-signed-in.png");

  w->close_window();
  ASSERT_TRUE(gui::wait_until([] { return ClientWindow::registry().empty(); }));
  w.reset();
}

// Ctrl+L selects the whole address however late the box hears of its focus:
// what is typed next replaces the address, every time, and a second Ctrl+L
// in the box selects what was typed. Escape gives the keyboard back to the
// page, where the next Ctrl+L finds it. A click into the box selects it all.
TEST(PageKeysOnGtk, CtrlLSelectsTheWholeAddressEveryTime) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  WebDesktop desktop(profile_html);
  auto w = ClientWindow::create("/session", true);
  const std::shared_ptr<tc::Browser> page = open_app(*w, "Profile");
  ASSERT_TRUE(page);
  const auto focus = [&] { return std::string(gtk_focus_type(*w)) + ", box \"" + page->address_box->text() + "\""; };
  ASSERT_TRUE(click_element(*w, *page, "name"));
  ASSERT_TRUE(gui::wait_until([&] { return active_element(*page) == "\"name\""; }, 30)) << focus();
  const std::string shown = page->address_box->text();
  ASSERT_FALSE(shown.empty());

  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    gui::press_key("l", true);
    type("99");
    // The keys arrive in order: once both are in, nothing else is coming.
    ASSERT_TRUE(gui::wait_until([&] { return page->address_box->text().find("99") != std::string::npos; }, 30))
        << focus();
    EXPECT_EQ(page->address_box->text(), "99");
    if (round % 3 == 0) {  // Ctrl+L again, in the box: what was typed is selected too
      gui::press_key("l", true);
      type("8");
      ASSERT_TRUE(gui::wait_until([&] { return page->address_box->text().find('8') != std::string::npos; }, 30))
          << focus();
      EXPECT_EQ(page->address_box->text(), "8");
    }
    if (round == 0) shot(*w, "page-keys-address-typed.png");
    gui::press_key("Escape");
    ASSERT_TRUE(gui::wait_until([&] {
      return std::string(gtk_focus_type(*w)) == "WebKitWebView" && page->address_box->text() == shown;
    }, 30)) << focus();
  }
  EXPECT_EQ(value_of(*page, "name"), "\"\"");  // nothing meant for the box reached the page
  // A click into the box selects the whole address too.
  ASSERT_TRUE(click_view(*w, *page->address_box));
  type("77");
  ASSERT_TRUE(gui::wait_until([&] { return page->address_box->text().find("77") != std::string::npos; }, 30))
      << focus();
  EXPECT_EQ(page->address_box->text(), "77");
  EXPECT_EQ(w->tabs().size(), 1u);

  w->close_window();
  ASSERT_TRUE(gui::wait_until([] { return ClientWindow::registry().empty(); }));
}

// Keys given to the address box stay there, whatever comes later: a page
// sent to an app that takes its time draws while an address is typed anew
// (its sign-in field, focused by its own script, gets nothing), and a tab
// shown by Ctrl+1 to Ctrl+6 takes nothing from the box that Ctrl+L gives the
// keys a moment later. As fast as a person who knows the keys.
TEST(PageKeysOnGtk, TheAddressBoxKeepsItsKeysWhateverShowsLater) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  // The renderers of a desktop: a tab's page shown again may keep the
  // window busy for a moment, as on a desktop.
  unsetenv("GSK_RENDERER");
  unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  WebDesktop desktop(profile_html);
  desktop.proxy.set_handler([](const tc::test::HttpRequest& request) -> std::optional<tc::test::HttpResponse> {
    if (!request.target.ends_with("/slowsignin")) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return tc::test::HttpResponse::html(
        "<!doctype html><html><head><title>Slow sign in</title></head><body style='margin:40px'>"
        "<p><label>Password <input id=password type=password autofocus></label></p>"
        "<script>document.getElementById('password').focus()</script></body></html>");
  });
  auto w = ClientWindow::create("/session", true);
  const std::shared_ptr<tc::Browser> page = open_app(*w, "Profile");
  ASSERT_TRUE(page);
  const auto focus = [&] { return std::string(gtk_focus_type(*w)) + ", box \"" + page->address_box->text() + "\""; };

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    gui::press_key("l", true);
    type("8080");
    gui::press_key("slash");
    type("slowsignin");
    gui::press_key("Return");
    ASSERT_TRUE(gui::wait_until([&] { return page->opening_address(); }, 30)) << focus();
    gui::press_key("l", true);
    if (round % 2 == 1) type("9");  // or nothing typed yet as the page draws
    // The page draws while the box has the keys.
    ASSERT_TRUE(gui::wait_until([&] { return page->title == "Slow sign in" && page->web_view_shown(); }, 60))
        << focus() << ", title " << page->title << ", status " << page->status << ", opening " << page->opening_address()
        << ", loading " << page->loading;
    type(round % 2 == 1 ? "9" : "99");
    ASSERT_TRUE(gui::wait_until([&] { return page->address_box->text() == "99"; }, 30)) << focus();
    EXPECT_TRUE(page->address_box->focused());
    EXPECT_EQ(value_of(*page, "password"), "\"\"");
    if (round == 0) shot(*w, "page-keys-box-kept.png");
    gui::press_key("Escape");
  }

  // Six tabs of the app, each shown by its number; Ctrl+L a moment later.
  for (int copy = 1; copy < 6; ++copy) gui::press_key("k", true, true);
  ASSERT_TRUE(gui::wait_until([&] { return w->tabs().size() == 6; }, 60));
  for (int tab = 6; tab >= 1; --tab) {
    SCOPED_TRACE("tab " + std::to_string(tab));
    gui::press_key(std::to_string(tab).c_str(), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gui::press_key("l", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gui::press_key("a", true);
    type("77");
    ASSERT_TRUE(gui::wait_until([&] { return w->active_tab() == tab - 1; }, 30));
    const auto shown = current_browser(*w);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(gui::wait_until([&] { return shown->address_box->text() == "77"; }, 30))
        << gtk_focus_type(*w) << ", box \"" << shown->address_box->text() << "\", active " << w->active_tab() << ", "
        << [&] {
             std::string boxes;
             for (const auto& t : w->tabs()) {
               auto web = std::dynamic_pointer_cast<tc::WebPage>(t.current);
               boxes += web && web->browser()->address_box->focused() ? "F" : "-";
             }
             return boxes;
           }();
    EXPECT_TRUE(shown->address_box->focused());
    gui::press_key("Escape");
  }
  w->close_window();
  ASSERT_TRUE(gui::wait_until([] { return ClientWindow::registry().empty(); }));
}

// Tab from the window's own controls into a page puts the keyboard on the
// page's first field (Shift+Tab: its last), as in any browser, whichever
// field had it before; what is typed next lands there. A page with nothing
// to focus keeps the keyboard (its keys scroll it) until the next Tab.
TEST(PageKeysOnGtk, TabIntoAPageLandsOnItsFirstOrLastField) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  // The page allows no script of its own, as many an app's pages do.
  WebDesktop desktop(profile_html, "default-src 'none'; style-src 'unsafe-inline'");
  auto w = ClientWindow::create("/session", true);
  const std::shared_ptr<tc::Browser> page = open_app(*w, "Profile");
  ASSERT_TRUE(page);
  const auto focus = [&] { return std::string(gtk_focus_type(*w)) + ", element " + active_element(*page); };
  // From the address box, Tab goes to Reload at its right end, and the next
  // one into the page.
  const auto tab_from_address_box = [&] {
    ASSERT_TRUE(click_view(*w, *page->address_box));
    ASSERT_TRUE(gui::wait_until([&] { return page->address_box->focused(); }, 30)) << focus();
    gui::press_key("Tab");
    ASSERT_TRUE(gui::wait_until([&] { return page->button(tc::Browser::Reload)->focused(); }, 30)) << focus();
    gui::press_key("Tab");
  };

  // From the address box, Tab and the name.
  tab_from_address_box();
  type("ann");
  EXPECT_TRUE(gui::wait_until([&] { return value_of(*page, "name") == "\"ann\""; }, 30)) << focus();
  // From "+" (where Tab past the last field goes), Shift+Tab and the mail.
  w->views().new_tab_button->focus();
  ASSERT_TRUE(gui::wait_until([&] { return std::string(gtk_focus_type(*w)) == "TcHostArea"; }, 30)) << focus();
  gui::press_key("Tab", false, true);
  type("a1");
  EXPECT_TRUE(gui::wait_until([&] { return value_of(*page, "mail") == "\"a1\""; }, 30)) << focus();
  EXPECT_FALSE(w->views().new_tab_button->focused());

  // The pointer takes the keyboard from the last field to the address box:
  // Tab from the box starts at the first field again, not after the last.
  ASSERT_TRUE(click_element(*w, *page, "mail"));
  ASSERT_TRUE(gui::wait_until([&] { return active_element(*page) == "\"mail\""; }, 30)) << focus();
  tab_from_address_box();
  type("b");
  // Tab into a field selects its text, as in any browser: the name is typed over.
  EXPECT_TRUE(gui::wait_until([&] { return value_of(*page, "name") == "\"b\""; }, 30)) << focus();
  EXPECT_EQ(value_of(*page, "mail"), "\"a1\"");
  shot(*w, "page-keys-first-field.png");
  EXPECT_EQ(w->tabs().size(), 1u);

  // A page with nothing to focus.
  page->navigate(std::string(app_url) + "notes");
  ASSERT_TRUE(gui::wait_until([&] { return page->title == "Release notes" && !page->loading && page->web_view_shown(); },
                              60))
      << page->title;
  evaluate(*page, "window.tcKeys = []; addEventListener('keydown', e => tcKeys.push(e.key), true); 0");
  tab_from_address_box();
  ASSERT_TRUE(gui::wait_until([&] { return std::string(gtk_focus_type(*w)) == "WebKitWebView"; }, 30)) << focus();
  // Once the page has had the Tab, the keyboard stayed on it.
  ASSERT_TRUE(gui::wait_until([&] { return evaluate(*page, "tcKeys.includes('Tab')") == "true"; }, 30)) << focus();
  EXPECT_EQ(evaluate(*page, "document.activeElement === document.body"), "true");
  EXPECT_STREQ(gtk_focus_type(*w), "WebKitWebView");
  EXPECT_NE(dynamic_cast<const tc::web::WebViewHost*>(w->window()->host().focused()), nullptr);
  gui::press_key("Page_Down");
  EXPECT_TRUE(gui::wait_until([&] { return evaluate(*page, "scrollY > 300") == "true"; }, 30)) << focus();
  shot(*w, "page-keys-no-field.png");
  gui::press_key("Tab");
  EXPECT_TRUE(gui::wait_until([&] { return w->views().new_tab_button->focused(); }, 30)) << focus();
  EXPECT_EQ(w->tabs().size(), 1u);

  w->close_window();
  ASSERT_TRUE(gui::wait_until([] { return ClientWindow::registry().empty(); }));
}

}  // namespace
