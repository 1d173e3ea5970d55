// The client window's pages as real web pages: each wraps one tc::Browser
// (toolbar and web view) and shows it the window's server sessions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tc/browser.hpp"
#include "tc/connection.hpp"
#include "tc/page.hpp"
#include "tc/web/web_view.hpp"

namespace tc {

// One server session as a page sees it: the window's Connection behind the
// page's BrowserConnection.
class SessionOfPage final : public BrowserConnection {
 public:
  // The connection must not be null, because the inline getters below dereference it unchecked.
  // Code that needs this face of a session should go through of(): a face built directly has its
  // own observer and icon maps, so changes announced on the shared one would not reach it.
  explicit SessionOfPage(std::shared_ptr<Connection> connection);
  ~SessionOfPage() override;
  // The one page-side face of the window's session: every page and list of
  // the session shares its icons and observers.
  static std::shared_ptr<SessionOfPage> of(const std::shared_ptr<Connection>& connection);
  // A copy would split the observers and icon states held in the base class between two objects.
  SessionOfPage(const SessionOfPage&) = delete;
  SessionOfPage& operator=(const SessionOfPage&) = delete;

  // This getter and the ones below read the Connection at every call and keep no copy, so a page
  // sees a value such as the proxy port as soon as the session sets it.
  std::string session_id() const override { return connection_->session_id; }
  int proxy_port() const override { return connection_->proxy_port; }
  const SessionProxyCredentials* credentials() const override;
  std::filesystem::path profile_folder() const override { return connection_->profile_folder; }
  std::string user_name() const override { return connection_->user_name; }
  std::string home_page() const override { return connection_->home_page; }
  // A session that has already ended counts as closing too, so callers need only this one test
  // before they ask the session for anything.
  bool closing() const override { return connection_->closing || connection_->closed; }
  // Not null here, although the interface allows it: this is the address of a member of the
  // Connection, valid as long as that object lives.
  const EndpointRecords* endpoint_records() const override { return &connection_->endpoint_records; }
  void resolve(const Address& address, Done done) override;
  void home(Done done, bool install) override;

  const std::shared_ptr<Connection>& connection() const noexcept { return connection_; }

 private:
  // Shared ownership keeps the Connection, and the records handed out by pointer, alive while a
  // page still holds this object.
  std::shared_ptr<Connection> connection_;
  // Mutable so that the const credentials() can set it.
  mutable std::unique_ptr<SessionProxyCredentials> credentials_;
};

// Holds no page state of its own: the getters read the Browser's public fields directly, so there
// is nothing to keep in step, and most operations pass straight through. The browser must not be
// null.
class WebPage final : public Page {
 public:
  // The page around the browser, forwarding its callbacks to this page's.
  static std::shared_ptr<WebPage> wrap(std::shared_ptr<Browser> browser);
  explicit WebPage(std::shared_ptr<Browser> browser);
  ~WebPage() override;

  ui::View* window() const override { return browser_->window; }
  const Server& server() const override { return browser_->server; }
  void set_server(const Server& server) override;
  // The Browser knows its session only as a BrowserConnection, so the window's Connection has to
  // be recovered from that.
  std::shared_ptr<Connection> connection() const override;
  bool ready() const override { return browser_->ready; }
  bool connecting() const override { return browser_->connecting; }
  bool hidden() const override { return browser_->hidden; }
  bool loading() const override { return browser_->loading; }
  std::string title() const override { return browser_->title; }
  std::string address() const override { return browser_->address; }
  std::map<std::string, Address> socket_origins() const override { return browser_->socket_origins; }
  bool has_page_dialog() const override { return browser_->page_dialog != nullptr; }
  ui::Rect server_rect() const override { return browser_->server_rect; }
  // Returns a copy of the pixels at four bytes each: an icon of 32 pixels a side is 32 x 32 x 4 =
  // 4096 bytes. Empty when the page has no icon.
  std::vector<std::uint8_t> favicon() const override { return browser_->favicon; }
  int favicon_size() const override { return browser_->favicon_size; }

  void set_history(bool has_previous, bool has_next) override;
  void set_focus_when_ready(bool focus) override { browser_->focus_when_ready = focus; }
  void set_toolbar_inset(int inset) override;
  void set_window_region(int height, const ui::Rect& excluded) override;
  // Only stores the URL, which pending_url() reads back from the same field.
  void set_initial_url(const std::string& url) override { browser_->initial_url = url; }

  void destroy_window() override { browser_->destroy_window(); }
  // The Browser's own version takes a plain Browser pointer, so the other page has to be unwrapped
  // first; copy_transition_from() needs the same step.
  void set_hidden(bool hidden, const std::shared_ptr<Page>& transition_from) override;
  void set_inactive(bool inactive) override { browser_->set_inactive(inactive); }
  void copy_transition_from(const std::shared_ptr<Page>& other) override;
  void begin_transition() override { browser_->begin_transition(); }
  void layout() override { browser_->layout(); }
  void show_error(const std::string& message) override { browser_->show_error(message); }
  // Replaces the base class's default, which ignores the reason; session_ended() likewise replaces
  // one that only shows an error.
  void session_state(const std::string& reason) override { browser_->session_state(reason); }
  void session_ended(const std::string& message) override { browser_->session_ended(message); }
  bool is_address_current() const override { return browser_->is_address_current(); }
  void home_stopped() override { browser_->home_stopped(); }
  std::string page_url() const override { return browser_->page_url(); }
  bool shortcut(const ui::KeyEvent& key) override { return browser_->shortcut(key); }
  void focus() override;
  // The Browser keeps ownership. A view still waiting in its popup_view is not reported here.
  web::WebView* web_view() const override { return browser_->webview.get(); }
  // The window menu's "Downloads" and Ctrl+J show the page's own list.
  bool can_show_downloads() const override { return browser_->window && browser_->webview; }
  void show_downloads() override { browser_->show_downloads(); }
  void print() override { browser_->print(); }
  std::string pending_url() const override { return browser_->initial_url; }

  const std::shared_ptr<Browser>& browser() const noexcept { return browser_; }

 private:
  // Most callbacks have the same signature on both sides. Two need converting: on_new_window gives
  // a Page where the Browser expects a Browser, and connected_servers gives ConnectedServer
  // entries where it expects EndpointSuggestionSource ones.
  void forward_callbacks();
  std::shared_ptr<Browser> browser_;
};

class WebPageFactory final : public PageFactory {
 public:
  // The engine is made on the first page, once the UI runs.
  // `animations` tells whether the desktop animates.
  WebPageFactory(std::function<std::unique_ptr<web::Engine>()> make_engine, std::function<bool()> animations);
  ~WebPageFactory() override;

  std::shared_ptr<Page> open(const Server& server, bool show, ui::View& parent) override;
  std::shared_ptr<Page> open_tab(const std::shared_ptr<Page>& source, ui::View& parent,
                                 const std::string& url) override;
  void prepare(const Server* server) override;

 private:
  void start();
  std::function<std::unique_ptr<web::Engine>()> make_engine_;
  // A function and not a stored flag, so the desktop's setting can be asked again while the
  // program runs.
  std::function<bool()> animations_;
  // Owned here and null until made. Whatever refers to it by plain pointer, as
  // BrowserPlatform::engine does, must not use it after this factory is gone.
  std::unique_ptr<web::Engine> engine_;
};

}  // namespace tc
