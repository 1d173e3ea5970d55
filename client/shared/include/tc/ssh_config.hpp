// Servers marked "Use SSH config": their host is an alias of the user's
// OpenSSH configuration, resolved by asking `ssh -G` for the effective
// settings, and the aliases of the user's own configuration file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tc/servers.hpp"

namespace tc {

// One hop of a ProxyJump text.
struct JumpHop {
  std::string host;     // never empty
  std::string user;     // empty when the hop names none
  std::int32_t port = 0;  // 0 when the hop names none
};

// The user's home folder as OpenSSH sees it (the password database, not
// $HOME). Throws "Could not locate your home folder.".
std::filesystem::path profile_directory();
// The home folder's ".ssh/config".
std::filesystem::path ssh_config_path();
// Host aliases of that file (no patterns, negations or quoted names), at most
// about 100; a missing or unreadable file gives an empty list.
std::vector<std::string> ssh_config_host_aliases();
std::vector<std::string> ssh_config_host_aliases(const std::filesystem::path& file);

// The server as it is connected: an alias record resolved through `ssh -G`
// into host, user, port, key file and ProxyJump gateways (its host key from
// the SSH-config trust records), any other record copied; every gateway is
// resolved the same way. Throws a user-facing sentence.
Server resolve_ssh_config(const Server& server);

// What resolve_ssh_config runs: the program (empty: "ssh" from PATH) and an
// optional configuration file given with -F. Tests point these elsewhere;
// the program never sets them.
struct SshConfigLookup {
  std::filesystem::path program;
  std::filesystem::path config_file;
};
void set_ssh_config_lookup(SshConfigLookup lookup);

// Builds the resolved record from the printed configuration.
Server parse_ssh_config(const Server& server, const std::string& output);
std::string expand_jump_tokens(const std::string& text, const std::string& host, const std::string& alias,
                               const std::string& user, std::int32_t port);
std::vector<JumpHop> parse_jump_route(std::string text);

}  // namespace tc
