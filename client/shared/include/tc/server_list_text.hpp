// The server-list text: how the broker hands the saved servers to the client
// window. One line per server, nine tokens: quoted id, name, host and user,
// the port, the password, ssh_config and gateway flags, and the quoted icon.
// Key paths, host keys and gateway routes never travel in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tc/servers.hpp"

namespace tc {

// What the reader puts in every record's key path: the broker keeps the key.
inline constexpr char managed_key_path[] = "Managed by Tovel Cove";
inline constexpr std::size_t max_listed_servers = 4096;

// The fixed record of "This PC": web apps on this machine.
Server this_pc_server();

// Equal lists give byte-identical texts, so the window compares texts to
// tell whether a list changed.
std::string encode_server_list(const std::vector<Server>& servers);

// Throws "Invalid server list.", "Too many saved servers." or the first
// validation rule a record breaks. Nothing partial is returned.
std::vector<Server> decode_server_list(std::string_view text);

}  // namespace tc
