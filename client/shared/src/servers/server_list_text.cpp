// The server-list text, written by the broker and read by the client window.
#include "tc/server_list_text.hpp"

#include "tc/server_list.hpp"

#include <stdexcept>

#include "setting_tokens.hpp"
#include "tc/server_files.hpp"

namespace tc {
namespace {

constexpr char invalid_list[] = "Invalid server list.";

// Token order must match encode_server_list; a missing or malformed token rejects the whole list.
Server read_line(std::string_view line) {
  Server server;
  detail::TokenReader tokens(line);
  const bool read = tokens.read_string(server.id) && tokens.read_string(server.name) &&
                    tokens.read_string(server.host) && tokens.read_string(server.user) &&
                    tokens.read_int(server.port) && tokens.read_bool(server.password) &&
                    tokens.read_bool(server.ssh_config) && tokens.read_bool(server.gateway) &&
                    tokens.read_string(server.icon);
  if (!read) throw std::runtime_error(invalid_list);
  if (!server.icon.empty() && !is_server_icon(server.icon)) throw std::runtime_error(invalid_list);
  // The line carries no key path, yet validate() demands one when neither password nor SSH config
  // is set, so a fixed value is filled in first.
  server.key_path = managed_key_path;
  server.validate();
  return server;
}

}  // namespace

std::string encode_server_list(const std::vector<Server>& servers) {
  std::string out;
  for (const Server& server : servers) {
    for (const std::string* text : {&server.id, &server.name, &server.host, &server.user})
      out += quote_setting(*text) + ' ';
    out += std::to_string(server.port);
    out += server.password ? " 1" : " 0";
    out += server.ssh_config ? " 1" : " 0";
    out += server.gateway ? " 1 " : " 0 ";
    // An empty icon is still written as a pair of quotes, because the reader expects a ninth
    // token.
    out += quote_setting(server.icon);
    out.push_back('\n');
  }
  return out;
}

std::vector<Server> decode_server_list(std::string_view text) {
  std::vector<Server> servers;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline; an empty line in between fails in read_line.
    if (end == std::string_view::npos) end = text.size();
    servers.push_back(read_line(text.substr(start, end - start)));
    // Checked after each line, so an oversized text stops at the first server past the limit.
    if (servers.size() > max_listed_servers) throw std::runtime_error("Too many saved servers.");
    start = end + 1;
  }
  return servers;
}

Server this_pc_server() {
  Server server;
  // Replaces the identifier generated by the constructor; server_less sorts this id first.
  server.id = this_pc_server_id;
  server.name = "This PC";
  server.host = "localhost";
  server.user = "Local apps";
  server.port = 22;
  return server;
}

}  // namespace tc
