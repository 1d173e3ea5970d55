// The failure page's drawing, shared by the page's view and its buttons.
#pragma once

#include "tc/browser.hpp"
#include "tc/ui/canvas.hpp"
#include "tc/ui/view.hpp"

namespace tc {

// Where the failure page's parts go in the content area below the toolbar.
struct FailureLayout {
  ui::Rect glyph, title, text, reload, edit;  // edit is empty without Edit Server
};
FailureLayout failure_layout(const PageFailure& failure, const ui::Rect& content, int dpi);

void paint_failure_page(ui::Canvas& canvas, const PageFailure& failure, const ui::Rect& content, int dpi);
// Reload is the accent button, Edit Server the plain one beside it.
void paint_failure_button(ui::Canvas& canvas, const ui::Button& button, bool primary);

}  // namespace tc
