// The command that authorises another device's public key on a server, and
// the check for hosts whose provider keeps SSH keys outside the server.
#pragma once

#include <string>

namespace tc {

struct KeyAuthorizationCommand {
  std::string command;  // run on the server
  std::string input;    // written to the command's standard input (empty for the shell form)
};

// Validates the key line (tc::pairing::public_key_fingerprint; its exception
// propagates) and builds the command: a POSIX shell script for Unix-like
// servers, an encoded PowerShell script for Windows servers. Either prints
// "tovelcove-key-authorized" on success and only then; it appends the key
// (type and blob, the comment dropped) once and refuses linked paths.
KeyAuthorizationCommand key_authorization_command(const std::string& public_key_line, bool windows_server);

// The sentence to report instead of running the command when the host
// belongs to a provider that manages SSH keys outside the server (compared
// without letter case and trailing dots), else "".
std::string managed_key_provider_message(std::string host);

}  // namespace tc
