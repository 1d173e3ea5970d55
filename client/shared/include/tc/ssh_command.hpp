// The one-line OpenSSH command that reaches a saved server the way the client
// does (key file, port, gateway route), for pasting into a terminal.
#pragma once

#include <string>

#include "tc/servers.hpp"

namespace tc {

// The text as one shell word: in single quotes, each quote inside as '\''.
std::string quote_single(const std::string& text);

// Throws the route errors, and "Host and user names may not begin with "-"."
// for a name that the ssh program would take as an option.
std::string ssh_command(const Server& server);

}  // namespace tc
