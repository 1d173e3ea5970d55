// The window program's way to the desktop, as the launchers of sandbox.cpp
// give it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tc/platform/process.hpp"
#include "tc/unique_fd.hpp"

namespace tc {

// Environment entries "NAME=value" (sandbox.cpp).
void add_entry(std::vector<std::string>& out, const char* name, const std::string& value);
// Copies a variable of the parent when it has a value of 1 to 32767 bytes.
void copy_entry(std::vector<std::string>& out, const char* name);
// Writes the whole text; false when the descriptor takes no more.
bool write_whole(int fd, std::string_view text);

// The compositor's socket of the window program (`web_engine`), placed
// outside the runtime folder and named by its full path: the web engine's
// launcher binds $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY (or wayland-0, when
// unset) into every web process, and there it finds nothing.
inline constexpr char compositor_socket[] = "/tmp/.tovel-cove-desktop/wayland";

// The name of the copy of the display's cookie in a session folder.
inline constexpr char cookie_copy_name[] = "display-cookie";

struct DisplayAccess {
  std::vector<std::string> environment;
  std::vector<platform::FileRule> files;
  UniqueFd connection;  // a connection made for the program, which it inherits
};

// On a Wayland session the compositor's socket alone; otherwise the X
// server's socket and cookie (a trusted connection: GTK needs the X Input
// extension that X denies to untrusted clients). Each socket is checked
// (check_display_socket); throws its sentence.
DisplayAccess display_access(bool web_engine = false);

// Puts a copy of the display's cookie, with the entries of this display
// alone, in the session folder in place of the cookie file; given to the
// account when there is one.
void give_a_copy_of_the_cookie(DisplayAccess& display, const std::filesystem::path& session_directory,
                               const std::optional<platform::Account>& account);

// Connects to the compositor for the account's program, which gets the
// connection (WAYLAND_SOCKET) in place of the socket.
void hand_over_the_compositor(DisplayAccess& display, const platform::Account& account);

}  // namespace tc
