// The display of the engine's web processes (see content_display.cpp).
#pragma once

namespace tc::web {

// Waits, the first time, until the web processes' own display accepts
// clients, or gives it up (with a warning) and puts the desktop's variables
// back. Call before the engine starts its first web process.
void wait_for_web_content_display();

// True while that display is starting and has not yet said it is ready.
bool web_content_display_starting();

}  // namespace tc::web
