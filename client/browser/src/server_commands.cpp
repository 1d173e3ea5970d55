// The server list's exchanges with the broker, server commands and menus.
#include <algorithm>
#include <stdexcept>

#include "tc/client_window.hpp"
#include "tc/client_window_views.hpp"
#include "tc/connection.hpp"
#include "tc/hosted_app_link.hpp"
#include "tc/web/web_view.hpp"
#include "tc/server_files.hpp"
#include "tc/server_list.hpp"
#include "tc/server_list_text.hpp"
#include "tc/session_client.hpp"
#include "tc/ui.hpp"
#include "tc/window_menus.hpp"
#include "window_internal.hpp"

namespace tc {

namespace {

// A reply may carry no parts at all, so the caller's own sentence stands in for a missing reason.
std::string first_part_or(const Packet& reply, const char* fallback) {
  return reply.parts.empty() ? std::string(fallback) : reply.parts[0];
}

// The architecture is picked when the program is compiled, so it tells which build this is, not
// which processor it runs on.
std::string program_version_text() {
#if defined(__x86_64__)
  constexpr const char* architecture = "x86-64";
#elif defined(__aarch64__)
  constexpr const char* architecture = "arm64";
#elif defined(__arm__)
  constexpr const char* architecture = "armv7";
#else
  constexpr const char* architecture = "unknown";
#endif
  return std::string(TC_PROGRAM_VERSION) + " (" + architecture + ")";
}

}  // namespace

ui::MenuItem menu_item(int id, std::string text, std::string accelerator, bool enabled) {
  ui::MenuItem m;
  m.id = id;
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  m.enabled = enabled;
  return m;
}

// Commands that would close nothing are disabled. For the last of three tabs, index 2, 2 + 1 < 3
// is false and there is nothing to its right.
std::vector<ui::MenuItem> tab_menu_items(int index, int count) {
  return {menu_item(tab_command::duplicate, "Duplicate tab", "Ctrl+Shift+K"), ui::MenuItem::make_separator(),
          menu_item(tab_command::close, "Close tab", "Ctrl+W"),
          menu_item(tab_command::close_others, "Close other tabs", {}, count > 1),
          menu_item(tab_command::close_right, "Close tabs to the right", {}, index + 1 < count)};
}

std::vector<ui::MenuItem> server_menu_items(const Server& server, int index, int count, ServerConnection connection) {
  std::vector<ui::MenuItem> items;
  // This computer's own entry gets none of the commands for editing, sharing, SSH or removal; it
  // can still be moved and disconnected.
  if (server.id != this_pc_server_id) {
    items.push_back(menu_item(server_command::edit, "Edit…"));
    items.push_back(menu_item(server_command::share, "Share…"));
    items.push_back(menu_item(server_command::copy_ssh, "Copy SSH Command"));
    items.push_back(menu_item(server_command::remove, "Remove…"));
    items.push_back(ui::MenuItem::make_separator());
  }
  // The first card cannot move earlier nor the last one later, so reorder_server gets no place
  // outside the list from these items.
  items.push_back(menu_item(server_command::move_earlier, "Move earlier", {}, index > 0));
  items.push_back(menu_item(server_command::move_later, "Move later", {}, index + 1 < count));
  if (connection != ServerConnection::none) {
    items.push_back(ui::MenuItem::make_separator());
    // A disabled line that just tells the state; server_menu has no case for it.
    if (connection == ServerConnection::reconnecting)
      items.push_back(menu_item(server_command::reconnecting, reconnecting_text, {}, false));
    items.push_back(menu_item(server_command::disconnect, "Disconnect…"));
  }
  return items;
}

// Items that do not apply stay in place but disabled, so the menu keeps its order. Copy SSH
// Command is the exception: it is added at the end when the state allows it.
std::vector<ui::MenuItem> window_menu_items(const WindowMenuState& state) {
  namespace c = window_command;
  std::vector<ui::MenuItem> items = {
      menu_item(c::new_tab, "New tab", "Ctrl+T"),
      menu_item(c::duplicate_tab, "Duplicate tab", "Ctrl+Shift+K"),
      menu_item(c::new_window, "New window", "Ctrl+N"),
      menu_item(c::reopen_closed_tab, "Reopen closed tab", "Ctrl+Shift+T", state.has_closed_tabs),
      ui::MenuItem::make_separator(),
      menu_item(c::downloads, "Downloads", "Ctrl+J", state.page_view && state.downloads),
      menu_item(c::print, "Print…", "Ctrl+P", state.page_view),
      menu_item(c::zoom_in, "Zoom in", "Ctrl++", state.page_view),
      menu_item(c::zoom_out, "Zoom out", "Ctrl+−", state.page_view),
      menu_item(c::actual_size, "Actual size", "Ctrl+0", state.page_view),
      ui::MenuItem::make_separator(),
      menu_item(c::close_tab, "Close tab", "Ctrl+W"),
      menu_item(c::shortcuts, "Keyboard shortcuts"),
      menu_item(c::check_updates, "Check for Updates…"),
      menu_item(c::about, "About Tovel Cove"),
      menu_item(c::open_pairing_link, "Open pairing link…"),
  };
  if (state.copy_ssh) items.push_back(menu_item(c::copy_ssh, "Copy SSH Command"));
  return items;
}

// The limits hold after the step: 0.3 - 0.1 gives 0.25, and 4.95 + 0.1 gives 5.0.
double next_zoom(double current, double step) { return std::clamp(current + step, 0.25, 5.0); }

std::string keyboard_shortcuts_text() {
  static const char* const lines[] = {
      "Ctrl+T   New tab",
      "Ctrl+N   New window",
      "Ctrl+W   Close tab",
      "Ctrl+Shift+T   Reopen closed tab",
      "Ctrl+Shift+K   Duplicate tab",
      "Ctrl+Tab / Ctrl+Shift+Tab, Ctrl+PgDn / Ctrl+PgUp   Switch tabs",
      "Ctrl+1…8 / Ctrl+9   Select tab / last tab",
      "Ctrl+L   Edit address or search connected servers",
      "Alt+Left / Right   Back / Forward",
      "Alt+Home   Tovel Dunes",
      "Ctrl+R / F5   Reload",
      "Ctrl+F   Find in page",
      "Ctrl+J   Downloads",
      "Ctrl+P   Print",
      "Ctrl++ / Ctrl+− / Ctrl+0   Zoom",
      "",
      "Middle-click a tab to close it. Drag tabs to reorder.",
      "Enter a port (3000), URL, or path in the address bar.",
  };
  std::string text;
  // The line break goes before each line except the first, so the text has none at its end. The
  // empty entry in the list becomes a blank line.
  for (const char* line : lines) text += std::string(text.empty() ? "" : "\n") + line;
  return text;
}

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<Acknowledgment>& acknowledgments() {
  // The libraries the programs of this build link, with their licences.
  static const std::vector<Acknowledgment> list = {
      {"GTK", "Windows and input", "The GTK Team", "LGPL 2.1 or later"},
      {"WebKitGTK", "Web content", "The WebKitGTK Team and the WebKit contributors", "LGPL 2.1 and BSD 2-Clause"},
      {"GLib", "Events and system services", "The GLib Team", "LGPL 2.1 or later"},
      {"cairo", "Drawing", "The cairo authors", "LGPL 2.1 or MPL 1.1"},
      {"Pango", "Text layout", "The Pango authors", "LGPL 2.1 or later"},
      {"gdk-pixbuf", "Images", "The gdk-pixbuf authors", "LGPL 2.1 or later"},
      {"librsvg", "Server marks", "The librsvg authors", "LGPL 2.1 or later"},
      {"OpenSSL", "Cryptography", "The OpenSSL Project", "Apache 2.0"},
      {"llhttp", "HTTP parsing", "Fedor Indutny and the Node.js contributors", "MIT"},
      {"QR Code generator", "Device pairing", "Project Nayuki", "MIT"},
  };
  return list;
}

std::string acknowledgments_text() {
  std::string text;
  for (const Acknowledgment& a : acknowledgments()) {
    if (!text.empty()) text += "\n\n";
    text += std::string(a.component) + " — " + a.purpose + "\n" + a.authors + " · " + a.licence;
  }
  return text;
}

// ---------------------------------------------------------------- reload

void ClientWindow::reload_servers() {
  // A reload would rebuild the cards under a drag or over a change still being saved, and one
  // request at a time is enough. A skipped call is not remembered, so the code that blocks reloads
  // has to ask for one itself when it needs it.
  if (busy_ || reload_pending_ || drag_source_ != -1) return;
  reload_pending_ = true;
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  try {
    SessionClient::instance().request(Message::ListServers, {}, [weak](Packet reply) {
      auto self = weak.lock();
      if (!self || !self->has_window()) return;
      self->apply_server_list(std::move(reply));
    });
  } catch (...) {
    // No reply will come to clear the flag, and left set it would stop later reloads.
    reload_pending_ = false;
    throw;
  }
}

void ClientWindow::apply_server_list(Packet reply) {
  PartsWipe wiper(reply);
  // Cleared before the checks below, so that a bad reply does not block the next reload.
  reload_pending_ = false;
  // A change began while this request was out, so the list may be older than the change.
  if (busy_) return;
  // The kind must match and there must be exactly one part, the encoded list. For anything else
  // the first part is shown as the reason and the old cards stay.
  if (reply.kind != kind_of(Message::ListServers) || reply.parts.size() != 1) {
    show_error_box(first_part_or(reply, "Could not refresh servers."));
    return;
  }
  std::vector<Server> decoded;
  try {
    // Decoding finishes before any member is touched, so a list that cannot be read leaves the
    // window as it was.
    decoded = decode_server_list(reply.parts[0]);
  } catch (const std::exception& e) {
    show_error_box(e.what());
    return;
  }
  std::vector<Server> shown, gateways;
  for (const Server& server : decoded) {
    // Gateways are kept in gateways_ even when they are not shown, because reorder_server needs
    // them. While show_gateways_ is on, a gateway is in both lists.
    if (server.gateway) gateways.push_back(server);
    if (!server.gateway || show_gateways_) shown.push_back(server);
  }
  // An unchanged list leaves the cards alone: no rebuild, focus and hover stay.
  if (encode_server_list(shown) == encode_server_list(servers_) &&
      encode_server_list(gateways) == encode_server_list(gateways_))
    return;
  // Pages get the whole decoded list, hidden gateways included.
  refresh_page_servers(decoded);
  servers_ = std::move(shown);
  gateways_ = std::move(gateways);
  rebuild_cards();
}

// Puts a new icon on one server in each window without asking the broker for the list. Text that
// is_server_icon turns down changes nothing.
void ClientWindow::set_server_icon(const std::string& server_id, const std::string& icon) {
  if (!is_server_icon(icon)) return;
  for (ClientWindow* w : detail::window_registry()) {
    if (!w->has_window()) continue;
    // servers_ and gateways_ hold separate copies of a server, so both are updated. Otherwise the
    // next reload would find a difference and rebuild the cards for nothing.
    for (Server& s : w->gateways_)
      if (s.id == server_id) s.icon = icon;
    for (std::size_t i = 0; i < w->servers_.size(); ++i) {
      if (w->servers_[i].id != server_id) continue;
      w->servers_[i].icon = icon;
      // Repainting the one card keeps focus and hover. The size is checked because there may be
      // fewer cards than servers.
      if (i < w->views_->server_buttons.size()) w->views_->server_buttons[i]->invalidate();
    }
  }
}

// ---------------------------------------------------------------- order

void ClientWindow::reorder_server(int from, int to) {
  // The cards move at once and the broker is told afterwards. Both the card count and the server
  // count are checked, since a drag works on cards and the code below on servers.
  const int cards = static_cast<int>(views_->server_buttons.size());
  if (from < 0 || to < 0 || busy_ || from >= cards || to >= cards || from == to) return;
  if (from >= static_cast<int>(servers_.size()) || to >= static_cast<int>(servers_.size())) return;
  Server moved = servers_[static_cast<std::size_t>(from)];
  // After the erase, `to` is the place the server ends up in. Moving 0 to 2 in A B C D leaves B C
  // D, and the insert at 2 gives B C A D. Moving 2 to 0 gives C A B D.
  servers_.erase(servers_.begin() + from);
  servers_.insert(servers_.begin() + to, std::move(moved));
  std::string order;
  const auto add = [&order](const Server& s) { order += quote_setting(s.id) + "\n"; };
  for (const Server& s : servers_) add(s);
  // Gateways that are not shown are missing from servers_, so they are added at the end and the
  // order sent still names them. When they are shown, the loop above has already written them.
  if (!show_gateways_)
    for (const Server& s : gateways_) add(s);
  // Holds off reloads and further changes until the broker answers, so an older list cannot undo
  // the move on screen.
  busy_ = true;
  rebuild_cards();
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  try {
    SessionClient::instance().request(Message::ReorderServer, {order}, [weak](Packet reply) {
      PartsWipe wiper(reply);
      auto self = weak.lock();
      if (!self || !self->has_window()) return;
      // This must come before reload_servers, which returns at once while busy_ is set.
      self->busy_ = false;
      self->update_enabled();
      if (reply.kind == kind_of(Message::Failed))
        self->show_error_box(first_part_or(reply, "Could not save server order."));
      // Runs after success and failure alike. After a failure it fetches the broker's list, which
      // replaces the order already shown here.
      self->reload_servers();
    });
  } catch (...) {
    // The request did not go out, so its handler will not run: the window is freed here and the
    // list fetched again in place of the unsaved order.
    busy_ = false;
    update_enabled();
    reload_servers();
    throw;
  }
}

void ClientWindow::open_selected_server() {
  // Enter and a card's activation act on the list only while it shows.
  if (busy_ || fetch_page_ || !showing_list() || selected_server_ < 0 ||
      selected_server_ >= static_cast<int>(servers_.size()))
    return;
  // A copy, because opening a server may change the list this entry sits in.
  const Server server = servers_[static_cast<std::size_t>(selected_server_)];
  // A gateway card can be selected, but activating it opens nothing.
  if (!server.gateway) open_server(server, false);
}

// ---------------------------------------------------------------- add, edit, remove

void ClientWindow::edit_server(const std::string& server_id) { change_server(false, server_id); }

void ClientWindow::remove_selected_server() {
  if (selected_server_ < 0 || selected_server_ >= static_cast<int>(servers_.size())) return;
  change_server(true, servers_[static_cast<std::size_t>(selected_server_)].id);
}

// Edit and remove share one exchange: busy_ is set, the request goes to the broker, and the reply
// or a failed send clears it again. No second change can start in between.
void ClientWindow::change_server(bool remove, const std::string& server_id) {
  if (busy_) return;
  // Refused before anything is sent, so busy_ is still clear and the user can close the tabs and
  // try again.
  if (remove && has_live_connection(server_id)) {
    show_error_box("Close this server's tabs before removing it.");
    return;
  }
  busy_ = true;
  update_enabled();
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  try {
    SessionClient::instance().request(
        remove ? Message::RemoveServer : Message::EditServer, {server_id}, [weak, remove](Packet reply) {
          PartsWipe wiper(reply);
          auto self = weak.lock();
          if (!self || !self->has_window()) return;
          // Cleared first, so each way out below leaves the window usable and reload_servers and
          // open_server are not held off.
          self->busy_ = false;
          self->update_enabled();
          if (reply.kind == kind_of(Message::Failed)) {
            self->show_error_box(first_part_or(reply, "Could not update server settings."));
            return;
          }
          if (remove) {
            // Tabs are closed by the id the broker sent back, not by the one asked for. The list
            // is reloaded even when the reply names none.
            if (!reply.parts.empty()) self->close_server_tabs(reply.parts[0]);
            self->reload_servers();
            return;
          }
          // An edit answered without a server opens nothing; the list is just read again.
          if (reply.parts.empty()) {
            self->reload_servers();
            return;
          }
          // An edit may also answer with one server to open right away. The count is checked
          // before servers[0] is read, since an empty list has no such element.
          const auto servers = decode_server_list(reply.parts[0]);
          if (servers.size() != 1) throw std::runtime_error("Invalid key setup reply.");
          self->reload_servers();
          self->open_server(servers[0], false);
        });
  } catch (...) {
    // Without a reply handler to do it, the window would stay busy for good.
    busy_ = false;
    update_enabled();
    throw;
  }
}

// ---------------------------------------------------------------- menus

void ClientWindow::server_menu(int index) {
  if (index < 0 || busy_ || index >= static_cast<int>(servers_.size()) || !has_window()) return;
  // Opening the menu also selects the card, which Remove relies on: remove_selected_server takes
  // the selection, not an index.
  selected_server_ = index;
  // The answer comes after this method may have returned, so the handler gets its own copy and
  // does not point into servers_.
  const Server server = servers_[static_cast<std::size_t>(index)];
  // Connected is asked first, so a server found in both sets counts as connected and the menu
  // leaves out the reconnecting line.
  const ServerConnection state = connected_.count(server.id)      ? ServerConnection::connected
                                 : reconnecting_.count(server.id) ? ServerConnection::reconnecting
                                                                  : ServerConnection::none;
  auto items = server_menu_items(server, index, static_cast<int>(servers_.size()), state);
  // Stays an empty rectangle when the card has no action button.
  ui::Rect anchor;
  if (static_cast<std::size_t>(index) < views_->action_buttons.size())
    anchor = views_->action_buttons[static_cast<std::size_t>(index)]->rect_in_host();
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  ui_backend().popup_menu(*window_, anchor, std::move(items), [weak, index, server](int chosen) {
    auto self = weak.lock();
    if (!self || !self->has_window()) return;
    switch (chosen) {
      case server_command::edit: self->edit_server(server.id); break;
      case server_command::share: SessionClient::instance().share_server(server.id); break;
      case server_command::remove: self->remove_selected_server(); break;
      case server_command::move_earlier: self->reorder_server(index, index - 1); break;
      case server_command::move_later: self->reorder_server(index, index + 1); break;
      case server_command::disconnect: self->disconnect_server(server.id); break;
      case server_command::copy_ssh: self->copy_ssh_command(Message::CopyServerSshCommand, server.id); break;
      default: break;
    }
  });
}

// Null means either that no tab is active or that the active tab holds no page, as a new tab does.
// Callers test the result before they use it.
std::shared_ptr<Page> ClientWindow::current_page() const {
  if (active_tab_ < 0 || active_tab_ >= static_cast<int>(tabs_.size())) return nullptr;
  return tabs_[static_cast<std::size_t>(active_tab_)].current;
}

void ClientWindow::window_menu() {
  if (!has_window()) return;
  const std::shared_ptr<Page> page = current_page();
  // The state is read once, as the menu opens; the items do not follow later changes.
  WindowMenuState state;
  state.has_closed_tabs = !closed_tabs_.empty();
  state.page_view = page && page->web_view();
  state.downloads = page && page->can_show_downloads();
  // Needs a ready, visible page with a connection to another computer. run_window_command uses
  // that connection's session id.
  state.copy_ssh = page && !page->hidden() && page->ready() && page->connection() &&
                   page->server().id != this_pc_server_id;
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  ui_backend().popup_menu(*window_, views_->menu_button->rect_in_host(), window_menu_items(state),
                          [weak](int chosen) {
                            if (auto self = weak.lock(); self && self->has_window()) self->run_window_command(chosen);
                          });
}

// The page is looked up again when the command runs, because it may have changed or gone while the
// menu was open. That is why commands the menu had enabled still test for a page or view here.
void ClientWindow::run_window_command(int chosen) {
  namespace c = tc::window_command;
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  const std::shared_ptr<Page> page = current_page();
  web::WebView* view = page ? page->web_view() : nullptr;
  switch (chosen) {
    case c::new_tab: new_tab(); break;
    case c::duplicate_tab: duplicate_tab(active_tab_); break;
    case c::new_window: new_window(); break;
    case c::reopen_closed_tab: reopen_closed_tab(); break;
    case c::close_tab: close_tab(active_tab_); break;
    case c::downloads:
      if (page) page->show_downloads();
      break;
    case c::print:
      if (page) page->print();
      break;
    case c::zoom_in:
    case c::zoom_out:
      // Both zoom items share this step of a tenth, so 1.0 becomes 1.1 or 0.9, and next_zoom keeps
      // the result within its limits.
      if (view) view->set_zoom(next_zoom(view->zoom(), chosen == c::zoom_in ? 0.1 : -0.1));
      break;
    case c::actual_size:
      if (view) view->set_zoom(1.0);
      break;
    case c::shortcuts: {
      ui::MessageBoxSpec spec;
      spec.title = shortcuts_caption;
      spec.text = keyboard_shortcuts_text();
      spec.icon = ui::MessageIcon::Information;
      ui_backend().message_box(window_.get(), spec, [](ui::DialogResult) {});
      break;
    }
    // The window speaks up just for a failure that carries a reason; other replies pass without a
    // word here.
    case c::check_updates:
      SessionClient::instance().request(Message::CheckForUpdates, {}, [weak](Packet reply) {
        PartsWipe wiper(reply);
        auto w = weak.lock();
        if (w && reply.kind == kind_of(Message::Failed) && !reply.parts.empty()) w->show_error_box(reply.parts[0]);
      });
      break;
    case c::open_pairing_link: SessionClient::instance().open_pairing_link(false); break;
    case c::copy_ssh:
      if (page && page->connection())
        copy_ssh_command(Message::CopySessionSshCommand, page->connection()->session_id);
      break;
    case c::about: {
      ui::AboutInfo about;
      about.name = "Tovel Cove";
      about.version = program_version_text();
      about.acknowledgments = acknowledgments_text();
      ui_backend().about_box(window_.get(), about);
      break;
    }
    default: break;
  }
}

// What `id` names depends on `kind`: a server for the card menu, a session for the window menu.
// Success shows nothing; a failure shows the broker's reason or the sentence below.
void ClientWindow::copy_ssh_command(Message kind, const std::string& id) {
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  SessionClient::instance().request(kind, {id}, [weak](Packet reply) {
    PartsWipe wiper(reply);
    auto w = weak.lock();
    if (w && reply.kind == kind_of(Message::Failed))
      w->show_error_box(first_part_or(reply, "Could not copy SSH command."));
  });
}

// Asks before a link from another program opens anything. The question names the server and spells
// out the target, and open_hosted_app runs just on OK.
void ClientWindow::confirm_hosted_app(const Server& server, const std::string& target) {
  if (!has_window()) return;
  ui::MessageBoxSpec spec;
  spec.title = "Open app — Tovel Cove";
  spec.text = "Open an app of " + server.name + " (" + detail::card_detail(server) + ")?\n\n" +
              hosted_app_target_text(target) +
              "\n\nA program on this computer asked Tovel Cove to open this address. Open it only if you expected it.";
  spec.icon = ui::MessageIcon::Question;
  spec.buttons = ui::MessageButtons::OkCancel;
  // Cancel is the default, so a key pressed by habit as the question appears does not open the
  // app.
  spec.default_button = ui::DialogResult::Cancel;
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  // Server and target are captured by value, since the answer may come after the caller's own
  // copies are gone.
  ui_backend().message_box(window_.get(), spec, [weak, server, target](ui::DialogResult answer) {
    auto self = weak.lock();
    if (self && answer == ui::DialogResult::Ok) self->open_hosted_app(server, target);
  });
  present();
}

void ClientWindow::open_hosted_app(const Server& server, const std::string& target) {
  // Checked again, as the window may have closed while the question stood open.
  if (!has_window()) return;
  const bool page_shown = !tabs_.empty() && tabs_[static_cast<std::size_t>(active_tab_)].current;
  // A tab that shows a page is left alone, and so is the current tab while the window is busy: the
  // app then gets a new tab. An idle tab without a page is used as it is.
  if (page_shown || busy_) {
    Tab tab;
    // std::monostate is the entry for a place without a page, so the new tab starts with an empty
    // one.
    tab.pages.emplace_back(std::monostate{});
    tabs_.push_back(std::move(tab));
    refresh_tabs();
    select_tab(static_cast<int>(tabs_.size()) - 1, true);
  }
  // The address can be set just on a page that open_server returned; without one the window still
  // comes forward.
  if (auto page = open_server(server, false)) page->set_initial_url(target);
  if (window_->is_minimized()) window_->restore();
  present();
}

void ClientWindow::reopen_closed_tab() {
  if (closed_tabs_.empty()) return;
  // Copied out before the pop, which destroys the entry. The tab closed last comes back first.
  ClosedTab record = closed_tabs_.back();
  closed_tabs_.pop_back();
  // A server that is still connected needs no new connection: the address opens in a tab through
  // the page found. This path does not depend on the list or on busy_.
  if (auto found = find_connected_page(record.server.id)) {
    open_tab(found, record.address, -1);
    return;
  }
  // Without a connection the server must still be in the shown list; one removed since the tab
  // closed is not opened from the old record.
  const bool listed = std::any_of(servers_.begin(), servers_.end(),
                                  [&](const Server& s) { return s.id == record.server.id; });
  if (!listed || busy_) return;
  Tab tab;
  tab.pages.emplace_back(std::monostate{});
  tabs_.push_back(std::move(tab));
  // The empty tab is made active before the server opens, since open_server is not told which tab
  // to use.
  active_tab_ = static_cast<int>(tabs_.size()) - 1;
  if (auto page = open_server(record.server, true)) {
    page->set_initial_url(record.address);
  } else {
    // No page came back, so the new tab stays without one. The tab strip is brought up to date and
    // the tab selected here.
    refresh_tabs();
    select_tab(active_tab_, true);
  }
}

}  // namespace tc
