// Reading hosted-app links.
#include "tc/hosted_app_link.hpp"

#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

#include "tc/address.hpp"
#include "tc/number_text.hpp"
#include "tc/server_list.hpp"
#include "tc/text.hpp"
#include "tc/unicode_text.hpp"

namespace tc {

namespace {

// The code point at `i` of valid UTF-8, and its length in bytes.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char first = byte(i);
  if (first < 0x80) {
    length = 1;
    return first;
  }
  length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : 2;
  if (i + length > text.size()) {
    length = 1;
    return 0xfffd;
  }
  char32_t value = first & (0x3f >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (byte(i + k) & 0x3f);
  return value;
}

// Characters that would let a link shape the question it is shown in: new
// lines, invisible controls, and the marks that reverse the order of text.
bool shapes_text(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f || c == 0x061c;
}

bool has_text_shaping(std::string_view text) {
  for (std::size_t i = 0, length = 1; i < text.size(); i += length)
    if (shapes_text(code_point_at(text, i, length))) return true;
  return false;
}

}  // namespace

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
  // The address is shown to the user before anything opens: it must read as
  // what it is.
  if (has_text_shaping(path) || has_text_shaping(socket))
    throw std::runtime_error("The app address holds characters that cannot be shown.");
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
  if (target.compare(0, scheme.size(), scheme) != 0) return shown_escaped(target);
  const std::size_t slash = target.find('/', scheme.size());
  const std::string authority = target.substr(scheme.size(), slash - scheme.size());
  const std::string path = slash == std::string::npos ? std::string("/") : target.substr(slash);
  try {
    // Each piece on its own, so that a space at its edge is judged beside
    // the words around it.
    return "Unix socket " + shown_escaped(percent_decode(authority)) +
           (path == "/" ? std::string() : ", path " + shown_escaped(path));
  } catch (const std::exception&) {
    return shown_escaped(target);
  }
}

}  // namespace tc
