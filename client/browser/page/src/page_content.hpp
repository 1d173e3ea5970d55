// What a page shows below its toolbar while no web page shows there.
#pragma once

#include "tc/browser.hpp"
#include "tc/ui/canvas.hpp"

namespace tc {

// The failure page, the home placeholder or the message page, whichever the
// page's state calls for (nothing while a web page shows).
void paint_page_content(ui::Canvas& canvas, const Browser& page, const ui::Rect& client, int dpi);

}  // namespace tc
