// What is done through X11 itself: placing a window, and the windows of other
// programs that dialogs sit over. X11's headers define names (None, Window,
// Cursor) that the layer's headers use, so this file includes nothing of the
// layer.
#include <gdk/x11/gdkx.h>

#include <algorithm>
#include <cstring>

namespace tc::ui::gtk {
namespace {

// Dialogs go only over windows of this application (its class names it), so
// a handle that names any other program's window places nothing.
bool owner_window_found(Display* display, unsigned long owner, XWindowAttributes& attributes) {
  if (XGetWindowAttributes(display, owner, &attributes) == 0) return false;
  XClassHint hint{};
  if (XGetClassHint(display, owner, &hint) == 0) return false;
  const char* program = g_get_prgname();
  const bool ours = hint.res_name && program && std::strcmp(hint.res_name, program) == 0;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return ours;
}

}  // namespace

bool x11_move_surface(GdkSurface* surface, int x, int y) {
  if (!surface || !GDK_IS_X11_SURFACE(surface)) return false;
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  XMoveWindow(display, gdk_x11_surface_get_xid(surface), x, y);
  return true;
}

unsigned long x11_surface_id(GdkSurface* surface) {
  return surface && GDK_IS_X11_SURFACE(surface) ? gdk_x11_surface_get_xid(surface) : 0;
}

bool x11_set_transient_for(GdkSurface* surface, unsigned long owner) {
  if (!surface || !GDK_IS_X11_SURFACE(surface) || owner == 0) return false;
  GdkDisplay* gdk_display = gdk_surface_get_display(surface);
  Display* display = gdk_x11_display_get_xdisplay(gdk_display);
  // The owner belongs to another program and may be gone by now.
  gdk_x11_display_error_trap_push(gdk_display);
  XWindowAttributes attributes{};
  const bool found = owner_window_found(display, owner, attributes);
  if (found) XSetTransientForHint(display, gdk_x11_surface_get_xid(surface), owner);
  XSync(display, False);
  return gdk_x11_display_error_trap_pop(gdk_display) == 0 && found;
}

bool x11_centre_over(GdkSurface* surface, unsigned long owner, int width, int height) {
  if (!surface || !GDK_IS_X11_SURFACE(surface) || owner == 0) return false;
  GdkDisplay* gdk_display = gdk_surface_get_display(surface);
  Display* display = gdk_x11_display_get_xdisplay(gdk_display);
  gdk_x11_display_error_trap_push(gdk_display);
  XWindowAttributes attributes{};
  ::Window child = 0;
  int x = 0, y = 0;
  const bool found = owner_window_found(display, owner, attributes) &&
                     XTranslateCoordinates(display, owner, attributes.root, 0, 0, &x, &y, &child) != 0;
  if (found) {
    // Over the owner's middle, and wholly on the screen.
    const int screen_width = WidthOfScreen(attributes.screen), screen_height = HeightOfScreen(attributes.screen);
    const int left = std::clamp(x + (attributes.width - width) / 2, 0, std::max(0, screen_width - width));
    const int top = std::clamp(y + (attributes.height - height) / 2, 0, std::max(0, screen_height - height));
    XMoveWindow(display, gdk_x11_surface_get_xid(surface), left, top);
  }
  XSync(display, False);
  return gdk_x11_display_error_trap_pop(gdk_display) == 0 && found;
}

}  // namespace tc::ui::gtk
