// Where the grant window opens: centred on the work area of its monitor.
#pragma once

#include "tc/ui/backend.hpp"

namespace tc::vurur {

// Centres the shown window on the work area of the monitor it is on. Only
// X11 lets a program place its windows; elsewhere, and for windows of the
// headless backend, the desktop places it.
void place_on_work_area(ui::Window& window);

}  // namespace tc::vurur
