/*
 * Makes GTK the default backend, passing the application id on unchanged.
 */
#include "tc/ui/gtk.hpp"
#include "../src/ui_internal.hpp"

namespace tc::detail {

std::shared_ptr<ui::Backend> create_default_backend(const std::string& application_id) {
  return ui::create_gtk_backend(application_id);
}

}  // namespace tc::detail
