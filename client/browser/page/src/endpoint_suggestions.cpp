/*
 * Runs the popup list of server apps under the address box, and the page's side of it. begin() or
 * refresh() gathers the sources, subscribes to their connections and requests icons;
 * update_popup() then builds the rows, corrects the selection and places the popup. Painting and
 * hit testing both walk the rows from the same top with the same heights, so they have to change
 * together. Choosing a row winds the list down first and then hands a copy to the callback, which
 * opens the address in this page or in a tab for another server.
 */
#include "tc/endpoint_suggestions.hpp"

#include <algorithm>

#include "page_internal.hpp"
#include "tc/browser.hpp"
#include "tc/endpoint_icons.hpp"
#include "tc/server_list.hpp"
#include "tc/text.hpp"
#include "tc/toolbar_glyphs.hpp"
#include "tc/ui.hpp"

namespace tc {

// Placement, painting and row_at all measure rows here; a height that differed in one of them
// would make clicks land on the wrong row.
int suggestion_row_height(const EndpointSuggestion& row, int dpi) {
  return ui::scale(row.selectable() ? suggestion_item_height : suggestion_header_height, dpi);
}

// Works without touching the popup: it returns the rectangle in root coordinates together with the
// corrected first row, which the caller must store back.
SuggestionPlacement place_suggestions(const std::vector<EndpointSuggestion>& rows, int top, int selection,
                                      const ui::Rect& box, int root_width, int dpi) {
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  const int count = static_cast<int>(rows.size());
  // At least 400 wide or as wide as the box, yet within a margin of 8 on both sides. Unscaled, a
  // box at 700 with width 300 in a root of 1000 gives width 400 and x = min(700, 592) = 592, so
  // the popup ends at 992.
  const int width = std::max(0, std::min(std::max(s(400), box.width()), root_width - s(16)));
  const int x = std::max(s(8), std::min(box.left, root_width - s(8) - width));
  const int limit = s(suggestion_rows_shown * suggestion_item_height);
  const auto height_of = [&](int i) { return suggestion_row_height(rows[static_cast<std::size_t>(i)], dpi); };

  // The first row from which everything left fits.
  int max_top = 0;
  // Adds heights from the last row upwards. With five rows of 50 and a limit of 150, rows 4, 3 and
  // 2 fit and row 1 makes 200, so max_top is 2. If everything fits it stays 0 and the list can't
  // scroll.
  for (int i = count - 1, remaining = 0; i >= 0; --i) {
    remaining += height_of(i);
    if (remaining > limit) {
      max_top = i + 1;
      break;
    }
  }
  top = std::clamp(top, 0, max_top);

  if (selection >= 0 && selection < count) {
    // A selection above the view becomes the first row, or the second when a header sits right
    // above it, so the group's title scrolls into view too.
    if (selection < top) top = selection > 0 && !rows[static_cast<std::size_t>(selection - 1)].selectable()
                                   ? selection - 1
                                   : selection;
    // Height from the first shown row through the selected one. The loop below advances top until
    // that fits, and stops at the selection itself even if that row alone is too tall.
    const auto span = [&] {
      int total = 0;
      for (int i = top; i <= selection; ++i) total += height_of(i);
      return total;
    };
    while (top < selection && span() > limit) ++top;
  }
  int total = 0;
  for (int i = 0; i < count; ++i) total += height_of(i);
  const int height = std::min(limit, total) + 2 * s(suggestion_padding);
  const int y = box.bottom + s(suggestion_gap);
  return {{x, y, x + width, y + height}, top};
}

// ---------------------------------------------------------------- popup view

class EndpointSuggestionList::RowsView final : public ui::View {
 public:
  explicit RowsView(EndpointSuggestionList& list) : list_(list) {}
  void paint(ui::Canvas& canvas) override { list_.paint(canvas, local_bounds(), dpi()); }
  bool on_mouse(const ui::MouseEvent& event) override {
    using Kind = ui::MouseEvent::Kind;
    switch (event.kind) {
      case Kind::Move: list_.hover(list_.row_at(event.position.y, dpi())); return true;
      case Kind::Up:
        if (event.button == ui::MouseButton::Left) {
          if (const int row = list_.row_at(event.position.y, dpi()); row >= 0) list_.choose(row);
        }
        return true;
      case Kind::Wheel: list_.wheel(event.wheel_delta); return true;
      default: return true;
    }
  }

 private:
  // Without a host there is no dpi to ask for, so 96 stands in.
  int dpi() const { return host() ? host()->dpi() : 96; }
  EndpointSuggestionList& list_;
};

// ---------------------------------------------------------------- list

EndpointSuggestionList::EndpointSuggestionList() = default;

// The observers registered on the connections capture this, so they have to be removed before the
// list goes.
EndpointSuggestionList::~EndpointSuggestionList() { close(); }

void EndpointSuggestionList::begin(bool require_query_now) {
  active = true;
  // When set, update_popup keeps the popup hidden until filter() brings text that is not blank.
  require_query = require_query_now;
  query.reset();
  selection = -1;
  top = 0;
  icon_pixels.clear();
  refresh();
}

void EndpointSuggestionList::refresh() {
  if (!active) return;
  sources = sources_provider ? sources_provider() : std::vector<EndpointSuggestionSource>{};
  // Subscribes before the icons are requested, so an answer arriving within the loop already
  // reaches this list.
  observe();
  // A copy: an icon answer may arrive within the call and refresh again.
  const auto current = sources;
  for (const auto& source : current) {
    if (!source.connection) continue;
    for (const EndpointEntry& entry : endpoint_entries(source.connection->endpoint_records()))
      load_endpoint_icon(source.connection, entry);
  }
  update_popup();
}

void EndpointSuggestionList::filter(const std::string& text) {
  query = text;
  // Typed text preselects the first row, which update_popup moves on if it is a header. Blank text
  // selects nothing.
  selection = trim(text).empty() ? -1 : 0;
  update_popup();
}

ui::Window* EndpointSuggestionList::anchor_window() const { return window_of(anchor); }

void EndpointSuggestionList::update_popup() {
  if (!active || !anchor || !anchor->drawn()) return hide_popup();
  std::vector<EndpointGroup> groups;
  for (const auto& source : sources) {
    EndpointGroup group;
    group.server_id = source.server_id;
    group.server_name = source.server_name;
    group.title = source.group;
    if (source.connection) group.entries = endpoint_entries(source.connection->endpoint_records());
    groups.push_back(std::move(group));
  }
  rows = endpoint_suggestions(groups, query);
  if (require_query && (!query || trim(*query).empty())) return hide_popup();
  if (rows.empty()) return hide_popup();

  const int count = static_cast<int>(rows.size());
  // The rows were just rebuilt, so the old index may lie past the end or on a header. It is pulled
  // back to the last row, then moved to a selectable one, and dropped if that finds none.
  if (selection >= count) selection = count - 1;
  if (selection >= 0 && !rows[static_cast<std::size_t>(selection)].selectable())
    selection = move_suggestion_selection(rows, selection, 1);
  if (selection >= 0 && !rows[static_cast<std::size_t>(selection)].selectable()) selection = -1;

  ui::Window* window = anchor_window();
  if (!window) return hide_popup();
  // A popup belongs to the window it was created for, so an anchor in another window needs a new
  // one. rows_view_ points into the old popup and must be cleared with it.
  if (popup_ && popup_owner_ != window) {
    popup_.reset();
    rows_view_ = nullptr;
  }
  if (!popup_) {
    try {
      popup_ = ui_backend().create_popup(*window);
    } catch (const std::exception&) {
      popup_.reset();
    }
    if (!popup_) return;  // nothing shown; tried again at the next update
    popup_owner_ = window;
    popup_->root().set_accessible_name("Server Apps");
    rows_view_ = &popup_->root().emplace_child<RowsView>(*this);
  }
  const int dpi = anchor->host()->dpi();
  // anchor_rect is in the anchor's own coordinates, while placement works in those of the host.
  const ui::Point origin = anchor->to_host({anchor_rect.left, anchor_rect.top});
  const ui::Rect box = ui::Rect::from_size(origin.x, origin.y, anchor_rect.width(), anchor_rect.height());
  placement = place_suggestions(rows, top, selection, box, window->client_size().width, dpi);
  // Keeps the clamped value, so painting, hit testing and the next wheel step start from the row
  // really shown first.
  top = placement.top;
  const ui::Rect& r = placement.rect;
  rows_view_->set_bounds({0, 0, r.width(), r.height()});
  // The popup hangs under the anchor: give it the popup's own left and width.
  popup_->show({r.left, box.top, r.right, r.top}, {r.width(), r.height()});
  repaint();
}

bool EndpointSuggestionList::move_selection(int delta) {
  if (!visible() || rows.empty()) return false;
  selection = move_suggestion_selection(rows, selection, delta);
  update_popup();
  return true;
}

// False means nothing was chosen: the popup is hidden, no row is selected, or the row is a header.
bool EndpointSuggestionList::choose_selected() {
  if (!visible() || selection < 0 || selection >= static_cast<int>(rows.size()) ||
      !rows[static_cast<std::size_t>(selection)].selectable())
    return false;
  choose(selection);
  return true;
}

void EndpointSuggestionList::choose(int index) {
  if (index < 0 || index >= static_cast<int>(rows.size()) || !rows[static_cast<std::size_t>(index)].selectable())
    return;
  // Copies: the callback may rebuild or replace the list.
  const EndpointSuggestion row = rows[static_cast<std::size_t>(index)];
  const auto callback = on_choose;
  // The list is fully wound down before the callback runs, so a begin() made from the callback is
  // not undone afterwards.
  active = false;
  unobserve();
  hide_popup();
  if (callback) callback(row);
}

// Keeps the popup object for the next begin(); close() destroys it as well.
void EndpointSuggestionList::hide() {
  active = false;
  unobserve();
  hide_popup();
}

void EndpointSuggestionList::close() {
  active = false;
  unobserve();
  hide_popup();
  rows_view_ = nullptr;
  popup_.reset();
  popup_owner_ = nullptr;
}

bool EndpointSuggestionList::visible() const { return popup_ && popup_->is_visible(); }

// Null both for an unknown server and for a source that has no connection.
std::shared_ptr<BrowserConnection> EndpointSuggestionList::connection_of(const std::string& server_id) const {
  for (const auto& source : sources)
    if (source.server_id == server_id) return source.connection;
  return nullptr;
}

void EndpointSuggestionList::hide_popup() {
  if (popup_) popup_->hide();
}

void EndpointSuggestionList::repaint() {
  if (rows_view_) rows_view_->invalidate();
}

void EndpointSuggestionList::observe() {
  // Drops the earlier subscriptions first, as the new sources may no longer include those
  // connections.
  unobserve();
  for (const auto& source : sources) {
    if (!source.connection) continue;
    source.connection->endpoint_observers[this] = [this] { refresh(); };
    // New icons change neither rows nor layout, so dropping the decoded pixels and repainting is
    // enough.
    source.connection->endpoint_icon_observers[this] = [this] {
      icon_pixels.clear();
      repaint();
    };
    observed_.push_back(source.connection);
  }
}

// Connections that are already gone took their observer maps with them, so only live ones are
// visited.
void EndpointSuggestionList::unobserve() {
  for (const auto& weak : observed_) {
    if (auto connection = weak.lock()) {
      connection->endpoint_observers.erase(this);
      connection->endpoint_icon_observers.erase(this);
    }
  }
  observed_.clear();
}

// ---------------------------------------------------------------- drawing and input

void EndpointSuggestionList::paint(ui::Canvas& canvas, const ui::Rect& client, int dpi) {
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  canvas.fill_rect(client, theme_color(ThemeColor::Surface));
  const ui::Font title_font = ui::Font::pixels(13, 600, dpi);
  const ui::Font detail_font = ui::Font::pixels(11, 400, dpi);
  const ui::Font server_font = ui::Font::pixels(11, 500, dpi);
  const ui::Font header_font = ui::Font::pixels(11, 600, dpi);
  const ui::Color secondary = theme_color(ThemeColor::SecondaryText);
  const int item = s(suggestion_item_height);
  const int icon = s(suggestion_icon_size);
  int y = s(suggestion_padding);
  // top can be negative here, because wheel() changes it and update_popup may return before
  // clamping it.
  for (int i = std::max(0, top); i < static_cast<int>(rows.size()) && y < client.bottom; ++i) {
    const EndpointSuggestion& row = rows[static_cast<std::size_t>(i)];
    if (!row.selectable()) {
      canvas.draw_text(row.header, {s(16), y + s(8), client.right - s(16), y + s(26)}, header_font, secondary,
                       ui::text::single_line | ui::text::end_ellipsis);
      y += suggestion_row_height(row, dpi);
      continue;
    }
    ui::Color background = theme_color(ThemeColor::Surface);
    if (i == selection) {
      background = theme_color(ThemeColor::AccentTint);
      canvas.rounded_rect({s(6), y + s(1), client.right - s(6), y + item - s(1)}, s(8), background,
                          ui::Pen{background, 1});
    }
    const ui::Rect square = ui::Rect::from_size(s(16), y + (item - icon) / 2, icon, icon);
    bool drawn = false;
    if (const auto connection = connection_of(row.server_id)) {
      const std::string key = row.entry.key();
      if (const auto png = connection->endpoint_icons.find(key); png != connection->endpoint_icons.end()) {
        // The server id is part of the cache key, since two servers can have entries with the same
        // key.
        auto& pixels = icon_pixels[row.server_id + "\n" + key];
        if (pixels.empty()) pixels = decode_icon_png(png->second, icon);
        // A PNG that does not decode leaves the square empty (tried again next paint).
        if (!pixels.empty()) draw_icon(canvas, square, pixels, icon, background);
        drawn = true;
      }
    }
    // The globe stands for an entry without a stored icon.
    if (!drawn) draw_toolbar_glyph(canvas, square.left, square.top, icon, GlyphGlobe, secondary);

    // The right edge for label and address moves left when a server name is shown. Unscaled, a
    // client width of 400 gives 384; a name 100 wide then takes 284 to 384, and the text ends at
    // 272.
    int right = client.right - s(6) - s(10);
    if (!row.server_name.empty()) {
      const int width = std::min(s(160), ui::measure_text(row.server_name, server_font).width);
      const ui::Rect name{right - width, y, right, y + item};
      canvas.draw_text(row.server_name, name, server_font, secondary,
                       ui::text::single_line | ui::text::end_ellipsis | ui::text::vcenter | ui::text::right);
      right = name.left - s(12);
    }
    canvas.draw_text(row.entry.label, {s(48), y + s(6), right, y + s(26)}, title_font, theme_color(ThemeColor::Text),
                     ui::text::single_line | ui::text::end_ellipsis);
    canvas.draw_text(row.entry.display, {s(48), y + s(25), right, y + item - s(4)}, detail_font, secondary,
                     ui::text::single_line | ui::text::path_ellipsis);
    y += item;
  }
}

// Subtracts the padding and then each row's height until y turns negative. With a header of 30
// followed by items of 50, a y of 45 below the padding leaves 15 after the header and falls in row
// 1. The padding above and the space below the last row give -1.
int EndpointSuggestionList::row_at(int y, int dpi) const {
  y -= ui::scale(suggestion_padding, dpi);
  if (y < 0) return -1;
  for (int i = std::max(0, top); i < static_cast<int>(rows.size()); ++i) {
    y -= suggestion_row_height(rows[static_cast<std::size_t>(i)], dpi);
    if (y < 0) return i;
  }
  return -1;
}

void EndpointSuggestionList::hover(int row) {
  // Over a header or outside the rows the previous selection stays. Only a repaint follows, not
  // update_popup, so hovering never scrolls the list under the pointer.
  if (row < 0 || row >= static_cast<int>(rows.size()) || !rows[static_cast<std::size_t>(row)].selectable() ||
      row == selection)
    return;
  selection = row;
  repaint();
}

void EndpointSuggestionList::wheel(int delta) {
  // A positive delta scrolls up: 240 takes top from 5 to 3. Overshoot at either end is clamped in
  // update_popup.
  top -= delta / 120;
  // Scrolling must not be pulled back to the selection.
  const int kept = selection;
  selection = -1;
  update_popup();
  selection = kept;
  repaint();
}

// ---------------------------------------------------------------- the page's list

std::vector<EndpointSuggestionSource> Browser::suggestion_sources() {
  std::vector<EndpointSuggestionSource> out;
  if (!connection) return out;
  // The page's own server comes first, with no name and no group title.
  out.push_back({server.id, {}, {}, connection});
  if (connected_servers) {
    for (auto source : connected_servers()) {
      // The own server is already in the list, and a source without a connection has no entries to
      // offer.
      if (source.server_id == server.id || !source.connection) continue;
      source.group = other_servers_group;
      out.push_back(std::move(source));
    }
  }
  return out;
}

void Browser::begin_suggestions() {
  if (!window || !connection || connecting || !address_box || !address_box->focused()) return;
  // The anchor and its rectangle must be set before begin(), which places the popup at once.
  suggestions.anchor = window;
  suggestions.anchor_rect = address_rect;
  suggestions.begin(clear_on_focus);
}

void Browser::hide_suggestions() { suggestions.hide(); }

void Browser::place_suggestions() {
  suggestions.anchor_rect = address_rect;
  // Moves the popup along with the address box. Once the box has lost focus the list ends instead.
  if (address_box && address_box->focused())
    suggestions.update_popup();
  else
    suggestions.hide();
}

void Browser::suggestion_chosen(const EndpointSuggestion& row) {
  if (row.server_id != server.id) {
    // Posted with a weak pointer, so a page that is gone by then is not kept alive for it. The row
    // is captured by value because the caller's copy ends with this call.
    post_to_page(weak_from_this(), [row](Browser& p) {
      if (p.on_open_tab) p.on_open_tab(row.server_id, row.entry.url);
    });
    return;
  }
  // As if the address had been typed and confirmed.
  if (on_home) on_home();
  if (address_box) address_box->set_text(row.entry.url);
  navigate(row.entry.url);
  if (webview && window) webview->focus();
}

}  // namespace tc
