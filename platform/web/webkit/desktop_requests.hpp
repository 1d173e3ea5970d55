// What a page asks of the desktop, as the engine raises it: a file chooser
// (never the engine's own, which would show the sandbox's folders),
// notifications (never through the engine's own bus, which the sandbox
// lacks), files dropped from the desktop (whose paths name nothing here),
// and printing into a file with the settings of the desktop's print dialog.
#pragma once

#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tc/web/web_view.hpp"

namespace tc::web {

// Connects the view's requests to `owner`'s events, which must outlive the
// connection. `content` is the view's content manager (shared with related views).
void listen_for_desktop_requests(WebKitWebView* view, WebKitUserContentManager* content, WebView& owner);
void stop_listening_for_desktop_requests(WebKitWebView* view, WebView& owner);

// Lets the context's page processes read the folder (nothing when empty).
// Before its first web process.
void share_upload_folder(WebKitWebContext* context, const std::filesystem::path& folder);

// Prints the view's page into `file` (see WebView::print_to_file).
void print_view(WebKitWebView* view, const std::filesystem::path& file, const std::string& settings,
                const std::string& format, std::function<void(const std::string&)> done);

}  // namespace tc::web
