/*
 * Reads, upgrades and writes the saved servers, and turns their gateway links into routes. On disk
 * a version 5 record names its gateways by id, while in memory each gateway is a full nested copy;
 * resolve_gateways goes from ids to copies, and extract_gateways lifts nested copies into the
 * list. Loading parses, then resolves, and rewrites older versions under the settings lock. Saving
 * loads the old list first to refuse removing a gateway in use, then extracts, validates and
 * writes.
 */
#include "tc/servers.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>

#include "setting_tokens.hpp"
#include "tc/settings.hpp"
#include "tc/text.hpp"

namespace tc {
namespace {

using detail::TokenReader;

constexpr std::uintmax_t servers_file_limit = 4194304;
constexpr std::size_t max_gateways = 16;
// A route may hold 16 gateways plus the target server, 17 entries in all.
constexpr std::size_t max_chain = max_gateways + 1;
constexpr char header_prefix[] = "Tovel Cove servers ";
constexpr char malformed[] = "Malformed server settings. The file has not been changed.";
constexpr char route_cycle[] = "The gateway route contains a cycle or exceeds 16 hops.";

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

bool is_guid(const std::string& id) {
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  // Index 0 is the brace, so the hyphens of the 8-4-4-4-12 pattern fall on 9, 14, 19 and 24.
  for (std::size_t i = 1; i < 37; ++i) {
    const char c = id[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// ssh_config wins if both flags are set; parse_record turns 0, 1 and 2 back into key, password and
// SSH config.
int auth_kind(const Server& server) { return server.ssh_config ? 2 : server.password ? 1 : 0; }

// Reads an inline gateway record of versions 3 and 4 and, recursively, its own
// route. `allowance` is what is left of the 16 inline records of one line.
void read_inline_route(TokenReader& in, int version, std::size_t& allowance, Server& owner) {
  std::int32_t count;
  if (!in.read_int(count) || count < 0 || static_cast<std::size_t>(count) > allowance)
    fail("Invalid SSH route.");
  // Taken off before descending and shared by reference, so siblings and nested records draw on
  // one total, which also bounds the recursion: a count of 2 out of 16 leaves 14 for everything
  // nested below.
  allowance -= static_cast<std::size_t>(count);
  for (std::int32_t i = 0; i < count; ++i) {
    Server gateway;
    if (!in.read_string(gateway.id) || !in.read_string(gateway.name) || !in.read_string(gateway.host) ||
        !in.read_int(gateway.port) || !in.read_string(gateway.user) || !in.read_bool(gateway.password) ||
        !in.read_bool(gateway.ssh_config) || !in.read_string(gateway.key_path) ||
        !in.read_string(gateway.host_key))
      fail("Invalid SSH gateway.");
    if (version >= 4 && !in.read_bool(gateway.gateway)) fail("Invalid gateway role.");
    read_inline_route(in, version, allowance, gateway);
    gateway.validate();
    owner.gateways.push_back(std::move(gateway));
  }
}

// The fields depend on the version: 2 adds the host key, 3 inline gateways, 4 a gateway flag, and
// 5 replaces the inline records with ids.
Server parse_record(std::string_view line, int version) {
  TokenReader in(line);
  Server server;
  std::int32_t kind;
  if (!in.read_string(server.id) || !in.read_string(server.name) || !in.read_string(server.host) ||
      !in.read_int(server.port) || !in.read_string(server.user) || !in.read_int(kind) ||
      !in.read_string(server.key_path) || kind < 0 || kind > 2)
    fail(malformed);
  if (version >= 2 && !in.read_string(server.host_key)) fail(malformed);
  if (version >= 4 && !in.read_bool(server.gateway)) fail("Invalid gateway role.");
  if (version == 5) {
    std::int32_t count;
    if (!in.read_int(count) || count < 0 || static_cast<std::size_t>(count) > max_gateways)
      fail("Invalid gateway references.");
    for (std::int32_t i = 0; i < count; ++i) {
      // Only the id is filled in; resolve_into later swaps the entry for the full server, so it is
      // not validated here.
      Server reference;
      if (!in.read_string(reference.id)) fail("Invalid gateway reference.");
      server.gateways.push_back(std::move(reference));
    }
  } else if (version >= 3) {
    std::size_t allowance = max_gateways;
    read_inline_route(in, version, allowance, server);
  }
  if (!in.at_end()) fail("Invalid saved server fields.");
  // Set before validate(), whose rules for port, user and key depend on these flags.
  server.password = kind == 1;
  server.ssh_config = kind == 2;
  server.validate();
  return server;
}

struct ParsedServers {
  int version = 0;
  std::vector<Server> servers;
};

// Parses the whole file text; nothing derived from it is written here.
ParsedServers parse_servers(std::string_view text) {
  ParsedServers parsed;
  const std::size_t header_end = text.find('\n');
  const std::string_view header = text.substr(0, header_end);
  const std::size_t prefix = sizeof header_prefix - 1;
  if (header.size() != prefix + 1 || header.substr(0, prefix) != header_prefix || header[prefix] < '1' ||
      header[prefix] > '5')
    fail("Could not read server settings.");
  parsed.version = header[prefix] - '0';
  std::set<std::string> ids;
  std::size_t start = header_end == std::string_view::npos ? text.size() : header_end + 1;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    Server server = parse_record(text.substr(start, end - start), parsed.version);
    if (!ids.insert(server.id).second) fail("Duplicate server identifier.");
    parsed.servers.push_back(std::move(server));
    start = end + 1;
  }
  return parsed;
}

// Reads and parses the file; false when it does not exist.
bool read_servers_file(const std::filesystem::path& path, ParsedServers& parsed) {
  std::string text;
  if (!read_file_limited(path, servers_file_limit, text, "Server settings are too large.",
                         "Could not read server settings."))
    return false;
  parsed = parse_servers(text);
  return true;
}

// chain is passed by value and holds just the path from the starting server. Two branches may
// therefore share a gateway, while A to B to A fails on the second A.
void resolve_into(const std::vector<Server>& all, Server& server, std::vector<std::string> chain) {
  if (std::find(chain.begin(), chain.end(), server.id) != chain.end()) fail(route_cycle);
  chain.push_back(server.id);
  if (chain.size() > max_chain) fail(route_cycle);
  for (Server& element : server.gateways) {
    const auto found = std::find_if(all.begin(), all.end(), [&](const Server& s) { return s.id == element.id; });
    if (found == all.end()) fail("A referenced gateway is missing. Edit the server's gateway before connecting.");
    // Works on a copy, since the listed entry may itself hold bare ids that must be resolved
    // before it replaces the reference.
    Server resolved = *found;
    resolve_into(all, resolved, chain);
    element = std::move(resolved);
  }
}

void extract_walk(const Server& server, std::vector<std::string> chain, std::set<std::string>& known,
                  std::vector<Server>& added) {
  if (std::find(chain.begin(), chain.end(), server.id) != chain.end()) fail(route_cycle);
  chain.push_back(server.id);
  if (chain.size() > max_chain) fail(route_cycle);
  for (const Server& element : server.gateways) {
    // The first copy of an unknown id is the one kept. Known gateways are still walked below, as
    // they may nest unknown ones.
    if (known.insert(element.id).second) {
      Server copy = element;
      copy.gateway = true;
      added.push_back(std::move(copy));
    }
    extract_walk(element, chain, known, added);
  }
}

void route_visit(const Server& server, std::vector<std::string> chain, std::vector<Server>& hops) {
  constexpr char message[] = "SSH route contains a cycle or exceeds 16 hops.";
  if (std::find(chain.begin(), chain.end(), server.id) != chain.end()) fail(message);
  chain.push_back(server.id);
  if (chain.size() > max_chain || hops.size() >= max_chain) fail(message);
  // Gateways come before the server they lead to: T behind B, itself behind A, gives A, B, T.
  for (const Server& element : server.gateways) route_visit(element, chain, hops);
  Server hop = server;
  hop.gateways.clear();
  hops.push_back(std::move(hop));
}

}  // namespace

Server::Server() : id(create_identifier()) {}

void Server::validate() const {
  if (id.size() != 38) fail("Invalid server identifier.");
  utf8_to_utf16(id);
  if (!is_guid(id)) fail("Invalid server identifier.");
  for (const std::string* field : {&name, &host, &user, &key_path, &host_key}) {
    // The explicit length keeps the NUL in the search set. Line breaks must be refused because a
    // record is one line and quote_setting does not escape them.
    if (field->size() > 32768 || field->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      fail("Server fields must be single lines.");
    utf8_to_utf16(*field);
  }
  // Port 0 is allowed with SSH config and means that the configuration supplies it.
  const bool port_ok = ssh_config ? (port >= 0 && port <= 65535) : (port >= 1 && port <= 65535);
  if (trim(name).empty() || trim(host).empty() || (!ssh_config && trim(user).empty()) || !port_ok)
    fail("Enter a name, hostname, username, and port from 1 to 65535.");
  if (host.find_first_of(" /\\\t") != std::string::npos)
    fail("Enter an SSH hostname or IP address, without a URL or port.");
  if (!ssh_config && !password && trim(key_path).empty())
    fail("Choose a private key file or password authentication.");
}

std::vector<Server> load_servers(const std::filesystem::path& path) {
  ParsedServers parsed;
  if (!read_servers_file(path, parsed)) return {};
  if (parsed.version == 5) return resolve_gateways(parsed.servers);

  // An older file is upgraded on disk. That write happens under the settings
  // lock and from a fresh read, so that a save made by another program since
  // the first read is never overwritten.
  const auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Declared outside the block so that a lock taken there lasts until after write_servers. If the
  // lock is already held, it is not taken again and the first read stands.
  ServerSettingsLock lock;
  if (!holds_server_settings_lock(directory)) {
    lock = lock_server_settings(directory);
    // The file may have vanished or been upgraded while waiting for the lock, hence both checks
    // again.
    if (!read_servers_file(path, parsed)) return {};
    if (parsed.version == 5) return resolve_gateways(parsed.servers);
  }
  auto upgraded = extract_gateways(std::move(parsed.servers));
  write_servers(path, upgraded);
  return upgraded;
}

void write_servers(const std::filesystem::path& path, const std::vector<Server>& servers) {
  // The whole list is checked before anything is written; ssh_route is called for its cycle and
  // length errors alone.
  for (const Server& server : servers) {
    server.validate();
    ssh_route(server);
  }
  std::string text = std::string(header_prefix) + "5\n";
  for (const Server& server : servers) {
    // Field order must match parse_record for version 5. Gateways are saved as ids, so each must
    // have its own record or the next load fails.
    text += quote_setting(server.id) + ' ' + quote_setting(server.name) + ' ' + quote_setting(server.host) + ' ' +
            std::to_string(server.port) + ' ' + quote_setting(server.user) + ' ' +
            std::to_string(auth_kind(server)) + ' ' + quote_setting(server.key_path) + ' ' +
            quote_setting(server.host_key) + ' ' + (server.gateway ? '1' : '0') + ' ' +
            std::to_string(server.gateways.size());
    for (const Server& gateway : server.gateways) text += ' ' + quote_setting(gateway.id);
    text += '\n';
  }
  replace_file(path, text);
}

// Refuses to drop a saved server that another still routes through. Without this check
// extract_gateways would add it back from the nested copy.
void save_servers(const std::filesystem::path& path, const std::vector<Server>& servers) {
  const auto old_servers = load_servers(path);
  for (const Server& old_server : old_servers) {
    const bool kept = std::any_of(servers.begin(), servers.end(), [&](const Server& s) { return s.id == old_server.id; });
    if (kept) continue;
    std::string users;
    for (const Server& server : servers) {
      const auto hops = ssh_route(server);
      const bool uses = std::any_of(hops.begin(), hops.end(), [&](const Server& h) { return h.id == old_server.id; });
      if (uses) users += (users.empty() ? "" : ", ") + server.name;
    }
    if (!users.empty())
      throw std::runtime_error("This gateway is used by: " + users +
                               ". Change their gateways or delete those servers first.");
  }
  write_servers(path, extract_gateways(servers));
}

std::vector<Server> resolve_gateways(const std::vector<Server>& servers) {
  std::vector<Server> result;
  result.reserve(servers.size());
  for (const Server& server : servers) {
    Server copy = server;
    resolve_into(servers, copy, {});
    result.push_back(std::move(copy));
  }
  return result;
}

std::vector<Server> extract_gateways(std::vector<Server> servers) {
  std::set<std::string> known;
  for (const Server& server : servers)
    if (!known.insert(server.id).second) fail("Duplicate server identifier.");
  std::vector<Server> added;
  // New gateways are gathered apart because growing servers during this loop would invalidate its
  // iterators.
  for (const Server& server : servers) extract_walk(server, {}, known, added);
  for (Server& server : added) servers.push_back(std::move(server));
  // Nested copies are refreshed from the list, so an edit to a listed gateway reaches the servers
  // that use it.
  return resolve_gateways(servers);
}

std::vector<Server> ssh_route(const Server& server) {
  std::vector<Server> hops;
  route_visit(server, {}, hops);
  // route_visit checks the count on entry, before a server's gateways are added: 17 single
  // gateways plus the target make 18 and are caught only here.
  if (hops.size() > max_chain) fail("SSH route exceeds 16 hops.");
  return hops;
}

// Pairs with TokenReader::read_string, which takes the byte after a backslash literally.
std::string quote_setting(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace tc
