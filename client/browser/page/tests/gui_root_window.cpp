// The display's root window for the screen grabs of the page's gui tests:
// popups are windows of their own, shown over the page only on the screen.
#include <gdk/x11/gdkx.h>

unsigned long root_window_id() { return gdk_x11_display_get_xrootwindow(gdk_display_get_default()); }
