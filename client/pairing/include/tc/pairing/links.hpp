#pragma once
// The pairing link text: "tovelcove://pair/<id>?v=2&relay=...&token=...&expires=...#<key>"
// (a device asks for access) or the same with "tovelcove://share/" (a device
// offers one server). The key travels only in the fragment, which is never
// sent to the relay.
//
// Numbers are written and read without the process locale.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tc/pairing/identity.hpp"

namespace tc::pairing {

inline constexpr std::string_view kPairLinkPrefix = "tovelcove://pair/";
inline constexpr std::string_view kShareLinkPrefix = "tovelcove://share/";

// A parsed (or to be written) pairing link. The key is wiped with the link.
struct Link {
  std::string id;             // 24 base64url characters
  std::string relay;          // the relay's base URL
  std::string token;          // the bearer token of the device that opens the link
  std::uint64_t expires = 0;  // milliseconds since 1970
  Bytes key;                  // 32 bytes
  bool share = false;

  Link() = default;
  Link(const Link& other);
  Link(Link&& other) noexcept;
  Link& operator=(const Link& other);
  Link& operator=(Link&& other) noexcept;
  ~Link();
};

// Checks the text in the documented order and gives its parts; now is the
// current time in milliseconds since 1970.
// "This is not an Tovel Cove pairing link.", "The pairing message is invalid.",
// "Invalid pairing relay URL.",
// "This request has expired. Create a new request to try again.",
// "invalid stod argument", "stod argument out of range".
Link parse_link(std::string_view text, std::uint64_t now);

// Writes the link text: prefix, id, then v, relay (percent-encoded), token,
// expires (seconds with six decimals) and the key in base64url. Refuses
// ("The pairing message is invalid.") what parse_link would not read back:
// a bad id, token or key, or an expiry outside 1 ms to 10^12 seconds.
std::string format_link(const Link& link);

// Decodes %XX escapes (either case); "+" stays "+". A short or non-hexadecimal
// escape, and any control character in the result, is
// "The pairing message is invalid.".
std::string percent_decode(std::string_view text);

// The system clock in milliseconds since 1970.
std::uint64_t now_milliseconds();

}  // namespace tc::pairing
