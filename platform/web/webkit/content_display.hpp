// The display of the engine's web processes (see content_display.cpp).
#pragma once

#include <webkit/webkit.h>

#include <string>

namespace tc::web {

// Waits, the first time, until the web processes' own display accepts
// clients; where it could not be made, tries once more (what was missing may
// be installed by now). Call before the engine starts a web process, then
// ask web_content_display_failure.
void wait_for_web_content_display();

// True while that display is starting and has not yet said it is ready.
bool web_content_display_starting();

// Empty while web processes may start; otherwise the sentence for the user
// that says why pages are not shown and what to install. No web process may
// start then: the environment names no display at all.
const std::string& web_content_display_failure();

// Lets the context's web processes reach their display (call before its
// first web process).
void share_web_content_display(WebKitWebContext* context);

}  // namespace tc::web
