// The drop-down list of a server's web apps ("Server Apps") under a text
// box: the endpoints of one or more connected servers, filtered by the typed
// words, grouped under header rows, each row with the app's icon, label,
// address and server name. Choosing a row hands it to the owner.
//
// UI thread only. The list follows its sources' endpoint and icon changes
// while it is active, through the connections' observer maps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/endpoint_entries.hpp"
#include "tc/ui/backend.hpp"
#include "tc/ui/canvas.hpp"
#include "tc/ui/view.hpp"

namespace tc {

class BrowserConnection;

// One connected server whose web apps the list offers.
struct EndpointSuggestionSource {
  std::string server_id;
  std::string server_name;  // shown at the right of its rows; empty for none
  std::string group;        // header above its rows; empty for none
  std::shared_ptr<BrowserConnection> connection;  // none: no rows
};

// Lengths at 96 dpi.
inline constexpr int suggestion_item_height = 46;
inline constexpr int suggestion_header_height = 26;
inline constexpr int suggestion_rows_shown = 8;  // the content shows at most 8 item rows' height
inline constexpr int suggestion_padding = 6;     // above the first and below the last row
inline constexpr int suggestion_gap = 4;         // between the text box and the popup
inline constexpr int suggestion_icon_size = 20;
inline constexpr char other_servers_group[] = "Other connected servers";

int suggestion_row_height(const EndpointSuggestion& row, int dpi);

// Where the popup goes, in the root window's coordinates, and the first row
// it shows.
struct SuggestionPlacement {
  ui::Rect rect;
  int top = 0;
};

// The popup under `box` (the text box, root coordinates) in a root window
// `root_width` wide: as wide as the box, at least 400 and at most the root
// width less 16, 8 from the root's edges, at most 8 item rows high, and
// scrolled from `top` just enough to show the selected row (and the header
// right above it when the selection came from below).
SuggestionPlacement place_suggestions(const std::vector<EndpointSuggestion>& rows, int top, int selection,
                                      const ui::Rect& box, int root_width, int dpi);

class EndpointSuggestionList {
 public:
  EndpointSuggestionList();
  ~EndpointSuggestionList();
  EndpointSuggestionList(const EndpointSuggestionList&) = delete;
  EndpointSuggestionList& operator=(const EndpointSuggestionList&) = delete;

  // The text box: a view and its rectangle in that view's coordinates.
  ui::View* anchor = nullptr;
  ui::Rect anchor_rect;
  std::function<std::vector<EndpointSuggestionSource>()> sources_provider;
  std::function<void(const EndpointSuggestion&)> on_choose;

  bool active = false;
  bool require_query = false;
  std::optional<std::string> query;
  int selection = -1;
  int top = 0;
  std::vector<EndpointSuggestionSource> sources;
  std::vector<EndpointSuggestion> rows;
  // Decoded icons by server id, a line feed and EndpointEntry::key.
  std::map<std::string, std::vector<std::uint8_t>> icon_pixels;
  SuggestionPlacement placement;  // the last one shown

  void begin(bool require_query_now);
  void refresh();
  void filter(const std::string& text);
  void update_popup();
  bool move_selection(int delta);
  bool choose_selected();
  void choose(int index);
  void hide();
  void close();
  bool visible() const;
  std::shared_ptr<BrowserConnection> connection_of(const std::string& server_id) const;
  ui::Popup* popup() const noexcept { return popup_.get(); }

  // The popup's side (its view calls these).
  void paint(ui::Canvas& canvas, const ui::Rect& client, int dpi);
  int row_at(int y, int dpi) const;  // -1 for none
  void hover(int row);
  void wheel(int delta);

 private:
  class RowsView;
  void observe();
  void unobserve();
  void hide_popup();
  void repaint();
  ui::Window* anchor_window() const;

  std::unique_ptr<ui::Popup> popup_;
  ui::Window* popup_owner_ = nullptr;
  RowsView* rows_view_ = nullptr;
  std::vector<std::weak_ptr<BrowserConnection>> observed_;
};

}  // namespace tc
