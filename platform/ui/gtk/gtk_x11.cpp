// The one thing done through X11 itself: placing a window. X11's headers
// define names (None, Window, Cursor) that the layer's headers use, so this
// file includes nothing of the layer.
#include <gdk/x11/gdkx.h>

namespace tc::ui::gtk {

bool x11_move_surface(GdkSurface* surface, int x, int y) {
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return false;
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  XMoveWindow(display, gdk_x11_surface_get_xid(surface), x, y);
  return true;
}

}  // namespace tc::ui::gtk
