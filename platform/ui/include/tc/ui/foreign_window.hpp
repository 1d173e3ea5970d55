// A top-level window of another program on the same desktop, named by the
// handle that program hands over, so that this program's dialogs can sit over
// it and belong to it: "x11:<window id in decimal>" on X11, or
// "wayland:<handle>" for a window the compositor exported through its
// xdg-foreign protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tc::ui {

struct ForeignWindow {
  enum class Kind { X11, Wayland };
  Kind kind = Kind::X11;
  std::uint32_t x11_id = 0;    // an X window id (29 bits)
  std::string wayland_handle;  // the export's handle: letters, digits and - _ . :

  bool operator==(const ForeignWindow&) const = default;
};

// The window a handle names; none for text of any other form (at most 256
// bytes are looked at).
std::optional<ForeignWindow> parse_foreign_window(std::string_view text);
// The handle's text, as parse_foreign_window reads it.
std::string foreign_window_text(const ForeignWindow& window);

}  // namespace tc::ui
