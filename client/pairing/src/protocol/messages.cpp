// The pairing messages of version 2: the relay's Created reply, the access
// request, the grant, its decline and acknowledgement, and the share offer.
#include "tc/pairing/messages.hpp"

#include <tovelssh/key_validation.h>

#include <stdexcept>

#include "routes.hpp"
#include "wire.hpp"

namespace tc::pairing {
namespace {

using wire::kInvalidMessage;

// Each header size is the sum of its fixed fields: here kind and version (4 bytes), the expiry (8)
// and three slots of 8 bytes, 4 + 8 + 24 = 36. A changed field must change its constant, since the
// first data byte follows the header directly.
constexpr std::size_t kCreatedHeader = 36;
// Kind and version 4, random id 16, flags 1, four slots 32 and the key kinds 4 make 57.
constexpr std::size_t kRequestHeader = 57;
constexpr std::size_t kDeclineHeader = 22;
constexpr std::size_t kOfferHeader = 24;
constexpr std::size_t kOfferRecordHeader = 36;
// Four bytes of kind and version, then the 32 bytes of a SHA-256 digest.
constexpr std::size_t kAcknowledgementSize = 36;
constexpr std::uint8_t kRequestPlatform = 1;
constexpr std::uint8_t kRequestFingerprint = 2;
constexpr std::uint8_t kRequestAlways = 4;
constexpr std::uint8_t kOfferName = 1;
constexpr std::uint8_t kOfferExtra = 2;
constexpr std::string_view kDeclineCode = "incompatible_private_key";
constexpr const char* kInvalidOffer = "The offered server is invalid.";
constexpr std::string_view kOfferGateways = "gateways";
// A link carries the expiry in seconds below 10^12.
constexpr std::uint64_t kMaxExpiresMs = 1000000000000000ull;

std::uint16_t kind_of(MessageKind kind) { return static_cast<std::uint16_t>(kind); }

bool is_token(std::string_view text) { return text.size() >= 32 && text.size() <= 128 && is_base64url(text); }

// The limit counts bytes, not characters, and an empty text passes.
bool short_text(std::string_view text, std::size_t max) { return text.size() <= max && !wire::has_control(text); }

// Kind and version of a message that is at least min bytes long.
bool starts_as(const wire::SlotReader& reader, MessageKind kind, std::size_t min) {
  // The size is tested first, so a short message gives false here instead of the failure that u16
  // raises when it reads past the end.
  return reader.size() >= min && reader.u16(0) == kind_of(kind) && reader.u16(2) == kMessageVersion;
}

// The first max bytes of a text, cut back to a whole character so that the
// strict decoder on the other side reads it.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // The byte at end is the first one dropped. If it continues a character, the cut moves back to
  // that character's lead byte: "abcé" is 5 bytes, so with max 4 the cut goes from 4 to 3 and
  // "abc" remains.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

// Reads the three texts through their slots and returns them only after all the checks have
// passed, so a caller never sees a partly valid pairing.
RelayPairing decode_created(const Bytes& message) {
  if (message.size() > kMaxCreatedSize) wire::fail(kInvalidMessage);
  const wire::SlotReader reader(message, kCreatedHeader, kInvalidMessage);
  if (!starts_as(reader, MessageKind::Created, kCreatedHeader)) wire::fail(kInvalidMessage);
  RelayPairing pairing;
  pairing.id = reader.text(12);
  pairing.own_token = reader.text(20);
  pairing.link_token = reader.text(28);
  pairing.expires = reader.u64(4);
  // The expiry is in milliseconds. Below 10^15 it stays below 10^12 once divided by 1000, which is
  // the bound the link needs.
  if (!is_pairing_id(pairing.id) || !is_token(pairing.own_token) || !is_token(pairing.link_token) ||
      pairing.expires == 0 || pairing.expires >= kMaxExpiresMs)
    wire::fail(kInvalidMessage);
  return pairing;
}

// The slots are filled in ascending order, but the reader relies only on the offsets stored in
// them.
Bytes encode_created(const RelayPairing& pairing) {
  wire::SlotWriter writer(kCreatedHeader, kMaxCreatedSize, kInvalidMessage);
  writer.u16(0, kind_of(MessageKind::Created));
  writer.u16(2, kMessageVersion);
  writer.u64(4, pairing.expires);
  writer.slot(12, pairing.id);
  writer.slot(20, pairing.own_token);
  writer.slot(28, pairing.link_token);
  Bytes message = writer.take();
  // Decoding the result applies the reader's checks to the caller's values, so a malformed id,
  // token or expiry throws here. The decoded copy is dropped.
  decode_created(message);
  return message;
}

Bytes encode_request(const Identity& identity, std::string_view device) {
  wire::SlotWriter writer(kRequestHeader, kMaxMessageSize, kInvalidMessage);
  writer.u16(0, kind_of(MessageKind::Request));
  writer.u16(2, kMessageVersion);
  Bytes uuid = random_bytes(16);
  // The top four bits become 4, the UUID version for random ids: 0xA7 turns into 0x47.
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);
  // The top two bits become 10, the standard UUID variant: 0xE5 turns into 0xA5.
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
  for (std::size_t i = 0; i < uuid.size(); ++i) writer.u8(4 + i, uuid[i]);
  // All three bits are set, giving 7, so the platform and fingerprint slots below must both be
  // filled.
  writer.u8(20, kRequestPlatform | kRequestFingerprint | kRequestAlways);
  writer.slot(21, device);
  writer.slot(29, kPlatformName);
  writer.slot(37, identity.public_key);
  writer.slot(45, identity.fingerprint);
  writer.u32(53, tovelssh_supported_key_kinds());
  Bytes message = writer.take();
  // Never send what the other device would refuse (a device name that is too long, say).
  decode_request(message);
  return message;
}

// Takes the request apart and returns a fingerprint computed here from the key. The one sent along
// serves only as a cross-check.
Request decode_request(const Bytes& message) {
  if (message.size() > kMaxMessageSize) wire::fail(kInvalidMessage);
  const wire::SlotReader reader(message, kRequestHeader, kInvalidMessage);
  if (!starts_as(reader, MessageKind::Request, kRequestHeader)) wire::fail(kInvalidMessage);
  const std::uint8_t flags = reader.u8(20);
  // Accepts 4 to 7: the bit of value 4 is required, the two lower bits are free and higher bits
  // are refused.
  if (flags < kRequestAlways || flags > 7) wire::fail(kInvalidMessage);
  Request request;
  request.device = reader.text(21);
  request.platform = reader.optional_text(29, flags & kRequestPlatform);
  request.public_key = reader.text(37);
  const std::string sent_fingerprint = reader.optional_text(45, flags & kRequestFingerprint);
  request.key_kinds = reader.u32(53);
  if (!short_text(request.device, 256) || !short_text(request.platform, 256)) wire::fail(kInvalidMessage);
  // Computed from the key text as it was sent, before the text is shortened below.
  request.fingerprint = public_key_fingerprint(request.public_key);
  if ((flags & kRequestFingerprint) && sent_fingerprint != request.fingerprint)
    throw std::runtime_error("The requesting device's key fingerprint does not match.");
  // Keeps the key type and the key data and drops a trailing comment: in "ssh-ed25519 AAAA laptop"
  // the spaces are at 11 and 16, so 16 characters stay. Without any space, first + 1 wraps to 0,
  // the second search also finds nothing and the text stays whole.
  const std::size_t first = request.public_key.find(' ');
  const std::size_t second = request.public_key.find(' ', first + 1);
  if (second != std::string::npos) request.public_key.resize(second);
  return request;
}

// Packs one to kMaxRoutes routes for the device whose key has this fingerprint. Each route is
// encoded as a record of its own and placed in its own slot.
Bytes encode_vurur(const std::vector<SharedRoute>& routes, std::string_view fingerprint) {
  if (routes.empty() || routes.size() > kMaxRoutes || !is_fingerprint(fingerprint)) wire::fail(kInvalidMessage);
  // The header grows with the number of routes: three routes make 16 + 24 = 40 bytes, with their
  // slots at 16, 24 and 32.
  wire::SlotWriter writer(16 + 8 * routes.size(), kMaxMessageSize, kInvalidMessage);
  writer.u16(0, kind_of(MessageKind::Vurur));
  writer.u16(2, kMessageVersion);
  // The reader insists on 1 here and on 0 in the next byte, which the writer has already zeroed.
  writer.u8(4, 1);
  writer.u16(6, static_cast<std::uint16_t>(routes.size()));
  writer.slot(8, fingerprint);
  for (std::size_t i = 0; i < routes.size(); ++i) {
    Bytes record = encode_route(routes[i], false);
    // A record can hold a private key. The writer takes its own copy, so this one is wiped at the
    // end of each pass, also when slot throws.
    tc::WipeOnExit wipe_record(record);
    writer.slot(16 + 8 * i, wire::View(record));
  }
  Bytes message = writer.take();
  // The reader's checks run on the finished message. Once take has handed the buffer over, the
  // writer's destructor no longer wipes it, so the failure path has to do so before the exception
  // goes on.
  try {
    decode_vurur(message, fingerprint);
  } catch (...) {
    tc::wipe(message);
    throw;
  }
  return message;
}

// Reads the answer to a request, which is either a grant or a decline. Only a grant returns; a
// decline surfaces as an exception that carries the other side's text.
std::vector<SharedRoute> decode_vurur(const Bytes& message, std::string_view own_fingerprint) {
  if (message.size() < 16 || message.size() > kMaxMessageSize) wire::fail(kInvalidMessage);
  // The true header length depends on the kind and the route count, so this first reader is used
  // for the fixed fields only and not for slots.
  const wire::SlotReader head(message, 0, kInvalidMessage);
  if (head.u16(2) != kMessageVersion) wire::fail(kInvalidMessage);
  const std::uint16_t kind = head.u16(0);
  if (kind == kind_of(MessageKind::Vurur)) {
    const std::size_t count = head.u16(6);
    // The count is checked against the message size before a slot is touched: two routes need at
    // least 16 + 16 = 32 bytes.
    if (head.u8(4) != 1 || head.u8(5) != 0 || count < 1 || count > kMaxRoutes || message.size() < 16 + 8 * count)
      wire::fail(kInvalidMessage);
    const wire::SlotReader reader(message, 16 + 8 * count, kInvalidMessage);
    // Checked before any route is decoded, so a grant made out to another key yields no routes.
    if (reader.text(8) != own_fingerprint) throw std::runtime_error("The grant authorizes a different SSH key.");
    std::vector<SharedRoute> routes;
    routes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) routes.push_back(decode_route_view(reader.bytes(16 + 8 * i), false));
    return routes;
  }
  if (kind == kind_of(MessageKind::Decline)) {
    const wire::SlotReader reader(message, kDeclineHeader, kInvalidMessage);
    if (message.size() < kDeclineHeader || reader.u8(4) > 1 || reader.u8(5) != 0) wire::fail(kInvalidMessage);
    // The decline code is not used, but reading its slot still refuses one that points outside the
    // message.
    reader.bytes(6);
    throw std::runtime_error("Access was declined: " + reader.text(14));
  }
  wire::fail(kInvalidMessage);
}

Bytes encode_decline(std::string_view message) {
  wire::SlotWriter writer(kDeclineHeader, kMaxMessageSize, kInvalidMessage);
  writer.u16(0, kind_of(MessageKind::Decline));
  writer.u16(2, kMessageVersion);
  writer.slot(6, kDeclineCode);
  // The text is shortened rather than refused, so a long reason still reaches the other device.
  writer.slot(14, utf8_prefix(message, kMaxDeclineMessage));
  return writer.take();
}

// The digest covers the exact bytes of the grant, so both devices must pass in the same form of
// it. Kind and version are written low byte first, as the slot writer does.
Bytes encode_acknowledgement(const Bytes& grant) {
  Bytes message{static_cast<unsigned char>(kind_of(MessageKind::Acknowledgement)), 0,
                static_cast<unsigned char>(kMessageVersion), 0};
  const Bytes digest = sha256(grant);
  message.insert(message.end(), digest.begin(), digest.end());
  return message;
}

// Returns only when the reply equals the acknowledgement computed from our own copy of the grant.
// Anything else throws, with the other side's reason if the reply is a decline.
void check_acknowledgement(const Bytes& reply, const Bytes& grant) {
  if (reply.size() == kAcknowledgementSize && reply == encode_acknowledgement(grant)) return;
  const wire::SlotReader reader(reply, kDeclineHeader, kInvalidMessage);
  if (starts_as(reader, MessageKind::Decline, kDeclineHeader))
    throw std::runtime_error("The receiving device rejected the keys: " + reader.text(14));
  throw std::runtime_error("The receiving device did not acknowledge the shared keys.");
}

// Builds the message in two layers: a record with its own header and slots, which then becomes the
// single slot of the outer message. Offsets inside the record count from the record's start.
Bytes encode_offer(const SharedRoute& server) {
  wire::SlotWriter record(kOfferRecordHeader, kMaxMessageSize, kInvalidOffer);
  record.u8(0, server.name.empty() ? 0 : kOfferName);
  record.u16(2, server.port);
  if (!server.name.empty()) record.slot(4, server.name);
  record.slot(12, server.host);
  record.slot(20, server.user);
  if (!server.gateways.empty()) {
    // The gateways travel in the record's extra text: the line "gateways",
    // then one "user host port" line per hop, first hop first. A receiver
    // that knows nothing of them checks the text and drops it; one that does
    // shows them and holds the grant to them.
    if (server.gateways.size() > kMaxGateways) throw std::runtime_error(kInvalidOffer);
    // Two hops give "gateways", "ann gw1 22" and "ann gw2 2222", joined by line breaks with none
    // at the end, because the reader would take a final one for an empty hop.
    std::string lines(kOfferGateways);
    for (const SharedRoute& gateway : server.gateways)
      lines += '\n' + gateway.user + ' ' + gateway.host + ' ' + std::to_string(gateway.port);
    // Replaces the flags written above, now with the extra bit: a named server with gateways gets
    // 1 | 2 = 3.
    record.u8(0, static_cast<std::uint8_t>((server.name.empty() ? 0 : kOfferName) | kOfferExtra));
    record.slot(28, lines);
  }
  const Bytes inner = record.take();

  wire::SlotWriter writer(kOfferHeader, kMaxMessageSize, kInvalidOffer);
  writer.u16(0, kind_of(MessageKind::Offer));
  writer.u16(2, kMessageVersion);
  writer.u16(6, 1);
  writer.slot(16, wire::View(inner));
  Bytes message = writer.take();
  // Catches what the steps above let through, such as an empty host, port 0 or a space in a user
  // name, which would shift the fields of a gateway line.
  decode_offer(message);
  return message;
}

// Undoes both layers and then checks the login data. Only name, host, user, port and gateways are
// filled in; the host key and private key keep their defaults.
SharedRoute decode_offer(const Bytes& message) {
  if (message.size() < kOfferHeader || message.size() > kMaxMessageSize) wire::fail(kInvalidMessage);
  const wire::SlotReader reader(message, kOfferHeader, kInvalidMessage);
  if (!starts_as(reader, MessageKind::Offer, kOfferHeader) || reader.u8(4) != 0 || reader.u8(5) != 0 ||
      reader.u16(6) != 1 || reader.u64(8) != 0)
    wire::fail(kInvalidMessage);
  const wire::View inner = reader.bytes(16);
  if (inner.size() < kOfferRecordHeader) wire::fail(kInvalidMessage);
  const wire::SlotReader record(inner, kOfferRecordHeader, kInvalidMessage);
  const std::uint8_t flags = record.u8(0);
  // Only the name and extra bits are known, so the flags run from 0 to 3, and the byte after them
  // must be zero.
  if (flags >= 4 || record.u8(1) != 0) wire::fail(kInvalidMessage);

  SharedRoute server;
  server.name = record.optional_text(4, flags & kOfferName);
  server.host = record.text(12);
  server.user = record.text(20);
  const std::string gateways = record.optional_text(28, flags & kOfferExtra);
  server.port = record.u16(2);

  // The rule for users and hosts, shared by the server and its gateways. It bars spaces, which
  // also separate the fields of a gateway line.
  const auto login_part_ok = [](std::string_view text, std::size_t max) {
    return !text.empty() && text.size() <= max && text.front() != '-' &&
           text.find_first_of(" @") == std::string_view::npos && !wire::has_control(text);
  };
  if (!login_part_ok(server.host, 1024) || !login_part_ok(server.user, 256) ||
      ((flags & kOfferName) && (server.name.empty() || !short_text(server.name, 256))) || server.port == 0)
    throw std::runtime_error(kInvalidOffer);
  // The gateways, when the sharing device names them; any other extra text
  // is dropped.
  std::string_view rest = gateways;
  // The line break is part of the match, so a text that merely begins with the word, or consists
  // of it alone, counts as other extra text.
  bool more = rest.starts_with(std::string(kOfferGateways) + "\n");
  if (more) rest.remove_prefix(kOfferGateways.size() + 1);
  // One line per pass. After the heading has matched, every line must be a valid hop; an empty
  // one, as after a trailing line break, has no spaces and is refused.
  while (more) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    more = end != std::string_view::npos;
    if (more) rest.remove_prefix(end + 1);
    const auto first = line.find(' ');
    // Without the test, first + 1 would wrap to 0 and the search would start over from the
    // beginning of the line.
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || server.gateways.size() == kMaxGateways)
      throw std::runtime_error(kInvalidOffer);
    SharedRoute gateway;
    gateway.user = std::string(line.substr(0, first));
    // In "ann gw1 22" the spaces are at 3 and 7, so the host is the 7 - 3 - 1 = 3 characters from
    // 4 on and the port is the rest from 8.
    gateway.host = std::string(line.substr(first + 1, second - first - 1));
    const std::string_view port = line.substr(second + 1);
    std::uint32_t value = 0;
    for (const char c : port) {
      // Testing the value before each digit keeps it from overflowing: at most 65535 * 10 + 9 is
      // ever stored. A five-digit 70000 gets through the loop and is refused by the range check
      // after it.
      if (c < '0' || c > '9' || value > 65535) throw std::runtime_error(kInvalidOffer);
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!login_part_ok(gateway.user, 256) || !login_part_ok(gateway.host, 1024) || port.empty() || value == 0 ||
        value > 65535)
      throw std::runtime_error(kInvalidOffer);
    gateway.port = static_cast<std::uint16_t>(value);
    server.gateways.push_back(std::move(gateway));
  }
  return server;
}

}  // namespace tc::pairing
