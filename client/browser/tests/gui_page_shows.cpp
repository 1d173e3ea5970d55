// A tab's page as a person sees it on the real window: the tab is sent from
// app to app, on one site and across sites (where the engine moves the page
// to another web process), a failure page is reloaded into its app while
// another window asks for a password, and the tab steps aside for another
// and comes back. Every frame the window puts on the screen is read back:
// the page before never shows under a new address, and a page the window
// shows is the page's own picture, never an empty or old one. Each app's
// script holds its page's first picture back for a moment after the page
// came, as an app's scripts do, so that there is a moment to get it wrong.
//
// The window and the pages draw as on a desktop: the light renderers the
// other gui tests pick send a page's pictures to the window another way,
// which hides what goes wrong here.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

struct App {
  std::string typed;  // what the user types for it
  std::string url;    // where the page goes
  std::string title;
  std::uint32_t colour;
};

// Two apps of one site, and two of sites of their own.
const App files{"http://127.0.0.1:8888/", "http://127.0.0.1:8888/", "Files", 0x2060c0};
const App sync{"http://127.0.0.1:8384/", "http://127.0.0.1:8384/", "Sync", 0x20a040};
const App desktop{"http://127.0.0.2:6080/", "http://127.0.0.2:6080/", "Desktop", 0xc06020};
const App notes{"http+unix://%2Frun%2Fnotes.sock/", "", "Notes", 0x9030b0};
// An app of the first one's site whose script builds its page after the
// load, and takes seconds to (as a big app's does on a busy machine): until
// then, it draws nothing that can be told from the page before.
const App late{"http://127.0.0.1:8385/", "http://127.0.0.1:8385/", "Late", 0x20a0a0};
constexpr int late_build_ms = 8000;

std::string colour_of(std::uint32_t rgb) {
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%06x", rgb);
  return colour;
}

// The app's page, drawn in `colour` at first, with its own icon.
std::string page_of(const App& app, std::uint32_t colour) {
  const std::string shown = colour_of(colour);
  return "<!doctype html><html style='background:" + shown + "'><head><title>" + app.title +
         "</title><link rel='icon' href='/icon.svg'><script src='/app.js'></script></head>"
         "<body style='margin:0;height:100vh;background:" + shown +
         ";font:32px sans-serif;color:white'><p style='margin:40px'>" + app.title + "</p></body></html>";
}
std::string page_of(const App& app) { return page_of(app, app.colour); }

// The app whose address the request is for (the socket's app for any other).
const App& app_of(const std::string& target) {
  for (const App* app : {&files, &sync, &desktop, &late})
    if (target.starts_with(app->url)) return *app;
  return notes;
}

// Each app's icon is a square of its colour.
tc::test::HttpResponse icon_of(const App& app) {
  return tc::test::HttpResponse::of_type(
      "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><rect width='16' height='16' fill='" +
                           colour_of(app.colour) + "'/></svg>");
}

// The script of the late app: once the page has loaded, its builder holds
// the page's thread for seconds, then gives the page its own colour.
std::string late_script() {
  const std::string colour = colour_of(late.colour);
  return "window.started = true;\n"
         "addEventListener('load', () => setTimeout(() => {\n"
         "  const end = Date.now() + " + std::to_string(late_build_ms) + ";\n"
         "  while (Date.now() < end);\n"
         "  document.documentElement.style.background = document.body.style.background = '" + colour + "';\n"
         "}));\n";
}

// The broker of a desktop whose sessions name the test proxy, which serves
// the apps; the UI and the pages on WebKitGTK; all end with the scope.
struct WebDesktop {
  WebDesktop() {
    tc::initialize_ui();
    for (const App* app : {&files, &sync, &desktop})
      proxy.add_page(app->url, tc::test::HttpResponse::html(page_of(*app)));
    proxy.add_page(late.url, tc::test::HttpResponse::html(page_of(late, files.colour)));
    proxy.set_handler([this](const tc::test::HttpRequest& request) -> std::optional<tc::test::HttpResponse> {
      if (request.target.ends_with("/icon.svg")) return icon_of(app_of(request.target));
      if (request.target.ends_with("/app.js")) {
        // The app's script takes its time; the page draws once it has come.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return tc::test::HttpResponse::of_type(
            "text/javascript", &app_of(request.target) == &late ? late_script() : "window.started = true;");
      }
      if (request.target.find(".unix.tovelssh.localhost") == std::string::npos) return std::nullopt;
      // The app on root's socket: refused until the password is given, and
      // the answer to a request made meanwhile waits for it.
      std::unique_lock lock(mutex);
      if (holding) held.wait(lock, [this] { return !holding; });
      if (!granted) {
        tc::test::HttpResponse refused = tc::test::HttpResponse::html("<title>Access Not Granted</title>");
        refused.status = 502;
        refused.headers.emplace_back("TovelSSH-Proxy-Failure", "access-not-granted");
        return refused;
      }
      return tc::test::HttpResponse::html(page_of(notes));
    });
    tc::test::start_web_desktop(broker, proxy, files.url);
  }
  ~WebDesktop() {
    release(true);
    tc::test::stop_web_desktop(broker);
  }
  // The password question: the socket's answers wait while it is open.
  void hold() {
    std::lock_guard lock(mutex);
    holding = true;
  }
  void release(bool grant) {
    {
      std::lock_guard lock(mutex);
      holding = false;
      granted = granted || grant;
    }
    held.notify_all();
  }
  void refuse_again() {
    std::lock_guard lock(mutex);
    granted = false;
  }

  // Before the proxy, whose answers use them until it has stopped.
  std::mutex mutex;
  std::condition_variable held;
  bool holding = false;
  bool granted = false;
  tc::test::HttpProxy proxy;
  tc::test::FakeBroker broker;
};

std::optional<std::uint32_t> icon_colour(const tc::Browser& page);

// Reads back every frame the window puts on the screen, at points spread
// over the page's content, while the tab goes from one app to the next.
class ScreenWatch {
 public:
  explicit ScreenWatch(ClientWindow& w) : window_(GTK_WIDGET(tc::ui::gtk_window_of(*w.window()))) {
    // Held: the clock goes with the window, which may close first.
    clock_ = GDK_FRAME_CLOCK(g_object_ref(gtk_widget_get_frame_clock(window_)));
    handler_ = g_signal_connect(clock_, "after-paint", G_CALLBACK(after_paint), this);
  }
  ~ScreenWatch() {
    g_signal_handler_disconnect(clock_, handler_);
    g_object_unref(clock_);
  }
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  // The tab goes from `from` (nothing: the page before is no app's) to `to`.
  void expect(std::shared_ptr<tc::Browser> page, const App* from, const App& to) {
    page_ = std::move(page);
    from_ = from;
    to_ = &to;
    left_from_ = from == nullptr;
    by_itself_ = false;
    shown_frames_ = 0;
    drawn_ = false;
  }
  // The page goes there by itself (its history, a link): the app left shows
  // until the new app's document has come (it names itself at once);
  // never again after that.
  void expect_by_itself(std::shared_ptr<tc::Browser> page, const App& from, const App& to) {
    expect(std::move(page), &from, to);
    by_itself_ = true;
  }
  // The frames that showed the page before after it had gone, or the page
  // shown without its picture (its first frame aside: a frame read back may
  // still be the one before it).
  const std::vector<std::string>& faults() const { return faults_; }
  bool drawn() const { return drawn_; }
  bool left_from() const { return left_from_; }

 private:
  static void after_paint(GdkFrameClock*, gpointer self) { static_cast<ScreenWatch*>(self)->frame(); }

  void frame() {
    if (!page_ || !page_->window || !page_->window->drawn() || !gtk_widget_get_mapped(window_)) return;
    const auto top = gui::top_window_of(window_);
    if (!top) return;
    const tc::ui::Image shot = gui::grab(*top);
    const tc::ui::Rect content = page_->content_rect();
    int of_from = 0, of_to = 0, points = 0;
    for (const int fx : {1, 2, 3})
      for (const int fy : {1, 2, 3}) {
        const tc::ui::Point p = page_->window->to_host(
            {content.left + content.width() * fx / 4, content.top + content.height() * fy / 4});
        int sx = 0, sy = 0;
        if (!gui::screen_point(window_, p.x, p.y, sx, sy)) return;
        const int x = sx - top->x, y = sy - top->y;
        if (x < 0 || y < 0 || x >= shot.width || y >= shot.height) return;
        const std::uint32_t seen = shot.pixel(x, y).to_rgb();
        ++points;
        if (from_ && seen == from_->colour) ++of_from;
        if (seen == to_->colour) ++of_to;
      }
    if (of_to == points) drawn_ = true;
    // The icon beside the address is the address's own, or none.
    if (const std::optional<std::uint32_t> icon = icon_colour(*page_);
        icon && from_ && *icon == from_->colour && &app_of(page_->address) != from_)
      faults_.push_back("the icon of " + from_->title + " stood beside " + page_->address);
    // The page before shows until the window's first frame after the
    // address was taken; never again after that.
    if (!left_from_) {
      left_from_ = by_itself_ ? page_->title == to_->title : of_from == 0;
    } else if (of_from > 0) {
      faults_.push_back("the page before (" + from_->title + ") showed under " + to_->title);
    }
    if (page_->web_view_shown()) {
      if (++shown_frames_ > 1 && of_to != points && page_->title == to_->title)
        faults_.push_back("the page of " + to_->title + " showed without its picture");
    } else {
      shown_frames_ = 0;
    }
  }

  GtkWidget* window_;
  GdkFrameClock* clock_;
  gulong handler_ = 0;
  std::shared_ptr<tc::Browser> page_;
  const App* from_ = nullptr;
  const App* to_ = nullptr;
  bool left_from_ = true;
  bool by_itself_ = false;
  int shown_frames_ = 0;
  bool drawn_ = false;
  std::vector<std::string> faults_;
};

// The colour in the middle of the page's icon, when it has one.
std::optional<std::uint32_t> icon_colour(const tc::Browser& page) {
  if (page.favicon_size <= 0) return std::nullopt;
  const std::size_t middle = (static_cast<std::size_t>(page.favicon_size / 2) * page.favicon_size + page.favicon_size / 2) * 4;
  if (page.favicon.size() < middle + 4) return std::nullopt;
  const std::uint8_t* bgra = &page.favicon[middle];
  return std::uint32_t{bgra[2]} << 16 | std::uint32_t{bgra[1]} << 8 | bgra[0];
}

std::string joined(const std::vector<std::string>& faults) {
  std::string text;
  for (const auto& fault : faults) text += "\n  " + fault;
  return text;
}

// Sends the tab to the app as Enter in the address box does, and waits until
// the window shows the app's page, loaded.
void open(ClientWindow& w, ScreenWatch& watch, const std::shared_ptr<tc::Browser>& page, const App* from,
          const App& to) {
  SCOPED_TRACE((from ? from->title : std::string("nothing")) + " to " + to.title);
  const std::size_t before = watch.faults().size();
  watch.expect(page, from, to);
  page->navigate(to.typed);
  const bool shown = gui::wait_until([&] { return watch.drawn() && page->title == to.title && !page->loading; }, 120);
  if (!shown) gui::save_artifact(w.window()->capture(), "page-shows-" + to.title + "-missing.png");
  ASSERT_TRUE(shown) << "title " << page->title << ", status " << page->status << ", shown " << page->web_view_shown();
  EXPECT_TRUE(page->web_view_shown());
  EXPECT_FALSE(page->opening_address());
  // And its icon, once the page has named it.
  EXPECT_TRUE(gui::wait_until([&] { return icon_colour(*page) == to.colour; }, 30));
  EXPECT_EQ(watch.faults().size(), before) << joined(watch.faults());
}

void prepare_desktop_renderers() {
  unsetenv("GSK_RENDERER");
  unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
}

std::shared_ptr<tc::Browser> open_first_app(ClientWindow& w) {
  EXPECT_TRUE(gui::wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(tc::ui::gtk_window_of(*w.window()))); }));
  EXPECT_TRUE(click_view(w, *w.views().server_buttons.at(2)));
  std::shared_ptr<tc::Browser> page;
  EXPECT_TRUE(gui::wait_until([&] {
    page = current_browser(w);
    return page && page->title == files.title && !page->loading && page->web_view_shown();
  }, 120)) << (page ? page->status : std::string("no page"));
  return page;
}

// The client window, closed as the test ends, however it ends.
struct ShownWindow {
  ShownWindow() : w(ClientWindow::create("/session", true)) {}
  ~ShownWindow() {
    if (w->has_window()) w->close_window();
    EXPECT_TRUE(gui::wait_until([] { return ClientWindow::registry().empty(); }));
  }
  ClientWindow* operator->() const { return w.get(); }
  ClientWindow& operator*() const { return *w; }
  std::shared_ptr<ClientWindow> w;
};

TEST(PageShowsOnGtk, EachAddressShowsItsOwnPageAndNeverThePageBefore) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  prepare_desktop_renderers();
  WebDesktop apps;
  apps.release(true);  // the socket's app lets the page in at once here
  ShownWindow w;
  const auto page = open_first_app(*w);
  ASSERT_TRUE(page);
  ScreenWatch watch(*w);

  // Along one site and across sites, there and back, twice over.
  const std::vector<const App*> route = {&sync,  &desktop, &files, &notes, &sync,    &files, &desktop,
                                         &notes, &files,   &sync,  &desktop, &notes, &files};
  const App* from = &files;
  for (const App* to : route) {
    open(*w, watch, page, from, *to);
    if (testing::Test::HasFatalFailure()) return;
    if (from == &files) gui::save_artifact(w->window()->capture(), "page-shows-" + to->title + ".png");
    from = to;
  }

  // Back and forward in the page's own history, to apps of other hosts.
  for (const bool back : {true, false}) {
    const App& to = back ? notes : files;
    SCOPED_TRACE(back ? "back" : "forward");
    watch.expect_by_itself(page, *from, to);
    if (back)
      page->webview->go_back();
    else
      page->webview->go_forward();
    ASSERT_TRUE(gui::wait_until([&] { return watch.drawn() && page->title == to.title && !page->loading; }, 120))
        << "title " << page->title << ", status " << page->status;
    EXPECT_TRUE(watch.faults().empty()) << joined(watch.faults());
    from = &to;
  }

  // Another tab and back (Ctrl+T, Ctrl+W): the page is there again, as it was.
  w->new_tab();
  ASSERT_TRUE(gui::wait_until([&] { return w->tabs().size() == 2 && !page->window->drawn(); }));
  watch.expect(page, nullptr, *from);
  w->close_tab(1);
  ASSERT_TRUE(gui::wait_until([&] { return page->window->drawn() && watch.drawn(); }, 60))
      << "shown " << page->web_view_shown();
  EXPECT_TRUE(watch.faults().empty()) << joined(watch.faults());
  gui::save_artifact(w->window()->capture(), "page-shows-back-from-a-tab.png");
}

// An app's script builds its page seconds after the load has ended: the
// page before never shows meanwhile, and the page says it is still coming
// until the app's own picture is there.
TEST(PageShowsOnGtk, APageThatDrawsLongAfterItsLoadIsCoveredUntilItDraws) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  prepare_desktop_renderers();
  WebDesktop apps;
  ShownWindow w;
  const auto page = open_first_app(*w);
  ASSERT_TRUE(page);
  ScreenWatch watch(*w);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    watch.expect(page, &files, late);
    page->navigate(late.typed);
    // Loaded, named, and not drawn yet.
    ASSERT_TRUE(gui::wait_until([&] { return !page->loading && page->title == late.title; }, 120))
        << "status " << page->status;
    EXPECT_TRUE(page->opening_address());
    EXPECT_FALSE(page->web_view_shown());
    EXPECT_EQ(page->status, "Loading…");
    if (round == 1) gui::save_artifact(w->window()->capture(), "page-shows-Late-loading.png");
    ASSERT_TRUE(gui::wait_until([&] { return watch.drawn(); }, 120))
        << "status " << page->status << ", shown " << page->web_view_shown();
    EXPECT_TRUE(page->web_view_shown());
    EXPECT_FALSE(page->opening_address());
    EXPECT_EQ(page->status, "");
    EXPECT_TRUE(watch.faults().empty()) << joined(watch.faults());
    if (round == 1) gui::save_artifact(w->window()->capture(), "page-shows-Late.png");

    open(*w, watch, page, &late, files);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// Reload on "Access Not Granted" asks for the password again in a window of
// its own; with the password given, the app's page shows.
TEST(PageShowsOnGtk, AFailurePageReloadedIntoItsAppShowsTheApp) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  prepare_desktop_renderers();
  WebDesktop apps;
  ShownWindow w;
  const auto page = open_first_app(*w);
  ASSERT_TRUE(page);
  ScreenWatch watch(*w);

  const App* from = &files;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Refused: the failure page stands in the page's place, and nothing of
    // the page before shows through it.
    apps.refuse_again();
    watch.expect(page, from, notes);
    page->navigate(notes.typed);
    ASSERT_TRUE(gui::wait_until([&] { return page->shown_failure.has_value() && !page->loading; }, 120))
        << page->status;
    EXPECT_EQ(page->shown_failure->title, "Access Not Granted");
    EXPECT_FALSE(page->web_view_shown());
    ASSERT_TRUE(gui::wait_until([&] { return watch.left_from(); }, 30));
    if (round == 1) gui::save_artifact(w->window()->capture(), "page-shows-access-not-granted.png");

    // Reload: the question comes up in a window of its own, and once it is
    // answered the app's page shows.
    apps.hold();
    ASSERT_TRUE(click_view(*w, *page->button(tc::Browser::FailureReload)));
    ASSERT_TRUE(gui::wait_until([&] { return !page->shown_failure.has_value(); }, 30));
    tc::ui::WindowOptions options;
    options.title = "Password for root";
    options.size = {320, 160};
    auto question = tc::ui_backend().create_window(options);
    question->show();
    ASSERT_TRUE(gui::wait_until([&] { return question->is_visible(); }, 30));
    question->close();
    question.reset();
    apps.release(true);
    ASSERT_TRUE(gui::wait_until([&] { return watch.drawn() && page->title == notes.title && !page->loading; }, 120))
        << "title " << page->title << ", status " << page->status << ", shown " << page->web_view_shown();
    EXPECT_TRUE(page->web_view_shown());
    EXPECT_TRUE(watch.faults().empty()) << joined(watch.faults());
    if (round == 1) gui::save_artifact(w->window()->capture(), "page-shows-reloaded-into-the-app.png");

    // And on to another app, from which the next round starts.
    from = round % 2 ? &desktop : &sync;
    open(*w, watch, page, &notes, *from);
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
