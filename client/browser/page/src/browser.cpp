/*
 * Builds a page's window (toolbar, address box, status line, web view host) and drives it from the
 * first connection to teardown. Opening a page creates a session environment, asks the platform
 * for a connection and then makes the window; when the session is ready, one page that still has a
 * window creates the web view, and further tabs join the same environment. State changes end in
 * layout(), which recomputes rectangles, button states and the toolbar animation from the page's
 * fields. Keys and clicks arrive at command() or post_command(), and navigation requests are
 * judged by the policy methods. The generation counter tells the current navigation from results
 * of older ones.
 */
#include "tc/browser.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "tc/page_dialogs.hpp"
#include "page_content.hpp"
#include "page_failures.hpp"
#include "page_internal.hpp"
#include "tc/page_rules.hpp"
#include "tc/toolbar_glyphs.hpp"
#include "tc/ui.hpp"

namespace tc {

namespace {

// The function-local static is built on first use, so the platform can be set or read at any time
// without depending on the order in which globals are initialised.
BrowserPlatform& platform_storage() {
  static BrowserPlatform platform;
  return platform;
}

// Socket tabs are told apart by a counter: unique for the process's life,
// and it says nothing about the process's memory.
std::atomic<std::uint64_t> next_tab_id{0};

ui::Color color(ThemeColor role) { return theme_color(role); }

// A platform that supplies no animations callback counts as having animations on.
bool animations_enabled() {
  const auto& animations = browser_platform().animations;
  return !animations || animations();
}

}  // namespace

// Replaces the whole set of hooks, so a hook left out of the new value is gone afterwards.
// References handed out by browser_platform() point at the same object and see the new hooks.
void set_browser_platform(BrowserPlatform platform) { platform_storage() = std::move(platform); }
const BrowserPlatform& browser_platform() { return platform_storage(); }

// ---------------------------------------------------------------- page view

// The page's window: the toolbar band, the message page or home placeholder,
// and the web view host below the toolbar.
class Browser::PageView final : public ui::View {
 public:
  explicit PageView(std::weak_ptr<Browser> page) : page_(std::move(page)) { set_focusable(false); }
  // Deleting the view by whatever path, a parent's teardown included, tells the page so that it
  // drops its raw pointers into the view. The page member and the base class's children still
  // exist while this body runs, so window_destroyed() can still take the web host out.
  ~PageView() override {
    if (auto page = page_.lock()) page->window_destroyed();
  }

  void paint(ui::Canvas& canvas) override {
    if (auto page = page_.lock()) paint_page(canvas, *page);
  }
  bool on_key(const ui::KeyEvent& event) override {
    auto page = page_.lock();
    return page && page->shortcut(event);
  }
  void on_bounds_changed() override {
    if (auto page = page_.lock()) page->layout();
  }
  // The toolbar band outside its groups belongs to the window around the
  // page: a press there moves the window, as on a title bar.
  bool hit_test(ui::Point local) const override {
    // Returning false lets a press fall through to the view behind. At 96 dpi this happens for y
    // below 56 outside the four groups; a view with no page or no parent takes every point.
    auto page = page_.lock();
    if (!page || !parent()) return true;
    if (local.y >= ui::scale(56, host() ? host()->dpi() : 96)) return true;
    for (const ui::Rect* group : {&page->server_rect, &page->home_rect, &page->history_rect, &page->address_rect})
      if (group->contains(local)) return true;
    return false;
  }

  // Weak, because the page and its view can go in either order; each method locks it first and
  // does nothing, or falls back to a default, when the page is gone.
  std::weak_ptr<Browser> page_;
  // Borrowed pointers to child views, keyed by command id; they are valid as long as this view is,
  // so other code reaches them through Browser::button().
  std::map<int, ui::Button*> buttons;
  ui::View* status_label = nullptr;

 private:
  void paint_page(ui::Canvas& canvas, Browser& page);
};

namespace {

class StatusLabel final : public ui::View {
 public:
  void paint(ui::Canvas& canvas) override {
    const int dpi = host() ? host()->dpi() : 96;
    canvas.fill_rect(local_bounds(), theme_color(ThemeColor::Surface));
    canvas.draw_text(text(), local_bounds().inset(ui::scale(8, dpi), 0), ui::Font::points(10, 400, dpi),
                     theme_color(ThemeColor::SecondaryText),
                     ui::text::single_line | ui::text::vcenter | ui::text::end_ellipsis);
  }
};

// Owner-drawn toolbar buttons: rounded faces that follow hover and press,
// line glyphs, the server name on Home, and the spinner while connecting.
void paint_toolbar_button(ui::Canvas& canvas, const ui::Button& button, int id, const Browser& page) {
  if (id == Browser::FailureReload || id == Browser::EditServer)
    return paint_failure_button(canvas, button, id == Browser::FailureReload);
  const int dpi = button.host() ? button.host()->dpi() : 96;
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  const ui::Rect item = button.local_bounds();
  const ItemState state = item_state(button);
  const ui::Font font = ui::Font::points(10, 400, dpi);
  if (id == Browser::ServersButton) {
    draw_servers_button(canvas, item, dpi, font, state, button.hot());
    return;
  }
  if (id == Browser::Back || id == Browser::Forward || id == Browser::HomeButton) {
    // The full face even where the group clips the button.
    const ui::Rect face{0, 0, s(id == Browser::HomeButton ? 232 : 32), item.bottom};
    canvas.fill_rect(item, color(ThemeColor::Surface));
    const ThemeColor fill = state.disabled   ? ThemeColor::Surface
                            : state.selected ? ThemeColor::Pressed
                            : button.hot()   ? ThemeColor::Hover
                                             : ThemeColor::Surface;
    canvas.rounded_rect(id == Browser::HomeButton ? item : face, s(10), color(fill), std::nullopt);
    const ui::Color ink = color(state.disabled ? ThemeColor::DisabledText : ThemeColor::Text);
    const int size = s(id == Browser::HomeButton ? 22 : 20);
    const int top = (item.bottom - size) / 2;
    if (id != Browser::HomeButton) {
      draw_toolbar_glyph(canvas, (s(32) - size) / 2, top, size, id, ink);
    } else {
      // The arc's start follows the clock and no angle is stored, so each repaint turns it by the
      // time passed. The repaints come from layout(), which keeps scheduling frames while
      // connecting; with animations off the arc stands still at 0.
      if (page.connecting) {
        const double t = animations_enabled() ? ui_backend().now_ms() / 150.0 : 0.0;
        canvas.arc(s(9) + size / 2.0, item.bottom / 2.0, s(8), t, t + 4.5,
                   ui::Pen{color(ThemeColor::Link), std::max(1, s(2))});
      } else {
        draw_toolbar_glyph(canvas, s(9), top, size, GlyphHouse, ink);
      }
      // The right edge is held at 40 or more so that a button clipped by its group does not give a
      // rectangle of negative width: at 96 dpi and a width of 30, 30 - 9 = 21 becomes 40, which is
      // simply empty.
      canvas.draw_text(button.text(), {s(40), 0, std::max(s(40), item.right - s(9)), item.bottom},
                       ui::Font::points(10, 600, dpi), ink,
                       ui::text::single_line | ui::text::vcenter | ui::text::end_ellipsis);
    }
    if (state.focused && !state.hide_focus) canvas.focus_rect(item.inset(s(2)), ink);
    return;
  }
  const bool start = id == Browser::StartHome;
  canvas.fill_rect(item, color(start ? ThemeColor::Window : state.selected ? ThemeColor::Pressed : ThemeColor::Surface));
  ui::Color ink = color(state.disabled ? ThemeColor::DisabledText : ThemeColor::Text);
  if (start) {
    canvas.rounded_rect(item, s(32), color(state.disabled ? ThemeColor::WindowBlend : ThemeColor::Accent), std::nullopt);
    ink = color(state.disabled ? ThemeColor::SecondaryText : ThemeColor::OnAccent);
  }
  // The cross is chosen from the page's state here, so a connecting page shows it whatever text
  // the button holds at that moment.
  const std::string text = id == Browser::Reload && page.connecting ? "×" : button.text();
  canvas.draw_text(text, item, id == Browser::Reload ? ui::Font::points(12, 400, dpi) : font, ink,
                   ui::text::single_line | ui::text::vcenter | ui::text::center | ui::text::end_ellipsis);
  if (state.focused && !state.hide_focus) canvas.focus_rect(item.inset(2), ink);
}

}  // namespace

void Browser::PageView::paint_page(ui::Canvas& canvas, Browser& page) {
  const int dpi = host() ? host()->dpi() : 96;
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  const ui::Rect client = local_bounds();
  canvas.fill_rect(client, color(ThemeColor::Window));
  const ui::Pen border{color(ThemeColor::Border), 1};
  for (const ui::Rect* group : {&page.home_rect, &page.history_rect, &page.address_rect})
    if (!group->empty()) canvas.rounded_rect(*group, s(16), color(ThemeColor::Surface), border);
  // The divider stands 38 units into the group, so a group of 40 or less, collapsed or still
  // growing, gets none.
  if (page.history_rect.width() > s(40)) {
    const int x = page.history_rect.left + s(38);
    canvas.line({x, s(19)}, {x, s(37)}, border);
  }
  if (!page.address_rect.empty() && !page.connecting) {
    // The icon is centred 20 units from the group's left edge and spans 12 to 28 at 96 dpi. While
    // the group grows it can be narrower than that, and the clip keeps the icon inside it; the
    // block ends before the page content is painted.
    ui::CanvasState clip(canvas);
    canvas.clip(page.address_rect);
    const int size = s(16);
    const ui::Rect icon = ui::Rect::from_size(page.address_rect.left + s(20) - size / 2, s(28) - size / 2, size, size);
    // A failure page stands in for a page: it has no site icon of its own,
    // whatever the web view behind it still holds.
    if (!page.favicon.empty() && !page.shown_failure)
      draw_icon(canvas, icon, page.favicon, page.favicon_size, color(ThemeColor::Surface));
    else
      draw_toolbar_glyph(canvas, icon.left, icon.top, size, GlyphGlobe, color(ThemeColor::SecondaryText));
  }
  paint_page_content(canvas, page, client, dpi);
}

// ---------------------------------------------------------------- life

Browser::Browser() : tab_id_(++next_tab_id) {}

// No shared owner is left at this point, so the view's weak pointer cannot be locked and
// window_destroyed() does not run from here. The destructor therefore does the necessary part
// itself: the web host leaves the view first, then the early view goes, then the page view leaves
// its parent.
Browser::~Browser() {
  end_page_downloads(this);
  end_page_desktop_requests(this);
  // The views must not outlive the page that their host and callbacks serve.
  if (page_view_) {
    page_view_->page_.reset();
    if (web_host_) (void)page_view_->remove_child(*web_host_);
    web_host_ = nullptr;
    early_view_.reset();
    if (ui::View* parent = page_view_->parent()) (void)parent->remove_child(*page_view_);
  }
}

// Opens the first page of a new session. It throws when the platform cannot open connections;
// failures of the connection itself come later, through the callback, and show on the page.
std::shared_ptr<Browser> Browser::open(const Server& server, bool show, ui::View& parent) {
  auto page = std::make_shared<Browser>();
  page->server = server;
  auto env = std::make_shared<BrowserEnvironment>();
  page->environment = env;
  env->pages.push_back(page);
  // The first channel is the toolbar's expansion: 0 starts the page with the collapsed bar, which
  // begin_transition() or set_hidden() opens later.
  page->transition_current[0] = page->transition_start[0] = page->transition_target[0] = 0.0;
  const auto& platform = browser_platform();
  if (!platform.open_connection) throw std::runtime_error("Could not connect.");
  // The environment made ahead for this server serves while it names the
  // folder and port the session gets; any open ends the preparation.
  SpareEnvironment spare = std::move(spare_environment());
  spare_environment().made_ms = spare.made_ms;
  drop_spare_environment();
  // Only an environment made for this same server may serve. One for another server stays in the
  // local record and goes when this function returns.
  if (spare.server_id == server.id) env->early_environment = std::move(spare.environment);
  // The request goes first, the page's views after it: the broker's answers
  // come through the UI loop, so none reaches the page before its window is
  // there. The ready callback holds the environment, not a page: any page
  // of the session that still has a window may take the session up.
  page->connection = platform.open_connection(server, [env](const std::string& text) {
    // An empty text means success. The two fields together tell failures apart later: an error
    // with open_failed set is a failed session, an error without it is a failed engine, which is
    // how session_failed(), engine_failed() and open_tab() read them.
    env->error = text;
    env->open_failed = !text.empty();
    if (!text.empty()) env->early_environment.reset();
    // The pages are collected as strong pointers first, because a handler below may close a
    // window, and window_destroyed() erases from the very list being walked.
    std::vector<std::shared_ptr<Browser>> live;
    for (const auto& weak : env->pages)
      if (auto p = weak.lock(); p && p->window) live.push_back(p);
    if (!text.empty()) {
      for (const auto& p : live) p->show_open_failure(text);
      return;
    }
    if (live.empty()) return;
    try {
      live.front()->create_webview();
    } catch (const std::exception& error) {
      env->error = error.what();
      // The window is checked again for each page: showing the failure on one page may have closed
      // another.
      for (const auto& p : live)
        if (p->window) p->show_engine_failure(env->error);
    }
  });
  // The spare environment was made before this connection existed, so its owner slot is filled in
  // now.
  if (env->early_environment) *spare.owner = page->connection;
  if (page->connection) {
    // The handler is stored in the connection itself, so a strong pointer to the connection here
    // would make it keep itself alive.
    std::weak_ptr<BrowserEnvironment> weak_env = env;
    std::weak_ptr<BrowserConnection> weak_connection = page->connection;
    page->connection->on_preparing = [weak_env, weak_connection](const std::filesystem::path& profile_folder,
                                                                  int proxy_port) {
      const auto e = weak_env.lock();
      const auto c = weak_connection.lock();
      web::Engine* engine = browser_platform().engine;
      if (!e || !c || !engine || e->webview_environment) return;
      // The early environment is kept only when both its folder and its proxy port are the
      // session's. The same folder with port 5002 instead of 5001, for example, falls through and
      // is made again.
      if (const auto& made = e->early_environment;
          made && made->profile_folder() == profile_folder && made->proxy_port() == proxy_port)
        return;
      // Made before the session is ready, so that the engine's process can start while the
      // connection is still being set up.
      const web::EnvironmentOptions options = environment_options(profile_folder, proxy_port, session_credentials(c));
      try {
        e->early_environment = engine->create_environment(options);
        if (e->early_environment) e->early_environment->start_process();
      } catch (const std::exception&) {
        // The environment is made again once the session is ready, and its error shows then.
        e->early_environment.reset();
      }
      // One page is enough: the first that still has a window gets the early view, and the loop
      // stops there.
      for (const auto& weak : e->pages)
        if (const auto p = weak.lock(); p && p->window) {
          p->attach_early_view();
          break;
        }
    };
  }
  page->create_window(parent, show);
  page->set_status("Connecting…");
  page->update_state(false);
  page->attach_early_view();
  return page;
}

// Opens a further page in the source's session, sharing its connection and environment. It throws
// when the session is closing. The web view is made in a posted step, so the caller gets the page
// first and can still set it up; errors of that step show on the page instead of being thrown.
std::shared_ptr<Browser> Browser::open_tab(const std::shared_ptr<Browser>& source, ui::View& parent,
                                           const std::string& url) {
  if (!source || !source->connection || source->connection->closing())
    throw std::runtime_error("The server connection is closed.");
  auto page = std::make_shared<Browser>();
  page->server = source->server;
  page->profile_folder = source->profile_folder;
  page->connection = source->connection;
  page->webview_environment = source->webview_environment;
  page->environment = source->environment;
  if (page->environment) page->environment->pages.push_back(page);
  page->initial_url = url;
  page->socket_origins = source->socket_origins;
  // Opened from a page, it is a page from the start: its toolbar does not
  // grow out of the server list's (the layout would settle on the collapsed
  // bar, without the address box).
  page->transition_target[0] = page->transition_start[0] = page->transition_current[0] = 1.0;
  page->create_window(parent, false);
  page->update_state(false);
  post_to_page(page, [](Browser& p) {
    try {
      // Without an environment there are three cases: the session failed to open, the engine
      // failed, or the session is still on its way, in which case the page just says so.
      if (!p.environment || !p.environment->webview_environment) {
        if (p.environment && p.environment->open_failed)
          p.show_open_failure(p.environment->error);
        else if (p.environment && !p.environment->error.empty())
          p.show_engine_failure(p.environment->error);
        else
          p.set_status("Connecting…");
        return;
      }
      // Read again from the shared environment, because the source may not have had these yet when
      // the tab copied its fields.
      p.webview_environment = p.environment->webview_environment;
      p.profile_folder = p.connection->profile_folder();
      p.create_controller();
    } catch (const std::exception& error) {
      p.show_error(error.what());
    }
  });
  return page;
}

// The buttons, the field and the scheduler get callbacks that hold the page weakly, since these
// views can outlive it. The click, key and choice handlers also check the window, which is null
// once teardown has begun.
void Browser::create_window(ui::View& parent, bool show) {
  auto view = std::make_unique<PageView>(weak_from_this());
  PageView& page_view = *view;
  page_view.set_visible(show);
  page_view.set_accessible_name(server.name + " — Tovel Cove");

  std::weak_ptr<Browser> weak = weak_from_this();
  const auto add_button = [&](int id, const std::string& text, const std::string& tip) -> ui::Button& {
    auto& b = page_view.emplace_child<ui::Button>(text);
    b.set_tooltip(tip);
    b.set_focusable(true);
    b.set_on_click([weak, id] {
      if (auto p = weak.lock(); p && p->window) p->command(id);
    });
    b.set_painter([weak, id](ui::Canvas& canvas, const ui::Button& self) {
      if (auto p = weak.lock()) paint_toolbar_button(canvas, self, id, *p);
    });
    page_view.buttons[id] = &b;
    return b;
  };
  // Tab goes through the toolbar as it reads, left to right: the views are
  // made in that order.
  add_button(Back, "Back", "Back (Alt+Left)");
  add_button(Forward, "Forward", "Forward (Alt+Right)");
  add_button(ServersButton, "Servers", "Choose another server");
  add_button(HomeButton, server.name, "Open Tovel Dunes (Alt+Home)");

  auto field = ui_backend().create_text_field();
  field->set_placeholder(address_placeholder);
  field->set_tooltip("Remote URL or port (Ctrl+L)");
  field->set_focusable(true);
  field->set_key_filter([weak](const ui::KeyEvent& key) {
    auto p = weak.lock();
    return p && p->window && p->address_key(key);
  });
  field->set_on_change([weak] {
    auto p = weak.lock();
    if (!p || !p->address_box) return;
    p->address_typed = true;
    p->suggestions.anchor_rect = p->address_rect;
    p->suggestions.filter(p->address_box->text());
  });
  suggestions.sources_provider = [weak] {
    auto p = weak.lock();
    return p ? p->suggestion_sources() : std::vector<EndpointSuggestionSource>{};
  };
  suggestions.on_choose = [weak](const EndpointSuggestion& row) {
    if (auto p = weak.lock(); p && p->window) p->suggestion_chosen(row);
  };
  // Focus is handled in two steps. The text changes form at once, before the key or click that
  // moved the focus reaches the field; selecting it and opening suggestions waits for the posted
  // step. That step calls address_focus_moved() again, which returns early when nothing changed
  // since.
  field->set_on_focus([weak](bool) {
    if (auto p = weak.lock(); p && p->window) p->address_focus_moved();
    post_to_page(weak, [](Browser& p) { p.address_focus_changed(); });
  });
  address_box = field.get();
  page_view.add_child(std::move(field));
  add_button(Reload, "↻", "Reload / Stop (Ctrl+R)");  // at the address box's right end
  add_button(StartHome, "Start Tovel Dunes", "").set_visible(false);
  add_button(FailureReload, "Reload", "Try again (Ctrl+R)").set_visible(false);
  add_button(EditServer, "Edit Server", "Change how to reach this server").set_visible(false);

  auto label = std::make_unique<StatusLabel>();
  label->set_visible(false);
  page_view.status_label = label.get();
  page_view.add_child(std::move(label));

  // The scheduler gets two time sources: the host's next frame and a timer. A frame asked for
  // while the view has no host is dropped.
  frame_scheduler = std::make_unique<FrameScheduler>(FrameScheduler::Clock{
      [weak](FrameScheduler::Task task) {
        auto p = weak.lock();
        if (p && p->window && p->window->host()) p->window->host()->request_frame(std::move(task));
      },
      [](int ms, FrameScheduler::Task task) {
        // The id is known only after start_timer returns, so the callback shares a box that is
        // filled afterwards. The timer stops itself before running the task, which makes it fire
        // once.
        auto id = std::make_shared<ui::TimerId>(0);
        *id = ui_backend().start_timer(ms, [id, task = std::move(task)] {
          ui_backend().stop_timer(*id);
          task();
        });
      }});

  // Set before the view joins its parent: joining can give the view its bounds, and layout()
  // returns at once while these pointers are null.
  page_view_ = &page_view;
  window = &page_view;
  parent.add_child(std::move(view));
  layout();
}

// The parent hands back ownership, and deleting the view runs the rest of the teardown through its
// destructor. The Browser object lives on for as long as somebody holds it.
void Browser::destroy_window() {
  if (!page_view_) return;
  if (ui::View* parent = page_view_->parent()) {
    auto owned = parent->remove_child(*page_view_);
    owned.reset();  // runs window_destroyed
  }
}

// Leaves the page without a window but still a valid object. Posted work and callbacks test the
// window pointer, and raising the generation makes results of navigations still under way stale.
void Browser::window_destroyed() {
  if (frame_scheduler) frame_scheduler->cancel();
  suggestions.close();
  page_dialog = nullptr;  // goes with the page's views, answering its script
  if (environment) {
    auto& pages = environment->pages;
    // Expired entries are swept out together with this page's own, so the list does not collect
    // dead pages.
    pages.erase(std::remove_if(pages.begin(), pages.end(),
                               [this](const std::weak_ptr<Browser>& weak) {
                                 auto p = weak.lock();
                                 return !p || p.get() == this;
                               }),
                pages.end());
  }
  if (connection) {
    // The observers are keyed by this page's address and must go with the window; otherwise the
    // connection, which other tabs may share, could call into a page that is closed.
    connection->forwarding_observers.erase(this);
    connection->endpoint_observers.erase(this);
  }
  window = nullptr;
  address_box = nullptr;
  report_socket_tab();
  ready = false;
  ++generation;
  home_timer_.stop();
  popup_view.reset();
  // Taken from inside to outside: the host leaves the page view while that pointer is still set,
  // and the web views go before the environment they were made from.
  if (web_host_ && page_view_) (void)page_view_->remove_child(*web_host_);
  web_host_ = nullptr;
  page_view_ = nullptr;
  early_view_.reset();
  webview.reset();
  webview_environment.reset();
  end_page_downloads(this);
  end_page_desktop_requests(this);
}

// Null once the window is gone or for an id without a button, so callers must check the result.
ui::Button* Browser::button(int id) const {
  if (!page_view_) return nullptr;
  const auto found = page_view_->buttons.find(id);
  return found == page_view_->buttons.end() ? nullptr : found->second;
}

ui::View* Browser::page_view() const { return page_view_; }

std::string Browser::status_label_text() const {
  return page_view_ && page_view_->status_label->visible() ? page_view_->status_label->text() : std::string();
}

double Browser::now_ms() const { return ui_backend().now_ms(); }

bool Browser::animations_on() const { return animations_enabled(); }

// ---------------------------------------------------------------- state

void Browser::set_status(const std::string& text) {
  status = text;
  if (window) {
    if (page_view_) page_view_->status_label->set_text(text);
    layout();
    if (address.empty() || opening_address()) window->invalidate();  // the message page says it
  }
  if (on_state_changed) on_state_changed();
}

// The flags are cleared before update_state() so that the toolbar drops its busy look, and the
// message is set afterwards. The last call gives the address box the keyboard only if focus_page()
// left it waiting and the user has not gone elsewhere.
void Browser::show_error(const std::string& message) {
  end_opening(true);  // the page shows what the web view holds, with the error under it
  connecting = false;
  loading = false;
  awaiting_first_page = false;
  update_state(false);
  set_status(message);
  take_keyboard(true);
}

// ---------------------------------------------------------------- layout

void Browser::layout() {
  // Safe to call at any time; without a window it does nothing. The geometry is worked out in
  // units of 96 dpi and scaled back: at 144 dpi a client 1500 pixels wide is 1000 units, and the
  // 56-unit toolbar becomes 84 pixels.
  if (!window || !page_view_) return;
  const int dpi = window->host() ? window->host()->dpi() : 96;
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  const auto unscale = [dpi](int v) { return ui::mul_div(v, 96, dpi); };
  const bool dpi_changed = dpi != layout_dpi_;
  layout_dpi_ = dpi;
  if (dpi_changed && webview) refresh_favicon();
  const ui::Rect client = window->local_bounds();
  const ui::Font font = ui::Font::points(10, 400, dpi);
  const ui::Font semibold = ui::Font::points(10, 600, dpi);

  // Brought up to the present time first, so that a change of target found below starts from where
  // the toolbar really stands.
  advance_transition();
  const bool back = (webview && !hidden && webview->can_go_back()) || has_previous;
  const bool forward = (webview && !hidden && webview->can_go_forward()) || has_next;
  const bool animations = animations_on();
  // A pending transition keeps the channels copied from the previous page until begin_transition()
  // releases them. Otherwise a new target starts from the current values: a channel at 0.4 that
  // must now close runs from 0.4 to 0, with no jump.
  if (!transition_pending) {
    const double history_target = (back || forward) ? 1.0 : 0.0;
    const double forward_target = forward ? 1.0 : 0.0;
    if (transition_target[1] != history_target || transition_target[2] != forward_target) {
      transition_start = transition_current;
      transition_target[1] = history_target;
      transition_target[2] = forward_target;
      transition_started = now_ms();
    }
    // With animations off, or before the window was first drawn, there is nothing to watch, so the
    // channels jump to their targets. A start time of 0 means that no transition runs.
    if (!animations || !window->drawn()) {
      transition_current = transition_target;
      transition_started = 0;
      if (frame_scheduler) frame_scheduler->cancel();
    }
  }

  ToolbarInput input;
  input.client_width = unscale(client.width());
  input.client_height = unscale(client.height());
  input.home_text_width = unscale(ui::measure_text(server.name, semibold).width);
  input.connecting = connecting;
  input.toolbar_inset = unscale(toolbar_inset);
  input.channels = transition_current;
  const ToolbarGeometry g = toolbar_geometry(input);
  const auto scaled = [&](const ui::Rect& r) { return ui::Rect{s(r.left), s(r.top), s(r.right), s(r.bottom)}; };
  // A group of no width becomes an empty rectangle, which the painting skips and which hit_test()
  // cannot hit.
  history_rect = g.history.width() > 0 ? scaled(g.history) : ui::Rect{};
  server_rect = scaled(g.servers);
  home_rect = g.home.width() > 0 ? scaled(g.home) : ui::Rect{};
  address_rect = g.address.width() > 0 ? scaled(g.address) : ui::Rect{};

  const auto place = [&](int id, const ToolbarButton& b, bool enabled) {
    ui::Button* view = button(id);
    if (!view) return;
    view->set_enabled(enabled);
    const ui::Rect r = scaled(b.rect);
    // The view is cut to the visible part while the button's position stays whole: a 32-unit
    // button with 10 units showing gets a view 10 wide, and with 0 it is hidden.
    view->set_bounds({r.left, r.top, r.left + s(b.visible_width), r.bottom});
    view->set_visible(b.visible_width > 0);
  };
  place(Back, g.back, back);
  place(Forward, g.forward, forward);
  place(HomeButton, g.home_button, !hidden);
  if (ui::Button* servers = button(ServersButton)) {
    servers->set_bounds(scaled(g.servers_button));
    servers->set_visible(true);
  }
  if (ui::Button* start = button(StartHome)) {
    // Centred across, and 48 units below the middle of the area under the toolbar: for a client
    // 656 high at 96 dpi the top is 48 + (56 + 656) / 2 = 404.
    start->set_bounds(ui::Rect::from_size((client.right - s(180)) / 2, s(48) + (s(56) + client.bottom) / 2,
                                          s(180), s(38)));
    start->set_visible(home_placeholder);
    start->set_enabled(!installing_home);
    set_window_text(*start, installing_home ? "Installing…" : "Start Tovel Dunes");
  }
  if (address_box) {
    address_box->set_bounds(scaled(g.address_box));
    address_box->set_visible(g.address_box_shown);
    if (dpi_changed) address_box->set_font(font);
  }
  if (ui::Button* reload = button(Reload)) {
    reload->set_bounds(scaled(g.reload));
    reload->set_visible(g.reload_shown);
  }

  ui::View* label = page_view_->status_label;
  // The extra 16 units are the label's own inset of 8 at each side. Below, the top is held at 56
  // or more so that the label does not cover the toolbar: in a window 60 high, 60 - 24 = 36
  // becomes 56.
  const int label_width = std::min(ui::measure_text(status, font).width + s(16), client.right);
  label->set_bounds(ui::Rect::from_size(0, std::max(s(56), client.bottom - s(24)), label_width, s(24)));
  label->set_visible(status_line_shown());

  // Native children lie above the painted views: while the status line is
  // shown, the web view leaves its strip free instead of covering it.
  const ui::Rect content = content_rect();
  layout_failure(content, dpi);
  if (web_host_) web_host_->set_bounds(content);
  refresh_web_view();
  window->invalidate({0, 0, client.right, s(56)});
  if (page_dialog) page_dialog->place(content);
  place_suggestions();

  // This is the animation loop: each frame calls layout(), which asks for the next one while a
  // transition runs or the spinner turns. When neither holds, nothing is scheduled and the loop
  // ends.
  if (frame_scheduler && (transition_started != 0 || (connecting && animations && window->drawn()))) {
    std::weak_ptr<Browser> weak = weak_from_this();
    frame_scheduler->schedule([weak] {
      auto p = weak.lock();
      if (!p || !p->window) return;
      p->layout();
      p->window->invalidate({0, 0, p->window->local_bounds().right, ui::scale(56, p->layout_dpi_)});
    });
  }
  if (on_search) on_search();
}

// Progress comes from the clock and not from a count of frames, so late frames skip ahead instead
// of slowing the movement: 175 ms of 350 give 0.5, and 500 ms are capped at 1, which ends the
// transition.
void Browser::advance_transition() {
  if (transition_started == 0) return;
  const double p = std::min(1.0, (now_ms() - transition_started) / transition_ms);
  const double e = transition_ease(p);
  for (std::size_t i = 0; i < 3; ++i)
    transition_current[i] = transition_start[i] + e * (transition_target[i] - transition_start[i]);
  if (p >= 1.0) {
    transition_started = 0;
    if (frame_scheduler) frame_scheduler->cancel();
  }
}

// Opens the toolbar from its collapsed form. Clearing the pending flag first lets the layout()
// call below set the targets of the history and forward channels, which start from what
// copy_transition_from() left.
void Browser::begin_transition() {
  transition_target[0] = 1.0;
  transition_pending = false;
  if (animations_on()) {
    transition_current[0] = transition_start[0] = 0.0;
    transition_start[1] = transition_current[1];
    transition_start[2] = transition_current[2];
    transition_started = now_ms();
  } else {
    transition_current[0] = transition_start[0] = 1.0;
  }
  layout();
}

// Takes over the history and forward channels of the page being replaced, so that those groups do
// not jump; without a previous page they start closed. The pending flag holds them until
// begin_transition().
void Browser::copy_transition_from(const Browser* previous) {
  for (std::size_t i = 1; i < 3; ++i)
    transition_target[i] = transition_start[i] = transition_current[i] =
        previous ? previous->transition_current[i] : 0.0;
  transition_target[0] = transition_start[0] = transition_current[0] = 0.0;
  transition_started = 0;
  transition_pending = true;
}

// Collapses or expands the toolbar, starting from the previous page's channels if one is given; in
// that case it runs even when the hidden state stays the same. With animations off, layout() goes
// straight to the target.
void Browser::set_hidden(bool hide, const Browser* previous) {
  if (!previous && hidden == hide) return;
  if (hide) hide_suggestions();
  hidden = hide;
  refresh_web_view();
  report_socket_tab();
  const std::array<double, 3> from = previous ? previous->transition_current : transition_current;
  transition_current = from;
  transition_start = from;
  transition_target[0] = hide ? 0.0 : 1.0;
  transition_started = now_ms();
  layout();
  if (on_state_changed) on_state_changed();
}

void Browser::set_inactive(bool inactive_now) {
  if (inactive == inactive_now) return;
  inactive = inactive_now;
  if (inactive) hide_suggestions();
  report_socket_tab();
}

// True when the connection is closing, or when it never opened and there is no view. While
// connecting it is false, so an earlier error does not count during a new attempt.
bool Browser::session_failed() const {
  if (connecting || !connection) return false;
  if (connection->closing()) return true;
  return !webview && environment && environment->open_failed;
}

// The session stands but the web view could not be made. It excludes the cases of
// session_failed(), so that Home can try the engine again without a new connection.
bool Browser::engine_failed() const {
  if (connecting || !connection || connection->closing() || webview) return false;
  return environment && !environment->open_failed && !environment->error.empty();
}

bool Browser::is_address_current() const { return address.empty() || home_placeholder || address == home_url; }

// ---------------------------------------------------------------- policies

web::Decision Browser::on_navigation_policy(const web::NavigationAction& action) {
  // Nothing may load behind the home placeholder or after the window has gone.
  if (!window || home_placeholder) return web::Decision::Cancel;
  const std::string& url = action.uri;
  // Frames ask here too, and the engine does not say which frame navigates.
  // A frame's own load (an embedded site, a data: or srcdoc document) must
  // not raise a question or an error line; so only a click, or a load known
  // to be the top document's, is answered in full here. Anything else that
  // turns out to be the top document's is stopped at its response.
  const bool answer = action.user_gesture || action.top_document;
  try {
    const NavigationVerdict verdict = navigation_verdict(url);
    if (verdict.route == NavigationRoute::HandOver) {
      // Posted, so that the new navigation starts after this callback has returned; the URL is
      // copied because the action is only borrowed.
      post_to_page(weak_from_this(), [url](Browser& p) { p.navigate(url); });
      return web::Decision::Cancel;
    }
    // Asked before the refusal below, because navigation_verdict() leaves public hosts out of
    // account and its refusal must not decide for them.
    if (is_public_url(url)) {
      // A script must not send the user's desktop browser anywhere on its
      // own: without a click the user is asked first.
      if (action.user_gesture) {
        send_internet_url(url);
      } else if (action.top_document) {
        confirm_internet_url(url);
      } else {
        return web::Decision::Allow;  // a frame's, through the proxy like any other
      }
      return web::Decision::Cancel;
    }
    if (verdict.route == NavigationRoute::Refuse) {
      // The throw ends in the handler below, which shows the error and cancels. A load that may be
      // a frame's gets no message: local documents pass, others are cancelled quietly.
      if (answer) throw std::runtime_error(verdict.error);
      // Documents made in the page itself may fill a frame.
      return is_local_document_url(url) ? web::Decision::Allow : web::Decision::Cancel;
    }
    // The map remembers in which generation the page asked for a URL. One asked for in generation
    // 4 that arrives in generation 5 was overtaken by a newer navigation and is cancelled. Its
    // entry goes too, so the same URL is not stopped for that reason again.
    if (const auto found = requested_urls.find(url); found != requested_urls.end() && found->second != generation) {
      requested_urls.erase(found);
      return web::Decision::Cancel;
    }
    return web::Decision::Allow;
  } catch (const std::exception& error) {
    show_error(error.what());
    return web::Decision::Cancel;
  }
}

// The second check, for top documents that the policy could not recognise as such. True means
// stop. The reason for a refusal is kept in refused_document_ instead of being shown here; a
// public URL raises the question to the user.
bool Browser::refuse_top_document(const std::string& url) {
  if (!window) return true;
  if (is_public_url(url)) {
    confirm_internet_url(url);
    return true;
  }
  const NavigationVerdict verdict = navigation_verdict(url);
  if (verdict.route != NavigationRoute::Refuse) return false;
  refused_document_ = verdict.error;
  return true;
}

void Browser::on_new_window_requested(web::NewWindowRequest& request) {
  const std::string url = request.uri();
  // Only a click opens tabs: a script alone gets no window (and cannot
  // flood the window with tabs or the desktop with browser windows).
  if (!request.user_gesture()) return;
  try {
    if (is_public_url(url)) {
      send_internet_url(url);
      return;
    }
  } catch (const std::exception& error) {
    show_error(error.what());
    return;
  }
  try {
    if (!on_new_window) {
      post_to_page(weak_from_this(), [url](Browser& p) { p.navigate(url); });
      return;
    }
    const std::shared_ptr<Browser> page = on_new_window();
    if (!page) return;
    // These addresses go through the new page's own address logic, so no engine view is taken from
    // the request.
    if (is_handed_over_url(url)) {
      page->initial_url = url;
      return;
    }
    // The view has to come from the request itself, and the new page owns it from here. It is
    // stored before create_controller() is called, which happens now if the page has not asked for
    // its controller yet.
    auto view = request.create_view();
    if (!view) throw std::runtime_error("Could not defer new tab");
    page->popup_view = std::move(view);
    page->popup_started_ = true;
    if (page->window && !page->controller_requested) {
      page->webview_environment = environment ? environment->webview_environment : webview_environment;
      page->create_controller();
    }
  } catch (const std::exception& error) {
    show_error(error.what());
  }
}

// ---------------------------------------------------------------- keys and commands

bool Browser::shortcut(const ui::KeyEvent& key) {
  using ui::Key;
  // True means that the key is used up. Escape while connecting comes first, then the owner's
  // on_key, then the page's own keys, so the owner can take over any of the latter.
  std::weak_ptr<Browser> weak = weak_from_this();
  if (key.key == Key::Escape && connecting && on_cancel) {
    post_to_page(weak, [](Browser& p) {
      // Checked again when it runs: the connection may have been made or given up since the key
      // was pressed.
      if (p.connecting && p.on_cancel) p.on_cancel();
    });
    return true;
  }
  if (on_key && on_key(key)) return true;
  const bool control = (key.modifiers & ui::modifier::control) != 0;
  const bool alt = (key.modifiers & ui::modifier::alt) != 0;
  if (control) {
    const auto zoom = [weak](double step, bool reset) {
      post_to_page(weak, [step, reset](Browser& p) {
        if (!p.webview) return;
        // The current zoom is read when the step runs and not when the key is pressed, so two
        // quick presses add up, 1.0 to 1.1 to 1.2. The limits turn 4.95 + 0.1 into 5.0.
        const double factor = reset ? 1.0 : std::clamp(p.webview->zoom() + step, 0.25, 5.0);
        p.webview->set_zoom(factor);
      });
    };
    switch (key.key) {
      case Key::Digit0: zoom(0, true); return true;
      case Key::Plus: case Key::KeypadAdd: zoom(0.1, false); return true;
      case Key::Minus: case Key::KeypadSubtract: zoom(-0.1, false); return true;
      case Key::P:
        post_to_page(weak, [](Browser& p) { p.print(); });
        return true;
      case Key::J:
        post_to_page(weak, [](Browser& p) { p.show_downloads(); });
        return true;
      case Key::L:
        // At once, not later: the keys typed next are the box's, however
        // busy the window is with what it shows meanwhile.
        focus_address_box();
        return true;
      default: break;
    }
  }
  int id = 0;
  if (alt && key.key == Key::Left) id = Back;
  else if (alt && key.key == Key::Right) id = Forward;
  else if (alt && key.key == Key::Home) id = HomeButton;
  else if ((control && key.key == Key::R) || key.key == Key::F5) id = Reload;
  // With no view, no failure page and no session to reconnect, these commands have nothing to act
  // on, so the key is left for others.
  if (id == 0 || (!webview && !shown_failure && !(session_failed() && on_reconnect))) return false;
  post_command(id);
  return true;
}

void Browser::focus_address_box() {
  if (!address_box) return;
  // The order matters: update_state() may put the full address in place of the readable form, and
  // selecting last covers the text that stays.
  address_box->focus();
  update_state(true);
  address_box->select_all();
}

void Browser::post_command(int id) {
  post_to_page(weak_from_this(), [id](Browser& p) {
    // By key, a reload starts the page again even while it is loading; the toolbar button, through
    // command(), stops the load instead.
    if (id == Reload) {
      if (p.shown_failure || (p.session_failed() && p.on_reconnect)) return p.retry_failed();
      if (!p.webview) return;
      ++p.generation;
      p.webview->reload();
    } else if (id == AddressBox) {
      p.focus_address_box();
    } else {
      p.command(id);
    }
  });
}

void Browser::command(int id) {
  switch (id) {
    case Back:
      if (webview && !hidden) {
        if (webview->can_go_back()) {
          // Raised before the engine moves, so that late results of the navigation being left are
          // recognised as old.
          ++generation;
          webview->go_back();
        }
      } else if (!webview && connecting && has_previous && on_cancel) {
        // With no view yet there is no history to walk, so going back gives up the connection
        // attempt.
        on_cancel();
      } else if (on_history) {
        on_history(-1);
      }
      break;
    case Forward:
      if (webview && !hidden && webview->can_go_forward()) {
        ++generation;
        webview->go_forward();
      } else if (on_history) {
        on_history(1);
      }
      break;
    case HomeButton:
      // A failed engine is tried again in the same session, while a failed session needs a
      // reconnect; only a working page goes home.
      if (engine_failed()) {
        retry_engine();
        break;
      }
      if (session_failed() && on_reconnect) {
        on_reconnect(true);
        break;
      }
      if (on_home) on_home();
      home();
      break;
    case Reload:
      // The cases follow the button's captions set by update_state(): it cancels while connecting
      // and stops while loading, with a failure page's retry in between, and otherwise reloads.
      if (connecting && on_cancel) {
        on_cancel();
      } else if (shown_failure || (session_failed() && on_reconnect)) {
        retry_failed();
      } else if (webview) {
        ++generation;
        if (loading) {
          webview->stop();
          end_opening(true);
          // The stopped navigation's end belongs to the old generation and
          // is dropped: the page leaves its loading state itself.
          loading = false;
          set_status("");
          update_state(false);
        } else {
          webview->reload();
        }
      }
      break;
    case ServersButton:
      if (connecting && on_cancel)
        on_cancel();
      else if (!hidden && on_choose_server)
        on_choose_server();
      break;
    case StartHome: run_tovel_dunes(); break;
    case FailureReload: retry_failed(); break;
    case EditServer:
      if (on_edit_server) on_edit_server();
      break;
    default: break;
  }
}

}  // namespace tc
