// Tabs, their page stacks, the pages' callbacks and the sessions behind them.
#include <algorithm>
#include <stdexcept>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "tc/client_window.hpp"
#include "tc/client_window_views.hpp"
#include "tc/connection.hpp"
#include "tc/server_list.hpp"
#include "tc/server_list_text.hpp"
#include "tc/session_client.hpp"
#include "tc/url.hpp"
#include "tc/ui.hpp"
#include "window_internal.hpp"
#include "tovelssh/step_times.h"

namespace tc {

namespace {

// An entry that holds no page stands for the server list, so a null result reads as "the list is
// here" throughout this code.
std::shared_ptr<Page> live(const ClientWindow::PageEntry& entry) {
  const auto* page = std::get_if<std::shared_ptr<Page>>(&entry);
  return page ? *page : nullptr;
}

// A closed session's pages and web views free a lot of memory in pieces that
// the allocator keeps for later; what is free goes back to the system, so that
// a window that runs for days does not hold the high-water mark of every
// session it had (the churn bench saw a third of the heap free but resident).
void give_back_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace

// ---------------------------------------------------------------- Tab

std::vector<std::shared_ptr<Page>> ClientWindow::Tab::truncate_forward() {
  // The pages ahead of the cursor are only taken out of the tab, and the caller must hand them to
  // dispose_pages. With four entries and the cursor at 1, index 3 goes first, then index 2.
  std::vector<std::shared_ptr<Page>> dropped;
  // Adding to the cursor rather than subtracting from the size keeps the unsigned test right for
  // an empty tab: 1 < 0 is false.
  while (cursor + 1 < pages.size()) {
    if (auto page = live(pages.back())) dropped.push_back(page);
    pages.pop_back();
  }
  return dropped;
}

// The new entry always ends up last and under the cursor. The result holds both the forward pages
// and the old pages pushed out by the limit, and the caller must dispose of them.
std::vector<std::shared_ptr<Page>> ClientWindow::Tab::push(PageEntry entry) {
  auto dropped = truncate_forward();
  pages.push_back(std::move(entry));
  cursor = pages.size() - 1;
  std::size_t count = live_pages().size();
  // Only live pages count towards the limit, and the oldest goes first. With a limit of 3, pushing
  // D onto list, A, B, C gives four live pages: A is erased, the cursor goes from 4 to 3, then the
  // list entry now at the front goes too, leaving B, C, D with the cursor at 2.
  while (count > max_live_pages) {
    std::size_t first = 0;
    while (first < pages.size() && !live(pages[first])) ++first;
    // The entry under the cursor is never pushed out, and the test also stops the loop when the
    // search ran off the end without finding a page.
    if (first >= cursor) break;
    dropped.push_back(live(pages[first]));
    pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(first));
    --cursor;
    --count;
    // List entries that lose the page they led to are trimmed from the front, and the cursor moves
    // with each one so that it keeps naming the same entry.
    while (pages.size() > 1 && cursor > 0 && !live(pages.front())) {
      pages.erase(pages.begin());
      --cursor;
    }
  }
  return dropped;
}

// Null has two meanings here: the cursor stands on a server-list entry, or the tab has no entries
// at all.
std::shared_ptr<Page> ClientWindow::Tab::cursor_page() const {
  return cursor < pages.size() ? live(pages[cursor]) : nullptr;
}

bool ClientWindow::Tab::holds(const Page* page) const {
  for (const auto& entry : pages)
    if (auto p = live(entry); p && p.get() == page) return true;
  return false;
}

std::vector<std::shared_ptr<Page>> ClientWindow::Tab::live_pages() const {
  std::vector<std::shared_ptr<Page>> out;
  for (const auto& entry : pages)
    if (auto p = live(entry)) out.push_back(p);
  return out;
}

// ---------------------------------------------------------------- helpers

int ClientWindow::tab_of(const Page* page) const {
  // A page is found anywhere in a tab's history, not only under the cursor, so callers that need
  // the page to be the one shown compare it with cursor_page as well.
  for (std::size_t i = 0; i < tabs_.size(); ++i)
    if (tabs_[i].holds(page)) return static_cast<int>(i);
  return -1;
}

// The result includes this window while it has a window. The pointers are raw and own nothing, so
// code that may close windows while it walks them takes shared pointers first, as
// close_server_tabs does.
std::vector<ClientWindow*> ClientWindow::same_session_windows() const {
  std::vector<ClientWindow*> out;
  for (ClientWindow* w : detail::window_registry())
    if (w->has_window() && w->session_folder_ == session_folder_) out.push_back(w);
  return out;
}

// Only the state changes here. Callers follow with update_enabled, or the controls would keep the
// look of a running connection.
void ClientWindow::end_connecting() {
  connecting_ = false;
  busy_ = false;
  connecting_server_id_.clear();
}

// Matching pages are appended to removed for the caller to dispose of. The tab may be left with no
// entries, which the caller must either rule out beforehand or repair with a list entry.
void ClientWindow::remove_pages(Tab& tab, const std::function<bool(const Page&)>& matches,
                                std::vector<std::shared_ptr<Page>>& removed) {
  std::vector<PageEntry> fresh;
  std::size_t mark = 0;
  for (std::size_t i = 0; i < tab.pages.size(); ++i) {
    const auto& entry = tab.pages[i];
    auto page = live(entry);
    if (page && matches(*page)) {
      removed.push_back(page);
    } else if (!page && !fresh.empty() && !live(fresh.back())) {
      // one server-list entry is enough where two would meet
    } else {
      fresh.push_back(entry);
    }
    // The mark is the last kept entry at or before the old cursor. Removing A from list, A, list,
    // B with the cursor on B merges the two list entries and leaves list, B with the mark at 1.
    // With the cursor on A the mark would be 0, the list before it.
    if (i == tab.cursor) mark = fresh.empty() ? 0 : fresh.size() - 1;
  }
  tab.pages = std::move(fresh);
  // When everything up to the cursor was removed the mark is 0, so the cursor lands on the first
  // entry that remains.
  tab.cursor = tab.pages.empty() ? 0 : std::min(mark, tab.pages.size() - 1);
}

// ---------------------------------------------------------------- showing

void ClientWindow::show_page(int t) {
  // The tab's current page is worked out anew from its cursor, so this has to run after each
  // change to the entries or the cursor.
  if (t < 0 || t >= static_cast<int>(tabs_.size())) return;
  Tab& tab = tabs_[static_cast<std::size_t>(t)];
  auto previous = tab.current;
  std::shared_ptr<Page> current = tab.cursor_page();
  // On a list entry the tab still keeps a current page, the nearest one behind the cursor or else
  // the nearest ahead. It is marked hidden below, and showing_list reads that mark.
  if (!current && !tab.pages.empty()) {
    // The index starts one too high because the test lowers it before use: with the cursor at 2
    // the loop visits 2, 1 and 0 and ends without wrapping below zero.
    for (std::size_t i = std::min(tab.cursor, tab.pages.size() - 1) + 1; i-- > 0 && !current;) current = live(tab.pages[i]);
    for (std::size_t i = tab.cursor + 1; i < tab.pages.size() && !current; ++i) current = live(tab.pages[i]);
  }
  tab.current = current;
  for (const auto& page : tab.live_pages()) {
    page->set_history(tab.cursor != 0, tab.cursor + 1 < tab.pages.size());
    page->set_inactive(page != current);
    // Visibility depends on active_tab_, so a page in a background tab stays invisible until
    // select_tab brings its tab forward.
    const bool visible = t == active_tab_ && page == current;
    if (ui::View* view = page->window(); view && view->visible() != visible) view->set_visible(visible);
  }
  if (current) {
    // The previous page is passed on only when the current page really changed.
    current->set_hidden(!tab.cursor_page(), previous == current ? nullptr : previous);
    current->layout();
  }
}

bool ClientWindow::showing_list() const {
  if (active_tab_ < 0 || active_tab_ >= static_cast<int>(tabs_.size())) return false;
  const auto& current = tabs_[static_cast<std::size_t>(active_tab_)].current;
  // The list shows in three cases: the tab has no page at all, its cursor stands on a list entry,
  // or its page is still connecting under this window's own connection attempt.
  return !current || current->hidden() || (connecting_ && current->connecting());
}

void ClientWindow::select_tab(int index, bool focus) {
  if (index < 0 || index >= static_cast<int>(tabs_.size())) return;
  // The fetch-access page stands over the list of its own tab only.
  if (fetch_page_ && index != active_tab_) close_fetch_page(true);
  // The index must be set before the calls below, since update_visibility, refresh_tabs and
  // showing_list work from the active tab.
  active_tab_ = index;
  auto page = tabs_[static_cast<std::size_t>(index)].current;
  // Pages of all tabs are visited, so exactly the chosen tab's current page is left visible and
  // whatever showed before is hidden.
  for (const Tab& tab : tabs_)
    for (const auto& p : tab.live_pages())
      if (ui::View* view = p->window(); view && view->visible() != (p == page)) view->set_visible(p == page);
  update_visibility();
  if (views_->menu_button) views_->menu_button->set_visible(true);
  refresh_tabs();
  // Callers that change tabs without a direct user action on them pass false, which leaves the
  // keyboard focus where it is.
  if (focus && has_window()) {
    if (showing_list())
      focus_card();
    else if (page)
      page->focus();
  }
  if (window_) window_->root().invalidate();
}

// A change in the active tab may swap page and list, which needs a full selection with focus. For
// a background tab it is enough to refresh the texts.
void ClientWindow::select_or_refresh(int tab) {
  if (tab == active_tab_)
    select_tab(tab, true);
  else
    refresh_tabs();
}

void ClientWindow::push_page(int t, const std::shared_ptr<Page>& page) {
  // The index is not checked here, so it must name an existing tab.
  auto dropped = tabs_[static_cast<std::size_t>(t)].push(page);
  // The tab moves on to its new current page before the dropped pages lose their windows.
  show_page(t);
  dispose_pages(std::move(dropped));
}

// ---------------------------------------------------------------- opening

std::shared_ptr<Page> ClientWindow::open_server(const Server& server, bool replace) {
  if (server.gateway || busy_ || !has_window()) return nullptr;
  tovelssh_step_mark("window: open server");
  if (tabs_.empty()) {
    Tab tab;
    tab.pages.emplace_back(std::monostate{});
    tabs_.push_back(std::move(tab));
    active_tab_ = 0;
  }
  // A server opens only from the list. If the active tab's cursor stands on a page, nothing
  // happens and the result is null.
  if (tabs_[static_cast<std::size_t>(active_tab_)].cursor_page()) return nullptr;
  auto previous = tabs_[static_cast<std::size_t>(active_tab_)].current;
  // This may throw. The tab's entries have not been touched by then, so the list stays as it was.
  std::shared_ptr<Page> page = make_server_page(server);
  page->set_focus_when_ready(true);
  attach(page);
  Tab& tab = tabs_[static_cast<std::size_t>(active_tab_)];
  // Replacing puts the page in the list entry's own slot, so going back does not return to that
  // list and the forward entries stay. Otherwise the page is pushed after the list entry, which
  // stays behind it, and the forward entries are dropped.
  if (replace) {
    tab.pages[tab.cursor] = page;
    show_page(active_tab_);
  } else {
    push_page(active_tab_, page);
  }
  // The previous page was noted before the tab changed, because show_page has already overwritten
  // tab.current by now.
  page->copy_transition_from(previous);
  layout();
  refresh_tabs();
  select_tab(active_tab_, true);
  page->begin_transition();
  return page;
}

std::shared_ptr<Page> ClientWindow::make_server_page(const Server& server) {
  // A server that already has a ready page in some window is opened from that page. No connection
  // attempt begins, so the connecting state stays untouched.
  if (auto found = find_connected_page(server.id)) return page_factory().open_tab(found, *views_->pages, {});
  connecting_ = true;
  connecting_server_id_ = server.id;
  std::shared_ptr<Page> page;
  try {
    page = page_factory().open(server, false, *views_->pages);
  } catch (...) {
    // Nothing is connecting after all: the list must not stay disabled.
    end_connecting();
    update_enabled();
    throw;
  }
  // Only a connection opened here needs its callbacks set. The ones reused above were given theirs
  // when they were first opened.
  watch_connection(page->connection());
  return page;
}

std::shared_ptr<Page> ClientWindow::reconnect(const std::shared_ptr<Page>& failed, bool home) {
  if (!failed || busy_ || !has_window()) return nullptr;
  const int i = tab_of(failed.get());
  // Only the page under the cursor can be replaced, since its slot is overwritten below.
  if (i < 0 || tabs_[static_cast<std::size_t>(i)].cursor_page() != failed) return nullptr;
  // Reload opens again what the page showed, or was about to open.
  std::string url;
  // With home set the address stays empty and no initial one is given to the new page.
  if (!home) url = failed->address().empty() ? failed->pending_url() : failed->page_url();
  // The new page is made while the old one is still in its tab, so if this throws the user keeps
  // the failed page.
  std::shared_ptr<Page> page = make_server_page(failed->server());
  if (!url.empty()) page->set_initial_url(url);
  attach(page);
  Tab& tab = tabs_[static_cast<std::size_t>(i)];
  // The new page takes the old slot, so the history on both sides is kept.
  tab.pages[tab.cursor] = page;
  show_page(i);
  // The old page goes last. If both pages share a connection, retire now finds the new page in the
  // tab and leaves the connection open.
  dispose_pages({failed});
  layout();
  refresh_tabs();
  select_or_refresh(i);
  return page;
}

// A null result means the source is not ready yet, while a missing source or one without a window
// throws. A negative position appends the tab.
std::shared_ptr<Page> ClientWindow::open_tab(const std::shared_ptr<Page>& source, const std::string& url,
                                             int position) {
  if (!source) throw std::runtime_error("The server connection is closed.");
  if (!source->ready()) return nullptr;
  if (!source->window()) throw std::runtime_error("The server connection is closed.");
  auto page = page_factory().open_tab(source, *views_->pages, url);
  attach(page);
  const int count = static_cast<int>(tabs_.size());
  // A position past the end is brought back to it: 9 with three tabs becomes 3.
  const int p = position < 0 ? count : std::min(position, count);
  // A tab inserted at or before the active one moves it along by one. With tab 2 active and an
  // insert at 1, the active index becomes 3 and still names the same tab until the new one is
  // selected.
  if (p < count && p <= active_tab_) ++active_tab_;
  Tab tab;
  tab.pages.emplace_back(page);
  tabs_.insert(tabs_.begin() + p, std::move(tab));
  show_page(p);
  refresh_tabs();
  select_tab(p, true);
  return page;
}

std::shared_ptr<Page> ClientWindow::open_popup_tab(const std::shared_ptr<Page>& source) {
  const int i = tab_of(source.get());
  if (i < 0) return open_tab(source, {}, -1);
  // New popups go after those the same page opened before. With the source in tab 2 and its popups
  // in 3 and 4, the next one is placed at 5. The run ends at the first tab whose current page has
  // another opener.
  int j = i + 1;
  while (j < static_cast<int>(tabs_.size())) {
    const auto& current = tabs_[static_cast<std::size_t>(j)].current;
    if (!current || current->opener.lock() != source) break;
    ++j;
  }
  auto page = open_tab(source, {}, j);
  // The opener is recorded only after the tab exists, and it is what the search above relies on
  // for the next popup.
  if (page) page->opener = source;
  return page;
}

void ClientWindow::open_on_server(const std::shared_ptr<Page>& page, const std::string& server_id,
                                  const std::string& url) {
  const int i = tab_of(page.get());
  auto found = find_connected_page(server_id);
  // The asking page must still be under its tab's cursor, and the server must have a connected
  // page to open from. Otherwise the only answer is a bell.
  if (i < 0 || !found || tabs_[static_cast<std::size_t>(i)].cursor_page() != page) {
    ui_backend().bell();
    return;
  }
  auto fresh = page_factory().open_tab(found, *views_->pages, url);
  attach(fresh);
  push_page(i, fresh);
  layout();
  refresh_tabs();
  select_tab(i, true);
}

void ClientWindow::new_tab() {
  Tab tab;
  tab.pages.emplace_back(std::monostate{});
  tabs_.push_back(std::move(tab));
  rebuild_cards();
  refresh_tabs();
  select_tab(static_cast<int>(tabs_.size()) - 1, true);
  // Selecting the tab has put the focus on a card. With a server connected, the search field takes
  // it instead.
  if (has_window() && !connected_.empty() && showing_list()) focus_search();
}

void ClientWindow::duplicate_tab(int index) {
  if (index < 0 || index >= static_cast<int>(tabs_.size())) return;
  auto r = tabs_[static_cast<std::size_t>(index)].cursor_page();
  if (r && r->ready()) {
    // The address is passed on only when the page does not report it as current. In the other case
    // the new tab is opened without one.
    const std::string url = r->is_address_current() ? std::string() : r->page_url();
    auto page = open_tab(r, url, index + 1);
    if (page && url.empty()) page->set_focus_when_ready(true);
    return;
  }
  // A tab on the list, or with a page that is not ready, is duplicated as a fresh list tab. The
  // insert goes in at index + 1, so it moves only an active tab to the right of index: duplicating
  // 1 with 3 active makes the active index 4.
  if (index < active_tab_) ++active_tab_;
  Tab tab;
  tab.pages.emplace_back(std::monostate{});
  tabs_.insert(tabs_.begin() + index + 1, std::move(tab));
  refresh_tabs();
  select_tab(index + 1, true);
  rebuild_cards();
}

void ClientWindow::close_tab(int index) {
  if (index < 0 || index >= static_cast<int>(tabs_.size())) return;
  // The erase below shifts the tab indices, so a remembered drag index would name the wrong tab.
  dragged_tab_ = -1;
  Tab& tab = tabs_[static_cast<std::size_t>(index)];
  // Only a tab whose cursor stands on a page with an address is remembered. Beyond the limit the
  // oldest record goes.
  if (auto page = tab.cursor_page(); page && !page->address().empty()) {
    closed_tabs_.push_back({page->server(), page->address()});
    if (closed_tabs_.size() > max_closed_tabs) closed_tabs_.erase(closed_tabs_.begin());
  }
  if (index == active_tab_) close_fetch_page(tabs_.size() >= 2);
  if (index == active_tab_ && tabs_.size() >= 2) {
    // The right neighbour takes over, or the left one for the last tab: closing index 2 of 3 picks
    // 1. Its page is made visible before the closed page's window is destroyed.
    const std::size_t neighbour = static_cast<std::size_t>(index) + 1 < tabs_.size() ? index + 1 : index - 1;
    if (const auto& next = tabs_[neighbour].current; next && next->window()) next->window()->set_visible(true);
  }
  // The pages are copied out first, because the erase ends the life of the tab reference.
  auto pages = tab.live_pages();
  // The tab must be gone before dispose_pages runs: retire looks through the tabs for users of a
  // connection, and would find these very pages and leave the connection open.
  tabs_.erase(tabs_.begin() + index);
  dispose_pages(std::move(pages));
  if (index < active_tab_) --active_tab_;
  if (tabs_.empty()) {
    close_window();
    return;
  }
  // This picks the same neighbour as above. Closing 1 of 3 keeps index 1, now the former right
  // neighbour, and closing 2 of 3 gives 1.
  active_tab_ = std::min(active_tab_, static_cast<int>(tabs_.size()) - 1);
  refresh_tabs();
  select_tab(active_tab_, true);
}

// The target index is the place the tab has after the move, as the insert happens once the tab has
// been taken out.
void ClientWindow::move_tab(int from, int to) {
  const int count = static_cast<int>(tabs_.size());
  if (from < 0 || from >= count || to < 0 || to >= count || from == to) return;
  const int current = active_tab_;
  Tab moved = std::move(tabs_[static_cast<std::size_t>(from)]);
  tabs_.erase(tabs_.begin() + from);
  tabs_.insert(tabs_.begin() + to, std::move(moved));
  int selected = 0;
  if (from == current) {
    selected = to;
  } else {
    // The active index follows the removal first, then the insert. Moving 0 to 2 with 1 active
    // gives 0 and stays 0. Moving 3 to 0 with 1 active stays 1 after the removal and becomes 2
    // after the insert.
    const int shifted = current - (from < current ? 1 : 0);
    selected = shifted + (shifted >= to ? 1 : 0);
  }
  active_tab_ = selected;
  // show_page compares each tab's index with the active one, so all tabs are run through again
  // with their new numbers.
  for (int i = 0; i < count; ++i) show_page(i);
  select_tab(selected, true);
}

// ---------------------------------------------------------------- disposing

void ClientWindow::dispose_pages(std::vector<std::shared_ptr<Page>> pages) {
  // The pages must already be out of their tabs, or retire would count them as users of their
  // connections. All windows are destroyed before the first connection is retired.
  for (const auto& page : pages) {
    // Cleared first, so that tearing the page down cannot call back into refresh_tabs.
    page->on_state_changed = {};
    page->destroy_window();
  }
  for (const auto& page : pages) {
    // A page dropped while it connects ends the attempt, or the window would stay busy. After
    // on_cancel the state is already cleared and this is skipped.
    if (page->connecting() && connecting_) {
      end_connecting();
      update_enabled();
    }
    retire(page->connection());
  }
}

// Pages can share a connection, so it is closed only once no live page in any window still uses
// it. Pages behind or ahead of a cursor count too.
void ClientWindow::retire(const std::shared_ptr<Connection>& connection) {
  if (!connection) return;
  for (ClientWindow* w : detail::window_registry()) {
    if (w->destroyed_) continue;
    for (const Tab& tab : w->tabs_)
      for (const auto& page : tab.live_pages())
        if (page->connection() == connection) return;
  }
  // The list keeps the connection alive until its close has finished.
  closing_connections_.push_back(connection);
  // The strong pointer keeps this window object alive for the callback, even if the window is
  // destroyed meanwhile.
  auto self = shared_from_this();
  // The address serves only for comparison, so the callback does not have to hold the connection
  // itself.
  const Connection* key = connection.get();
  connection->close([self, key] {
    auto& list = self->closing_connections_;
    list.erase(std::remove_if(list.begin(), list.end(), [key](const auto& c) { return c.get() == key; }),
               list.end());
    give_back_free_memory();
    // A destroyed window stays registered until its last closing connection is done. The flag
    // keeps it from being unregistered twice.
    if (self->destroyed_ && list.empty() && !self->unregistered_) self->unregister();
  });
}

// ---------------------------------------------------------------- connected servers

std::shared_ptr<Page> ClientWindow::find_connected_page(const std::string& server_id) {
  // The first match in registry order wins. Connections that are closing or closed are passed
  // over, so a new page is not opened from a session that is ending.
  for (ClientWindow* w : detail::window_registry()) {
    if (!w->has_window()) continue;
    for (const Tab& tab : w->tabs_) {
      for (const auto& page : tab.live_pages()) {
        auto connection = page->connection();
        if (page->window() && page->ready() && page->server().id == server_id && connection &&
            !connection->closing && !connection->closed)
          return page;
      }
    }
  }
  return nullptr;
}

// The servers are gathered first and their tabs counted afterwards, because a server may be
// connected only through pages that no tab shows.
std::vector<ConnectedServer> ClientWindow::connected_servers() const {
  std::vector<ConnectedServer> out;
  const auto windows = same_session_windows();
  for (ClientWindow* w : windows) {
    for (const Tab& tab : w->tabs_) {
      for (const auto& page : tab.live_pages()) {
        auto connection = page->connection();
        if (!page->window() || !page->ready() || !connection || connection->closing || connection->closed ||
            connection->reconnecting)
          continue;
        const bool known = std::any_of(out.begin(), out.end(),
                                       [&](const ConnectedServer& c) { return c.server.id == page->server().id; });
        if (!known) out.push_back({page->server(), connection, 0});
      }
    }
  }
  // A tab counts once, for the server of the page under its cursor. A server whose pages are all
  // behind or ahead of a cursor is listed with 0 tabs.
  for (ClientWindow* w : windows) {
    for (const Tab& tab : w->tabs_) {
      auto page = tab.cursor_page();
      if (!page) continue;
      for (auto& c : out)
        if (c.server.id == page->server().id) ++c.tabs;
    }
  }
  std::sort(out.begin(), out.end(), [](const ConnectedServer& a, const ConnectedServer& b) {
    return server_less(a.server.id, a.server.name, b.server.id, b.server.name);
  });
  return out;
}

void ClientWindow::refresh_connected() {
  if (!has_window()) return;
  std::map<std::string, int> fresh;
  for (const auto& c : connected_servers()) fresh[c.server.id] = c.tabs;
  // Sessions being made again are kept apart with their reason. If several pages name the same
  // server, the first reason found stays.
  std::map<std::string, std::string> lost;
  for (ClientWindow* w : same_session_windows())
    for (const Tab& tab : w->tabs_)
      for (const auto& page : tab.live_pages())
        if (auto connection = page->connection();
            page->window() && connection && connection->reconnecting && !connection->closing && !connection->closed)
          lost.emplace(page->server().id, connection->reconnect_reason);
  // refresh_tabs leads here often, so the cards are renamed and redrawn only when a count or a
  // reason really changed.
  if (fresh != connected_ || lost != reconnecting_) {
    connected_ = std::move(fresh);
    reconnecting_ = std::move(lost);
    // The server list and the buttons can differ in length, and only indices valid in both are
    // touched.
    const std::size_t cards = std::min(servers_.size(), views_->server_buttons.size());
    for (std::size_t i = 0; i < cards; ++i) {
      views_->server_buttons[i]->set_accessible_name(card_text(i));
      views_->server_buttons[i]->invalidate();
    }
  }
  layout_search();
}

void ClientWindow::refresh_connected_all() {
  // This is a copy of the registry, so the walk does not depend on the registry staying unchanged
  // meanwhile.
  const auto windows = detail::window_registry();
  for (ClientWindow* w : windows) w->refresh_connected();
}

// ---------------------------------------------------------------- disconnecting

void ClientWindow::disconnect_server(const std::string& server_id) {
  if (busy_) return;
  // Used when the id is not in this window's list.
  std::string name = "this server";
  for (const Server& s : servers_)
    if (s.id == server_id) name = s.name;
  // A tab that shows a page of the server may hold what the user has not
  // saved: its page goes, so the user is asked. Such a tab closes when it
  // holds nothing else, and otherwise goes back to what it showed before.
  // Pages of the server only behind or ahead of what a tab shows go without
  // a question.
  int closing = 0;
  int leaving = 0;
  for (ClientWindow* w : same_session_windows()) {
    for (const Tab& tab : w->tabs_) {
      const auto shown = tab.cursor_page();
      if (!shown || shown->server().id != server_id) continue;
      // A list entry counts as something else, so a tab with list, A is one that leaves the page,
      // while a tab with only A closes.
      const bool all = std::all_of(tab.pages.begin(), tab.pages.end(), [&](const PageEntry& e) {
        auto page = live(e);
        return page && page->server().id == server_id;
      });
      ++(all ? closing : leaving);
    }
  }
  // No tab shows a page of the server, so whatever is left in the histories goes at once.
  if (closing + leaving == 0) {
    close_server_tabs(server_id);
    refresh_connected_all();
    return;
  }
  ui::MessageBoxSpec spec;
  spec.title = "Disconnect server — Tovel Cove";
  spec.text = "Disconnect from " + name + "?\n\n" +
              close_connection_text(closing, leaving, server_id != this_pc_server_id);
  spec.icon = ui::MessageIcon::Question;
  spec.buttons = ui::MessageButtons::OkCancel;
  spec.ok_label = "_Disconnect";
  spec.default_button = ui::DialogResult::Cancel;
  // The answer may come after the window is gone, so the dialog must neither keep it alive nor
  // rely on it.
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  ui_backend().message_box(window_.get(), spec, [weak, server_id](ui::DialogResult answer) {
    auto self = weak.lock();
    if (!self || answer != ui::DialogResult::Ok) return;
    self->close_server_tabs(server_id);
    refresh_connected_all();
  });
}

void ClientWindow::close_server_tabs(const std::string& server_id) {
  // Closing a window's last tab closes the window, so shared pointers hold every window until the
  // loop is done.
  std::vector<std::shared_ptr<ClientWindow>> windows;
  for (ClientWindow* w : same_session_windows()) windows.push_back(w->shared_from_this());
  const auto of_server = [&](const Page& page) { return page.server().id == server_id; };
  for (const auto& w : windows) {
    bool reselect = false;
    // Going from the last tab to the first keeps the remaining indices valid as tabs close. The
    // window is tested each round, since close_tab may have closed it.
    for (int t = static_cast<int>(w->tabs_.size()) - 1; t >= 0 && w->has_window(); --t) {
      // Calls made in an earlier round can take out more than one tab, so the index is checked
      // again.
      if (t >= static_cast<int>(w->tabs_.size())) continue;
      Tab& tab = w->tabs_[static_cast<std::size_t>(t)];
      // The same split as in disconnect_server. It also ensures that remove_pages below leaves at
      // least one entry in the tab.
      const bool all = std::all_of(tab.pages.begin(), tab.pages.end(), [&](const PageEntry& e) {
        auto page = live(e);
        return page && of_server(*page);
      });
      if (all) {
        w->close_tab(t);
        continue;
      }
      std::vector<std::shared_ptr<Page>> removed;
      w->remove_pages(tab, of_server, removed);
      if (removed.empty()) continue;
      w->show_page(t);
      w->dispose_pages(std::move(removed));
      reselect = true;
    }
    // One selection per window is enough after all its tabs are trimmed. It takes no focus, since
    // the window may not be the one in use.
    if (reselect && w->has_window()) w->select_tab(w->active_tab_, false);
  }
}

// ---------------------------------------------------------------- tab texts and title

void ClientWindow::refresh_tabs() {
  if (!has_window()) return;
  // This is where a normal connection attempt ends: a page's state change leads here, and once the
  // active tab's page no longer connects the busy state is lifted. Until then busy_ is set again
  // on each pass.
  if (connecting_) {
    const bool still = tabs_.empty() || !tabs_[static_cast<std::size_t>(active_tab_)].current ||
                       tabs_[static_cast<std::size_t>(active_tab_)].current->connecting();
    if (still) {
      busy_ = true;
    } else {
      end_connecting();
    }
    update_enabled();
  }
  update_visibility();
  views_->new_tab_button->set_enabled(!connecting_);
  views_->tab_strip->set_visible(tabs_.size() >= 2);
  views_->tab_strip->invalidate();
  views_->new_tab_button->set_visible(true);
  // A new number of tabs needs a full layout. Otherwise only the button for a new tab is put in
  // place.
  if (static_cast<int>(tabs_.size()) != layout_tab_count_)
    layout();
  else
    views_->new_tab_button->set_bounds(
        new_tab_button_rect(layout_, window_->client_size(), window_->dpi(), static_cast<int>(tabs_.size())));
  if (active_tab_ >= 0 && active_tab_ < static_cast<int>(tabs_.size())) {
    const auto& page = tabs_[static_cast<std::size_t>(active_tab_)].current;
    window_->set_title(!page || page->hidden() ? std::string("Servers — Tovel Cove")
                                               : page->title() + " — " + page->server().name + " — Tovel Cove");
  }
  // All windows are refreshed, because the tab counts on their cards include the tabs of this one.
  refresh_connected_all();
}

std::shared_ptr<ClientWindow> ClientWindow::new_window() {
  // Where this window sits is the desktop's knowledge on this platform, so
  // the new window is not cascaded from it; the window manager places it.
  return create(session_folder_, true);
}

// ---------------------------------------------------------------- callbacks

void ClientWindow::attach(const std::shared_ptr<Page>& page) {
  // The window's tabs own the page and the page owns these callbacks, so strong pointers here
  // would form a cycle and neither would be freed.
  std::weak_ptr<ClientWindow> weak_window = weak_from_this();
  std::weak_ptr<Page> weak_page = page;
  // The strong pair lives for the length of a callback, so the page survives even when the
  // callback takes it out of its tab.
  const auto both = [weak_window, weak_page] {
    return std::make_pair(weak_window.lock(), weak_page.lock());
  };

  page->on_cancel = [both] {
    auto [w, p] = both();
    if (!w || !p || !p->connecting() || !w->has_window()) return;
    const int i = w->tab_of(p.get());
    if (i < 0) return;
    // Ended before the tabs are refreshed, so that refresh_tabs does not treat the attempt as
    // still running.
    w->end_connecting();
    Tab& tab = w->tabs_[static_cast<std::size_t>(i)];
    std::vector<std::shared_ptr<Page>> removed;
    const Page* cancelled = p.get();  // a structured binding is not captured (clang before 16 refuses)
    w->remove_pages(tab, [cancelled](const Page& other) { return &other == cancelled; }, removed);
    // The cancelled page was the tab's only entry. A tab needs something to show, so it gets the
    // server list.
    if (tab.pages.empty()) {
      tab.pages.emplace_back(std::monostate{});
      tab.cursor = 0;
    }
    w->show_page(i);
    w->dispose_pages({p});
    w->update_enabled();
    w->refresh_tabs();
    w->select_tab(w->active_tab_, true);
  };
  page->on_history = [both](int step) {
    auto [w, p] = both();
    if (!w || !p || !w->has_window() || step == 0) return;
    const int i = w->tab_of(p.get());
    if (i < 0) return;
    Tab& tab = w->tabs_[static_cast<std::size_t>(i)];
    // Compared with the current page rather than the one under the cursor, so history steps still
    // work while the cursor stands on a list entry.
    if (tab.current != p) return;
    // Signed arithmetic makes a step of -1 from cursor 0 come out as -1 and be refused, where an
    // unsigned value would wrap.
    const long target = static_cast<long>(tab.cursor) + step;
    if (target < 0 || target >= static_cast<long>(tab.pages.size())) return;
    tab.cursor = static_cast<std::size_t>(target);
    w->show_page(i);
    w->select_or_refresh(i);
  };
  page->on_home = [both] {
    auto [w, p] = both();
    if (!w || !p || !w->has_window()) return;
    const int i = w->tab_of(p.get());
    if (i < 0 || w->tabs_[static_cast<std::size_t>(i)].cursor_page() != p) return;
    // Only the entries ahead of the page are dropped, and those behind it stay reachable. With no
    // live page ahead nothing more is done.
    auto dropped = w->tabs_[static_cast<std::size_t>(i)].truncate_forward();
    if (dropped.empty()) return;
    w->show_page(i);
    w->dispose_pages(std::move(dropped));
    w->refresh_tabs();
  };
  page->on_choose_server = [both] {
    auto [w, p] = both();
    if (!w || !p || !w->has_window()) return;
    const int i = w->tab_of(p.get());
    if (i < 0 || w->tabs_[static_cast<std::size_t>(i)].cursor_page() != p) return;
    // The list is pushed as a new entry, so the page stays alive behind it and going back returns
    // to it.
    auto dropped = w->tabs_[static_cast<std::size_t>(i)].push(std::monostate{});
    w->dispose_pages(std::move(dropped));
    w->show_page(i);
    w->select_or_refresh(i);
  };
  page->on_state_changed = [weak_window] {
    auto w = weak_window.lock();
    if (w && w->has_window()) w->refresh_tabs();
  };
  page->on_key = [weak_window](const ui::KeyEvent& key) {
    auto w = weak_window.lock();
    return w && w->has_window() && w->shortcut(key);
  };
  page->connected_servers = [weak_window] {
    auto w = weak_window.lock();
    return w && w->has_window() ? w->connected_servers() : std::vector<ConnectedServer>{};
  };
  page->on_open_tab = [both](const std::string& server_id, const std::string& url) {
    auto [w, p] = both();
    if (w && p && w->has_window()) w->open_on_server(p, server_id, url);
  };
  page->on_search = [weak_window] {
    auto w = weak_window.lock();
    if (w && w->has_window()) w->layout_search();
  };
  page->on_new_window = [both]() -> std::shared_ptr<Page> {
    auto [w, p] = both();
    if (!w || !p || !w->has_window()) return nullptr;
    return w->open_popup_tab(p);
  };
  page->on_reconnect = [both](bool home) {
    // Later: the old page is still inside its own command.
    post_to_ui([both, home] {
      // Locked again here, since the window or the page may have gone between the post and this
      // run.
      auto [w, p] = both();
      if (!w || !p || !w->has_window()) return;
      // Making the new page can throw, and this runs as a posted call with no caller to handle it,
      // so the error is shown to the user.
      try {
        if (!w->reconnect(p, home)) ui_backend().bell();
      } catch (const std::exception& error) {
        w->show_error_box(error.what());
      }
    });
  };
  page->on_close = [both] {
    auto [w, p] = both();
    if (!w || !p || !w->has_window()) return;
    // The whole tab closes, with all its history, even if the page is not the one under the
    // cursor.
    const int i = w->tab_of(p.get());
    if (i >= 0) w->close_tab(i);
  };
  page->on_edit_server = [both] {
    // Later, as Reload: the page is still inside its own command.
    post_to_ui([both] {
      auto [w, p] = both();
      if (!w || !p || !w->has_window()) return;
      try {
        w->edit_server(p->server().id);
      } catch (const std::exception& error) {
        w->show_error_box(error.what());
      }
    });
  };
}

void ClientWindow::watch_connection(const std::shared_ptr<Connection>& connection) {
  if (!connection) return;
  // The connection stores these callbacks, so a strong pointer to itself would keep it alive for
  // ever.
  std::weak_ptr<Connection> weak = connection;
  // The pages are looked up at the time of each event, so pages opened later on the same
  // connection are covered. The returned pointers also keep them alive while the handlers change
  // tabs.
  const auto pages_of = [](const std::shared_ptr<Connection>& session) {
    std::vector<std::shared_ptr<Page>> out;
    for (ClientWindow* w : detail::window_registry()) {
      if (!w->has_window()) continue;
      for (const Tab& tab : w->tabs_)
        for (const auto& page : tab.live_pages())
          if (page->connection() == session) out.push_back(page);
    }
    return out;
  };
  connection->on_app_stopped = [weak, pages_of](const std::string& app) {
    auto session = weak.lock();
    if (!session) return;
    // A stopped app counts as the home page only when it sits on the home socket and the session
    // has no home page set.
    const bool home = app == session->home_socket && session->home_page.empty();
    // The affected pages are collected first and told afterwards, as telling them can change their
    // state.
    std::vector<std::shared_ptr<Page>> hit;
    for (const auto& page : pages_of(session)) {
      const std::string address = page->address();
      if (address.empty() || address == "about:blank") continue;
      std::string origin;
      try {
        origin = parse_url(address).origin;
      } catch (const std::exception&) {
        continue;
      }
      // A page is affected if the origin of its present address maps to the stopped app's socket.
      // A page that merely used that app earlier is left alone.
      const auto origins = page->socket_origins();
      auto found = origins.find(origin);
      if (found == origins.end() || found->second.socket != app) continue;
      hit.push_back(page);
    }
    for (const auto& page : hit) {
      if (home)
        page->home_stopped();
      else
        page->show_error(app_stopped_text);
    }
  };
  connection->on_closed = [weak, pages_of](const std::string& message) {
    auto session = weak.lock();
    if (!session) return;
    for (const auto& page : pages_of(session)) page->session_ended(message);
    refresh_connected_all();
  };
  // Lost and made again: the cards and menus say so meanwhile (the server is
  // not connected: its apps cannot be searched), the pages say why on their
  // status line.
  connection->on_session_state = [weak, pages_of](const std::string& reason) {
    auto session = weak.lock();
    if (!session) return;
    for (const auto& page : pages_of(session)) page->session_state(reason);
    refresh_connected_all();
  };
}

// ---------------------------------------------------------------- open pages

bool ClientWindow::tabs_span_servers() const {
  // Only the pages under the cursors are compared, and tabs on the list are ignored. The pointer
  // stays valid because the tab holds the page.
  const std::string* first = nullptr;
  for (const Tab& tab : tabs_) {
    auto page = tab.cursor_page();
    if (!page) continue;
    if (!first) {
      first = &page->server().id;
    } else if (page->server().id != *first) {
      return true;
    }
  }
  return false;
}

bool ClientWindow::has_live_connection(const std::string& server_id) const {
  // Every live page counts, also those behind or ahead of a tab's cursor:
  // a hidden page still uses its session.
  for (ClientWindow* w : same_session_windows()) {
    for (const Tab& tab : w->tabs_) {
      for (const auto& page : tab.live_pages()) {
        auto connection = page->connection();
        // Neither readiness nor a window is asked for, so a page that is still connecting counts
        // once it has a connection.
        if (page->server().id == server_id && connection && !connection->closing) return true;
      }
    }
  }
  return false;
}

void ClientWindow::refresh_page_servers(const std::vector<Server>& servers) {
  for (ClientWindow* w : same_session_windows()) {
    bool changed = false;
    for (const Tab& tab : w->tabs_) {
      for (const auto& page : tab.live_pages()) {
        auto found = std::find_if(servers.begin(), servers.end(),
                                  [&](const Server& s) { return s.id == page->server().id; });
        // A page whose server is no longer in the list keeps the data it has.
        if (found == servers.end()) continue;
        // The encoded texts are compared, so a difference in whatever the list format writes
        // counts as a change, and pages with equal data are not touched.
        if (encode_server_list({page->server()}) != encode_server_list({*found})) {
          page->set_server(*found);
          changed = true;
        }
      }
    }
    if (changed) w->refresh_tabs();
  }
}

}  // namespace tc
