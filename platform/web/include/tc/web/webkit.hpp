// The web view layer on WebKitGTK 6.0. Views are GTK 4 widgets; the UI
// layer's web view host places them in a window.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "tc/web/web_view.hpp"

namespace tc::web {

// The engine of the GTK program. Call on the UI thread after GTK started.
std::unique_ptr<Engine> create_webkit_engine();

// On an X11 desktop, gives the engine's web processes an empty display of
// their own instead of the desktop's: a compromised page can then neither
// see nor type into the user's other windows. Call once on the UI thread
// after GTK opened the desktop's display and before the first page; it
// changes the process's DISPLAY and XAUTHORITY, which the web processes
// inherit. Nothing changes where the engine runs without its own sandbox;
// a machine without the virtual X server keeps the desktop's, with a warning.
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
