// The GTK 4 backend, and the extension point for native children that are
// GTK widgets of their own (the web view host builds on it).
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "tc/ui/backend.hpp"

namespace tc::ui {

// Starts GTK on the calling thread, which becomes the UI thread, with the
// application id as the program's identity on the desktop (application id,
// X11 window class, icon and desktop file name). Throws StartupError: Display
// when no display can be opened, Identity when the application id is refused.
std::shared_ptr<Backend> create_gtk_backend(const std::string& application_id);

// A peer for any GTK widget, so that a NativeView can host it: the view's
// bounds place it, the focus chain reaches it (through `focus_widget`, the
// widget itself when null), and it leaves its window with the view. Takes a
// reference of its own (a floating one is sunk).
std::unique_ptr<NativePeer> make_gtk_peer(GtkWidget* widget, GtkWidget* focus_widget = nullptr);
// The widget of a view made by this backend; nullptr for any other view.
GtkWidget* gtk_widget_of(const NativeView& view);
// The GTK window of a window made by this backend; nullptr for any other.
GtkWindow* gtk_window_of(Window& window);

}  // namespace tc::ui
