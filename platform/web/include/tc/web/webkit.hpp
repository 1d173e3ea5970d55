// The web view layer on WebKitGTK 6.0. Views are GTK 4 widgets; the UI
// layer's web view host places them in a window.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "tc/web/web_view.hpp"

namespace tc::web {

// The engine of the GTK program. Call on the UI thread after GTK started.
std::unique_ptr<Engine> create_webkit_engine();

// Gives the engine's web processes an empty display of their own instead
// of the desktop's (an X server's or a Wayland compositor's): a compromised
// page can then neither see nor type into the user's other windows. Call
// once on the UI thread after GTK opened the desktop's display and before
// the first page; it changes the process's DISPLAY, XAUTHORITY,
// WAYLAND_DISPLAY and GDK_BACKEND, which the web processes inherit. Where
// the empty display cannot be made, the desktop's is named no more and the
// engine makes no environment (its sentence says what to install). Where
// the engine runs without its own sandbox (its processes share this
// program's), this program and what it starts make no Unix sockets from
// then on, and a copy of the desktop's cookie in its home folder is removed.
void give_web_content_its_own_display();

// Starts, once, a web process that shows nothing and ends when its empty
// page has loaded. The first web process of a run pays for what each run
// builds anew (the media framework's plugin registry, in the run's cache
// folder, among others); started while the user looks at the server list,
// that is done before the first page needs a web process of its own.
// Call on the UI thread after GTK started.
void warm_up_webkit();

// The widget of a view made by the WebKit engine (owned by the view; take a
// reference to keep it); nullptr for any other view.
GtkWidget* gtk_widget_of(WebView& view);

}  // namespace tc::web
