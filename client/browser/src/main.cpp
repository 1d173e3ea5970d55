// tovel-cove-browser <read> <write>: the client windows, started by the broker.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "tc/browser_program.hpp"
#include "tc/web/webkit.hpp"
#include "tc/web_page.hpp"

int main(int argc, char** argv) {
  tc::BrowserProgram program;
  program.pages = std::make_shared<tc::WebPageFactory>(
      [] { return tc::web::create_webkit_engine(); },
      [] {
        // The desktop's animation switch.
        gboolean on = TRUE;
        g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &on, nullptr);
        return on != FALSE;
      });
  program.prepare_pages = [] { tc::web::give_web_content_its_own_display(); };
  // Once the window has had its turn: the first web process of the run
  // starts while the user looks at the server list.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer) -> gboolean {
        tc::web::warm_up_webkit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  return tc::run_browser(std::vector<std::string>(argv, argv + argc), program);
}
