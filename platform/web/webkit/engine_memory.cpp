// The engine's caches sized for app pages. By default it keeps what a web
// browser would: the process of a closed tab, one per site (up to dozens on
// a machine with much memory), for a tab that opens the site again within
// minutes, each holding what its pages left; up to half of each web
// process's 128 MB resource cache for resources no page uses any more; and
// a gigabyte of disk cache per profile. The apps of a server are a few sites
// that a person keeps open: a closed tab's process is let go at once, a web
// process keeps at most a quarter of 96 MB for unused resources, a profile
// 75 MB on disk, and going back a step still finds its page kept (two
// pages, as before).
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

}  // namespace tc::web
