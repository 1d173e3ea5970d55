// The pairing messages and route records, against bytes laid out by hand from
// the documented offsets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tc/pairing/identity.hpp"
#include "tc/pairing/messages.hpp"
#include "tc/test/errors.hpp"

namespace {

using namespace std::string_literals;
using tc::pairing::Bytes;
using tc::pairing::SharedRoute;
using tc::test::error_of;

const std::string kInvalid = "The pairing message is invalid.";
const std::string kInvalidRoute = "Invalid shared SSH route.";
const std::string kInvalidOffer = "The offered server is invalid.";
const std::string kHostKey = "SHA256:" + std::string(42, 'A') + "+";  // 50 characters
const std::string kOtherHostKey = "SHA256:" + std::string(42, 'B') + "/";
const std::string kFingerprint = "SHA256:" + std::string(43, 'f');
const std::string kPem = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  for (unsigned char c : b) a.push_back(c);
  return a;
}

// A message or record laid out by hand: a zero header, little-endian fields at
// given offsets and slot data appended in the order the slots are set.
struct Hand {
  Bytes b;
  explicit Hand(std::size_t header) : b(header, 0) {}
  explicit Hand(Bytes bytes) : b(std::move(bytes)) {}
  Hand& u8(std::size_t at, unsigned value) {
    b.at(at) = static_cast<unsigned char>(value);
    return *this;
  }
  Hand& le(std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) b.at(at + i) = static_cast<unsigned char>(value >> (8 * i));
    return *this;
  }
  Hand& u16(std::size_t at, unsigned value) { return le(at, value, 2); }
  Hand& u32(std::size_t at, std::uint32_t value) { return le(at, value, 4); }
  Hand& u64(std::size_t at, std::uint64_t value) { return le(at, value, 8); }
  Hand& slot(std::size_t at, const Bytes& data) {
    u32(at, static_cast<std::uint32_t>(b.size()));
    u32(at + 4, static_cast<std::uint32_t>(data.size()));
    b = b + data;
    return *this;
  }
  Hand& slot(std::size_t at, std::string_view text) { return slot(at, bytes_of(text)); }
  Hand& raw_slot(std::size_t at, std::uint32_t offset, std::uint32_t length) { return u32(at, offset).u32(at + 4, length); }
  Hand& pad_to(std::size_t size) {
    b.resize(size, 0xEE);
    return *this;
  }
  operator Bytes() const { return b; }
};

// A route record as the documented writer lays it out.
Bytes hand_route(const SharedRoute& r, bool force_extension = false) {
  const bool extension = force_extension || !r.gateways.empty() || !r.private_key.empty();
  Hand h(extension ? 44 : 36);
  h.u8(0, 2 + (r.name.empty() ? 0 : 1) + (extension ? 4 : 0)).u16(2, r.port);
  if (!r.name.empty()) h.slot(4, r.name);
  h.slot(12, r.host).slot(20, r.user).slot(28, r.host_key);
  if (extension) {
    Hand e(12 + 8 * r.gateways.size());
    e.u16(0, 1).u16(2, static_cast<unsigned>(r.gateways.size())).slot(4, r.private_key.view());
    for (std::size_t i = 0; i < r.gateways.size(); ++i) e.slot(12 + 8 * i, hand_route(r.gateways[i]));
    h.slot(36, e);
  }
  return h;
}

Bytes hand_grant(const std::vector<SharedRoute>& routes, std::string_view fingerprint) {
  Hand h(16 + 8 * routes.size());
  h.u16(0, 101).u16(2, 2).u8(4, 1).u16(6, static_cast<unsigned>(routes.size())).slot(8, fingerprint);
  for (std::size_t i = 0; i < routes.size(); ++i) h.slot(16 + 8 * i, hand_route(routes[i]));
  return h;
}

SharedRoute route(std::string name, std::string host, std::uint16_t port = 22) {
  SharedRoute r;
  r.name = std::move(name);
  r.host = std::move(host);
  r.user = "ann";
  r.host_key = kHostKey;
  r.port = port;
  return r;
}

void expect_same(const SharedRoute& a, const SharedRoute& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.host, b.host);
  EXPECT_EQ(a.user, b.user);
  EXPECT_EQ(a.host_key, b.host_key);
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(a.private_key.str(), b.private_key.str());
  ASSERT_EQ(a.gateways.size(), b.gateways.size());
  for (std::size_t i = 0; i < a.gateways.size(); ++i) expect_same(a.gateways[i], b.gateways[i]);
}

// --- Created ---------------------------------------------------------------------

const std::string kPairingId = "AbCdEfGhIjKlMnOpQrStUv-_";
const std::string kOwnToken(32, 'o');
const std::string kLinkToken(128, 'L');

TEST(PairingCreated, GoldenBytes) {
  const Bytes message = hex("0100 0200 7b68e5cf8b010000 24000000 18000000 3c000000 20000000 5c000000 80000000") +
                        bytes_of(kPairingId + kOwnToken + kLinkToken);
  const tc::pairing::RelayPairing pairing = tc::pairing::decode_created(message);
  EXPECT_EQ(pairing.id, kPairingId);
  EXPECT_EQ(pairing.own_token, kOwnToken);
  EXPECT_EQ(pairing.link_token, kLinkToken);
  EXPECT_EQ(pairing.expires, 1700000000123u);
  EXPECT_EQ(tc::pairing::encode_created(pairing), message);
}

TEST(PairingCreated, RefusalsAndSizeEdges) {
  const auto created = [](std::uint64_t expires, std::string id, std::string own, std::string link) {
    return Hand(36).u16(0, 1).u16(2, 2).u64(4, expires).slot(12, id).slot(20, own).slot(28, link);
  };
  const Bytes good = created(1700000000123, kPairingId, kOwnToken, kLinkToken);
  EXPECT_EQ(tc::pairing::decode_created(good + Bytes(4096 - good.size(), 0)).id, kPairingId);
  const Bytes cases[] = {
      good + Bytes(4097 - good.size(), 0),
      Bytes(good.begin(), good.begin() + 35),
      created(1700000000123, kPairingId.substr(1), kOwnToken, kLinkToken),
      created(1700000000123, kPairingId + "A", kOwnToken, kLinkToken),
      created(1700000000123, kPairingId, std::string(31, 'o'), kLinkToken),
      created(1700000000123, kPairingId, kOwnToken, std::string(129, 'L')),
      created(1700000000123, kPairingId, std::string(31, 'o') + "+", kLinkToken),
      // The expiry must be one a link can carry: after 1970, below 10^12 seconds.
      created(0, kPairingId, kOwnToken, kLinkToken),
      created(1000000000000000, kPairingId, kOwnToken, kLinkToken),
      Hand(good).u16(0, 100),
      Hand(good).u16(2, 1),
      Hand(good).raw_slot(12, 35, 24),        // data inside the header
      Hand(good).raw_slot(28, 60, 129),       // past the end
      Hand(good).raw_slot(28, 4096, 0),       // offset beyond the end
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(error_of([&] { tc::pairing::decode_created(cases[i]); }), kInvalid) << i;
  }
  EXPECT_EQ(tc::pairing::decode_created(created(999999999999999, kPairingId, kOwnToken, kLinkToken)).expires,
            999999999999999u);
}

// --- Request ---------------------------------------------------------------------

Bytes hand_request(unsigned flags, std::string_view device, std::string_view platform, std::string_view key,
                   std::string_view fingerprint, std::uint32_t kinds = 27) {
  Hand h(57);
  h.u16(0, 100).u16(2, 2).u8(20, flags).slot(21, device);
  if (flags & 1) h.slot(29, platform);
  h.slot(37, key);
  if (flags & 2) h.slot(45, fingerprint);
  h.u32(53, kinds);
  return h;
}

TEST(PairingRequest, EncodedLayout) {
  const tc::pairing::Identity identity = tc::pairing::create_identity();
  const Bytes message = tc::pairing::encode_request(identity, "desk");
  // The 16 identifier bytes are random; everything else is fixed.
  Bytes expected = hand_request(7, "desk", "Linux", identity.public_key, identity.fingerprint);
  std::copy(message.begin() + 4, message.begin() + 20, expected.begin() + 4);
  EXPECT_EQ(message, expected);
  EXPECT_EQ(message[10] & 0xF0, 0x40);  // version-4 UUID
  EXPECT_EQ(message[12] & 0xC0, 0x80);  // its variant
  const Bytes again = tc::pairing::encode_request(identity, "desk");
  EXPECT_NE(Bytes(message.begin() + 4, message.begin() + 20), Bytes(again.begin() + 4, again.begin() + 20));

  const tc::pairing::Request request = tc::pairing::decode_request(message);
  EXPECT_EQ(request.device, "desk");
  EXPECT_EQ(request.platform, "Linux");
  EXPECT_EQ(request.public_key, identity.public_key.substr(0, identity.public_key.rfind(' ')));
  EXPECT_EQ(request.fingerprint, identity.fingerprint);
  EXPECT_EQ(request.key_kinds, 27u);
  EXPECT_EQ(error_of([&] { tc::pairing::encode_request(identity, std::string(257, 'd')); }), kInvalid);
}

TEST(PairingRequest, FlagsTextsAndFingerprint) {
  const tc::pairing::Identity identity = tc::pairing::create_identity();
  const std::string& key = identity.public_key;
  const std::string& fp = identity.fingerprint;

  // Without the fingerprint bit the fingerprint is computed all the same.
  const tc::pairing::Request bare = tc::pairing::decode_request(hand_request(5, "", "Linux", key, ""));
  EXPECT_EQ(bare.fingerprint, fp);
  EXPECT_EQ(bare.device, "");
  const tc::pairing::Request no_platform = tc::pairing::decode_request(hand_request(4, "desk", "", key, ""));
  EXPECT_EQ(no_platform.platform, "");
  EXPECT_EQ(tc::pairing::decode_request(hand_request(6, std::string(256, 'd'), "", key, fp)).device.size(), 256u);

  const Bytes good = hand_request(7, "desk", "Linux", key, fp);
  const struct {
    Bytes message;
    std::string error;
  } cases[] = {
      {hand_request(3, "desk", "Linux", key, fp), kInvalid},
      {hand_request(8, "desk", "Linux", key, fp), kInvalid},
      {hand_request(7, std::string(257, 'd'), "Linux", key, fp), kInvalid},
      {hand_request(7, "de\tsk", "Linux", key, fp), kInvalid},
      {hand_request(7, "de\x7Fsk", "Linux", key, fp), kInvalid},
      {hand_request(7, "desk", std::string(257, 'p'), key, fp), kInvalid},
      {hand_request(7, "de\0sk"s, "Linux", key, fp), kInvalid},
      {hand_request(7, "\xC0\xAF", "Linux", key, fp), kInvalid},
      {Hand(hand_request(5, "desk", "Linux", key, "")).raw_slot(45, 57, 0), kInvalid},  // absent, yet not zero
      {hand_request(7, "desk", "Linux", key, kFingerprint),
       "The requesting device's key fingerprint does not match."},
      {hand_request(7, "desk", "Linux", "ssh-rsa AAAA", fp), kInvalid},
      {Hand(good).u16(0, 101), kInvalid},
      {Hand(good).u16(2, 3), kInvalid},
      {Bytes(good.begin(), good.begin() + 56), kInvalid},
      {good + Bytes(65409 - good.size(), 0), kInvalid},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(error_of([&] { tc::pairing::decode_request(cases[i].message); }), cases[i].error) << i;
  }
  // Trailing bytes up to the size limit are ignored.
  EXPECT_EQ(tc::pairing::decode_request(good + Bytes(65408 - good.size(), 0)).fingerprint, fp);
}

// --- routes ---------------------------------------------------------------------

TEST(PairingRoute, GoldenBytes) {
  SharedRoute plain = route("", "h", 22);
  plain.user = "u";
  const Bytes plain_bytes = hex("02 00 1600 00000000 00000000 24000000 01000000 25000000 01000000 26000000 32000000") +
                            bytes_of("hu" + kHostKey);
  EXPECT_EQ(tc::pairing::encode_route(plain, false), plain_bytes);
  expect_same(tc::pairing::decode_route(plain_bytes, false), plain);

  // Name, a copied key and one gateway: flags 7, the extension in slot 36.
  SharedRoute full = route("Build box", "build.example", 2222);
  full.private_key = tc::SecretString(kPem);
  full.gateways.push_back(route("", "jump.example", 22));
  const Bytes gateway_bytes = Hand(36).u8(0, 2).u16(2, 22).slot(12, "jump.example").slot(20, "ann").slot(28, kHostKey);
  const Bytes extension = Hand(20).u16(0, 1).u16(2, 1).slot(4, kPem).slot(12, gateway_bytes);
  const Bytes full_bytes = Hand(44)
                               .u8(0, 7)
                               .u16(2, 2222)
                               .slot(4, "Build box")
                               .slot(12, "build.example")
                               .slot(20, "ann")
                               .slot(28, kHostKey)
                               .slot(36, extension);
  EXPECT_EQ(tc::pairing::encode_route(full, false), full_bytes);
  expect_same(tc::pairing::decode_route(full_bytes, false), full);

  // A gateway with no key: the extension's key slot is empty, at the current length.
  SharedRoute via = route("", "db", 5432);
  via.gateways.push_back(route("", "jump.example", 22));
  const Bytes via_extension = Hand(20).u16(0, 1).u16(2, 1).slot(4, "").slot(12, gateway_bytes);
  EXPECT_EQ(via_extension[4], 20);
  EXPECT_EQ(tc::pairing::encode_route(via, false), hand_route(via));
  EXPECT_EQ(tc::pairing::encode_route(via, false),
            Bytes(Hand(44).u8(0, 6).u16(2, 5432).slot(12, "db").slot(20, "ann").slot(28, kHostKey).slot(36, via_extension)));
}

TEST(PairingRoute, ValidationRules) {
  const auto with = [](auto change) {
    SharedRoute r = route("name", "host.example");
    change(r);
    return r;
  };
  const SharedRoute accepted[] = {
      with([](SharedRoute&) {}),
      with([](SharedRoute& r) { r.name.clear(); }),
      with([](SharedRoute& r) { r.name = std::string(256, 'n'); }),
      with([](SharedRoute& r) { r.host = std::string(1024, 'h'); }),
      with([](SharedRoute& r) { r.user = std::string(256, 'u'); }),
      with([](SharedRoute& r) { r.port = 65535; }),
      with([](SharedRoute& r) { r.private_key = tc::SecretString(kPem + std::string(32768 - kPem.size(), 'k')); }),
      with([](SharedRoute& r) { r.private_key = tc::SecretString("xxPRIVATE KEY-----"s); }),
      with([](SharedRoute& r) { r.private_key = tc::SecretString("\0\0 RSA PRIVATE KEY-----"s); }),
      with([](SharedRoute& r) { r.gateways.assign(16, route("", "jump")); }),
  };
  for (std::size_t i = 0; i < std::size(accepted); ++i) {
    EXPECT_EQ(error_of([&] { tc::pairing::validate_route(accepted[i]); }), "") << i;
    // The writer accepts it, the reader gives it back.
    expect_same(tc::pairing::decode_route(tc::pairing::encode_route(accepted[i], false), false), accepted[i]);
  }
  const SharedRoute refused[] = {
      with([](SharedRoute& r) { r.host.clear(); }),
      with([](SharedRoute& r) { r.host = std::string(1025, 'h'); }),
      with([](SharedRoute& r) { r.host = "ho\nst"; }),
      with([](SharedRoute& r) { r.user.clear(); }),
      with([](SharedRoute& r) { r.user = std::string(257, 'u'); }),
      with([](SharedRoute& r) { r.user = "a\x7F"; }),
      with([](SharedRoute& r) { r.name = std::string(257, 'n'); }),
      with([](SharedRoute& r) { r.name = "a\0b"s; }),
      with([](SharedRoute& r) { r.port = 0; }),
      with([](SharedRoute& r) { r.host_key.clear(); }),  // a server without a pinned key cannot be granted
      with([](SharedRoute& r) { r.host_key.pop_back(); }),
      with([](SharedRoute& r) { r.host_key += "A"; }),
      with([](SharedRoute& r) { r.host_key[20] = '-'; }),
      with([](SharedRoute& r) { r.host_key.replace(0, 7, "SHA512:"); }),
      with([](SharedRoute& r) { r.private_key = tc::SecretString(kPem + std::string(32769 - kPem.size(), 'k')); }),
      with([](SharedRoute& r) { r.private_key = tc::SecretString("PRIVATE KEY-----"s.substr(1)); }),
      with([](SharedRoute& r) { r.private_key = tc::SecretString("x" + std::string(40, 'k')); }),
      with([](SharedRoute& r) { r.private_key = tc::SecretString("-----BEGIN PRIVATE  KEY-----"s); }),
      with([](SharedRoute& r) { r.private_key = tc::SecretString("-----BEGIN private key-----"s); }),
      with([](SharedRoute& r) { r.gateways.assign(17, route("", "jump")); }),
      with([](SharedRoute& r) {
        r.gateways.push_back(route("", "jump"));
        r.gateways[0].gateways.push_back(route("", "inner"));
      }),
      with([](SharedRoute& r) { r.gateways.push_back(route("", "")); }),
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_EQ(error_of([&] { tc::pairing::validate_route(refused[i]); }), kInvalidRoute) << i;
    EXPECT_EQ(error_of([&] { tc::pairing::encode_route(refused[i], false); }), kInvalidRoute) << i;
    // Laid out by hand all the same, the reader refuses it too.
    EXPECT_EQ(error_of([&] { tc::pairing::decode_route(hand_route(refused[i]), false); }), kInvalidRoute) << i;
  }
  // A gateway is written nested and may not have gateways of its own.
  SharedRoute with_gateway = route("", "db");
  with_gateway.gateways.push_back(route("", "jump"));
  EXPECT_EQ(error_of([&] { tc::pairing::encode_route(with_gateway, true); }), kInvalidRoute);
  EXPECT_EQ(error_of([&] { tc::pairing::decode_route(hand_route(with_gateway), true); }), kInvalidRoute);
}

TEST(PairingRoute, RecordLayoutRefusals) {
  SharedRoute keyed = route("n", "h");
  keyed.private_key = tc::SecretString(kPem);
  const Bytes good = hand_route(keyed);
  ASSERT_EQ(good[0], 7);
  const std::size_t ext_at = good[36] | (good[37] << 8);
  const auto ext_field = [&](std::size_t at, unsigned value) {
    Bytes changed = good;
    changed[ext_at + at] = static_cast<unsigned char>(value);
    return changed;
  };
  const Bytes cases[] = {
      Hand(good).u8(0, 5),   // bit 1 clear
      Hand(good).u8(0, 8),
      Hand(good).u8(0, 15),
      Hand(good).u8(1, 1),
      Bytes(good.begin(), good.begin() + 35),
      good + Bytes(65409 - good.size(), 0),
      ext_field(0, 2),                  // extension version
      ext_field(2, 17),                 // too many gateways
      ext_field(2, 1),                  // one gateway but no room for its slot
      Hand(good).raw_slot(36, static_cast<std::uint32_t>(good.size()) - 3, 3),  // extension under 4 bytes
      Hand(good).raw_slot(4, 40, 1),    // data inside the 44-byte header
      Hand(good).raw_slot(12, static_cast<std::uint32_t>(good.size()), 1),
      Hand(Hand(good).u8(0, 6)).raw_slot(4, 1, 1),  // absent name with a non-zero slot
      Hand(good).raw_slot(28, 0, 0),
      Hand(36).u8(0, 2).u16(2, 22).slot(12, "h").slot(20, "u").slot(28, kHostKey + "\xC0"),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(error_of([&] { tc::pairing::decode_route(cases[i], false); }), kInvalidRoute) << i;
  }
  const Bytes plain = hand_route(route("n", "h"));
  EXPECT_EQ(tc::pairing::decode_route(plain + Bytes(65408 - plain.size(), 0), false).host, "h");
  // The extension may be present though empty.
  expect_same(tc::pairing::decode_route(hand_route(route("n", "h"), true), false), route("n", "h"));
  // Inside a record texts may hold NUL: a key with one is carried.
  SharedRoute nul_key = route("n", "h");
  nul_key.private_key = tc::SecretString("\0PRIVATE KEY-----\0\0"s);
  expect_same(tc::pairing::decode_route(hand_route(nul_key), false), nul_key);
}

TEST(PairingRoute, SameHopComparesPortUserAndHostOnly) {
  SharedRoute a = route("one", "host", 22);
  SharedRoute b = route("two", "host", 22);
  b.host_key = kOtherHostKey;
  b.private_key = tc::SecretString(kPem);
  b.gateways.push_back(route("", "jump"));
  EXPECT_TRUE(tc::pairing::same_hop(a, b));
  b.port = 23;
  EXPECT_FALSE(tc::pairing::same_hop(a, b));
  b = route("", "Host", 22);
  EXPECT_FALSE(tc::pairing::same_hop(a, b));
  b = route("", "host", 22);
  b.user = "bob";
  EXPECT_FALSE(tc::pairing::same_hop(a, b));
}

// --- grant -------------------------------------------------------------------------

TEST(PairingGrant, GoldenBytesAndRoundTrip) {
  SharedRoute web = route("Web", "web.example", 22);
  SharedRoute db = route("", "db.internal", 5432);
  db.gateways.push_back(route("Jump", "jump.example", 2200));
  db.private_key = tc::SecretString(kPem);
  const std::vector<SharedRoute> routes{web, db};
  const Bytes expected = hand_grant(routes, kFingerprint);
  EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 8), hex("6500 0200 01 00 0200"));
  EXPECT_EQ(tc::pairing::encode_vurur(routes, kFingerprint), expected);
  const std::vector<SharedRoute> decoded = tc::pairing::decode_vurur(expected, kFingerprint);
  ASSERT_EQ(decoded.size(), 2u);
  expect_same(decoded[0], web);
  expect_same(decoded[1], db);
}

TEST(PairingGrant, CountsSizesAndRefusals) {
  const std::vector<SharedRoute> most(64, route("", "h"));
  EXPECT_EQ(tc::pairing::decode_vurur(tc::pairing::encode_vurur(most, kFingerprint), kFingerprint).size(), 64u);
  EXPECT_EQ(error_of([&] { tc::pairing::encode_vurur(std::vector<SharedRoute>(65, route("", "h")), kFingerprint); }),
            kInvalid);
  EXPECT_EQ(error_of([&] { tc::pairing::encode_vurur({}, kFingerprint); }), kInvalid);
  EXPECT_EQ(error_of([&] { tc::pairing::encode_vurur(most, kFingerprint.substr(1)); }), kInvalid);
  EXPECT_EQ(error_of([&] { tc::pairing::encode_vurur({route("", "")}, kFingerprint); }), kInvalidRoute);
  // Each route fits, all of them together do not: the writer's own check.
  SharedRoute big = route("", "h");
  big.private_key = tc::SecretString(kPem + std::string(30000, 'k'));
  EXPECT_EQ(tc::pairing::decode_vurur(tc::pairing::encode_vurur({big, big}, kFingerprint), kFingerprint).size(), 2u);
  EXPECT_EQ(error_of([&] { tc::pairing::encode_vurur({big, big, big}, kFingerprint); }), kInvalid);

  const Bytes good = hand_grant({route("", "h")}, kFingerprint);
  EXPECT_EQ(tc::pairing::decode_vurur(good + Bytes(65408 - good.size(), 0), kFingerprint).size(), 1u);
  const struct {
    Bytes message;
    std::string error;
  } cases[] = {
      {good + Bytes(65409 - good.size(), 0), kInvalid},
      {hand_grant(std::vector<SharedRoute>(65, route("", "h")), kFingerprint), kInvalid},
      {Hand(16).u16(0, 101).u16(2, 2).u8(4, 1).slot(8, kFingerprint), kInvalid},  // no route
      {Hand(good).u8(4, 2), kInvalid},
      {Hand(good).u8(5, 1), kInvalid},
      {Hand(good).u16(6, 2), kInvalid},  // two slots claimed, one there (its bytes read as a slot)
      {Hand(good).u16(2, 1), kInvalid},
      {Hand(good).u16(0, 104), kInvalid},
      {Hand(good).u16(0, 100), kInvalid},
      {Bytes(good.begin(), good.begin() + 15), kInvalid},
      {hand_grant({route("", "h")}, kOtherHostKey), "The grant authorizes a different SSH key."},
      {Hand(good).raw_slot(16, 24, 35), kInvalidRoute},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(error_of([&] { tc::pairing::decode_vurur(cases[i].message, kFingerprint); }), cases[i].error) << i;
  }
}

// --- decline and acknowledgement ------------------------------------------------------

TEST(PairingDecline, GoldenBytesAndHowAGrantReaderReportsIt) {
  const Bytes expected = hex("6600 0200 00 00 16000000 18000000 2e000000 02000000") +
                         bytes_of("incompatible_private_keyno");
  EXPECT_EQ(tc::pairing::encode_decline("no"), expected);
  EXPECT_EQ(error_of([&] { tc::pairing::decode_vurur(expected, kFingerprint); }), "Access was declined: no");
  EXPECT_EQ(error_of([&] { tc::pairing::decode_vurur(Hand(expected).u8(4, 1), kFingerprint); }),
            "Access was declined: no");
  EXPECT_EQ(error_of([&] { tc::pairing::decode_vurur(Hand(expected).u8(4, 2), kFingerprint); }), kInvalid);
  EXPECT_EQ(error_of([&] { tc::pairing::decode_vurur(Hand(expected).u8(5, 1), kFingerprint); }), kInvalid);
  EXPECT_EQ(error_of([&] { tc::pairing::decode_vurur(expected + Bytes(65408 - expected.size(), 0), kFingerprint); }),
            "Access was declined: no");
  EXPECT_EQ(error_of([&] { tc::pairing::decode_vurur(expected + Bytes(65409 - expected.size(), 0), kFingerprint); }),
            kInvalid);
  EXPECT_EQ(error_of([&] { tc::pairing::decode_vurur(Bytes(expected.begin(), expected.begin() + 21), kFingerprint); }),
            kInvalid);
}

TEST(PairingDecline, LongReasonsTravelAsTheirFirst4096Bytes) {
  const std::string reason(5000, 'r');
  const Bytes message = tc::pairing::encode_decline(reason);
  EXPECT_EQ(error_of([&] { tc::pairing::decode_vurur(message, kFingerprint); }),
            "Access was declined: " + reason.substr(0, 4096));
  // Cut inside a character, the reason would no longer be text: the cut
  // goes back to the character's start.
  const std::string euros = std::string(4095, 'e') + "\xE2\x82\xAC" + "tail";
  EXPECT_EQ(error_of([&] { tc::pairing::decode_vurur(tc::pairing::encode_decline(euros), kFingerprint); }),
            "Access was declined: " + std::string(4095, 'e'));
}

TEST(PairingAcknowledgement, GoldenBytesAndChecks) {
  const Bytes grant = tc::pairing::encode_vurur({route("", "h")}, kFingerprint);
  const Bytes ack = tc::pairing::encode_acknowledgement(grant);
  EXPECT_EQ(ack, hex("6800 0200") + tc::pairing::sha256(grant));
  EXPECT_NO_THROW(tc::pairing::check_acknowledgement(ack, grant));

  const std::string not_acknowledged = "The receiving device did not acknowledge the shared keys.";
  const Bytes other_grant = tc::pairing::encode_vurur({route("", "other")}, kFingerprint);
  EXPECT_EQ(error_of([&] { tc::pairing::check_acknowledgement(tc::pairing::encode_acknowledgement(other_grant), grant); }),
            not_acknowledged);
  EXPECT_EQ(error_of([&] { tc::pairing::check_acknowledgement(Bytes(ack.begin(), ack.end() - 1), grant); }),
            not_acknowledged);
  EXPECT_EQ(error_of([&] { tc::pairing::check_acknowledgement(ack + Bytes{0}, grant); }), not_acknowledged);
  EXPECT_EQ(error_of([&] { tc::pairing::check_acknowledgement(Bytes{}, grant); }), not_acknowledged);
  EXPECT_EQ(error_of([&] { tc::pairing::check_acknowledgement(tc::pairing::encode_decline("bad key"), grant); }),
            "The receiving device rejected the keys: bad key");
}

// --- offer -------------------------------------------------------------------------

TEST(PairingOffer, GoldenBytes) {
  SharedRoute server = route("Box", "box.example", 22);
  const Bytes record = hex("01 00 1600 24000000 03000000 27000000 0b000000 32000000 03000000 00000000 00000000") +
                       bytes_of("Boxbox.exampleann");
  const Bytes expected = hex("6700 0200 00 00 0100 0000000000000000 18000000") + Bytes{static_cast<unsigned char>(record.size()), 0, 0, 0} + record;
  EXPECT_EQ(tc::pairing::encode_offer(server), expected);
  const SharedRoute decoded = tc::pairing::decode_offer(expected);
  EXPECT_EQ(decoded.name, "Box");
  EXPECT_EQ(decoded.host, "box.example");
  EXPECT_EQ(decoded.user, "ann");
  EXPECT_EQ(decoded.port, 22);
  EXPECT_TRUE(decoded.host_key.empty());
  // The offer carries no host key or key even when the route has them.
  server.private_key = tc::SecretString(kPem);
  EXPECT_EQ(tc::pairing::encode_offer(server), expected);
}

Bytes hand_offer(unsigned flags, std::string_view name, std::string_view host, std::string_view user, unsigned port,
                 std::string_view extra = "") {
  Hand r(36);
  r.u8(0, flags).u16(2, port);
  if (flags & 1) r.slot(4, name);
  r.slot(12, host).slot(20, user);
  if (flags & 2) r.slot(28, extra);
  return Hand(24).u16(0, 103).u16(2, 2).u16(6, 1).slot(16, r);
}

// The gateways of the offered server travel with it, so that the receiving
// device shows them and holds the grant to them hop for hop.
TEST(PairingOffer, CarriesGateways) {
  SharedRoute server = route("Box", "box.example", 22);
  server.gateways = {route("", "jump.example", 2222), route("", "10.0.0.1", 22)};
  server.gateways[1].user = "bob";
  const SharedRoute decoded = tc::pairing::decode_offer(tc::pairing::encode_offer(server));
  ASSERT_EQ(decoded.gateways.size(), 2u);
  EXPECT_EQ(decoded.gateways[0].host, "jump.example");
  EXPECT_EQ(decoded.gateways[0].port, 2222);
  EXPECT_EQ(decoded.gateways[1].user, "bob");
  EXPECT_TRUE(tc::pairing::same_route(decoded, server));
  EXPECT_TRUE(decoded.gateways[0].host_key.empty());

  // What the grant must match: every hop, in order.
  SharedRoute other = server;
  other.gateways.pop_back();
  EXPECT_FALSE(tc::pairing::same_route(other, server));
  other = server;
  std::swap(other.gateways[0], other.gateways[1]);
  EXPECT_FALSE(tc::pairing::same_route(other, server));
  other = server;
  other.gateways[1].port = 23;
  EXPECT_FALSE(tc::pairing::same_route(other, server));
  other = server;
  other.gateways.push_back(route("", "extra.example"));
  EXPECT_FALSE(tc::pairing::same_route(other, server));

  // Hops that an offer may not name.
  for (const std::string text : {"gateways\nann -h 22", "gateways\nann h 0", "gateways\nann h 65536",
                                 "gateways\nann h 22x", "gateways\nann h", "gateways\nann h 22 x",
                                 "gateways\n", "gateways\nann h 22\n"}) {
    EXPECT_EQ(error_of([&] { tc::pairing::decode_offer(hand_offer(3, "n", "h", "u", 22, text)); }), kInvalidOffer)
        << text;
  }
  std::string seventeen = "gateways";
  for (int i = 0; i < 17; ++i) seventeen += "\nann h 22";
  EXPECT_EQ(error_of([&] { tc::pairing::decode_offer(hand_offer(3, "n", "h", "u", 22, seventeen)); }), kInvalidOffer);
  server.gateways.resize(17, route("", "h"));
  EXPECT_EQ(error_of([&] { tc::pairing::encode_offer(server); }), kInvalidOffer);
}

TEST(PairingOffer, Rules) {
  const SharedRoute with_extra = tc::pairing::decode_offer(hand_offer(3, "n", "h", "u", 22, "dropped"));
  EXPECT_EQ(with_extra.name, "n");
  const SharedRoute unnamed = tc::pairing::decode_offer(hand_offer(0, "", "h", "u", 22));
  EXPECT_EQ(unnamed.name, "");

  const Bytes good = hand_offer(1, "n", "h", "u", 22);
  EXPECT_EQ(tc::pairing::decode_offer(good + Bytes(65408 - good.size(), 0)).host, "h");
  const struct {
    Bytes message;
    std::string error;
  } cases[] = {
      {hand_offer(1, "n", "-oProxyCommand=x", "u", 22), kInvalidOffer},
      {hand_offer(1, "n", "h", "-u", 22), kInvalidOffer},
      {hand_offer(1, "n", "user@h", "u", 22), kInvalidOffer},
      {hand_offer(1, "n", "h", "u@x", 22), kInvalidOffer},
      {hand_offer(1, "n", "h h", "u", 22), kInvalidOffer},
      {hand_offer(1, "n", "h\x01", "u", 22), kInvalidOffer},
      {hand_offer(1, "n", "", "u", 22), kInvalidOffer},
      {hand_offer(1, "n", std::string(1025, 'h'), "u", 22), kInvalidOffer},
      {hand_offer(1, "n", "h", std::string(257, 'u'), 22), kInvalidOffer},
      {hand_offer(1, "", "h", "u", 22), kInvalidOffer},
      {hand_offer(1, std::string(257, 'n'), "h", "u", 22), kInvalidOffer},
      {hand_offer(1, "n\x1F", "h", "u", 22), kInvalidOffer},
      {hand_offer(1, "n", "h", "u", 0), kInvalidOffer},
      {hand_offer(4, "", "h", "u", 22), kInvalid},
      {hand_offer(3, "n", "h", "u", 22, "\xFF"), kInvalid},
      {Hand(good).u8(4, 1), kInvalid},
      {Hand(good).u8(5, 1), kInvalid},
      {Hand(good).u16(6, 2), kInvalid},
      {Hand(good).u64(8, 1), kInvalid},
      {Hand(good).u16(2, 1), kInvalid},
      {good + Bytes(65409 - good.size(), 0), kInvalid},
      {Hand(good).raw_slot(16, 24, 35), kInvalid},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(error_of([&] { tc::pairing::decode_offer(cases[i].message); }), cases[i].error) << i;
  }
  // The sending side refuses what the receiving side would.
  EXPECT_EQ(error_of([&] { tc::pairing::encode_offer(route("", "-h")); }), kInvalidOffer);
  EXPECT_EQ(error_of([&] { tc::pairing::encode_offer(route("", "a@b")); }), kInvalidOffer);
  EXPECT_EQ(error_of([&] { tc::pairing::encode_offer(route("", "a b")); }), kInvalidOffer);
}

}  // namespace
