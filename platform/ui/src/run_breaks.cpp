#include "tc/ui/run_breaks.hpp"

#include <glib.h>

#include <cstring>
#include <vector>

namespace tc::ui {
namespace {

bool blank(char c) { return c == ' ' || c == '\n' || c == '\t'; }

// Letters, digits and the marks that end a word leave no place to break.
bool plain(char c) { return g_ascii_isalnum(c) || std::strchr(".,;:!?'\"", c) != nullptr; }

int width_of(PangoLayout* scratch, const std::string& text) {
  pango_layout_set_attributes(scratch, nullptr);
  pango_layout_set_width(scratch, -1);
  pango_layout_set_text(scratch, text.data(), static_cast<int>(text.size()));
  PangoRectangle logical;
  pango_layout_get_extents(scratch, nullptr, &logical);
  return logical.width;
}

void keep_whole(PangoAttrList* attributes, std::size_t start, std::size_t end) {
  PangoAttribute* whole = pango_attr_allow_breaks_new(FALSE);
  whole->start_index = static_cast<guint>(start);
  whole->end_index = static_cast<guint>(end);
  pango_attr_list_insert(attributes, whole);
}

// The pieces of a run cut between characters where a line of `width` is full.
std::vector<std::string> cut_where_full(PangoLayout* scratch, const std::string& run, int width) {
  pango_layout_set_attributes(scratch, nullptr);
  pango_layout_set_text(scratch, run.data(), static_cast<int>(run.size()));
  pango_layout_set_width(scratch, width);
  pango_layout_set_wrap(scratch, PANGO_WRAP_CHAR);
  std::vector<std::string> pieces;
  for (GSList* line = pango_layout_get_lines_readonly(scratch); line; line = line->next) {
    const auto* shown = static_cast<const PangoLayoutLine*>(line->data);
    if (shown->length > 0)
      pieces.push_back(run.substr(static_cast<std::size_t>(shown->start_index), static_cast<std::size_t>(shown->length)));
  }
  if (pieces.empty()) pieces.push_back(run);
  return pieces;
}

}  // namespace

std::string keep_runs_whole(PangoLayout* scratch, const std::string& text, int width, PangoAttrList* attributes) {
  if (width <= 0 || (text.find('\n') == std::string::npos && width_of(scratch, text) <= width)) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0; start < text.size();) {
    if (blank(text[start])) {
      out += text[start++];
      continue;
    }
    std::size_t end = start;
    bool breakable = false;
    for (; end < text.size() && !blank(text[end]); ++end) breakable = breakable || !plain(text[end]);
    const std::string run = text.substr(start, end - start);
    start = end;
    if (!breakable) {
      out += run;
      continue;
    }
    if (width_of(scratch, run) <= width) {
      keep_whole(attributes, out.size(), out.size() + run.size());
      out += run;
      continue;
    }
    // On lines of its own: the space before it ends the line before. Each
    // piece is kept whole, so that the line breaking, finding no place to
    // break in it, cuts it between two pieces alone.
    if (!out.empty() && out.back() == ' ') out.back() = '\n';
    for (const std::string& piece : cut_where_full(scratch, run, width)) {
      keep_whole(attributes, out.size(), out.size() + piece.size());
      out += piece;
    }
  }
  return out;
}

}  // namespace tc::ui
