// The engine's caches sized for app pages. By default it keeps what a web
// browser would: the processes of closed tabs, one per site, for a tab that
// opens the site again (for half an hour, each holding what its pages
// left), decoded resources of up to a fraction of the machine's memory in
// every web process, and a gigabyte of disk cache per profile. The apps of a
// server are few sites that a person keeps open: a closed tab's process is
// let go, each web process keeps a moderate resource cache, and going back
// a step still finds its page kept (two pages, as before).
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
