// The client window: its own title bar with the Servers button, the tab
// strip, the New tab, menu and caption buttons; tabs that hold stacks of
// pages; and, while a tab shows no page, the saved servers as cards with
// their buttons and the endpoint search box.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tc/channel.hpp"
#include "tc/endpoint_suggestions.hpp"
#include "tc/messages.hpp"
#include "tc/page.hpp"
#include "tc/servers.hpp"
#include "tc/ui/backend.hpp"
#include "tc/window_layout.hpp"

#include <functional>

namespace tc {

class Connection;
class FetchPage;

inline constexpr std::size_t max_live_pages = 8;
inline constexpr std::size_t max_closed_tabs = 20;
inline constexpr char app_stopped_text[] = "This remote app stopped. Start it on the server, then reload or choose Home.";

// The pages every client window creates; the plain page until set otherwise.
void set_page_factory(std::shared_ptr<PageFactory> factory);
PageFactory& page_factory();

class ClientWindow : public std::enable_shared_from_this<ClientWindow> {
 public:
  // The server-list entry (empty) or a live page.
  using PageEntry = std::variant<std::monostate, std::shared_ptr<Page>>;

  struct Tab {
    std::vector<PageEntry> pages;
    std::size_t cursor = 0;
    std::shared_ptr<Page> current;

    // Drops the entries after the cursor, appends the entry and evicts the
    // oldest live pages beyond eight; returns the pages dropped.
    std::vector<std::shared_ptr<Page>> push(PageEntry entry);
    std::vector<std::shared_ptr<Page>> truncate_forward();
    // The live page the cursor rests on, or null.
    std::shared_ptr<Page> cursor_page() const;
    bool holds(const Page* page) const;
    std::vector<std::shared_ptr<Page>> live_pages() const;
  };

  struct ClosedTab {
    Server server;
    std::string address;
  };

  // Asks the broker for the saved servers (waiting for the reply), then
  // opens the window. Throws the session client's errors and "Could not
  // create Tovel Cove window.".
  static std::shared_ptr<ClientWindow> create(const std::string& session_folder, bool show,
                                              std::optional<ui::Rect> placement = std::nullopt);
  // The live windows in creation order.
  static std::vector<ClientWindow*> registry();
  // A window of the registry that still has its native window, else null.
  static ClientWindow* first_live_window();

  ~ClientWindow();
  ClientWindow(const ClientWindow&) = delete;
  ClientWindow& operator=(const ClientWindow&) = delete;

  // ---- frame
  void set_servers(std::vector<Server> servers);
  void open_first_tab();
  void present();
  void close_window();
  // Tells the broker that this window is the one its questions belong to
  // (when it opens and whenever it becomes the active one).
  void report_window();

  // ---- tabs and page stacks
  void new_tab();
  std::shared_ptr<Page> open_server(const Server& server, bool replace);
  // Puts a page on a new session of its server in the place of a page whose
  // session failed or ended; `home`: the new page opens the server's home.
  std::shared_ptr<Page> reconnect(const std::shared_ptr<Page>& page, bool home);
  std::shared_ptr<Page> open_tab(const std::shared_ptr<Page>& source, const std::string& url, int position);
  std::shared_ptr<Page> open_popup_tab(const std::shared_ptr<Page>& source);
  void open_on_server(const std::shared_ptr<Page>& page, const std::string& server_id, const std::string& url);
  void duplicate_tab(int index);
  void close_tab(int index);
  void select_tab(int index, bool focus);
  void show_page(int tab);
  void push_page(int tab, const std::shared_ptr<Page>& page);
  void dispose_pages(std::vector<std::shared_ptr<Page>> pages);
  void retire(const std::shared_ptr<Connection>& connection);
  void unregister();
  static std::shared_ptr<Page> find_connected_page(const std::string& server_id);
  std::vector<ConnectedServer> connected_servers() const;
  void refresh_connected();
  static void refresh_connected_all();
  bool showing_list() const;
  void disconnect_server(const std::string& server_id);
  void close_server_tabs(const std::string& server_id);
  void refresh_tabs();
  std::shared_ptr<ClientWindow> new_window();
  void attach(const std::shared_ptr<Page>& page);
  static void watch_connection(const std::shared_ptr<Connection>& connection);

  // ---- layout
  void layout();
  void update_visibility();
  void update_enabled();
  void rebuild_cards();
  std::string card_text(std::size_t index) const;
  void layout_search();
  void focus_search();
  void layout_servers();

  // ---- server list
  void reload_servers();
  void apply_server_list(Packet reply);
  void reorder_server(int from, int to);
  void open_selected_server();
  static void set_server_icon(const std::string& server_id, const std::string& icon);

  // ---- server commands and menus
  void edit_server(const std::string& server_id);
  void remove_selected_server();
  void change_server(bool remove, const std::string& server_id);
  void server_menu(int index);
  void window_menu();
  void run_window_command(int command);
  void reopen_closed_tab();
  // The current tab's page, or null while it shows the list entry.
  std::shared_ptr<Page> current_page() const;

  // ---- find in page
  void open_find_bar();
  void close_find_bar();
  bool find_bar_open() const noexcept { return find_page_ != nullptr; }
  // "3 matches", "No matches"; empty before the page answered.
  const std::string& find_status() const noexcept { return find_status_; }

  // ---- hosted-app links
  // Any program can hand the window a link: it says which server and
  // address it would open and opens them only when the user agrees.
  void confirm_hosted_app(const Server& server, const std::string& target);
  void open_hosted_app(const Server& server, const std::string& target);

  // ---- fetch-access page
  // Opens the page over the server list, when the list shows and nothing is busy.
  void fetch_access();
  // Closes the page when it is open; with `reload`, the list is read afresh.
  void close_fetch_page(bool reload);
  const std::shared_ptr<FetchPage>& fetch_page() const noexcept { return fetch_page_; }

  // ---- shortcuts and tab strip
  bool shortcut(const ui::KeyEvent& key);
  void move_tab(int from, int to);

  // ---- open pages
  bool tabs_span_servers() const;
  bool has_live_connection(const std::string& server_id) const;
  void refresh_page_servers(const std::vector<Server>& servers);

  // ---- state the Parts name (read by tests and the program)
  ui::Window* window() const noexcept { return window_.get(); }
  bool has_window() const;
  const std::string& session_folder() const noexcept { return session_folder_; }
  const std::vector<Server>& servers() const noexcept { return servers_; }
  const std::vector<Server>& gateways() const noexcept { return gateways_; }
  bool show_gateways() const noexcept { return show_gateways_; }
  void toggle_gateways();
  const std::vector<Tab>& tabs() const noexcept { return tabs_; }
  int active_tab() const noexcept { return active_tab_; }
  const std::vector<ClosedTab>& closed_tabs() const noexcept { return closed_tabs_; }
  const std::map<std::string, int>& connected() const noexcept { return connected_; }
  // Servers whose session lost its SSH connection and makes it again, with
  // why it was lost; not in connected() meanwhile.
  const std::map<std::string, std::string>& reconnecting() const noexcept { return reconnecting_; }
  bool connecting() const noexcept { return connecting_; }
  bool busy() const noexcept { return busy_; }
  bool reload_pending() const noexcept { return reload_pending_; }
  bool destroyed() const noexcept { return destroyed_; }
  bool unregistered() const noexcept { return unregistered_; }
  std::size_t closing_connections() const noexcept { return closing_connections_.size(); }
  int selected_server() const noexcept { return selected_server_; }
  void set_selected_server(int index);
  // The card the user is likely to open (selected or under the pointer):
  // its page may start ahead of the click what needs no connection.
  void prepare_server(int index);
  int server_columns() const noexcept { return server_columns_; }
  int server_scroll() const noexcept { return server_scroll_; }
  const WindowLayout& last_layout() const noexcept { return layout_; }
  int dragged_tab() const noexcept { return dragged_tab_; }
  bool dragging_card() const noexcept { return dragging_; }
  // The web apps of the connected servers under the search box.
  const EndpointSuggestionList& search_suggestions() const noexcept { return search_suggestions_; }

  // The views, for tests that press and read them.
  struct Views;
  const Views& views() const noexcept { return *views_; }

 private:
  friend struct ClientWindowAccess;
  ClientWindow();
  void build_views();
  void teardown();
  void end_connecting();
  // A page of the server in the window's page layer: on the session another
  // page already has, else on a new one (the window is then connecting).
  std::shared_ptr<Page> make_server_page(const Server& server);
  // Selects the tab again when it is current (focus included), else refreshes the strip.
  void select_or_refresh(int tab);
  void show_error_box(const std::string& message);
  int tab_of(const Page* page) const;
  void remove_pages(Tab& tab, const std::function<bool(const Page&)>& matches,
                    std::vector<std::shared_ptr<Page>>& removed);
  std::vector<ClientWindow*> same_session_windows() const;
  void run_shortcut(const Shortcut& shortcut);
  void focus_card();
  void on_card_key(int index, const ui::KeyEvent& key, bool& handled);
  // A card's mouse input while it may be dragged to a new place; true when used.
  bool card_drag(int index, const ui::MouseEvent& event, const ui::View& card);
  void cancel_card_drag();
  void paint_insertion_bar(ui::Canvas& canvas) const;
  void tab_menu(int index, ui::Point at);
  bool search_key(const ui::KeyEvent& key);
  void search_changed();
  void search_focus_changed();
  void search_chosen(const EndpointSuggestion& row);
  std::vector<EndpointSuggestionSource> search_sources() const;
  void paint_card(ui::Canvas& canvas, const ui::Button& item, std::size_t index, bool action) const;
  void copy_ssh_command(Message kind, const std::string& id);
  void build_find_bar();
  void layout_find_bar();
  void find_in_page(bool again, bool backwards);
  bool find_key(const ui::KeyEvent& key);

  std::unique_ptr<ui::Window> window_;
  std::unique_ptr<Views> views_;
  std::string session_folder_;
  std::vector<Server> servers_;
  std::vector<Server> gateways_;
  bool show_gateways_ = false;
  std::vector<Tab> tabs_;
  int active_tab_ = 0;
  std::vector<ClosedTab> closed_tabs_;
  std::vector<std::shared_ptr<Connection>> closing_connections_;
  std::map<std::string, int> connected_;
  std::map<std::string, std::string> reconnecting_;
  std::string connecting_server_id_;
  bool list_shown_ = false;
  bool unregistered_ = false;
  bool connecting_ = false;
  bool destroyed_ = false;
  bool busy_ = false;
  bool reload_pending_ = false;
  int dragged_tab_ = -1;
  bool keyboard_cues_ = false;
  int selected_server_ = 0;
  int server_scroll_ = 0;
  int server_columns_ = 1;
  int drag_source_ = -1;
  int drag_target_ = -1;
  ui::Point drag_origin_;
  bool dragging_ = false;
  bool drop_after_ = false;
  int layout_tab_count_ = -1;
  // The page the find bar searches; null while the bar is closed.
  std::shared_ptr<Page> find_page_;
  std::string find_status_;
  WindowLayout layout_;
  std::shared_ptr<FetchPage> fetch_page_;
  // After the window: its popup goes before the window does.
  EndpointSuggestionList search_suggestions_;
};

}  // namespace tc
