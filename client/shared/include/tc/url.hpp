// One strict reading of absolute http and https URLs, and the judgements built
// on it: whether a link leaves the private world of the user's servers, and
// whether text holds control characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tc {

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 literal without brackets
  std::string path;    // path ("/" at least), then "?query" and "#fragment", escapes kept
  std::string origin;  // scheme://host:port, the port always written
  std::int32_t port = 0;
};

// Parses an absolute http or https URL. Host names are lowered, IPv6 literals
// written in their canonical form, dot segments of the path removed and
// characters that may not stand in a URL percent-encoded; existing escapes are
// kept as they are. Throws "Invalid URL.", "Enter an HTTP or HTTPS URL, a
// port, or an http+unix socket address.", "Invalid URL port." or
// "Invalid UTF-8 text.".
Url parse_url(const std::string& text);

// Resolves a relative reference against an absolute http or https URL
// (RFC 3986 reference resolution). Throws "Invalid relative URL.".
std::string combine_url(const std::string& base, const std::string& relative);

// True when the URL points at a public web site: not the current page's
// origin, not a local or private host name or address. Never throws; a URL
// that does not parse is not external.
bool is_external_url(const std::string& url, const std::string& current_url) noexcept;

// Hosts read the way browsers and the system resolver read them: a host
// whose last label is a number is an IPv4 address in one of the URL
// standard's forms (one to four parts; decimal, octal with a leading "0",
// hexadecimal with "0x"), so "127.1", "0x7f.1" and "0177.0.0.1" all name
// 127.0.0.1. A host ending in a number that is no valid address is refused
// by browsers. The host is given in ASCII, without brackets.
bool host_ends_in_number(std::string_view host);
// The address in host byte order, or none when the host is not such an
// IPv4 address.
std::optional<std::uint32_t> ipv4_host_address(std::string_view host);

// Throws "That is not a host name: ..." for a host that no resolver takes:
// over 253 characters, a part between dots over 63 or empty (one trailing
// dot aside). IPv6 literals pass; other names are judged in the ASCII form
// a browser sends.
void check_host_name(const std::string& host);

// True when the text holds a control character (Unicode Cc), or with spaces
// set also a white-space character; each UTF-16 unit is judged alone.
// Throws "Invalid UTF-8 text.".
bool contains_control_characters(const std::string& text, bool spaces);

}  // namespace tc
