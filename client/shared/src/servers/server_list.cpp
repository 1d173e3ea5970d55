/*
 * Makes the small decisions behind the server list and its tabs: where a suggestion selection
 * moves, how servers sort, what the connection sentences say, which tab a digit opens and how a
 * label is cut to fit. The functions keep no state, so calls need no order. Text widths come from
 * the caller's measuring callbacks, and cuts are made in UTF-16 units without splitting a
 * surrogate pair.
 */
#include "tc/server_list.hpp"

#include <algorithm>
#include <climits>

#include "tc/text.hpp"

namespace tc {
namespace {

constexpr char16_t ellipsis = u'\u2026';

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::size_t code_points(const std::u16string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char16_t u) { return !is_low_surrogate(u); }));
}

void drop_last_code_point(std::u16string& text) {
  if (text.empty()) return;
  text.pop_back();
  if (!text.empty() && is_high_surrogate(text.back())) text.pop_back();
}

void trim_spaces(std::u16string& text) {
  while (!text.empty() && text.back() == u' ') text.pop_back();
}

int compare_bytes(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned bytes put non-ASCII text after ASCII whatever the sign of plain char.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

// Counts selectable rows only. With rows 0, 2 and 3 selectable, index 0 and delta 2 gives 3, and
// so does delta 5, because running off the end keeps the last hit; index 2 and delta -2 runs off
// the top and gives -1, no selection.
int move_suggestion_selection(const std::vector<EndpointSuggestion>& rows, int index, int delta) {
  if (index < 0 && delta < 0) return -1;
  // INT_MIN has no positive counterpart, so it must not reach the negation below.
  if (delta == 0 || delta == INT_MIN) return index;
  const int step = delta > 0 ? 1 : -1;
  int remaining = delta > 0 ? delta : -delta;
  int best = index;
  long long position = index < 0 ? 0 : static_cast<long long>(index) + step;
  for (;;) {
    if (position < 0) return -1;
    if (position >= static_cast<long long>(rows.size())) return best;
    if (rows[static_cast<std::size_t>(position)].selectable()) {
      best = static_cast<int>(position);
      if (--remaining == 0) return best;
    }
    position += step;
  }
}

bool server_less(const std::string& id_a, const std::string& name_a, const std::string& id_b,
                 const std::string& name_b) {
  const bool a_is_this_pc = id_a == this_pc_server_id;
  const bool b_is_this_pc = id_b == this_pc_server_id;
  if (a_is_this_pc != b_is_this_pc) return a_is_this_pc;
  const int names = compare_bytes(ascii_lowercase(name_a), ascii_lowercase(name_b));
  if (names != 0) return names < 0;
  // The id breaks ties between names that differ only in ASCII case, so servers with distinct ids
  // keep one fixed order.
  return compare_bytes(id_a, id_b) < 0;
}

std::string connection_status_text(int tabs) {
  if (tabs <= 0) return "Connected";
  return "Connected, " + std::to_string(tabs) + (tabs == 1 ? " tab open" : " tabs open");
}

std::string close_connection_text(int tabs, bool ends_connection) {
  return close_connection_text(tabs, 0, ends_connection);
}

std::string close_connection_text(int tabs, int other_tabs, bool ends_connection) {
  const auto count = [](int n) { return std::to_string(n) + (n == 1 ? " tab" : " tabs"); };
  std::string text = "This closes ";
  if (other_tabs <= 0) text += count(tabs);
  else if (tabs <= 0) text += "its pages in " + count(other_tabs);
  else text += count(tabs) + " and its pages in " + std::to_string(other_tabs) + (other_tabs == 1 ? " other tab" : " other tabs");
  return text + (ends_connection ? " and ends the SSH connection." : ".");
}

int tab_for_digit(unsigned digit, unsigned tab_count) {
  const int count = static_cast<int>(tab_count);
  if (digit < 1 || digit > 9 || count <= 0) return -1;
  // Digit 9 means the last tab: with 12 tabs it gives 11, while digit 4 with 3 tabs gives -1.
  if (digit == 9) return count - 1;
  return count >= static_cast<int>(digit) ? static_cast<int>(digit) - 1 : -1;
}

FittedLabel fit_label(const std::u16string& name, const std::u16string& detail, int width, int gap,
                      const TextMeasure& measure_name, const TextMeasure& measure_detail) {
  // The detail gets what the name leaves, but at least a third: width 300, name 250 and gap 10
  // give max(50, 100) - 10 = 90.
  const int budget = std::max(width - measure_name(name), width / 3) - gap;
  std::u16string detail_text = u"(" + detail + u")";
  std::u16string working = detail;
  while (measure_detail(detail_text) > budget && !working.empty() && code_points(working) >= 2) {
    drop_last_code_point(working);
    trim_spaces(working);
    detail_text = u"(" + working + ellipsis + u")";
  }

  const int name_budget = width - (gap + measure_detail(detail_text));
  std::u16string shown = name;
  for (;;) {
    if (measure_name(shown) <= name_budget) return {shown, detail_text};
    // Below five code points the name is not cut further; the full name comes back without the
    // detail, even if it is still too wide.
    if (shown.empty() || code_points(shown) < 5) return {name, u""};
    if (shown.back() == ellipsis) {
      // Removes the old ellipsis and the unit before it, so the text shrinks on each pass; the
      // check above ensures that both exist.
      shown.resize(shown.size() - 2);
    } else {
      shown.pop_back();
    }
    if (!shown.empty() && is_high_surrogate(shown.back())) shown.pop_back();
    trim_spaces(shown);
    shown.push_back(ellipsis);
  }
}

}  // namespace tc
