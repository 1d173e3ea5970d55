/*
 * Converts a foreign window handle between its text form and a ForeignWindow. Parsing accepts an
 * "x11:" decimal id or a "wayland:" handle and yields nullopt for anything else. Formatting writes
 * the same prefixes back.
 */
#include "tc/ui/foreign_window.hpp"

namespace tc::ui {
namespace {

constexpr std::size_t handle_limit = 256;
constexpr std::uint32_t x11_id_limit = 0x1FFFFFFF;  // the top three bits of an id are always clear

bool handle_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

}  // namespace

std::optional<ForeignWindow> parse_foreign_window(std::string_view text) {
  if (text.size() > handle_limit) return std::nullopt;
  ForeignWindow window;
  if (text.starts_with("x11:")) {
    const std::string_view digits = text.substr(4);
    // Refusing a leading zero also refuses id 0 and leaves one spelling per id. Ten digits at most
    // keep the 64-bit sum below from overflowing, so the range check after the loop is reliable.
    if (digits.empty() || digits.size() > 10 || digits[0] == '0') return std::nullopt;
    std::uint64_t id = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (id > x11_id_limit) return std::nullopt;
    window.x11_id = static_cast<std::uint32_t>(id);
    return window;
  }
  if (text.starts_with("wayland:")) {
    const std::string_view handle = text.substr(8);
    if (handle.empty()) return std::nullopt;
    // Only letters, digits and "-_.:" pass.
    for (const char c : handle)
      if (!handle_character(c)) return std::nullopt;
    window.kind = ForeignWindow::Kind::Wayland;
    window.wayland_handle = std::string(handle);
    return window;
  }
  return std::nullopt;
}

std::string foreign_window_text(const ForeignWindow& window) {
  return window.kind == ForeignWindow::Kind::X11 ? "x11:" + std::to_string(window.x11_id)
                                                 : "wayland:" + window.wayland_handle;
}

}  // namespace tc::ui
