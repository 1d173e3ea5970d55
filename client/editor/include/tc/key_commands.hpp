// The commands that authorise a new key of this PC on a server: a POSIX shell
// form for Linux and macOS, a PowerShell form for Windows, and the script
// that turns on a Windows server's SSH service. The user copies them from
// the key setup guide and runs them on the server.
#pragma once

#include <string>
#include <string_view>

namespace tc {

// "ecdsa-sha2-nistp256 ", 140 base64 characters, a space and the comment of
// the identities this device makes (tc::pairing::kIdentityComment), nothing else.
bool is_accepted_public_key_line(std::string_view line);

// The text as one POSIX shell word in single quotes.
std::string shell_quote(std::string_view text);

// Both throw "The key helper returned an invalid public key." for a line
// that is not accepted.
std::string key_setup_command_posix(std::string_view public_key_line);
std::string key_setup_command_powershell(std::string_view public_key_line);

// Installs, starts and opens the firewall for the SSH service of a Windows
// server (fifteen lines, no final line break).
std::string windows_enable_ssh_script();

}  // namespace tc
