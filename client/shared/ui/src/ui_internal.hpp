// Shared between the parts of the UI module.
#pragma once

#include <memory>
#include <string>

#include "tc/ui/backend.hpp"

namespace tc::detail {

// The GTK backend, or none where the build has no GTK.
std::shared_ptr<ui::Backend> create_default_backend(const std::string& application_id);
std::shared_ptr<ui::Backend> running();
// Loads the palette from the backend's appearance.
void load_theme(ui::Backend& backend);
// After a change of the desktop's look: reload, restyle windows, notify.
void theme_changed();

}  // namespace tc::detail
