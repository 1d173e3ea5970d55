// The work area of a GTK window's monitor, read through X11. Kept apart
// because X11's headers define names (Window, Cursor) the UI layer uses.
#pragma once

#include <gtk/gtk.h>

namespace tc::vurur {

// The work area (screen coordinates) of the monitor that shows the window,
// or of the display's first monitor; false off X11 or without a monitor.
bool x11_work_area(GtkWindow* window, int& x, int& y, int& width, int& height);

}  // namespace tc::vurur
