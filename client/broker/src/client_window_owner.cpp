// The window the broker's questions belong to. The client window is another
// process's (the sandboxed window program), so it names the window by a
// handle of the desktop's, and the UI layer places the broker's dialogs over
// that window and makes them its own.
#include <mutex>

#include "broker_internal.hpp"
#include "tc/messages.hpp"
#include "tc/ui/foreign_window.hpp"

namespace tc::broker {

namespace {

std::mutex handle_mutex;
std::string last_handle;

}  // namespace

void take_client_window(const Packet& report) {
  if (report.parts.size() != 1) throw std::runtime_error("Invalid client window.");
  auto owner = ui::parse_foreign_window(report.parts[0]);
  if (!owner) throw std::runtime_error("Invalid client window.");
  {
    std::lock_guard lock(handle_mutex);
    last_handle = ui::foreign_window_text(*owner);
  }
  post_to_ui([owner = std::move(*owner)] { ui_backend().set_foreign_owner(owner); });
}

void forget_client_window() {
  {
    std::lock_guard lock(handle_mutex);
    last_handle.clear();
  }
  post_to_ui([] { ui_backend().set_foreign_owner(std::nullopt); });
}

std::string client_window_handle() {
  std::lock_guard lock(handle_mutex);
  return last_handle;
}

}  // namespace tc::broker
