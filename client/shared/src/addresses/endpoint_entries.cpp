/*
 * Turns endpoint records into entries for lists, filters them into rows, and ties a page's URL
 * back to an endpoint. endpoint_entries builds the texts that EndpointEntry::matches searches, and
 * endpoint_suggestions applies that search group by group. find_endpoint_entry works from the URL
 * and borrows the spelling of a listed address, so that keys agree. is_valid_endpoint judges the
 * three values of an endpoint while the port is still text.
 */
#include "tc/endpoint_entries.hpp"

#include <exception>
#include <string_view>

#include "tc/address.hpp"
#include "tc/endpoint_hosts.hpp"
#include "tc/endpoints_text.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/text.hpp"
#include "tc/url.hpp"

namespace tc {

// The address comes last because it may contain spaces; an example is "tcp 8888 localhost".
std::string EndpointEntry::key() const {
  return kind + " " + std::to_string(port) + " " + address;
}

// Every word of the query must match, each in the label, in the display text or at the start of
// the port. "lab 88" finds an entry labelled "ann / lab" on port 8888. A query that is empty or
// all white space matches everything.
bool EndpointEntry::matches(const std::string& query) const {
  const std::string lowered_label = ascii_lowercase(label);
  const std::string lowered_display = ascii_lowercase(display);
  const std::string port_text = port != 0 ? std::to_string(port) : std::string();
  std::size_t start = 0;
  while (start < query.size()) {
    const auto end = query.find_first_of(" \t\r\n", start);
    const std::string word =
        ascii_lowercase(query.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? query.size() : end + 1;
    // Neighbouring separators produce empty words, which set no condition.
    if (word.empty()) continue;
    if (lowered_label.find(word) == std::string::npos &&
        lowered_display.find(word) == std::string::npos && !port_text.starts_with(word))
      return false;
  }
  return true;
}

// Null records give an empty list, and the entries keep the records' order.
std::vector<EndpointEntry> endpoint_entries(const EndpointRecords* records) {
  std::vector<EndpointEntry> entries;
  if (records == nullptr) return entries;
  entries.reserve(records->count());
  for (std::size_t i = 0; i < records->count(); ++i) {
    const TovelSSHEndpointRecord& r = records->records()[i];
    EndpointEntry e;
    e.kind = r.kind;
    e.address = r.address;
    e.port = r.port;
    // Empty parts are skipped together with their separator, so the label never starts with " / "
    // on their account.
    for (const char* part : {r.owner, r.name, r.detail}) {
      if (part[0] == '\0') continue;
      if (!e.label.empty()) e.label += " / ";
      e.label += part;
    }
    if (e.kind == "tcp") {
      // A colon in the address marks an IPv6 literal: "::1" with port 3000 is displayed as
      // "[::1]:3000".
      const bool bracket = e.address.find(':') != std::string::npos;
      e.display = (bracket ? "[" + e.address + "]" : e.address) + ":" + std::to_string(e.port);
      e.url = "http://" + e.display + "/";
    } else {
      e.display = e.address;
      e.url = (e.kind == "pipe" ? "http+pipe://" : "http+unix://") + percent_encode(e.address) + "/";
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// True means the URL names an endpoint, not that it is in the list: without a match, out still
// receives kind, address and port. Label, display and url are left empty in either case. On false,
// out is unchanged.
bool find_endpoint_entry(const Address& address, const std::string& url,
                         const std::vector<EndpointEntry>& entries, EndpointEntry& out) {
  Url parsed;
  try {
    parsed = parse_url(url);
  } catch (const std::exception&) {
    return false;
  }
  if (parsed.scheme != "http" && parsed.scheme != "https") return false;

  std::string socket = address.socket;
  std::string kind;
  char path[socket_path_capacity];
  std::size_t path_length = 0;
  int pipe = 0;
  if (decode_socket_host(parsed.host.data(), parsed.host.size(), &pipe, path, &path_length)) {
    socket.assign(path, path_length);
    kind = pipe != 0 ? "pipe" : "unix";
  } else if (std::string decoded = decode_pipe_host(parsed.host); !decoded.empty()) {
    socket = std::move(decoded);
    kind = "pipe";
  } else {
    // The host was no encoded path, so the socket, if there is one, came from the address and its
    // prefix tells the kind.
    kind = socket.size() >= 9 && socket.starts_with("\\\\.\\pipe\\") ? "pipe" : "unix";
  }

  if (!socket.empty()) {
    EndpointEntry found;
    found.kind = kind;
    found.address = socket;
    const std::string lowered = ascii_lowercase(socket);
    for (const EndpointEntry& entry : entries) {
      if (entry.kind != kind) continue;
      // Pipe names are compared without regard to ASCII case, Unix paths byte by byte.
      const bool same = kind == "pipe" ? ascii_lowercase(entry.address) == lowered
                                       : entry.address == socket;
      // The listed spelling is taken over so that key() equals that of the entry; with several
      // matches the last one stays.
      if (same) found.address = entry.address;
    }
    out = std::move(found);
    return true;
  }

  // The empty current page exempts no origin, so public hosts are refused and local or private
  // ones go on.
  if (is_external_url(url, "")) return false;
  if (parsed.port < 1 || parsed.port > 65535) return false;
  EndpointEntry found;
  found.kind = "tcp";
  found.address = ascii_lowercase(parsed.host);
  found.port = static_cast<std::uint16_t>(parsed.port);
  for (const EndpointEntry& entry : entries) {
    if (entry.kind == "tcp" && entry.port == found.port &&
        ascii_lowercase(entry.address) == ascii_lowercase(parsed.host))
      found.address = entry.address;
  }
  out = std::move(found);
  return true;
}

// A header row is written just before a group's first matching entry, so a group without matches
// shows none. Neighbouring groups with the same title share one header. Without a query, every
// entry is listed.
std::vector<EndpointSuggestion> endpoint_suggestions(const std::vector<EndpointGroup>& groups,
                                                     const std::optional<std::string>& query) {
  std::vector<EndpointSuggestion> rows;
  std::string last_title;
  for (const EndpointGroup& group : groups) {
    bool emitted = false;
    for (const EndpointEntry& entry : group.entries) {
      if (query.has_value() && !entry.matches(*query)) continue;
      if (!emitted && !group.title.empty() && group.title != last_title) {
        EndpointSuggestion header;
        header.header = group.title;
        rows.push_back(std::move(header));
        last_title = group.title;
      }
      emitted = true;
      // The empty header text distinguishes an entry row from a header row.
      rows.push_back({"", entry, group.server_id, group.server_name});
    }
    // Rows without a title end the shared section, so for the titles "A", "A", "", "A" the last
    // group gets its header again.
    if (emitted && group.title.empty()) last_title.clear();
  }
  return rows;
}

bool is_valid_endpoint(const std::string& kind, const std::string& address,
                       const std::string& port) {
  if (address.empty() || address.size() > 4096) return false;
  // Five digits keep the value at 99999 or less, so the sum below cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (kind == "tcp") return value >= 1 && value <= 65535;
  // Sockets and pipes have no port, yet the text must still say zero; an empty one was refused
  // above.
  if (kind == "unix" || kind == "pipe") return value == 0;
  return false;
}

}  // namespace tc
