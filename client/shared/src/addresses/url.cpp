/*
 * Parses absolute http and https URLs and answers questions that rest on that parse. parse_url
 * checks the text from left to right and fills a Url whose origin names its port even when the
 * text did not, and whose path also carries the query and fragment. combine_url and
 * is_external_url both start from that result, the first to resolve a reference against a base,
 * the second to tell public targets from local ones. Host checks go through ascii_host, so that
 * international names are judged in their ASCII form. Nothing here keeps state between calls;
 * refused text ends in a std::runtime_error, an empty optional or false.
 */
#include "tc/url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "tc/text.hpp"

namespace tc {
namespace {

constexpr char invalid_url[] = "Invalid URL.";
// Serves for more than a wrong scheme: parse_url gives the same text for a missing "//", for an
// "@" in the authority and for an empty host.
constexpr char wrong_scheme[] = "Enter an HTTP or HTTPS URL, a port, or an http+unix socket address.";
constexpr char invalid_port[] = "Invalid URL port.";
constexpr char invalid_relative[] = "Invalid relative URL.";
constexpr char not_a_host_name[] =
    "That is not a host name: a host name has at most 253 characters, and from 1 to 63 between dots.";

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Host names: DNS-style names with the other characters a URI allows in a
// name; bytes of UTF-8 text pass so that international names reach the
// browser as they were written.
bool is_host_byte(char c) {
  return is_unreserved(c) || is_sub_delim(c) || static_cast<unsigned char>(c) >= 0x80;
}

// Appends a path, query or fragment, writing every byte that may not stand
// there as an escape. extra lists what the part allows beyond a path segment.
void append_escaped(std::string& out, std::string_view part, std::string_view extra) {
  constexpr char digits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    // A complete escape passes as it is, so escaping a second time changes nothing, while a stray
    // percent sign is escaped itself: "a b%2Fc%" becomes "a%20b%2Fc%25".
    const bool keep = is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' ||
                      extra.find(c) != std::string_view::npos ||
                      (c == '%' && i + 2 < part.size() && is_hex(part[i + 1]) &&
                       is_hex(part[i + 2]));
    if (keep) {
      out.push_back(c);
    } else {
      // A plain char may be negative, and shifting it would give an index outside digits.
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 15]);
    }
  }
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  // Moves segments from input to output one at a time. For "/a/b/../c" the output grows to "/a/b",
  // ".." takes it back to "/a", and the result is "/a/c".
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // Cutting three characters leaves the slash that opens the next segment. With nothing left
      // in output to remove, ".." has no effect, so "/../a" gives "/a".
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const auto slash = output.rfind('/');
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts after the first character because a segment keeps its leading slash.
      // Starting at 0 would find that slash, take an empty segment and never shorten the input.
      const auto next = input.find('/', 1);
      const auto segment = input.substr(0, next);
      output += segment;
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

// The parts of a URL after its authority.
struct Tail {
  // These are views into the text given to split_tail, which must outlive them. An absent part is
  // empty, while a bare "?" or "#" is one character long.
  std::string_view path, query, fragment;  // query and fragment with their marks
};

Tail split_tail(std::string_view rest) {
  Tail t;
  // The fragment is cut off first because it may hold a question mark itself: "/a#b?c" has the
  // path "/a", no query and the fragment "#b?c".
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    t.fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    t.query = rest.substr(question);
    rest = rest.substr(0, question);
  }
  t.path = rest;
  return t;
}

// Goes through the binary address and back, so that every spelling of an address gives the same
// host and origin: "0:0:0:0:0:0:0:1" becomes "::1". The result has no brackets; parse_url adds
// them for the origin.
std::string canonical_ipv6(const std::string& literal) {
  in6_addr address;
  if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) fail(invalid_url);
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) fail(invalid_url);
  return text;
}

// The leading dot makes these match names below the suffix, such as "printer.local", and not a
// name that merely ends in the same letters, such as "mylocal".
constexpr std::string_view local_suffixes[] = {
    ".tovelcove.localhost", ".tovelssh.localhost", ".pipe.tovelcove.invalid", ".localhost", ".local", ".internal",
    ".home.arpa"};

bool private_ipv4(unsigned a, unsigned b) {
  return !(a == 0 || a == 10 || a == 127 || (a == 100 && b >= 64 && b <= 127) ||
           (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168));
}

// One part of an IPv4 host: decimal, octal after a leading "0", hexadecimal
// after "0x" ("0x" alone is 0). Values beyond 32 bits stop counting: no
// address takes them.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    // The cap is far above any 32-bit value, so a capped number still fails the range checks in
    // ipv4_host_address, and the next multiplication by at most 16 cannot overflow 64 bits.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// The dot-separated parts of a host, without one trailing empty part.
std::vector<std::string_view> host_parts(std::string_view host) {
  // Holds at least one part, even for an empty host, so callers may use back() without a check.
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host in the ASCII form a browser connects to: non-ASCII names go through
// the same IDNA mapping (so full-width digits and dots become ASCII ones);
// none when the mapping refuses the name, as browsers refuse it.
std::optional<std::string> ascii_host(const std::string& host) {
  bool ascii = true;
  for (const char c : host)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return host;
  char* mapped = nullptr;
  // Non-transitional processing keeps letters such as the German sharp s distinct: "faß.de" maps
  // to "xn--fa-hia.de" and not to "fass.de".
  if (idn2_to_ascii_8z(host.c_str(), &mapped, IDN2_NONTRANSITIONAL) != IDN2_OK || !mapped) {
    idn2_free(mapped);
    return std::nullopt;
  }
  // The library owns the mapped text, so it is copied before it is freed.
  std::string result = ascii_lowercase(mapped);
  idn2_free(mapped);
  return result;
}

bool is_white_space(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool host_ends_in_number(std::string_view host) {
  const auto parts = host_parts(host);
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four parts, with the first part in the highest byte. "127.1" has the numbers 127
// and 1; the last may fill 24 bits, and the sum of 127 << 24 and 1 is 127.0.0.1. None means either
// a name or a malformed number, which host_ends_in_number tells apart.
std::optional<std::uint32_t> ipv4_host_address(std::string_view host) {
  if (!host_ends_in_number(host)) return std::nullopt;
  const auto parts = host_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills the bytes the others leave: 32, 24, 16 or 8 bits.
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  // The shift is done in 64 bits because a single-part host has 32 bits to fill, a shift that a
  // 32-bit value does not allow.
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Throws std::runtime_error for everything it refuses, so a returned Url has a non-empty host, a
// port from 1 to 65535 and a path that starts with "/" or, for a URL without a path, is "/" plus
// any query and fragment.
Url parse_url(const std::string& text) {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') fail(invalid_url);
  }
  if (!is_valid_utf8(text)) fail("Invalid UTF-8 text.");
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) fail(invalid_url);
  }

  // scheme ":"; text without a scheme is no absolute URL.
  const auto colon = text.find(':');
  // "localhost:8080" gets past this point with "localhost" as its scheme and is refused below by
  // the scheme test.
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) fail(invalid_url);
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') fail(invalid_url);
  }
  Url url;
  url.scheme = ascii_lowercase(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") fail(wrong_scheme);
  std::string_view rest(text);
  rest.remove_prefix(colon + 1);
  if (!rest.starts_with("//")) fail(wrong_scheme);  // no authority, so no host
  rest.remove_prefix(2);

  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority.size());
  if (authority.find('@') != std::string_view::npos) fail(wrong_scheme);

  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) fail(invalid_url);
    const std::string literal(authority.substr(1, close - 1));
    // Zone identifiers and future address forms are not reachable from a page.
    for (const char c : literal) {
      if (!is_hex(c) && c != ':' && c != '.') fail(invalid_url);
    }
    url.host = canonical_ipv6(literal);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') fail(invalid_url);
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    const auto port_colon = authority.find(':');
    const auto host = authority.substr(0, port_colon);
    for (const char c : host) {
      if (!is_host_byte(c)) fail(invalid_url);
    }
    url.host = ascii_lowercase(std::string(host));
    if (port_colon != std::string_view::npos) {
      port_text = authority.substr(port_colon + 1);
      has_port = true;
    }
  }
  if (url.host.empty()) fail(wrong_scheme);

  url.port = url.scheme == "https" ? 443 : 80;
  if (has_port && !port_text.empty()) {
    std::int32_t value = 0;
    for (const char c : port_text) {
      if (!is_digit(c)) fail(invalid_url);
      value = value * 10 + (c - '0');
      // Testing after each digit keeps the value small enough that the next step cannot overflow,
      // however long the digit string is. Leading zeros are accepted.
      if (value > 65535) fail(invalid_port);
    }
    if (value < 1) fail(invalid_port);
    url.port = value;
  }

  const Tail tail = split_tail(rest);
  std::string path;
  // Dot segments are removed before the query and fragment are added, so dots inside those stay as
  // written. Escaped dots such as "%2e" are not decoded and so count as ordinary text.
  append_escaped(path, tail.path, "/");
  path = remove_dot_segments(path);
  url.path = path.empty() ? "/" : path;
  if (!tail.query.empty()) {
    url.path.push_back('?');
    append_escaped(url.path, tail.query.substr(1), "/?");
  }
  if (!tail.fragment.empty()) {
    url.path.push_back('#');
    append_escaped(url.path, tail.fragment.substr(1), "/?");
  }

  const bool bracket = url.host.find(':') != std::string::npos;
  url.origin = url.scheme + "://" + (bracket ? "[" + url.host + "]" : url.host) + ":" +
               std::to_string(url.port);
  return url;
}

// Resolves a reference in the manner of a browser: "//host/x" keeps just the scheme of the base,
// "/x" keeps its origin, and "x" also keeps its directory. An unusable base is reported as an
// invalid relative URL.
std::string combine_url(const std::string& base, const std::string& relative) {
  utf8_to_utf16(base);
  utf8_to_utf16(relative);
  Url parsed;
  try {
    parsed = parse_url(base);
  } catch (const std::exception&) {
    fail(invalid_relative);
  }
  // parsed.path holds path, query and fragment in one string, so it is split again; parsed must
  // stay alive while these views are used.
  const Tail from = split_tail(parsed.path);
  std::string result;
  if (relative.starts_with("//")) {
    result = parsed.scheme + ":" + relative;
  } else {
    const Tail ref = split_tail(relative);
    result = parsed.origin;
    // A reference without a path stays on the base's page and keeps its query unless it brings its
    // own. The base's fragment is never carried over.
    if (ref.path.empty()) {
      result += from.path;
      result += ref.query.empty() ? from.query : ref.query;
    } else if (ref.path.starts_with("/")) {
      result += remove_dot_segments(ref.path);
      result += ref.query;
    } else {
      // Everything after the last slash is replaced: "/a/b" with "c" gives "/a/c", and "/a/b/"
      // with "../c" gives "/a/c" as well.
      const std::string_view directory = from.path.substr(0, from.path.rfind('/') + 1);
      result += remove_dot_segments(std::string(directory) + std::string(ref.path));
      result += ref.query;
    }
    result += ref.fragment;
  }
  // The combined URL must fit the 32,768 UTF-16 units that an address may take.
  if (utf8_to_utf16(result).size() >= 32768) fail(invalid_relative);
  return result;
}

// True means that the target is a public address on another origin. Whatever cannot be parsed or
// judged gives false, and exceptions are caught here because the function is noexcept.
bool is_external_url(const std::string& url, const std::string& current_url) noexcept {
  try {
    if (!current_url.empty()) {
      try {
        const Url current = parse_url(current_url);
        const Url target = parse_url(url);
        if (ascii_lowercase(current.origin) == ascii_lowercase(target.origin)) return false;
      } catch (const std::exception&) {
        // An unreadable page only skips the same-origin test.
      }
    }
    std::string host;
    try {
      host = ascii_lowercase(parse_url(url).host);
    } catch (const std::exception&) {
      return false;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return false;

    // Tested before the mapping and again after it, because a name written with full-width letters
    // or dots shows its suffix only in ASCII form.
    for (const std::string_view suffix : local_suffixes) {
      if (std::string_view(host).ends_with(suffix)) return false;
    }
    if (host.find(':') == std::string::npos) {
      // Judge the name the browser will connect to, so that a number in any
      // of its spellings meets the address rule.
      const auto mapped = ascii_host(host);
      if (!mapped) return false;
      host = *mapped;
      for (const std::string_view suffix : local_suffixes)
        if (std::string_view(host).ends_with(suffix)) return false;
      if (host_ends_in_number(host)) {
        const auto address = ipv4_host_address(host);
        return address && private_ipv4(*address >> 24, (*address >> 16) & 0xFF);
      }
      // A name without a dot, such as "localhost" or "printer", belongs to the local machine or
      // network.
      return host.find('.') != std::string::npos;
    }

    host = host.substr(0, host.find('%'));
    in6_addr v6;
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    const unsigned char* b = v6.s6_addr;
    bool zero_to_9 = true, zero_to_14 = true;
    for (int i = 0; i < 15; ++i) {
      if (b[i] != 0) {
        zero_to_14 = false;
        if (i < 10) zero_to_9 = false;
      }
    }
    if (zero_to_9 && b[10] == 0xFF && b[11] == 0xFF) return private_ipv4(b[12], b[13]);
    // These are the unspecified address "::" and the loopback address "::1".
    if (zero_to_14 && (b[15] == 0 || b[15] == 1)) return false;
    // Unique local addresses, fc00::/7; the next test covers link-local ones, fe80::/10, whose
    // second byte runs from 0x80 to 0xBF.
    if (b[0] == 0xFC || b[0] == 0xFD) return false;
    if (b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF) return false;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Throws when the host breaks the length rules. The limits apply to the ASCII form, which can be
// longer than the name as typed.
void check_host_name(const std::string& host) {
  if (host.find(':') != std::string::npos) return;  // an IPv6 literal, checked when parsed
  const auto ascii = ascii_host(host);
  if (!ascii) fail(not_a_host_name);
  std::string_view name(*ascii);
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) fail(not_a_host_name);
  // The end of the name counts as a last dot. Running while start equals the size also catches an
  // empty final label: "a.." loses one dot above, and the remaining "a." fails here.
  for (std::size_t start = 0; start <= name.size();) {
    const auto dot = std::min(name.find('.', start), name.size());
    if (dot == start || dot - start > 63) fail(not_a_host_name);
    start = dot + 1;
  }
}

// Looks at UTF-16 units because in UTF-8 the bytes 0x80 to 0x9F also occur inside ordinary
// letters; "À" is C3 80. With spaces set, white space counts too, Unicode kinds included.
bool contains_control_characters(const std::string& text, bool spaces) {
  for (const char16_t unit : utf8_to_utf16(text)) {
    if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) return true;
    if (spaces && is_white_space(unit)) return true;
  }
  return false;
}

}  // namespace tc
