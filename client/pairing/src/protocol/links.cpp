// The text of pair and share links.
#include "tc/pairing/links.hpp"

#include <chrono>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>
#include <system_error>

#include "tc/text.hpp"
#include "wire.hpp"

namespace tc::pairing {
namespace {

using wire::kInvalidMessage;

constexpr std::size_t kMaxLinkSize = 8192;
constexpr std::size_t kMinLinkSize = 17;
constexpr const char* kNotALink = "This is not an Tovel Cove pairing link.";
constexpr const char* kInvalidRelay = "Invalid pairing relay URL.";
constexpr const char* kExpired = "This request has expired. Create a new request to try again.";
constexpr double kMaxExpirySeconds = 1e12;

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_c_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads a decimal floating-point number at the start of the text the way the
// standard library's stod does (white space, an optional sign, digits with an
// optional fraction and exponent), but independent of the process locale.
// Gives the number and how many characters it took.
double read_double(std::string_view text, std::size_t& used) {
  std::size_t at = 0;
  while (at < text.size() && is_c_space(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  // A second sign is not a number; from_chars would take a '-' here.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) throw std::invalid_argument("invalid stod argument");
  double value = 0;
  const char* begin = text.data() + at;
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value, std::chars_format::general);
  if (error == std::errc::invalid_argument) throw std::invalid_argument("invalid stod argument");
  if (error == std::errc::result_out_of_range) throw std::out_of_range("stod argument out of range");
  used = static_cast<std::size_t>(end - text.data());
  return negative ? -value : value;
}

// The expiry parameter in seconds, as milliseconds since 1970.
std::uint64_t read_expiry(std::string_view text) {
  std::size_t used = 0;
  const double seconds = read_double(text, used);
  if (used != text.size()) wire::fail(kInvalidMessage);
  if (!(seconds > 0) || !std::isfinite(seconds) || !(seconds < kMaxExpirySeconds)) wire::fail(kInvalidMessage);
  // Links are written with whole milliseconds. Decimal fractions are not
  // exact in binary, and for large times (from 2106 on, 4303001750.400 say)
  // the product falls just below the whole millisecond: the nearest one is
  // taken, so every written expiry reads back as the one it was written from.
  return static_cast<std::uint64_t>(std::floor(seconds * 1000.0 + 0.5));
}

void check_relay(std::string_view relay) {
  if (!relay.starts_with("https://") || relay.find_first_of("?#@\\ \t\r\n") != std::string_view::npos)
    wire::fail(kInvalidRelay);
  const std::size_t slash = relay.find('/', 8);
  if (slash != std::string_view::npos && slash != relay.size() - 1) wire::fail(kInvalidMessage);
}

}  // namespace

Link::Link(const Link& other) = default;

Link::Link(Link&& other) noexcept
    : id(std::move(other.id)),
      relay(std::move(other.relay)),
      token(std::move(other.token)),
      expires(other.expires),
      key(std::move(other.key)),
      share(other.share) {
  tc::wipe(other.key);
}

Link& Link::operator=(const Link& other) {
  if (this != &other) {
    tc::wipe(key);
    id = other.id;
    relay = other.relay;
    token = other.token;
    expires = other.expires;
    key = other.key;
    share = other.share;
  }
  return *this;
}

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    tc::wipe(key);
    id = std::move(other.id);
    relay = std::move(other.relay);
    token = std::move(other.token);
    expires = other.expires;
    key = std::move(other.key);
    share = other.share;
    tc::wipe(other.key);
  }
  return *this;
}

Link::~Link() { tc::wipe(key); }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (text.size() - i < 3) wire::fail(kInvalidMessage);
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) wire::fail(kInvalidMessage);
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) wire::fail(kInvalidMessage);
    out += c;
  }
  return out;
}

Link parse_link(std::string_view text, std::uint64_t now) {
  Link link;
  if (text.size() < kMinLinkSize || text.size() > kMaxLinkSize) wire::fail(kNotALink);
  std::string_view prefix;
  if (text.starts_with(kPairLinkPrefix)) {
    prefix = kPairLinkPrefix;
  } else if (text.starts_with(kShareLinkPrefix)) {
    prefix = kShareLinkPrefix;
    link.share = true;
  } else {
    wire::fail(kNotALink);
  }

  const std::size_t question = text.find('?');
  const std::size_t hash = text.find('#');
  if (question == std::string_view::npos || hash == std::string_view::npos || question > hash)
    wire::fail(kInvalidMessage);
  if (question < prefix.size()) wire::fail(kInvalidMessage);
  link.id = std::string(text.substr(prefix.size(), question - prefix.size()));
  if (!is_pairing_id(link.id)) wire::fail(kInvalidMessage);

  std::string_view query = text.substr(question + 1, hash - question - 1);
  if (query.ends_with('&')) query.remove_suffix(1);  // one "&" before "#" is tolerated
  std::map<std::string, std::string> parameters;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view part = query.substr(start, end - start);
    const std::size_t equals = part.find('=');
    if (part.empty() || equals == std::string_view::npos) wire::fail(kInvalidMessage);
    std::string name = percent_decode(part.substr(0, equals));
    std::string value = percent_decode(part.substr(equals + 1));
    if (!parameters.emplace(std::move(name), std::move(value)).second) wire::fail(kInvalidMessage);
    if (end == query.size()) break;
    start = end + 1;
  }
  if (parameters.size() != 4) wire::fail(kInvalidMessage);
  const auto value_of = [&parameters](const char* name) -> std::string {
    const auto found = parameters.find(name);
    return found == parameters.end() ? std::string() : found->second;
  };
  link.token = value_of("token");
  if (value_of("v") != "2" || link.token.size() < 32 || link.token.size() > 128 || !is_base64url(link.token))
    wire::fail(kInvalidMessage);
  link.relay = value_of("relay");
  check_relay(link.relay);
  link.expires = read_expiry(value_of("expires"));
  if (now >= link.expires) wire::fail(kExpired);
  link.key = base64_decode(text.substr(hash + 1), true);
  if (link.key.size() != 32) wire::fail(kInvalidMessage);
  return link;
}

std::string format_link(const Link& link) {
  if (!is_pairing_id(link.id) || link.token.size() < 32 || link.token.size() > 128 || !is_base64url(link.token) ||
      link.key.size() != 32 || link.expires == 0 || link.expires >= 1000000000000000ull)
    wire::fail(kInvalidMessage);
  // Seconds with six decimals, written from the whole milliseconds so that
  // neither binary fractions nor the process locale change the text.
  std::string seconds = std::to_string(link.expires / 1000);
  const std::string millis = std::to_string(1000 + link.expires % 1000).substr(1);
  std::string text(link.share ? kShareLinkPrefix : kPairLinkPrefix);
  text += link.id;
  text += "?v=2&relay=";
  text += tc::percent_encode(link.relay);
  text += "&token=";
  text += link.token;
  text += "&expires=";
  text += seconds + "." + millis + "000";
  text += "#";
  text += base64_encode(link.key, true);
  return text;
}

std::uint64_t now_milliseconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace tc::pairing
