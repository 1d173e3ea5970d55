#pragma once
// The binary pairing messages (version 2) and the shared route record that
// carries servers inside a grant.
//
// Layout shared by all of them: little-endian unsigned integers; a message
// starts with u16 kind and u16 version; variable fields sit behind slots in
// the fixed header (u32 offset from the start of the message or record, u32
// length), their data appended after the header in slot order. Encoders and
// decoders work on plaintext: callers seal what the encoders return and open
// what they hand to the decoders (seal.hpp), except for the relay's Created
// reply, which travels unsealed.
//
// Every function throws std::runtime_error carrying one user-facing sentence;
// anything malformed without a sentence of its own is
// "The pairing message is invalid.".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tc/pairing/identity.hpp"
#include "tc/secret.hpp"

namespace tc::pairing {

enum class MessageKind : std::uint16_t {
  Created = 1,            // relay to the creator of a pairing, unsealed
  Request = 100,          // asking device to granting device
  Vurur = 101,            // the grant: granting device to asking device
  Decline = 102,          // asking device, in place of an acknowledgement
  Offer = 103,            // sharing device to the device that opens a share link
  Acknowledgement = 104,  // asking device, once it has checked the grant
};

inline constexpr std::uint16_t kMessageVersion = 2;
// Every message and record; the Created reply has its own, smaller bound.
inline constexpr std::size_t kMaxMessageSize = 65408;
inline constexpr std::size_t kMaxCreatedSize = 4096;
inline constexpr std::size_t kMaxRoutes = 64;
inline constexpr std::size_t kMaxGateways = 16;
inline constexpr std::size_t kMaxSharedKeySize = 32768;
inline constexpr std::size_t kMaxDeclineMessage = 4096;
// The platform text this device writes into its requests.
inline constexpr std::string_view kPlatformName = "Linux";

// The relay's reply to creating a pairing.
struct RelayPairing {
  std::string id;          // 24 base64url characters
  std::string own_token;   // kept by the creating device
  std::string link_token;  // travels in the link to the other device
  std::uint64_t expires = 0;  // milliseconds since 1970
};

// A decoded access request.
struct Request {
  std::string device;
  std::string platform;
  std::string public_key;   // type and base64 blob, the comment dropped
  std::string fingerprint;  // computed from public_key, never taken from the message
  std::uint32_t key_kinds = 0;
};

// One granted server or gateway.
struct SharedRoute {
  std::string name;  // may be empty
  std::string host;
  std::string user;
  std::string host_key;  // "SHA256:" + 43 standard base64 characters
  std::uint16_t port = 0;
  std::vector<SharedRoute> gateways;  // first hop first; none inside a gateway
  tc::SecretString private_key;       // a copied OpenSSH or PEM key file text, or empty
};

// Kind 1 (36 to 4096 bytes). The expiry must lie where a link can carry it:
// after 1970 and before 10^12 seconds.
RelayPairing decode_created(const Bytes& message);
// The relay's side of kind 1, for test relays and fuzz seeds.
Bytes encode_created(const RelayPairing& pairing);

// Kind 100 from this device's identity and its computer name.
Bytes encode_request(const Identity& identity, std::string_view device);
// "The requesting device's key fingerprint does not match." and the
// sentences of public_key_fingerprint.
Request decode_request(const Bytes& message);

// Kind 101: 1 to 64 routes granted to the key with this fingerprint. The
// result is checked by decoding it again.
Bytes encode_vurur(const std::vector<SharedRoute>& routes, std::string_view fingerprint);
// Reads a reply to a request: a grant for own_fingerprint gives its routes;
// a grant for another key throws "The grant authorizes a different SSH key.";
// a Decline throws "Access was declined: " + its message.
std::vector<SharedRoute> decode_vurur(const Bytes& message, std::string_view own_fingerprint);

// Kind 102 carrying the first 4096 bytes of the reason.
Bytes encode_decline(std::string_view message);

// Kind 104: the SHA-256 of the grant message exactly as opened.
Bytes encode_acknowledgement(const Bytes& grant);
// Returns only when reply acknowledges exactly this grant; a Decline throws
// "The receiving device rejected the keys: " + its message, anything else
// "The receiving device did not acknowledge the shared keys.".
void check_acknowledgement(const Bytes& reply, const Bytes& grant);

// Kind 103 naming one server (name, host, user and port of the route) and
// the user, host and port of each of its gateways, first hop first (in the
// record's extra text; an offer from a device that sends none has none).
// "The offered server is invalid."
Bytes encode_offer(const SharedRoute& server);
SharedRoute decode_offer(const Bytes& message);

// The shared route record; a nested record is a gateway and has no gateways.
// "Invalid shared SSH route."
Bytes encode_route(const SharedRoute& route, bool nested);
SharedRoute decode_route(const Bytes& record, bool nested);
void validate_route(const SharedRoute& route);

// True when port, user and host are equal byte for byte.
bool same_hop(const SharedRoute& a, const SharedRoute& b) noexcept;
// The same hop with the same gateways, hop for hop in order.
bool same_route(const SharedRoute& a, const SharedRoute& b) noexcept;

}  // namespace tc::pairing
