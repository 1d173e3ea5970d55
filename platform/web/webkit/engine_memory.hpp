// What the engine keeps for later (see engine_memory.cpp).
#pragma once

#include <webkit/webkit.h>

namespace tc::web {

// Sizes the engine's caches for the app pages of servers rather than for a
// browser's whole web. Call before every new context.
void size_caches_for_app_pages();

// A page left (for another page, or another site's in a process of its own)
// is let go with its web process; a step back loads it again.
void keep_no_page_for_a_step_back(WebKitSettings* settings);

}  // namespace tc::web
