// The engine's caches sized for app pages. By default it keeps what a web
// browser would: the process of a closed tab, one per site (up to dozens on
// a machine with much memory), for a tab that opens the site again within
// minutes, each holding what its pages left; up to half of each web
// process's 128 MB resource cache for resources no page uses any more; a
// gigabyte of disk cache per profile; and the pages a tab left, with their
// web processes, for a step back. The apps of a server are a few sites that
// a person keeps open, and reaches through the server's home page: a closed
// tab's process is let go at once, a web process keeps at most a quarter of
// 96 MB for unused resources, a profile 75 MB on disk, and a page left goes
// at once (a step back loads it again, mostly from the disk cache).
//
// Another site's page gets a web process of its own (the engine always
// swaps processes between sites), so a page kept for a step back keeps the
// whole process it ran in, about what a tab costs: the server's home page's
// beside every app opened from it. The engine has no setting for how many
// pages it keeps apart from its cache model's (two for the model chosen
// here), nor for the process it starts ahead for the next page once it has
// swapped processes (one per session, which the next tab or site takes).
#include "engine_memory.hpp"

#include <webkit/webkit.h>

namespace tc::web {

void size_caches_for_app_pages() {
  // The model is the process's own, and a context reads it for some of its
  // caches (the closed tabs' processes) when it is made: a first context
  // sets it before any that shows pages.
  static bool sized = false;
  if (sized) return;
  sized = true;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  g_object_unref(context);
}

void keep_no_page_for_a_step_back(WebKitSettings* settings) {
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

}  // namespace tc::web
