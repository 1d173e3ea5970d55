// tc::Browser: one page of a client window's tab. A 56-pixel toolbar (Back,
// Forward, Servers, Home, the address box with Reload/Stop) over one web
// view of a server session, whose only way out is the session's loopback
// proxy, answered with the session's credentials. The page decides which
// navigations, new windows and outside schemes go on, asks the user about
// site permissions, and tells the broker which remote sockets it uses.
//
// Everything here runs on the UI thread. Pages live in std::shared_ptr;
// callbacks that outlive a call hold weak references and do nothing once
// the page has gone or has no window.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/address.hpp"
#include "tc/channel.hpp"
#include "tc/downloads.hpp"
#include "tc/endpoint_entries.hpp"
#include "tc/endpoint_suggestions.hpp"
#include "tc/frame_scheduler.hpp"
#include "tc/messages.hpp"
#include "tc/secret.hpp"
#include "tc/servers.hpp"
#include "tc/ui/backend.hpp"
#include "tc/ui/view.hpp"
#include "tc/web/web_view.hpp"

namespace tc {

class Browser;
class EndpointRecords;
class PageDialog;

// Where a session stands with the icon of one endpoint.
enum class EndpointIconState { loading = 0, absent = 1, present = 2 };

// The session's proxy credentials from the broker's Ready reply.
struct SessionProxyCredentials {
  SecretString user;
  SecretString password;
  std::string challenge;  // the proxy's expected challenge, `Basic realm="..."`
};

// What a page needs of its server session (the client window's connection
// implements it).
class BrowserConnection {
 public:
  using Done = std::function<void(Address address, std::string error)>;
  virtual ~BrowserConnection() = default;

  virtual std::string session_id() const = 0;
  virtual int proxy_port() const = 0;  // 0 until the session is ready
  // Present once the session is ready.
  virtual const SessionProxyCredentials* credentials() const = 0;
  virtual std::filesystem::path profile_folder() const = 0;
  virtual std::string user_name() const = 0;
  virtual std::string home_page() const = 0;  // may be empty
  virtual bool closing() const = 0;
  virtual const EndpointRecords* endpoint_records() const = 0;  // may be null
  // done runs at once with the address; nothing when closing.
  virtual void resolve(const Address& address, Done done) = 0;
  // Asks for the server's home application, installing it when asked.
  virtual void home(Done done, bool install) = 0;

  // Called once while the session connects, when its profile folder and
  // proxy port are known ahead of the session: the page may start its web
  // engine then. Nothing of the session is usable yet.
  std::function<void(const std::filesystem::path& profile_folder, int proxy_port)> on_preparing;

  // Called after every change of the endpoint records, and for every port
  // forwarding the server refused; keyed by the observer's identity.
  std::map<const void*, std::function<void()>> endpoint_observers;
  std::map<const void*, std::function<void(const std::string& host, int port)>> forwarding_observers;

  // The endpoint icons of this session, by EndpointEntry::key (see
  // tc/endpoint_icons.hpp); kept for the session's life.
  std::map<std::string, EndpointIconState> endpoint_icon_states;
  std::map<std::string, std::string> endpoint_icons;          // PNG of every present icon
  std::map<std::string, std::string> learned_endpoint_icons;  // page icons awaiting the server's answer
  std::map<const void*, std::function<void()>> endpoint_icon_observers;
  // Asks the broker for the server's icon of the endpoint; done gets the PNG
  // (empty: none) on the UI thread. Nothing is sent while closing.
  virtual void endpoint_icon(const EndpointEntry& entry, std::function<void(std::string png)> done);
  // Offers the server an icon for the endpoint; the reply is not examined.
  virtual void store_endpoint_icon(const EndpointEntry& entry, std::string png);
  // The session's recent downloads, oldest first.
  DownloadHistory downloads;
};

// What the pages of the process share: the web engine, the way sessions are
// opened and the broker's requests. Installed once by the program.
struct BrowserPlatform {
  web::Engine* engine = nullptr;
  // Opens a session of the server; `opened` runs once on the UI thread, later
  // (never inside this call), with an empty text when it is ready, or with
  // the failure.
  std::function<std::shared_ptr<BrowserConnection>(const Server&, std::function<void(const std::string&)> opened)>
      open_connection;
  // Sets a server up ahead of its open (see Connection::prepare): `prepared`
  // runs on the UI thread with its profile folder and proxy port (an empty
  // folder: refused), or never.
  std::function<void(const Server&, std::function<void(const std::filesystem::path&, int)> prepared)>
      prepare_connection;
  // Ends a preparation that no open took.
  std::function<void()> drop_prepared;
  // Sends a request to the broker; the reply arrives on the UI thread.
  std::function<void(Message, std::vector<std::string>, std::function<void(const Packet&)>)> request;
  // Whether the desktop animates (off: transitions jump to their end).
  std::function<bool()> animations;
};
void set_browser_platform(BrowserPlatform platform);
const BrowserPlatform& browser_platform();
// The run's own folder: a profile below it is its session's alone (the
// second session of a server open twice at once) and goes with it, so its
// pages keep no cookies on disk; the server's own profile keeps them. Files
// chosen for pages are put in its folder "Uploads" (unset: pages get none).
void set_session_folder(std::filesystem::path folder);

// The web environment of one session opening, shared by its pages.
struct BrowserEnvironment {
  std::shared_ptr<web::Environment> webview_environment;
  // Made while the session connects, from the profile folder and proxy port
  // known by then; taken up when the ready session names the same ones.
  std::shared_ptr<web::Environment> early_environment;
  std::vector<std::weak_ptr<Browser>> pages;  // in order of creation
  std::string error;                          // the session's start-up failure
  bool open_failed = false;                   // error is the session's, not the web engine's
};

// What a page shows in its place when it cannot show the page: the session
// could not be opened or ended, or the page's server could not bring it. The
// text also goes to the status line; the buttons under it are the actions
// that may help.
struct PageFailure {
  std::string title;
  std::string text;
  bool edit_server = false;  // the server's settings may be at fault
  friend bool operator==(const PageFailure&, const PageFailure&) = default;
};

class Browser : public std::enable_shared_from_this<Browser> {
 public:
  // Toolbar commands, and the buttons of the failure page.
  enum Command : int { Back = 1100, Forward = 1101, HomeButton = 1102, Reload = 1103, AddressBox = 1104,
                       ServersButton = 1106, StartHome = 1130, FailureReload = 1131, EditServer = 1132 };

  // A page of a new session of the server, in `parent` (hidden unless show).
  static std::shared_ptr<Browser> open(const Server& server, bool show, ui::View& parent);
  // The server likely to be opened next, or null: its web environment and
  // web process start now, so that its page does not wait for them. One
  // server at a time; open() of that server takes them up, of another
  // drops them, and so does the time without an open (spare_lifetime_ms).
  static void prepare(const Server* server);
  static constexpr int spare_lifetime_ms = 30'000;
  // Another page on the session of `source`, opening url when ready (empty:
  // the home application). Throws "The server connection is closed.".
  static std::shared_ptr<Browser> open_tab(const std::shared_ptr<Browser>& source, ui::View& parent,
                                           const std::string& url);

  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  void create_window(ui::View& parent, bool show);
  void destroy_window();
  void update_state(bool refresh_address);
  void set_status(const std::string& text);
  void show_error(const std::string& message);
  // Shows the failure in place of the page (the web view hides until the
  // next navigation).
  void show_failure(PageFailure failure);
  // The session could not be opened: the failure page, with Edit Server.
  void show_open_failure(const std::string& message);
  // The web engine could not show the session's pages: the failure page,
  // whose Reload asks the engine again on the same session.
  void show_engine_failure(const std::string& message);
  // The session's SSH connection was lost and is made again (why), or was
  // made again (an empty reason); and the session ended (why).
  void session_state(const std::string& reason);
  void session_ended(const std::string& message);
  void layout();
  // The area below the toolbar and above the status line: the web view's,
  // the message page's and the failure page's.
  ui::Rect content_rect() const;
  // A failure page says its sentence there too, also where no page of an
  // address came before it (in place of the home page's placeholder).
  bool status_line_shown() const {
    return !status.empty() && ((!address.empty() && !home_placeholder) || shown_failure) && opening_ == Opening::none;
  }
  // The page left what it showed for an address it was sent to, which has
  // not shown yet (its document has not come, or has not drawn yet): the
  // message page stands in meanwhile, and the page's title is that address
  // until the new document names its own.
  bool opening_address() const noexcept { return opening_ != Opening::none; }
  // The web view shows: nothing of the page's own (the message page, the
  // home placeholder, a failure or a dialog) stands in its place.
  bool web_view_shown() const;
  // The web view holds a document of another app (another origin) than the
  // page it drew last, which has not drawn yet: an empty page stands in,
  // never the app left.
  bool awaiting_other_app() const noexcept { return awaiting_other_app_; }

  void create_webview();
  void create_controller();
  void configure_webview();
  // Saves the responses that are downloads through the broker.
  void configure_downloads();
  // The session's download history in a message box (Ctrl+J).
  void show_downloads();
  // The engine's requests of the desktop: files for an upload, a page's
  // notifications, files dropped from the desktop.
  void configure_desktop_requests();
  // Prints the page through the desktop's print dialog and printers (Ctrl+P).
  void print();

  void begin_transition();
  void copy_transition_from(const Browser* previous);
  void set_hidden(bool hide, const Browser* previous);
  void set_inactive(bool inactive_now);
  bool is_address_current() const;
  void advance_transition();

  // Gives the page the keyboard: its web content, or, while it shows
  // nothing yet, as soon as it does.
  void focus_page();
  // The user answered a leave-page question with Stay.
  void stayed_on_page();

  void navigate(const std::string& text);
  void home();
  void run_tovel_dunes();
  void home_stopped();
  void open_address(Address address, std::string error, int request_generation, bool from_home);
  bool open_internet_url(const std::string& url);
  std::string page_url() const;
  void report_socket_tab();
  static std::string socket_path(const std::string& url);
  bool shortcut(const ui::KeyEvent& key);
  void command(int id);

  // The identifier this page's socket tab goes under (a per-process counter).
  std::uint64_t tab_id() const noexcept { return tab_id_; }
  // The page's views (null without a window): for the client window and tests.
  ui::View* window = nullptr;
  ui::TextField* address_box = nullptr;
  ui::Button* button(int id) const;
  std::string status_label_text() const;

  // --- state (the client window reads and sets some of it) ---
  int toolbar_inset = 0;
  ui::Rect server_rect, home_rect, history_rect, address_rect;
  std::shared_ptr<BrowserEnvironment> environment;
  Server server;
  std::filesystem::path profile_folder;
  std::shared_ptr<BrowserConnection> connection;
  std::unique_ptr<web::WebView> webview;
  std::shared_ptr<web::Environment> webview_environment;
  // The view a script's window.open made for this page (it becomes its web view).
  std::unique_ptr<web::WebView> popup_view;
  std::map<std::string, Address> socket_origins;
  std::string address;
  std::string target_url;
  std::string failure_text;
  bool failed = false;
  int generation = 0;
  int navigation_generation = 0;
  std::uint64_t navigation_id = 0;
  std::map<std::string, int> requested_urls;
  bool loading = false;
  bool ready = false;
  bool downloading = false;
  std::string download_status;  // what the last download of this page left
  bool connecting = true;
  bool home_placeholder = false;
  bool installing_home = false;
  std::string home_message;
  bool hidden = false;
  bool inactive = false;
  bool has_previous = false, has_next = false;
  std::function<void(int)> on_history;
  std::function<void()> on_home;
  std::function<void()> on_choose_server;
  // The page takes the keyboard once ready: the web content when it shows
  // a page, the address box when there is none to show.
  bool focus_when_ready = false;
  // The keyboard goes to the page's content as soon as it shows, unless the
  // user put it elsewhere meanwhile.
  bool keyboard_wanted = false;
  bool clear_on_focus = false, address_typed = false, address_focused = false;
  std::string title = "Home";
  std::string initial_url;
  std::string status;
  std::function<void()> on_state_changed;
  std::function<void()> on_cancel;
  std::function<std::shared_ptr<Browser>()> on_new_window;
  std::weak_ptr<Browser> opener;
  std::function<bool(const ui::KeyEvent&)> on_key;
  std::function<void(const std::string& server_id, const std::string& url)> on_open_tab;
  std::function<void()> on_search;
  std::function<void()> on_close;  // the page asks its window to close its tab (window.close())
  // Edit Server on the failure page: the window opens the server's editor.
  std::function<void()> on_edit_server;
  std::optional<PageFailure> shown_failure;  // shown in place of the page
  // Reload or Home on a page whose session failed or ended: the window opens
  // the server again in the page's place (home: at its home page).
  std::function<void(bool home)> on_reconnect;
  // The session could not be opened, or it ended: only a new one shows anything.
  bool session_failed() const;
  // The session stands, but the web engine could not start for it.
  bool engine_failed() const;
  // The window's other connected servers, offered under the address box
  // below the page's own server (empty: the page's server alone).
  std::function<std::vector<EndpointSuggestionSource>()> connected_servers;

  // The page's icon: favicon_size pixels a side, BGRA with straight alpha;
  // empty for none. It is always the icon of the address shown: answers of
  // older icon requests are dropped, and the page is asked only while it
  // holds the document of that address.
  std::vector<std::uint8_t> favicon;
  int favicon_size = 0;
  unsigned favicon_generation = 0;
  void refresh_favicon();
  void fallback_favicon(unsigned request_generation, const std::string& url);
  void load_cached_favicon(const std::string& url);
  void store_favicon(const std::string& url);
  void learn_endpoint_icon(const std::string& url);

  // The script dialog shown over the page (null when none).
  PageDialog* page_dialog = nullptr;
  void close_page_dialog();

  // The web apps offered under the address box.
  EndpointSuggestionList suggestions;
  void begin_suggestions();
  void hide_suggestions();
  void place_suggestions();
  std::unique_ptr<FrameScheduler> frame_scheduler;
  bool controller_requested = false;
  bool awaiting_first_page = true;
  bool transition_pending = false;
  std::string home_url;
  std::array<double, 3> transition_current{1.0, 0.0, 0.0};
  std::array<double, 3> transition_start{0.0, 0.0, 0.0};
  std::array<double, 3> transition_target{0.0, 0.0, 0.0};
  double transition_started = 0;
  std::vector<std::string> reported_socket_tab;
  std::string navigating_url;

 private:
  class PageView;
  friend class PageView;
  // The page's own view (null without a window), as a plain view.
  ui::View* page_view() const;
  void window_destroyed();
  void controller_ready(std::unique_ptr<web::WebView> view);
  void scripts_installed();
  void attach_host();
  // Makes the page's view from the environment made ahead of the session and
  // places it, hidden, before the session is ready: the engine sets it up
  // while the server connects. The controller takes it up if the session
  // ends up with that environment.
  void attach_early_view();
  // Whether the web view shows follows from the page's state alone, here:
  // it is covered while the page shows something else in its place (see
  // web_view_covered) and hidden only while the page is hidden in its tab.
  // Every change of that state ends here (layout() comes here too), so no
  // reason to cover the view can outlive its own end.
  void refresh_web_view();
  // Ctrl+L: the box has the keys, its whole address selected.
  void focus_address_box();
  bool web_view_covered() const;
  bool web_view_awaits_picture() const;
  // The web view may have the keyboard: on screen, or covered only until its
  // document's first picture.
  bool web_view_takes_keys() const;
  // Leaves what the page shows for the address it is sent to now, and
  // navigates there.
  void request_address(const Address& target);
  void begin_opening(const Address& target);
  // The opening ends: what the web view holds shows again (restore: the
  // request did not go through, so the page's title is its page's again).
  void end_opening(bool restore);
  void on_navigation_committed(std::uint64_t id);
  void on_navigation_drawn(std::uint64_t id);
  // The web view names another address (its own navigation, or the page's
  // content going elsewhere); an icon of another site goes with the old one.
  void on_address_changed(const std::string& uri);
  // Whether the document the web view holds is the one its address names
  // (not while a navigation of the top document is on its way to another).
  bool holds_addressed_document() const;
  // The title of what the web view holds ("Home" when it holds nothing).
  std::string page_title() const;
  // A picture of the page as it shows now, for a dialog's backdrop.
  void capture_page_picture();
  // navigate(), telling whether the text was taken (false: its error shows).
  bool take_address(const std::string& text);
  // The address box took or left the keyboard: at once, its text for it;
  // then, in a task of its own, the rest (selection, suggestions).
  void address_focus_moved();
  void address_focus_changed();
  // The address box's text and whether it can be typed into (the part of
  // update_state that touches nothing else).
  void show_address_text(bool refresh_address);
  // Whether the keyboard is still within this page, and not in a box the
  // user is typing into.
  bool keyboard_in_page() const;
  // Hands the keyboard over if the page wants it: to the web content once it
  // shows, or to the address box.
  void take_keyboard(bool to_address_box);
  bool address_key(const ui::KeyEvent& key);
  void post_command(int id);
  // The completion of a home request: opens what it found, unless superseded.
  BrowserConnection::Done home_done(int request_generation);
  double now_ms() const;
  bool animations_on() const;

  // Web view events.
  web::Decision on_navigation_policy(const web::NavigationAction& action);
  void on_navigation_started(const web::NavigationStarted& started);
  void on_navigation_completed(const web::NavigationCompleted& completed);
  void on_new_window_requested(web::NewWindowRequest& request);
  void on_permission(std::shared_ptr<web::PermissionRequest> request);
  void on_forwarding_denied(const std::string& host, int port);
  void on_script_dialog(std::shared_ptr<web::ScriptDialog> dialog);
  void show_script_dialog(const std::shared_ptr<web::ScriptDialog>& dialog);
  void suggestion_chosen(const EndpointSuggestion& row);
  std::vector<EndpointSuggestionSource> suggestion_sources();
  void confirm_internet_url(const std::string& url);
  // At the top document's response, for a load whose policy could not tell
  // it from a frame's: true when the page does not show it (a public site
  // goes to the question, another address to the error line at its end).
  bool refuse_top_document(const std::string& url);
  bool is_public_url(const std::string& url) const;
  void send_internet_url(const std::string& url);
  // At the top document's response: true when it is the session proxy's
  // own failure answer, which the failure page then shows instead.
  bool take_proxy_failure(const web::ResponseInfo& response);
  // Reload on a failure: the session again, the web engine again, or the
  // address that failed.
  void retry_failed();
  void retry_engine();
  // Places the failure page's buttons in the content area (hides them when
  // no failure shows).
  void layout_failure(const ui::Rect& content, int dpi);

  std::uint64_t tab_id_;
  PageView* page_view_ = nullptr;
  web::WebViewHost* web_host_ = nullptr;
  std::unique_ptr<web::WebView> early_view_;  // placed in web_host_, not yet the page's
  ui::Timer home_timer_;
  bool confirming_url_ = false;
  std::string refused_document_;  // the error of a top document stopped at its response
  // The engine names a requested address as the page's own before its load
  // starts; a leave question answered with Stay cancels it, and the page
  // still shows what it showed before the request.
  std::string address_before_request_;
  bool request_unstarted_ = false;
  std::optional<PageFailure> proxy_failure_;  // the proxy's failure answer to the top document
  std::string reconnecting_status_;  // the status line while the session is made again
  // Opening an address: asked, until its document commits; committed, until
  // that document has drawn (before, the view may still show the page left).
  enum class Opening { none, requested, committed };
  Opening opening_ = Opening::none;
  std::uint64_t shown_navigation_ = 0;  // the navigation whose document the web view holds
  bool shown_drawn_ = true;             // that document has drawn (or the view holds none)
  std::string drawn_origin_;            // of the document the web view drew last
  bool awaiting_other_app_ = false;
  std::string title_before_opening_;  // the title of what the web view still holds
  bool popup_started_ = false;  // the web view came from an opener's window.open
  int layout_dpi_ = 0;
  // What the page showed when a dialog last covered it, and when the web
  // view came back: a dialog soon after another reuses the picture, since
  // the web view has not drawn itself again yet.
  ui::Image dialog_picture_;
  ui::Rect dialog_picture_rect_;
  std::uint64_t dialog_picture_navigation_ = 0;
  double web_view_restored_at_ = -1;
};

}  // namespace tc
