// What the engine keeps for later (see engine_memory.cpp).
#pragma once

namespace tc::web {

// Sizes the engine's caches for the app pages of servers rather than for a
// browser's whole web. Call before every new context.
void size_caches_for_app_pages();

}  // namespace tc::web
