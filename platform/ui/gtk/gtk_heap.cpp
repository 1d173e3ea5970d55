// The allocator of a program with windows: frame buffers kept while frames
// are drawn, and handed back once the windows rest.
#include <malloc.h>

#include <utility>

#include "gtk_internal.hpp"

namespace tc::ui::gtk {
namespace {

// Microseconds on the monotonic clock of the last frame any window painted.
gint64 last_paint = 0;
bool trim_pending = false;

// The windows rest once they painted nothing for this long.
constexpr gint64 rest_us = 1'500'000;
constexpr guint check_seconds = 2;

gboolean trim_when_resting(gpointer) {
  if (g_get_monotonic_time() - last_paint < rest_us) return G_SOURCE_CONTINUE;
  trim_pending = false;
  // Every arena's free pages, not only the top of the main heap.
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

void painted(GdkFrameClock*, gpointer) {
  last_paint = g_get_monotonic_time();
  if (trim_pending) return;
  trim_pending = true;
  g_timeout_add_seconds(check_seconds, trim_when_resting, nullptr);
}

constexpr char watched_key[] = "tc-heap-watched";

void realized(GtkWidget* widget, gpointer) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
  GdkFrameClock* clock = surface ? gdk_surface_get_frame_clock(surface) : nullptr;
  if (!clock || g_object_get_data(G_OBJECT(clock), watched_key)) return;
  g_object_set_data(G_OBJECT(clock), watched_key, GINT_TO_POINTER(1));
  g_signal_connect(clock, "after-paint", G_CALLBACK(painted), nullptr);
}

void keep_frame_buffers() {
  // Each frame draws into window-sized buffers that are freed as it ends.
  // By default the C library hands such blocks back to the system at once
  // (or trims them off the heap's top), so the next frame takes every page
  // of them again as a fresh page fault: tens of milliseconds a frame where
  // faults are dear (a virtual machine), during which the UI loop answers
  // nothing. Blocks up to a 4K window's size now stay with the process while
  // its windows draw; see watch_frames for when they go back.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace

void watch_frames(GtkWindow* window) {
  // A program that shows no window of its own (the broker, say) keeps the
  // allocator's own settings.
  static bool kept = false;
  if (!std::exchange(kept, true)) keep_frame_buffers();
  // Kept for the next frame, the freed buffers would stay with a window left
  // open all day (up to the trim threshold above, and more in the middle of
  // the heap): a second and a half after its last frame they go back to the system,
  // and the first frame after that pays for its pages once.
  g_signal_connect(window, "realize", G_CALLBACK(realized), nullptr);
  if (gtk_widget_get_realized(GTK_WIDGET(window))) realized(GTK_WIDGET(window), nullptr);
}

}  // namespace tc::ui::gtk
