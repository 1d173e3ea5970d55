// The desktop's display as the sandbox launchers hand it to the window
// program: its socket checked before it is bound, and the one cookie it needs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tc/platform/process.hpp"
#include "tc/unique_fd.hpp"

namespace tc {

// Checks the display server's socket at `socket` before the window program
// gets it: it must be a socket, not a link nor anything else another account
// could put at that name (in /tmp/.X11-unix every account may make names),
// and the account that owns it must be the one of the server that answers
// on it. `variable` names the setting that led there ("DISPLAY",
// "WAYLAND_DISPLAY") in the sentence. False when nothing is there; throws
// the sentence that stops the run otherwise.
bool check_display_socket(const std::filesystem::path& socket, const char* variable);

// The number of the X display that DISPLAY names on this computer (":N",
// ":N.S", "unix:N"), or nothing.
std::optional<std::string> local_x_display_number(const char* display);

// Of an X authority file's bytes, the entries that an X client on this
// computer (`host`) uses for display `number`: those of this host's local
// connections and the wildcard ones, for that display or for any. Empty for
// a file that does not parse.
std::string x_cookie_entries(std::string_view file, std::string_view number, std::string_view host);

// A connection to the compositor's socket made as the account, where the
// socket's own mode lets that account connect (the folder it is in need not:
// root opens the way). An invalid descriptor where the account may not.
UniqueFd connect_as_account(const std::filesystem::path& socket, const platform::Account& account);

}  // namespace tc
