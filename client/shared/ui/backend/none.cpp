#include "../src/ui_internal.hpp"

namespace tc::detail {

// Built without GTK: there is no desktop to show windows on.
std::shared_ptr<ui::Backend> create_default_backend(const std::string&) {
  throw ui::StartupError(ui::StartupError::Step::Display, "This build has no desktop user interface.");
}

}  // namespace tc::detail
