// The shared route record: one granted server or gateway, with its pinned
// host key, its gateways and an optional copied private key.
#include <stdexcept>

#include "tc/pairing/messages.hpp"
#include "tc/text.hpp"
#include "routes.hpp"
#include "wire.hpp"

namespace tc::pairing {
namespace {

constexpr const char* kInvalidRoute = "Invalid shared SSH route.";
// Flags, a zero byte and the port take 4 bytes and four slots take 32. An extension adds a fifth
// slot at 36, which makes 44.
constexpr std::size_t kRouteHeader = 36;
constexpr std::size_t kRouteHeaderWithExtension = 44;
constexpr std::uint8_t kFlagName = 1;
constexpr std::uint8_t kFlagAlways = 2;
constexpr std::uint8_t kFlagExtension = 4;
constexpr std::uint16_t kExtensionVersion = 1;
// The end of the armour line that opens any PEM or OpenSSH private key file.
constexpr std::string_view kPrivateKeyArmour = "PRIVATE KEY-----";
constexpr std::size_t kMinSharedKeySize = 16;

bool text_ok(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && tc::is_valid_utf8(text) && !wire::has_control(text);
}

// Checks a route and then its gateways. A gateway may have none of its own, so the recursion ends
// after one level.
void validate(const SharedRoute& route, bool nested) {
  // The key may be absent. If present it needs a minimum length and an armour line. It is not
  // tested for control characters, because key files contain line breaks.
  const std::string_view key = route.private_key.view();
  const bool ok = text_ok(route.host, 1, 1024) && text_ok(route.user, 1, 256) && route.port != 0 &&
                  text_ok(route.name, 0, 256) && is_fingerprint(route.host_key) &&
                  key.size() <= kMaxSharedKeySize && tc::is_valid_utf8(key) &&
                  (key.empty() || (key.size() >= kMinSharedKeySize &&
                                   key.find(kPrivateKeyArmour) != std::string_view::npos)) &&
                  route.gateways.size() <= (nested ? 0 : kMaxGateways);
  if (!ok) wire::fail(kInvalidRoute);
  for (const SharedRoute& gateway : route.gateways) validate(gateway, true);
}

}  // namespace

void validate_route(const SharedRoute& route) { validate(route, false); }

// Compares only where and as whom to log in; names, host keys and private keys play no part.
bool same_hop(const SharedRoute& a, const SharedRoute& b) noexcept {
  return a.port == b.port && a.user == b.user && a.host == b.host;
}

// Gateways are compared pairwise, so the same hops in a different order make a different route.
bool same_route(const SharedRoute& a, const SharedRoute& b) noexcept {
  if (!same_hop(a, b) || a.gateways.size() != b.gateways.size()) return false;
  for (std::size_t i = 0; i < a.gateways.size(); ++i)
    if (!same_route(a.gateways[i], b.gateways[i])) return false;
  return true;
}

// Validates before writing, so an invalid route throws before any record is built. The caller must
// wipe the result, which may contain a private key.
Bytes encode_route(const SharedRoute& route, bool nested) {
  validate(route, nested);
  const bool extension = !route.gateways.empty() || !route.private_key.empty();
  wire::SlotWriter record(extension ? kRouteHeaderWithExtension : kRouteHeader, kMaxMessageSize, kInvalidRoute);
  // The bit of value 2 is always set. A named route with gateways has 2 | 1 | 4 = 7, a bare one 2.
  record.u8(0, static_cast<std::uint8_t>(kFlagAlways | (route.name.empty() ? 0 : kFlagName) |
                                         (extension ? kFlagExtension : 0)));
  record.u16(2, route.port);
  if (!route.name.empty()) record.slot(4, route.name);
  record.slot(12, route.host);
  record.slot(20, route.user);
  record.slot(28, route.host_key);
  if (extension) {
    const std::size_t count = route.gateways.size();
    // Version and count take 4 bytes and the key slot 8, followed by one slot per gateway: two
    // gateways make 12 + 16 = 28.
    wire::SlotWriter ext(12 + 8 * count, kMaxMessageSize, kInvalidRoute);
    ext.u16(0, kExtensionVersion);
    ext.u16(2, static_cast<std::uint16_t>(count));
    // Written even when there is no key; the slot then has length 0 and reads back as an empty
    // text.
    ext.slot(4, route.private_key.view());
    for (std::size_t i = 0; i < count; ++i) {
      // Each gateway is a full record and may have an extension for its own key, but with a
      // gateway count of 0.
      Bytes gateway = encode_route(route.gateways[i], true);
      tc::WipeOnExit wipe_gateway(gateway);
      ext.slot(12 + 8 * i, wire::View(gateway));
    }
    Bytes ext_bytes = ext.take();
    tc::WipeOnExit wipe_ext(ext_bytes);
    record.slot(36, wire::View(ext_bytes));
  }
  return record.take();
}

SharedRoute decode_route(const Bytes& record, bool nested) {
  return decode_route_view(wire::View(record), nested);
}

// Checks the layout while reading and leaves the content to validate at the end. The view must
// stay alive during the call; the returned route holds copies.
SharedRoute decode_route_view(wire::View record, bool nested) {
  if (record.size() < kRouteHeader || record.size() > kMaxMessageSize) wire::fail(kInvalidRoute);
  const std::uint8_t flags = record[0];
  if (flags > 7 || !(flags & kFlagAlways) || record[1] != 0) wire::fail(kInvalidRoute);
  const bool extension = flags & kFlagExtension;
  const wire::SlotReader reader(record, extension ? kRouteHeaderWithExtension : kRouteHeader, kInvalidRoute);

  SharedRoute route;
  // NUL is let through by the reader here and below, but validate refuses it in these texts as a
  // control character.
  route.name = reader.optional_text(4, flags & kFlagName, true);
  route.host = reader.text(12, true);
  route.user = reader.text(20, true);
  route.host_key = reader.text(28, true);
  route.port = reader.u16(2);
  if (extension) {
    const wire::View ext = reader.bytes(36);
    if (ext.size() < 4) wire::fail(kInvalidRoute);
    // Version and count must be read before the extension's header length is known, so this reader
    // is not used for slots.
    const wire::SlotReader ext_reader(ext, 0, kInvalidRoute);
    const std::size_t count = ext_reader.u16(2);
    // The limit is 0 inside a gateway, which stops a crafted record from nesting deeper.
    if (ext_reader.u16(0) != kExtensionVersion || count > (nested ? 0 : kMaxGateways) ||
        ext.size() < 12 + 8 * count)
      wire::fail(kInvalidRoute);
    const wire::SlotReader slots(ext, 12 + 8 * count, kInvalidRoute);
    route.private_key = tc::SecretString(slots.text(4, true));
    for (std::size_t i = 0; i < count; ++i) route.gateways.push_back(decode_route_view(slots.bytes(12 + 8 * i), true));
  }
  validate(route, nested);
  return route;
}

}  // namespace tc::pairing
