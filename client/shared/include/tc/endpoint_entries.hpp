// A connection's registered web apps as the browser shows and opens them:
// entries with a label, a display address and a URL; the rows of the endpoint
// suggestion popup; and which endpoint serves a page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tc {

class EndpointRecords;
struct Address;

struct EndpointEntry {
  std::string kind;     // "tcp", "unix" or "pipe"
  std::string address;  // host, socket path or pipe path as registered
  std::uint16_t port = 0;
  std::string label;    // owner, name and detail, the non-empty ones joined by " / "
  std::string display;  // the path, or host:port ([host]:port for IPv6)
  std::string url;      // http://display/, or http+unix:// / http+pipe:// with the escaped path

  // kind, port and address ("tcp 8080 localhost"): the key of per-endpoint icons.
  std::string key() const;
  // True when every word of the query occurs in the label or the display
  // address (ignoring ASCII case), or begins the port.
  bool matches(const std::string& query) const;
};

struct EndpointGroup {
  std::string server_id;
  std::string server_name;
  std::string title;  // header above the group's entries; may be empty
  std::vector<EndpointEntry> entries;
};

// One popup row: a header row (header set, nothing else) or an entry row.
struct EndpointSuggestion {
  std::string header;
  EndpointEntry entry;
  std::string server_id;
  std::string server_name;

  bool selectable() const { return header.empty(); }
};

std::vector<EndpointEntry> endpoint_entries(const EndpointRecords* records);

// Works out the endpoint that serves the URL (socket or pipe from the address
// or the host name, else the TCP host and port) and takes the registered
// spelling of its address from a matching entry. False for a URL that does
// not parse, is not http(s) or names a public host. Only kind, address and
// port of out are set. Throws the sentences of tc::decode_pipe_host.
bool find_endpoint_entry(const Address& address, const std::string& url,
                         const std::vector<EndpointEntry>& entries, EndpointEntry& out);

// The rows of the suggestion popup: the matching entries of each group in
// order, a header before a titled group unless the previous header was the same.
std::vector<EndpointSuggestion> endpoint_suggestions(const std::vector<EndpointGroup>& groups,
                                                     const std::optional<std::string>& query);

// The shape of an endpoint named in an icon request: an address of 1 to 4096
// bytes and a port of 1 to 5 digits that fits the kind.
bool is_valid_endpoint(const std::string& kind, const std::string& address,
                       const std::string& port);

}  // namespace tc
