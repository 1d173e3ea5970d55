// Small decisions of the client window kept apart from its drawing: moving the
// selection over suggestion rows, the server list order, the texts about a
// connection's tabs, Ctrl+digit tab choice and fitting a "name (detail)" label.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tc/endpoint_entries.hpp"

namespace tc {

inline constexpr char this_pc_server_id[] = "{00000000-0000-4000-8000-000000000001}";

// The selection after moving delta selectable rows from index (-1: none).
// Header rows are skipped; running past the end stops on the last selectable
// row reached, running before the first row gives -1.
int move_suggestion_selection(const std::vector<EndpointSuggestion>& rows, int index, int delta);

// This PC first, then by name ignoring ASCII case, then by identifier.
bool server_less(const std::string& id_a, const std::string& name_a, const std::string& id_b,
                 const std::string& name_b);

// "Connected" or "Connected, 3 tabs open".
std::string connection_status_text(int tabs);
// What a server whose lost SSH connection is being made again shows.
inline constexpr char reconnecting_text[] = "Reconnecting…";
// "This closes 3 tabs and ends the SSH connection." or "This closes 1 tab.".
std::string close_connection_text(int tabs, bool ends_connection);
// The same where other tabs, which show pages of other servers or the list
// too, lose that server's pages and stay: "This closes its pages in 1 tab.",
// "This closes 1 tab and its pages in 2 other tabs and ends the SSH connection.".
std::string close_connection_text(int tabs, int other_tabs, bool ends_connection);

// The tab index for Ctrl+digit (9: the last tab), or -1.
int tab_for_digit(unsigned digit, unsigned tab_count);

struct FittedLabel {
  std::u16string name;
  std::u16string detail;  // "(detail)" possibly shortened, or empty: draw the name alone
};

// Measures a text in device pixels in the font it will be drawn in.
using TextMeasure = std::function<int(const std::u16string&)>;

// Fits a name and a parenthesised detail side by side, with gap pixels
// between them, into width pixels. The detail gets at least a third of the
// width and is shortened first (never below one character and the ellipsis);
// the name then gives way down to three characters and the ellipsis, below
// which it is shown whole without the detail.
FittedLabel fit_label(const std::u16string& name, const std::u16string& detail, int width, int gap,
                      const TextMeasure& measure_name, const TextMeasure& measure_detail);

}  // namespace tc
