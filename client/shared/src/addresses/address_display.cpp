/*
 * Produces the text shown for a page's address, either as a short label or as a URL that can be
 * entered again. display_address picks between the two forms, and display_origin uses the short
 * one after dropping the page's path. Both parse the page URL first, so an invalid one throws.
 */
#include <string>

#include "tc/address.hpp"
#include "tc/endpoint_hosts.hpp"
#include "tc/endpoints_text.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/text.hpp"
#include "tc/url.hpp"

namespace tc {
namespace {

// The short text of a parsed page URL: the registered endpoint's name when
// the server registered it, else the socket or pipe path, else the host
// (with the port when it is not the scheme's default), then the path.
std::string display_form(const Url& page, const EndpointRecords* registrations) {
  std::string socket;
  bool pipe = false;
  char path[socket_path_capacity];
  std::size_t path_length = 0;
  int pipe_flag = 0;
  // Two decoders are tried in turn; if neither recognises the host, socket stays empty and the
  // page counts as tcp.
  if (decode_socket_host(page.host.data(), page.host.size(), &pipe_flag, path, &path_length)) {
    socket.assign(path, path_length);
    pipe = pipe_flag != 0;
  } else {
    socket = decode_pipe_host(page.host);
    pipe = !socket.empty();
  }

  if (registrations != nullptr) {
    // A tcp endpoint is looked up by host and port, a socket or pipe by its path with port 0.
    const TovelSSHEndpointRecord* record =
        socket.empty()
            ? tovelssh_endpoint_records_find(registrations->records(), registrations->count(),
                                             "tcp", page.host.c_str(),
                                             static_cast<std::uint16_t>(page.port))
            : tovelssh_endpoint_records_find(registrations->records(), registrations->count(),
                                             pipe ? "pipe" : "unix", socket.c_str(), 0);
    if (record != nullptr) {
      std::string text = std::string(record->owner) + " / ";
      if (record->name[0] != '\0') text += std::string(record->name) + " / ";
      text += record->detail;
      // The path is at least "/", so dropping one character is valid; "/tree" is added as " /
      // tree".
      const std::string rest = page.path.substr(1);
      if (!rest.empty()) text += " / " + rest;
      return text;
    }
  }

  std::string text = socket.empty() ? page.host : socket;
  const int default_port = page.scheme == "https" ? 443 : 80;
  if (socket.empty() && page.port != default_port) text += ":" + std::to_string(page.port);
  if (page.path != "/") text += page.path;
  return text;
}

}  // namespace

std::string display_address(const Address& address, const std::string& page_url, bool url_form,
                            const EndpointRecords* registrations) {
  const Url page = parse_url(page_url);
  if (!url_form) return display_form(page, registrations);
  // A pipe is recognised from the page's own host, whereas the Unix form below takes its path from
  // address.socket.
  if (const std::string pipe = decode_pipe_host(page.host); !pipe.empty())
    return "http+pipe://" + percent_encode(pipe) + page.path;
  if (address.socket.empty()) return page_url;
  return "http+unix://" + percent_encode(address.socket) + page.path;
}

std::string display_origin(Address address, const std::string& page_url,
                           const EndpointRecords* registrations) {
  (void)address;  // the origin's text follows from its host alone
  // The added "/" is the whole path, so display_form appends none.
  return display_form(parse_url(parse_url(page_url).origin + "/"), registrations);
}

}  // namespace tc
