// Plays both programs on a Wayland compositor for the owner test: a client
// window that exports its handle, and a message box opened without an owner
// of its own after that handle was named as the foreign owner. Prints
// "handle <handle>" (empty when the compositor exports nothing), then
// "shown" once the box is mapped, and ends when its standard input closes.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tc/ui/gtk.hpp"

int main() {
  using namespace tc::ui;
  auto backend = create_gtk_backend("org.tovelcove.windows");
  WindowOptions options;
  options.title = "Tovel Cove";
  options.size = {900, 620};
  auto client = backend->create_window(options);
  client->present();
  std::string handle;
  bool exported = false;
  client->export_handle([&](std::string h) {
    handle = std::move(h);
    exported = true;
  });
  while (!exported) g_main_context_iteration(nullptr, TRUE);
  std::printf("handle %s\n", handle.c_str());
  std::fflush(stdout);
  backend->set_foreign_owner(parse_foreign_window(handle));
  MessageBoxSpec spec{"Trust server — Tovel Cove", "root@example:22\n\nVerify this SSH fingerprint before connecting.",
                      MessageIcon::Question, MessageButtons::YesNo};
  backend->message_box(nullptr, spec, [](DialogResult) {});
  bool shown = false;
  while (!shown) {
    g_main_context_iteration(nullptr, TRUE);
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
      if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_mapped(window)) shown = true;
      g_object_unref(window);
    }
  }
  std::printf("shown\n");
  std::fflush(stdout);
  // Until the test has looked: its end closes our input.
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  bool done = false;
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                 [](GIOChannel*, GIOCondition, gpointer data) -> gboolean {
                   *static_cast<bool*>(data) = true;
                   return G_SOURCE_REMOVE;
                 },
                 &done);
  while (!done) g_main_context_iteration(nullptr, TRUE);
  g_io_channel_unref(input);
  client->close();
  return 0;
}
