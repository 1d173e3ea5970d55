// Windows of other programs on Wayland: the compositor's xdg-foreign
// protocol exports a window as a handle that another program imports to make
// its dialog transient for it. Compositors without the protocol (weston
// among them) offer neither side.
#include <gdk/wayland/gdkwayland.h>

#include <functional>
#include <string>
#include <utility>

namespace tc::ui::gtk {

namespace {

struct Export {
  std::function<void(std::string)> done;
};

void exported(GdkToplevel*, const char* handle, gpointer data) {
  auto* pending = static_cast<Export*>(data);
  if (pending->done) std::exchange(pending->done, nullptr)(handle ? handle : "");
}

}  // namespace

bool wayland_export(GdkSurface* surface, std::function<void(std::string)> done) {
  if (!surface || !GDK_IS_WAYLAND_TOPLEVEL(surface)) return false;
  auto* pending = new Export{std::move(done)};
  if (!gdk_wayland_toplevel_export_handle(GDK_TOPLEVEL(surface), exported, pending,
                                          [](gpointer data) { delete static_cast<Export*>(data); })) {
    delete pending;
    return false;
  }
  return true;
}

bool wayland_set_transient_for(GdkSurface* surface, const std::string& handle) {
  if (!surface || !GDK_IS_WAYLAND_TOPLEVEL(surface)) return false;
  return gdk_wayland_toplevel_set_transient_for_exported(GDK_TOPLEVEL(surface), handle.c_str());
}

}  // namespace tc::ui::gtk
