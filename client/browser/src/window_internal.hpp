// What the client window's source files share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tc/client_window.hpp"
#include "tc/ui/canvas.hpp"
#include "tc/ui/view.hpp"

namespace tc::detail {

std::vector<ClientWindow*>& window_registry();
std::vector<std::shared_ptr<ClientWindow>>& open_window_references();

// A card's second line: how the server is reached (port unless 22 or 0).
std::string card_detail(const Server& server);

// The window's fonts, at its dpi: 10 pt, 9 pt, 12 pt semibold, 10 pt semibold.
struct WindowFonts {
  ui::Font regular, detail, title, bold;
  explicit WindowFonts(int dpi)
      : regular(ui::Font::points(10, 400, dpi)),
        detail(ui::Font::points(9, 400, dpi)),
        title(ui::Font::points(12, 600, dpi)),
        bold(ui::Font::points(10, 600, dpi)) {}
};

// The window's plain text button, for pages drawn over the window.
void paint_plain_button(ui::Canvas& canvas, const ui::Button& button, bool cues);

}  // namespace tc::detail
