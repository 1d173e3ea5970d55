// Reading hosted-app links.
#include "tc/hosted_app_link.hpp"

#include <cstring>
#include <map>
#include <stdexcept>

#include "tc/address.hpp"
#include "tc/number_text.hpp"
#include "tc/server_list.hpp"
#include "tc/text.hpp"

namespace tc {

HostedAppLink parse_hosted_app_link(const std::string& link) {
  const std::size_t prefix = std::strlen(hosted_app_prefix);
  if (link.size() < prefix || link.compare(0, prefix, hosted_app_prefix) != 0)
    throw std::runtime_error("Tovel Cove does not recognize this link.");
  const std::size_t question = link.find('?');
  std::string query = link.substr(question + 1);
  if (const std::size_t hash = query.find('#'); hash != std::string::npos) query.resize(hash);

  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      const std::string value = percent_decode(equals == std::string::npos ? std::string() : piece.substr(equals + 1));
      const std::string key = percent_decode(piece.substr(0, equals));
      values[key] = value;
    }
    start = end + 1;
  }
  const auto get = [&values](const char* key) {
    auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  };

  HostedAppLink out;
  const std::string server = get("server");
  out.server_id = server == "localhost" ? std::string(this_pc_server_id) : server;
  std::string path = get("appURL");
  if (path.empty()) path = "/";
  if (path[0] != '/') throw std::runtime_error("The app path is not valid.");

  const std::string socket = get("socketPath");
  if (!socket.empty()) {
    const std::string rest = path == "/" ? std::string() : path;
    // A Unix socket path travels in the socket-address form, which names the
    // socket by itself; a named pipe is understood as it stands.
    out.target = socket[0] == '/' ? "http+unix://" + percent_encode(socket) + (rest.empty() ? "/" : rest)
                                  : socket + rest;
  } else {
    const std::string port_text = get("port");
    if (port_text.empty()) throw std::runtime_error("The app has no socket path or port.");
    int port = 0;
    try {
      port = read_stoi(port_text);
    } catch (const std::exception&) {
      port = 0;
    }
    if (port < 1 || port > 65535) throw std::runtime_error("The app port is not valid.");
    out.target = "http://localhost:" + std::to_string(port) + path;
  }
  resolve_address(out.target, {});
  return out;
}

std::string hosted_app_target_text(const std::string& target) {
  constexpr std::string_view scheme = "http+unix://";
  if (target.compare(0, scheme.size(), scheme) != 0) return target;
  const std::size_t slash = target.find('/', scheme.size());
  const std::string authority = target.substr(scheme.size(), slash - scheme.size());
  const std::string path = slash == std::string::npos ? std::string("/") : target.substr(slash);
  try {
    return "Unix socket " + percent_decode(authority) + (path == "/" ? std::string() : ", path " + path);
  } catch (const std::exception&) {
    return target;
  }
}

}  // namespace tc
