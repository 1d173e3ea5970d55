// What the client window needs of a page: the public face of the browser
// page that shows one web app of one server session. The window creates
// pages through a factory, holds them in its tabs' stacks, installs its ten
// callbacks in each, and calls the operations below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tc/address.hpp"
#include "tc/servers.hpp"
#include "tc/ui/geometry.hpp"
#include "tc/ui/input.hpp"
#include "tc/ui/view.hpp"

namespace tc {

class Connection;
namespace web {
class WebView;
}

// A server with a session open in this program, as the pages offer it.
struct ConnectedServer {
  Server server;
  std::shared_ptr<Connection> connection;
  int tabs = 0;  // tabs whose cursor shows a page of it
};

class Page : public std::enable_shared_from_this<Page> {
 public:
  virtual ~Page() = default;

  // The page's view inside the client window; null once destroyed.
  virtual ui::View* window() const = 0;
  virtual const Server& server() const = 0;
  virtual void set_server(const Server& server) = 0;
  virtual std::shared_ptr<Connection> connection() const = 0;
  virtual bool ready() const = 0;
  virtual bool connecting() const = 0;
  virtual bool hidden() const = 0;
  virtual bool loading() const = 0;
  virtual std::string title() const = 0;
  // The address shown now; empty when no page is shown.
  virtual std::string address() const = 0;
  // Origin of every address the page opened -> the address that produced it.
  virtual std::map<std::string, Address> socket_origins() const = 0;
  virtual bool has_page_dialog() const = 0;
  // The toolbar's Servers group, in the page's coordinates.
  virtual ui::Rect server_rect() const = 0;
  // The page icon: top-down BGRA, straight alpha, favicon_size() squared.
  virtual std::vector<std::uint8_t> favicon() const = 0;
  virtual int favicon_size() const = 0;

  // Set by the client window.
  virtual void set_history(bool has_previous, bool has_next) = 0;
  // The page takes the keyboard once it is ready (the page, or the address
  // box while there is nothing to show).
  virtual void set_focus_when_ready(bool focus) = 0;
  virtual void set_toolbar_inset(int inset) = 0;
  // The part of the page's view that shows: its top `height` pixels without
  // the excluded corner, where the window's own controls sit.
  virtual void set_window_region(int height, const ui::Rect& excluded) = 0;
  // The URL to open once the session is ready (a suggestion chosen in the window).
  virtual void set_initial_url(const std::string& url) = 0;

  virtual void destroy_window() = 0;
  virtual void set_hidden(bool hidden, const std::shared_ptr<Page>& transition_from) = 0;
  virtual void set_inactive(bool inactive) = 0;
  virtual void copy_transition_from(const std::shared_ptr<Page>& other) = 0;
  virtual void begin_transition() = 0;
  virtual void layout() = 0;
  virtual void show_error(const std::string& message) = 0;
  // The page's session lost its SSH connection and makes it again (why), or
  // made it again (an empty reason); the session ended (why).
  virtual void session_state(const std::string& reason) { (void)reason; }
  virtual void session_ended(const std::string& message) { show_error(message); }
  // At its server's home: no address, the home placeholder, or the home address.
  virtual bool is_address_current() const = 0;
  virtual void home_stopped() = 0;
  virtual std::string page_url() const = 0;
  virtual bool shortcut(const ui::KeyEvent& key) = 0;
  // Gives the keyboard focus to the page dialog, else the web view, else the page.
  virtual void focus() = 0;
  // The page's web view (zoom, print, find), null until it exists.
  virtual web::WebView* web_view() const { return nullptr; }
  // The page's list of its session's downloads, where it has one.
  virtual bool can_show_downloads() const { return false; }
  // The address the page was to open once connected (empty: its home).
  virtual std::string pending_url() const { return {}; }
  virtual void show_downloads() {}
  // Prints the page through the desktop's print dialog, where it has a web view.
  virtual void print() {}

  // Installed by the client window; each is called only when set.
  std::function<void()> on_cancel;
  std::function<void(int)> on_history;
  std::function<void()> on_home;
  std::function<void()> on_choose_server;
  std::function<void()> on_state_changed;
  std::function<bool(const ui::KeyEvent&)> on_key;
  std::function<std::vector<ConnectedServer>()> connected_servers;
  std::function<void(const std::string&, const std::string&)> on_open_tab;
  std::function<void()> on_search;
  std::function<std::shared_ptr<Page>()> on_new_window;
  // The page asks to close its tab (a script's window.close()).
  std::function<void()> on_close;
  // Edit Server on a page whose session could not be opened.
  std::function<void()> on_edit_server;
  // Reload (home false) or Home on a page whose session failed or ended: the
  // page asks to be replaced by a page on a new session of its server.
  std::function<void(bool home)> on_reconnect;

  // The page that opened this one as a popup; the window's bookkeeping.
  std::weak_ptr<Page> opener;
};

class PageFactory {
 public:
  virtual ~PageFactory() = default;
  // A page for a new session of the server, its view a child of `parent`.
  virtual std::shared_ptr<Page> open(const Server& server, bool show, ui::View& parent) = 0;
  // Another page on the session of `source`, opening `url` when ready (empty:
  // the server's home). Throws "The server connection is closed.".
  virtual std::shared_ptr<Page> open_tab(const std::shared_ptr<Page>& source, ui::View& parent,
                                         const std::string& url) = 0;
  // The server the user is likely to open next (the list's selected or
  // hovered card), or null when none: its page may make ready what does not
  // need the server yet. Nothing connects; a later open of another server
  // drops it.
  virtual void prepare(const Server* server) { (void)server; }
};

}  // namespace tc
