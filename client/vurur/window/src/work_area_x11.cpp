/*
 * Finds the monitor that shows a window, or else the display's first one, and reads its usable
 * area from GDK's X11 backend.
 */
#include "work_area_x11.hpp"

#include <gdk/x11/gdkx.h>

namespace tc::vurur {

bool x11_work_area(GtkWindow* window, int& x, int& y, int& width, int& height) {
  if (!window) return false;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkMonitor* monitor = nullptr;
  // A window that is not realized has no surface yet, which leads to the first monitor.
  if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window))) {
    monitor = gdk_display_get_monitor_at_surface(display, surface);
  }
  GListModel* monitors = gdk_display_get_monitors(display);
  // Set only in the fallback: g_list_model_get_item() returns a reference that must be released,
  // while the surface's monitor is borrowed.
  GdkMonitor* first = nullptr;
  if (!monitor && monitors && g_list_model_get_n_items(monitors) > 0) {
    first = GDK_MONITOR(g_list_model_get_item(monitors, 0));
    monitor = first;
  }
  if (!monitor || !GDK_IS_X11_MONITOR(monitor)) {
    if (first) g_object_unref(first);
    return false;
  }
  GdkRectangle area{};
  gdk_x11_monitor_get_workarea(monitor, &area);
  if (first) g_object_unref(first);
  x = area.x;
  y = area.y;
  width = area.width;
  height = area.height;
  return width > 0 && height > 0;
}

}  // namespace tc::vurur
