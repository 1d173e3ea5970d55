// What a page shows below its toolbar while no web page shows there: the
// failure page, the home placeholder that offers to start Tovel Dunes, or
// the message page with the server's name and the page's status.
#include "page_content.hpp"

#include <algorithm>
#include <string>

#include "page_failures.hpp"
#include "tc/page_rules.hpp"
#include "tc/ui.hpp"

namespace tc {

namespace {

ui::Color color(ThemeColor role) { return theme_color(role); }

}  // namespace

void paint_page_content(ui::Canvas& canvas, const Browser& page, const ui::Rect& client, int dpi) {
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  const ui::Font font = ui::Font::points(10, 400, dpi);
  if (page.awaiting_other_app() && !page.shown_failure && !page.opening_address() && !page.page_dialog) {
    // An empty page, as the new app's own page starts.
    canvas.fill_rect(page.content_rect(), ui::Color::rgb(0xffffff));
  } else if (page.shown_failure) {
    paint_failure_page(canvas, *page.shown_failure, page.content_rect(), dpi);
  } else if (page.home_placeholder) {
    const int cy = (s(toolbar_height) + client.bottom) / 2;
    const int cx = client.right / 2;
    const auto line = [&](const std::string& text, int top, int height, int size, int weight, ThemeColor role) {
      canvas.draw_text(text, {s(32), top, std::max(s(32), client.right - s(32)), top + s(height)},
                       ui::Font::pixels(size, weight, dpi), color(role), ui::text::center | ui::text::word_break);
    };
    canvas.rounded_rect({cx - s(25), cy - s(118), cx + s(25), cy - s(80)}, s(6), std::nullopt,
                        ui::Pen{color(ThemeColor::SecondaryText), s(3)});
    line(">_", cy - s(115), 32, 22, 600, ThemeColor::SecondaryText);
    line(page.installing_home ? "Installing Tovel Dunes" : "Start Tovel Dunes", cy - s(42), 36, 24, 600,
         ThemeColor::Text);
    line(home_placeholder_text(page.server.name, page.installing_home), cy, 40, 14, 400, ThemeColor::SecondaryText);
    if (!page.home_message.empty()) line(page.home_message, cy + s(104), 120, 12, 400, ThemeColor::Error);
  } else if ((page.address.empty() && page.target_url.empty()) || page.opening_address()) {
    // An address being opened is still coming until its page has drawn,
    // loaded or not.
    const std::string status = page.opening_address() && page.status.empty() ? loading_text : page.status;
    std::string text = page.server.name + "\n\n" + status;
    if (page.ready && !page.opening_address())
      text += "\n\nYou can enter a URL or port above, or choose Home to try Tovel Dunes again.";
    const ui::Rect area{client.left + s(64), client.top + s(120), client.right - s(64), client.bottom - s(80)};
    if (!area.empty())
      canvas.draw_text(text, area, font, color(ThemeColor::SecondaryText), ui::text::center | ui::text::word_break);
  }
}

}  // namespace tc
