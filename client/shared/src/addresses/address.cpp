/*
 * Turns typed or configured text into an Address: a URL that parse_url accepts plus, for a socket
 * or pipe, its path. Socket and pipe paths are encoded into an ordinary host name, so the URL
 * stays plain http. Everything goes through resolve_address; homepage_address puts stricter checks
 * in front of it and calls it without a current page. socket_address_form instead builds a
 * suggestion in text, rewriting a socket path written with plain slashes into the escaped form
 * that resolve_address expects. Errors are thrown as exceptions, except there, where no suggestion
 * means an empty optional.
 */
#include "tc/address.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "tc/endpoint_hosts.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/text.hpp"
#include "tc/url.hpp"

namespace tc {
namespace {

// Counted in bytes after percent-decoding, so the escaped text may be up to three times as long.
constexpr std::size_t socket_path_limit = 4096;
// Counted in bytes as written, before any decoding.
constexpr std::size_t homepage_limit = 8192;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The percent-decoded authority of an http+unix:// or http+pipe:// address
// and what follows it ("/" at least).
struct SocketUrl {
  std::string authority;
  std::string rest;
};

SocketUrl split_socket_url(const std::string& text) {
  constexpr std::size_t start = 12;  // after "http+unix://" or "http+pipe://"
  const auto end = text.find_first_of("/?#", start);
  SocketUrl parts;
  // Without a delimiter end is npos, and end - start still exceeds any text length, so substr
  // takes everything that remains.
  parts.authority = percent_decode(std::string_view(text).substr(start, end - start));
  if (end == std::string::npos) {
    parts.rest = "/";
  } else {
    parts.rest = text.substr(end);
    if (parts.rest[0] != '/') parts.rest.insert(0, "/");
  }
  return parts;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The cases are tried in order, and the order matters: socket and pipe schemes come before the
// general "://" test, and "//host" before a path starting with one "/". An empty current_url means
// there is no page, so relative references are refused.
Address resolve_address(std::string text, const std::string& current_url) {
  text = trim(std::move(text));
  if (text.empty()) fail("Enter an address or port.");
  // Used for comparisons; the address is built from text, because socket paths and URL paths are
  // case-sensitive.
  const std::string lower = ascii_lowercase(text);
  Address address;

  if (lower.size() > 8 && lower.starts_with("\\\\.\\pipe\\")) {
    address.socket = canonical_pipe_path(text);
    address.url = "http://" + encode_pipe_host(address.socket) + "/";
  } else if (lower.size() > 11 && lower.starts_with("http+pipe://")) {
    const SocketUrl parts = split_socket_url(text);
    address.socket = canonical_pipe_path(parts.authority);
    address.url = "http://" + encode_pipe_host(address.socket) + parts.rest;
  } else if (lower.size() > 11 && lower.starts_with("http+unix://")) {
    SocketUrl parts = split_socket_url(text);
    // The socket's path is the authority, so "http+unix:///run/app.sock"
    // names no socket: say how to write one.
    if (parts.authority.empty() && parts.rest.size() > 1 && parts.rest[0] == '/')
      fail("Write the socket path with each / as %2F, then the app's path, as in "
           "http+unix://%2Frun%2Fapp.sock/ for the socket /run/app.sock.");
    // The empty test must precede the look at the first character, and the size is that of the
    // decoded path.
    if (parts.authority.empty() || parts.authority.size() > socket_path_limit ||
        parts.authority[0] != '/')
      fail("Enter an absolute remote socket path.");
    address.url = "http://" + encode_unix_host(parts.authority) + parts.rest;
    // Moved last, since encode_unix_host above still reads the authority.
    address.socket = std::move(parts.authority);
  } else {
    std::string absolute;
    if (text.size() > 2 && text.find("://") != std::string::npos) {
      absolute = text;
    } else if (text.size() > 1 && text.starts_with("//")) {
      absolute = "http:" + text;
    } else if (text[0] == '/' || text[0] == '?' || text[0] == '#') {
      if (current_url.empty()) fail("Open a page before using a relative address.");
      absolute = combine_url(current_url, text);
    } else if (text[0] == ':') {
      absolute = "http://localhost" + text;
    } else if (const auto digits = text.find_first_not_of("0123456789");
               digits == std::string::npos || (digits > 0 && (text[digits] == '/' || text[digits] == '?' ||
                                                             text[digits] == '#'))) {
      // A port, alone or with the app's path ("8888/tree"): no host name is
      // all digits.
      absolute = "http://localhost:" + text;
    } else {
      const bool loopback = lower == "localhost" || lower.starts_with("localhost:") ||
                            lower.starts_with("localhost/") || lower.starts_with("127.") ||
                            lower.starts_with("[::1]");
      absolute = (loopback ? "http://" : "https://") + text;
    }
    const Url parsed = parse_url(absolute);
    address.url = parsed.origin + parsed.path;
    // A plain URL may already hold an encoded pipe host; its path is recovered here. For other
    // hosts the result is empty.
    address.socket = decode_pipe_host(parsed.host);
    // A name no resolver takes is refused here, before any request.
    check_host_name(parsed.host);
  }
  // No caller ever gets an address whose URL would not parse.
  parse_url(address.url);
  return address;
}

std::optional<std::string> socket_address_form(const std::string& text) {
  const std::string trimmed = trim(text);
  if (!ascii_lowercase(trimmed).starts_with("http+unix:///")) return std::nullopt;
  const std::string_view after = std::string_view(trimmed).substr(12);  // from the path's first "/"
  const std::size_t tail = std::min(after.find_first_of("?#"), after.size());
  const std::string_view path = after.substr(0, tail);
  // Where the socket path ends: after the first part named like a socket.
  std::size_t end = path.size();
  // Starts at 1 to skip the leading slash, then walks part by part; the first match wins, so later
  // parts with such an ending belong to the app's path.
  for (std::size_t start = 1; start < path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string part = ascii_lowercase(std::string(path.substr(start, slash - start)));
    if (part.ends_with(".sock") || part.ends_with(".socket")) {
      end = slash;
      break;
    }
    start = slash + 1;
  }
  std::string socket(path.substr(0, end));
  while (socket.size() > 1 && socket.back() == '/') socket.pop_back();
  // A bare "/" names no socket.
  if (socket.size() < 2) return std::nullopt;
  std::string rest(path.substr(end));
  if (rest.empty()) rest = "/";
  try {
    // Decoding before encoding keeps existing escapes from being doubled: "%20" stays "%20" and
    // does not become "%2520".
    return "http+unix://" + percent_encode(percent_decode(socket)) + rest + std::string(after.substr(tail));
  } catch (const std::exception&) {
    return std::nullopt;  // a broken escape: the path is no path
  }
}

// Each fail("") below merely jumps to the catch, which replaces whatever was thrown with one
// message naming the source. White space is refused before resolve_address could trim it away.
Address homepage_address(const std::string& url, const std::string& source) {
  try {
    if (url.empty() || url.size() > homepage_limit || contains_control_characters(url, true))
      fail("");
    for (std::size_t i = 0; i < url.size(); ++i) {
      // Both digits must exist: in "a%4" the sign is at 1, and 1 + 2 reaches the size 3, so it is
      // refused.
      if (url[i] == '%' && (i + 2 >= url.size() || !is_hex(url[i + 1]) || !is_hex(url[i + 2])))
        fail("");
    }
    const auto separator = url.find("://");
    if (url.size() <= 2 || separator == std::string::npos) fail("");
    const std::string scheme = ascii_lowercase(url.substr(0, separator));
    // Requiring a scheme shuts out the shorthand resolve_address would accept, such as ports, bare
    // hosts and relative paths.
    if (scheme != "http" && scheme != "https" && scheme != "http+unix" && scheme != "http+pipe")
      fail("");
    const std::size_t start = separator + 3;
    const auto end = url.find_first_of("/?#", start);
    const std::string_view authority = std::string_view(url).substr(start, end - start);
    // User information before "@" is refused, and so is a raw backslash anywhere; a pipe path has
    // to write its backslashes as %5C.
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        url.find('\\') != std::string::npos)
      fail("");
    Address address = resolve_address(url, "");
    // The first check saw the escaped text; "%09" becomes a tab only after decoding. Spaces are
    // allowed in the decoded path.
    if (!address.socket.empty() && contains_control_characters(address.socket, false)) fail("");
    return address;
  } catch (const std::exception&) {
    throw std::runtime_error("Invalid homepage in " + source +
                             ". Specify one absolute http, https, http+unix, or http+pipe URL.");
  }
}

}  // namespace tc
