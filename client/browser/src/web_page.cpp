// The window's pages as tc::Browser pages on the window's server sessions.
#include "tc/web_page.hpp"

#include <map>
#include <stdexcept>
#include <utility>

#include "tc/session_client.hpp"
#include "tc/ui.hpp"

namespace tc {

namespace {

const Browser* browser_of(const std::shared_ptr<Page>& page) {
  auto* web = dynamic_cast<WebPage*>(page.get());
  return web ? web->browser().get() : nullptr;
}

// UI thread only: the live page-side face of each session.
// Never destroyed: windows still registered when the program exits end with
// the registry, after this function's statics, and their pages' sessions
// leave this map as they go (a destroyed map was written to there).
std::map<const Connection*, std::weak_ptr<SessionOfPage>>& sessions_of_pages() {
  static auto* map = new std::map<const Connection*, std::weak_ptr<SessionOfPage>>();
  return *map;
}

}  // namespace

std::shared_ptr<SessionOfPage> SessionOfPage::of(const std::shared_ptr<Connection>& connection) {
  if (!connection) return nullptr;
  auto& map = sessions_of_pages();
  if (auto found = map.find(connection.get()); found != map.end())
    if (auto live = found->second.lock()) return live;
  auto fresh = std::make_shared<SessionOfPage>(connection);
  map[connection.get()] = fresh;
  return fresh;
}

// ---------------------------------------------------------------- session

SessionOfPage::SessionOfPage(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {
  // The page's observers hear what the window's session hears.
  connection_->endpoint_observers[this] = [this] {
    const auto observers = endpoint_observers;
    for (const auto& [key, observer] : observers)
      if (observer) observer();
  };
  connection_->forwarding_observers[this] = [this](const std::string& host, int port) {
    const auto observers = forwarding_observers;
    for (const auto& [key, observer] : observers)
      if (observer) observer(host, port);
  };
  connection_->on_preparing = [this](const std::string& profile_folder, int proxy_port) {
    if (on_preparing) on_preparing(profile_folder, proxy_port);
  };
}

SessionOfPage::~SessionOfPage() {
  connection_->endpoint_observers.erase(this);
  connection_->forwarding_observers.erase(this);
  connection_->on_preparing = nullptr;
  auto& map = sessions_of_pages();
  if (auto found = map.find(connection_.get()); found != map.end() && found->second.expired()) map.erase(found);
}

const SessionProxyCredentials* SessionOfPage::credentials() const {
  const ProxyCredentials* source = connection_->credentials.get();
  if (!source) {
    credentials_.reset();  // the session closed: nothing keeps the password
    return nullptr;
  }
  if (!credentials_) {
    auto copy = std::make_unique<SessionProxyCredentials>();
    copy->user = source->user;
    copy->password = source->password;
    copy->challenge = source->challenge;
    credentials_ = std::move(copy);
  }
  return credentials_.get();
}

void SessionOfPage::resolve(const Address& address, Done done) {
  connection_->resolve(address, [done = std::move(done)](Address found, std::string error) {
    if (done) done(std::move(found), std::move(error));
  });
}

void SessionOfPage::home(Done done, bool install) { connection_->home(std::move(done), install); }

// ---------------------------------------------------------------- page

WebPage::WebPage(std::shared_ptr<Browser> browser) : browser_(std::move(browser)) {}

std::shared_ptr<WebPage> WebPage::wrap(std::shared_ptr<Browser> browser) {
  auto page = std::make_shared<WebPage>(std::move(browser));
  page->forward_callbacks();
  return page;
}

WebPage::~WebPage() { browser_->destroy_window(); }

void WebPage::forward_callbacks() {
  // The window installs its callbacks in this page after it was made, and
  // may change them: the browser asks for the current ones at each call.
  std::weak_ptr<WebPage> weak = std::static_pointer_cast<WebPage>(shared_from_this());
  Browser& b = *browser_;
  b.on_cancel = [weak] {
    if (auto p = weak.lock(); p && p->on_cancel) p->on_cancel();
  };
  b.on_history = [weak](int step) {
    if (auto p = weak.lock(); p && p->on_history) p->on_history(step);
  };
  b.on_home = [weak] {
    if (auto p = weak.lock(); p && p->on_home) p->on_home();
  };
  b.on_choose_server = [weak] {
    if (auto p = weak.lock(); p && p->on_choose_server) p->on_choose_server();
  };
  b.on_state_changed = [weak] {
    if (auto p = weak.lock(); p && p->on_state_changed) p->on_state_changed();
  };
  b.on_key = [weak](const ui::KeyEvent& key) {
    auto p = weak.lock();
    return p && p->on_key && p->on_key(key);
  };
  b.on_open_tab = [weak](const std::string& server_id, const std::string& url) {
    if (auto p = weak.lock(); p && p->on_open_tab) p->on_open_tab(server_id, url);
  };
  b.connected_servers = [weak] {
    std::vector<EndpointSuggestionSource> out;
    auto p = weak.lock();
    if (!p || !p->connected_servers) return out;
    for (const ConnectedServer& c : p->connected_servers())
      out.push_back({c.server.id, c.server.name, {}, SessionOfPage::of(c.connection)});
    return out;
  };
  b.on_search = [weak] {
    if (auto p = weak.lock(); p && p->on_search) p->on_search();
  };
  b.on_new_window = [weak]() -> std::shared_ptr<Browser> {
    auto p = weak.lock();
    if (!p || !p->on_new_window) return nullptr;
    auto fresh = std::dynamic_pointer_cast<WebPage>(p->on_new_window());
    return fresh ? fresh->browser() : nullptr;
  };
  b.on_edit_server = [weak] {
    if (auto p = weak.lock(); p && p->on_edit_server) p->on_edit_server();
  };
  b.on_reconnect = [weak](bool home) {
    if (auto p = weak.lock(); p && p->on_reconnect) p->on_reconnect(home);
  };
  b.on_close = [weak] {
    // Later: the page's web view is still inside its own event.
    post_to_ui([weak] {
      if (auto p = weak.lock(); p && p->on_close) p->on_close();
    });
  };
}

void WebPage::set_server(const Server& server) {
  browser_->server = server;
  browser_->update_state(false);
}

std::shared_ptr<Connection> WebPage::connection() const {
  auto* session = dynamic_cast<SessionOfPage*>(browser_->connection.get());
  return session ? session->connection() : nullptr;
}

void WebPage::set_history(bool has_previous, bool has_next) {
  browser_->has_previous = has_previous;
  browser_->has_next = has_next;
  browser_->update_state(false);
}

void WebPage::set_toolbar_inset(int inset) {
  browser_->toolbar_inset = inset;
  browser_->layout();
}

void WebPage::set_window_region(int height, const ui::Rect&) {
  // Below the height the list shows through: nothing of the page (its
  // failure page, its words, its buttons, its web view) shows or takes the
  // pointer there. The corner left out needs no cut: the window's own
  // controls lie above the page there, and the toolbar keeps clear of them.
  constexpr int any_width = 1 << 20;  // wider than any window grows
  if (ui::View* view = browser_->window) view->set_region(ui::Rect{0, 0, any_width, height});
}

void WebPage::set_hidden(bool hidden, const std::shared_ptr<Page>& transition_from) {
  browser_->set_hidden(hidden, browser_of(transition_from));
}

void WebPage::copy_transition_from(const std::shared_ptr<Page>& other) {
  browser_->copy_transition_from(browser_of(other));
}

void WebPage::focus() { browser_->focus_page(); }

// ---------------------------------------------------------------- factory

WebPageFactory::WebPageFactory(std::function<std::unique_ptr<web::Engine>()> make_engine,
                               std::function<bool()> animations)
    : make_engine_(std::move(make_engine)), animations_(std::move(animations)) {}

WebPageFactory::~WebPageFactory() {
  if (engine_ && browser_platform().engine == engine_.get()) set_browser_platform({});
}

void WebPageFactory::start() {
  if (engine_) return;
  engine_ = make_engine_();
  if (!engine_) throw std::runtime_error("The web view is unavailable.");
  BrowserPlatform platform;
  platform.engine = engine_.get();
  platform.open_connection = [](const Server& server, std::function<void(const std::string&)> opened) {
    auto connection = Connection::open(server, [opened = std::move(opened)](std::string error) {
      if (opened) opened(error);
    });
    return std::static_pointer_cast<BrowserConnection>(SessionOfPage::of(connection));
  };
  platform.prepare_connection = [](const Server& server,
                                   std::function<void(const std::filesystem::path&, int)> prepared) {
    Connection::prepare(server, [prepared = std::move(prepared)](const std::string& folder, int port) {
      if (prepared) prepared(folder, port);
    });
  };
  platform.drop_prepared = [] { Connection::drop_prepared(); };
  platform.request = [](Message kind, std::vector<std::string> parts, std::function<void(const Packet&)> reply) {
    SessionClient::instance().request(kind, std::move(parts), [reply = std::move(reply)](Packet packet) {
      if (reply) reply(packet);
      wipe_parts(packet);
    });
  };
  platform.animations = animations_;
  set_browser_platform(std::move(platform));
}

std::shared_ptr<Page> WebPageFactory::open(const Server& server, bool show, ui::View& parent) {
  start();
  return WebPage::wrap(Browser::open(server, show, parent));
}

void WebPageFactory::prepare(const Server* server) {
  if (!server && !engine_) return;
  try {
    start();
    Browser::prepare(server);
  } catch (const std::exception&) {
    // Only a head start: the open itself reports what is wrong.
  }
}

std::shared_ptr<Page> WebPageFactory::open_tab(const std::shared_ptr<Page>& source, ui::View& parent,
                                               const std::string& url) {
  start();
  auto* web = dynamic_cast<WebPage*>(source.get());
  if (!web) throw std::runtime_error("The server connection is closed.");
  return WebPage::wrap(Browser::open_tab(web->browser(), parent, url));
}

}  // namespace tc
