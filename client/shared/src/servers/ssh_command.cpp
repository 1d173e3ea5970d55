/*
 * Turns a server and its route into one ssh command line: the hops before the last become the -J
 * list, and the server itself is the destination.
 */
#include "tc/ssh_command.hpp"

#include <stdexcept>

namespace tc {
namespace {

// A leading dash could be read by ssh as an option.
void refuse_option_like(const Server& hop) {
  if ((!hop.host.empty() && hop.host.front() == '-') || (!hop.user.empty() && hop.user.front() == '-'))
    throw std::runtime_error("Host and user names may not begin with \"-\".");
}

// 0 means unset, so like 22 it is left out of the command.
bool default_port(int port) { return port == 0 || port == 22; }

}  // namespace

// A quote inside must close, escape and reopen the quoting: it's becomes 'it'\''s'.
std::string quote_single(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

std::string ssh_command(const Server& server) {
  const auto hops = ssh_route(server);
  for (const Server& hop : hops) refuse_option_like(hop);
  std::string command = "ssh";
  if (!server.ssh_config && !server.password && !server.key_path.empty())
    command += " -i " + quote_single(server.key_path);
  if (!default_port(server.port)) command += " -p " + std::to_string(server.port);
  std::string jumps;
  // Stops before the last hop, which is the target itself.
  for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
    const Server& hop = hops[i];
    if (!jumps.empty()) jumps += ',';
    if (!hop.user.empty()) jumps += hop.user + '@';
    // Brackets keep an IPv6 address apart from the port's colon.
    jumps += hop.host.find(':') != std::string::npos ? '[' + hop.host + ']' : hop.host;
    if (!default_port(hop.port)) jumps += ':' + std::to_string(hop.port);
  }
  if (!jumps.empty()) command += " -J " + quote_single(jumps);
  command += " -- " + quote_single(server.user.empty() ? server.host : server.user + '@' + server.host);
  return command;
}

}  // namespace tc
