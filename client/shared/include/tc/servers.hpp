// The user's saved servers: the record, its validation, gateway routes and
// the file "servers.txt" in format versions 1 to 5.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tc {

struct Server {
  std::string id;  // a GUID in braces; a new one unless loaded
  std::string name;
  std::string host;
  std::string user;
  std::string key_path;
  std::string host_key;  // pinned "SHA256:" fingerprint, empty until trusted
  std::string icon;      // kept in "server-icons.txt", not in "servers.txt"
  std::int32_t port = 22;
  bool password = false;
  bool ssh_config = false;
  bool gateway = false;
  std::vector<Server> gateways;  // the route to this server, first hop first

  Server();

  // Throws the first rule that fails, as a user-facing sentence.
  void validate() const;
};

// Reads "servers.txt"; a missing file gives an empty list. Gateway references
// are resolved into full records. A file of versions 1 to 4 is rewritten as
// version 5, under the settings lock of its folder.
std::vector<Server> load_servers(const std::filesystem::path& path);
// Validates every record and its route, then writes version 5 atomically.
void write_servers(const std::filesystem::path& path, const std::vector<Server>& servers);
// Writes the complete new list; refuses to drop a gateway still in use and
// turns gateways stored inside records into records of their own. Callers hold
// the settings lock from loading the old list to the end of this call.
void save_servers(const std::filesystem::path& path, const std::vector<Server>& servers);

// Replaces every gateway reference by the list's record with that id.
std::vector<Server> resolve_gateways(const std::vector<Server>& servers);
// Gives every gateway that exists only inside another record a record of its
// own (with `gateway` set), appended after the given ones; returns it resolved.
std::vector<Server> extract_gateways(std::vector<Server> servers);
// The hops to connect through, each without gateways, the server itself last.
std::vector<Server> ssh_route(const Server& server);

// Quoted form of the settings files: a backslash before '"' and '\'.
std::string quote_setting(const std::string& text);

}  // namespace tc
