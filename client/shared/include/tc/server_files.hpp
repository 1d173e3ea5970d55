// Files kept beside "servers.txt": trusted host keys of servers configured
// through the OpenSSH configuration, the user's order of the server list, the
// icon of each server, and the catalogue of icon names.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tc/servers.hpp"

namespace tc {

// Sets `host_key` from the last trust record for the server's lower-cased
// host, port and user; leaves it unchanged when none matches.
void apply_ssh_config_trust(Server& server);
// Appends one trust record for the server, under the settings lock.
void add_ssh_config_trust(const Server& server);

// Sorts the servers (stably) by the saved order; unlisted servers follow.
void apply_server_order(const std::filesystem::path& path, std::vector<Server>& servers);
void save_server_order(const std::filesystem::path& path, const std::vector<std::string>& ids,
                       const std::vector<Server>& servers);

bool is_server_icon(const std::string& name);
std::map<std::string, std::string> load_server_icons(const std::filesystem::path& path);
void save_server_icons(const std::filesystem::path& path, const std::map<std::string, std::string>& icons,
                       const std::vector<Server>& servers);
void apply_server_icons(const std::filesystem::path& path, std::vector<Server>& servers);

// One row of the platform icon catalogue. What a server probe finds (words of
// its system description, os-release identifiers, kernel name) is matched
// against these entries; empty entries are null.
struct PlatformIcon {
  const char* name;
  const char* word;
  const char* more_words[3];
  const char* os_release_ids[6];
  const char* kernel;
  bool flag;
};

inline constexpr std::size_t platform_icon_count = 54;
extern const PlatformIcon platform_icons[platform_icon_count];

}  // namespace tc
