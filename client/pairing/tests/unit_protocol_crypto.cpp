// Random bytes, base64, identities, fingerprints and the sealed envelope.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tc/pairing/identity.hpp"
#include "tc/pairing/seal.hpp"
#include "tc/test/errors.hpp"

namespace {

using namespace std::string_literals;
using tc::pairing::Bytes;
using tc::test::error_of;

const std::string kInvalid = "The pairing message is invalid.";
const std::string kNotAuthenticated = "The encrypted pairing message could not be authenticated.";
const std::string kId = "AbCdEfGhIjKlMnOpQrStUv-_";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes counting(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 7 + 3);
  return out;
}

// --- base64 -----------------------------------------------------------------

TEST(PairingBase64, KnownVectorsInBothForms) {
  // RFC 4648 section 10, and bytes that use the two alphabet-specific characters.
  const struct {
    std::string plain, standard, url;
  } cases[] = {{"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},          {"foo", "Zm9v", "Zm9v"},
               {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"}, {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
               {"\xfb\xff\xbf", "+/+/", "-_-_"}};
  for (const auto& c : cases) {
    EXPECT_EQ(tc::pairing::base64_encode(bytes_of(c.plain), false), c.standard);
    EXPECT_EQ(tc::pairing::base64_encode(bytes_of(c.plain), true), c.url);
    EXPECT_EQ(tc::pairing::base64_decode(c.standard, false), bytes_of(c.plain)) << c.standard;
    EXPECT_EQ(tc::pairing::base64_decode(c.url, true), bytes_of(c.plain)) << c.url;
  }
  EXPECT_EQ(tc::pairing::base64_encode(Bytes{}, false), "");
  const Bytes key = counting(32);
  EXPECT_EQ(tc::pairing::base64_encode(key, true).size(), 43u);
  const std::string standard = tc::pairing::base64_encode(key, false);
  EXPECT_EQ(standard.size(), 44u);
  EXPECT_EQ(standard.back(), '=');
}

TEST(PairingBase64, StrictDecodingRefusals) {
  const struct {
    std::string text;
    bool url;
  } refused[] = {
      {"", false},
      {"", true},
      {std::string(22001, 'A'), true},
      {std::string(22004, 'A'), false},
      {"Zg", false},          // standard form without its padding
      {"Zg=", false},
      {"Zg==", true},         // padding in the URL form
      {"+/+/", true},         // standard characters in the URL form
      {"-_-_", false},        // URL characters in the standard form
      {"Zh==", false},        // spare bits not zero
      {"Zh", true},
      {"Zm9v\n", false},      // white space
      {"Zm 9v", false},
      {"Z===", false},
      {"Zg==Zg==", false},    // padding inside
      {"Zm9", false},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of([&] { tc::pairing::base64_decode(c.text, c.url); }), kInvalid)
        << c.text.substr(0, 20) << " url=" << c.url;
  }
  EXPECT_EQ(tc::pairing::base64_decode(std::string(22000, 'A'), true).size(), 16500u);
}

TEST(PairingRandom, CountsAndFreshness) {
  EXPECT_TRUE(tc::pairing::random_bytes(0).empty());
  EXPECT_EQ(tc::pairing::random_bytes(12).size(), 12u);
  EXPECT_NE(tc::pairing::random_bytes(32), tc::pairing::random_bytes(32));
}

TEST(PairingSha256, KnownDigest) {
  EXPECT_EQ(tc::pairing::base64_encode(tc::pairing::sha256(std::string_view("abc")), false),
            "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

// --- identity -----------------------------------------------------------------

// Reads the parts of an OpenSSH private key structure back, independently of
// the writer.
struct ParsedKey {
  Bytes public_blob, check1, check2, point, scalar_mpint;
  std::string comment;
  std::size_t section_size = 0;
  Bytes padding;
};

struct Cursor {
  const Bytes& data;
  std::size_t at = 0;
  std::uint32_t u32() {
    if (data.size() - at < 4) throw std::runtime_error("short");
    const std::uint32_t value = (data[at] << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
    at += 4;
    return value;
  }
  Bytes take(std::size_t n) {
    if (data.size() - at < n) throw std::runtime_error("short");
    Bytes out(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    at += n;
    return out;
  }
  Bytes string() { return take(u32()); }
};

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

ParsedKey parse_private_key(const std::string& file) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_TRUE(file.starts_with(begin));
  EXPECT_TRUE(file.ends_with(end));
  std::string body = file.substr(begin.size(), file.size() - begin.size() - end.size());
  std::string joined;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t line_end = body.find('\n', at);
    EXPECT_NE(line_end, std::string::npos);
    const std::string line = body.substr(at, line_end - at);
    at = line_end + 1;
    if (at < body.size()) {
      EXPECT_EQ(line.size(), 64u);
    } else {
      EXPECT_LE(line.size(), 64u);
      EXPECT_GT(line.size(), 0u);
    }
    joined += line;
  }
  const Bytes structure = tc::pairing::base64_decode(joined, false);
  Cursor c{structure};
  EXPECT_EQ(text_of(c.take(15)), "openssh-key-v1\0"s);
  EXPECT_EQ(text_of(c.string()), "none");
  EXPECT_EQ(text_of(c.string()), "none");
  EXPECT_EQ(c.string().size(), 0u);
  EXPECT_EQ(c.u32(), 1u);
  ParsedKey parsed;
  parsed.public_blob = c.string();
  const Bytes section = c.string();
  EXPECT_EQ(c.at, structure.size());
  parsed.section_size = section.size();
  Cursor s{section};
  parsed.check1 = s.take(4);
  parsed.check2 = s.take(4);
  EXPECT_EQ(text_of(s.string()), "ecdsa-sha2-nistp256");
  EXPECT_EQ(text_of(s.string()), "nistp256");
  parsed.point = s.string();
  parsed.scalar_mpint = s.string();
  parsed.comment = text_of(s.string());
  parsed.padding = s.take(section.size() - s.at);
  return parsed;
}

TEST(PairingIdentity, NewIdentityIsAConsistentP256KeyInOpenSshFormat) {
  const tc::pairing::Identity identity = tc::pairing::create_identity();
  EXPECT_EQ(identity.public_key.size(), 177u);  // 20 + 140 + 17: type, blob, " tovel-cove-linux"
  EXPECT_TRUE(identity.public_key.starts_with("ecdsa-sha2-nistp256 "));
  EXPECT_TRUE(identity.public_key.ends_with(" tovel-cove-linux"));
  EXPECT_EQ(identity.fingerprint.size(), 50u);
  EXPECT_TRUE(tc::pairing::is_fingerprint(identity.fingerprint));
  EXPECT_EQ(tc::pairing::public_key_fingerprint(identity.public_key), identity.fingerprint);

  const ParsedKey key = parse_private_key(identity.private_key.str());
  EXPECT_EQ(key.check1, key.check2);
  EXPECT_EQ(key.section_size % 8, 0u);
  EXPECT_LT(key.padding.size(), 8u);
  for (std::size_t i = 0; i < key.padding.size(); ++i) EXPECT_EQ(key.padding[i], i + 1);
  EXPECT_EQ(key.comment, "tovel-cove-linux");
  EXPECT_EQ(tc::pairing::base64_encode(key.public_blob, false), identity.public_key.substr(20, 140));
  ASSERT_EQ(key.point.size(), 65u);
  EXPECT_EQ(key.point[0], 0x04);

  // The scalar and the point belong together: OpenSSL's pairwise check on the pair.
  BIGNUM* d = BN_bin2bn(key.scalar_mpint.data(), static_cast<int>(key.scalar_mpint.size()), nullptr);
  ASSERT_NE(d, nullptr);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, key.point.data(), key.point.size());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build.get());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params), 1);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_pairwise_check(check), 1);
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  BN_clear_free(d);

  EXPECT_NE(tc::pairing::create_identity().fingerprint, identity.fingerprint);
}

TEST(PairingIdentity, ScalarIsWrittenAsAMinimalMpint) {
  // The scalar is random: draw identities until both rare shapes have shown
  // up (a high first byte about every second key, a zero one every 256th).
  bool high_seen = false;
  bool short_seen = false;
  for (int i = 0; i < 20000 && !(high_seen && short_seen); ++i) {
    const ParsedKey key = parse_private_key(tc::pairing::create_identity().private_key.str());
    const Bytes& mpint = key.scalar_mpint;
    ASSERT_FALSE(mpint.empty());
    // Only a sign byte may lead with zero, and only before a high byte.
    const bool sign_byte = mpint[0] == 0;
    if (sign_byte) {
      ASSERT_GE(mpint[1], 0x80);
    } else {
      ASSERT_LT(mpint[0], 0x80);
    }
    const std::size_t magnitude = mpint.size() - (sign_byte ? 1 : 0);
    ASSERT_LE(magnitude, 32u);
    if (sign_byte && magnitude == 32) high_seen = true;  // 33 bytes in all
    if (magnitude < 32) short_seen = true;
  }
  EXPECT_TRUE(high_seen);
  EXPECT_TRUE(short_seen);
}

// --- public key lines -----------------------------------------------------------

Bytes ssh_string(std::string_view text) {
  Bytes out(4 + text.size());
  out[3] = static_cast<unsigned char>(text.size());
  std::copy(text.begin(), text.end(), out.begin() + 4);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    for (unsigned char b : part) out.push_back(b);
  return out;
}

std::string line_of(std::string_view type, const Bytes& blob, std::string_view comment = "") {
  std::string line = std::string(type) + " " + tc::pairing::base64_encode(blob, false);
  if (!comment.empty()) line += " " + std::string(comment);
  return line;
}

TEST(PairingPublicKey, AcceptedLinesAndTheirFingerprints) {
  const Bytes ed_blob = cat({ssh_string("ssh-ed25519"), ssh_string(std::string(32, 'k'))});
  const std::string expected = "SHA256:" + tc::pairing::base64_encode(tc::pairing::sha256(ed_blob), false).substr(0, 43);
  EXPECT_EQ(tc::pairing::public_key_fingerprint(line_of("ssh-ed25519", ed_blob)), expected);
  EXPECT_EQ(tc::pairing::public_key_fingerprint(line_of("ssh-ed25519", ed_blob, "ann@desk with spaces")), expected);
}

TEST(PairingPublicKey, RefusedLines) {
  const tc::pairing::Identity identity = tc::pairing::create_identity();
  const std::string blob_text = identity.public_key.substr(20, 140);
  const Bytes blob = tc::pairing::base64_decode(blob_text, false);
  Bytes off_curve = blob;
  off_curve.back() ^= 1;  // the last byte of Y
  Bytes trailing = blob;
  trailing.push_back(0);
  const Bytes ed31 = cat({ssh_string("ssh-ed25519"), ssh_string(std::string(31, 'k'))});
  const Bytes rsa = cat({ssh_string("ssh-rsa"), ssh_string("\x01\x00\x01"), ssh_string(std::string(64, 'n'))});
  Bytes compressed = cat({ssh_string("ecdsa-sha2-nistp256"), ssh_string("nistp256")});
  for (unsigned char b : {0, 0, 0, 33, 2}) compressed.push_back(b);
  for (auto at = blob.end() - 64; at != blob.end() - 32; ++at) compressed.push_back(*at);

  const struct {
    std::string line, error;
  } cases[] = {
      {"", kInvalid},
      {"ecdsa-sha2-nistp256\t" + blob_text, kInvalid},
      {"ecdsa-sha2-nistp256 " + blob_text + "\n", kInvalid},
      {"ecdsa-sha2-nistp256 " + blob_text + " " + std::string(16384, 'c'), kInvalid},
      {"ecdsa-sha2-nistp256" + blob_text, kInvalid},
      {line_of("ecdsa-sha2-nistp256", off_curve), "The requesting device's public key is invalid."},
      {line_of("ecdsa-sha2-nistp256", trailing), kInvalid},
      {line_of("ecdsa-sha2-nistp256", compressed), kInvalid},
      {line_of("ssh-ed25519", blob), kInvalid},  // the blob names another type
      {line_of("ssh-ed25519", ed31), kInvalid},
      {line_of("ssh-rsa", rsa), kInvalid},
      {"ecdsa-sha2-nistp256 " + blob_text.substr(0, 139), kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { tc::pairing::public_key_fingerprint(c.line); }), c.error) << c.line.substr(0, 60);
  }
  // 16384 bytes in all is still a line.
  const std::string longest = identity.public_key + std::string(16384 - identity.public_key.size(), 'c');
  EXPECT_EQ(tc::pairing::public_key_fingerprint(longest), identity.fingerprint);
}

// --- share fingerprint ------------------------------------------------------------

TEST(PairingShareFingerprint, HashesLabelIdAndKey) {
  const Bytes key = counting(32);
  Bytes input = bytes_of("TovelCove share:" + kId + ":");
  input.insert(input.end(), key.begin(), key.end());
  ASSERT_EQ(input.size(), 73u);
  const std::string expected = "SHA256:" + tc::pairing::base64_encode(tc::pairing::sha256(input), false).substr(0, 43);
  EXPECT_EQ(tc::pairing::share_fingerprint(kId, key), expected);
  EXPECT_EQ(error_of([&] { tc::pairing::share_fingerprint(kId, counting(31)); }), kInvalid);
  EXPECT_EQ(error_of([&] { tc::pairing::share_fingerprint(kId.substr(1), key); }), kInvalid);
  EXPECT_EQ(error_of([&] { tc::pairing::share_fingerprint("AbCdEfGhIjKlMnOpQrStUv+/", key); }), kInvalid);
}

// --- sealing --------------------------------------------------------------------

// AES-256-GCM straight from OpenSSL, with the documented layout: nonce,
// ciphertext, tag; associated data the pairing label and the id.
struct Gcm {
  static Bytes aad(std::string_view id) { return bytes_of("TovelCove access pairing v2:" + std::string(id)); }

  static Bytes seal(const Bytes& plain, const Bytes& key, const Bytes& nonce, std::string_view id) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(nonce);
    out.resize(12 + plain.size() + 16);
    int n = 0;
    const Bytes associated = aad(id);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, associated.data(), static_cast<int>(associated.size())), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data() + 12, &n, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + 12 + n, &n), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }

  // The plaintext, or nothing when the tag does not verify.
  static std::optional<Bytes> open(const Bytes& envelope, const Bytes& key, std::string_view id) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::size_t size = envelope.size() - 28;
    Bytes plain(size + 1);
    Bytes tag(envelope.end() - 16, envelope.end());
    int n = 0;
    const Bytes associated = aad(id);
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), envelope.data()), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, nullptr, &n, associated.data(), static_cast<int>(associated.size())), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &n, envelope.data() + 12, static_cast<int>(size)), 1);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    const bool ok = EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    plain.resize(size);
    return plain;
  }
};

TEST(PairingSeal, MatchesAPlainGcmCallWithTheDocumentedLayout) {
  const Bytes key = counting(32);
  const Bytes plain = bytes_of("a pairing message");
  const Bytes envelope = tc::pairing::seal(plain, key, kId);
  ASSERT_EQ(envelope.size(), 12 + plain.size() + 16);
  EXPECT_EQ(Gcm::open(envelope, key, kId), plain);
  EXPECT_EQ(Gcm::open(envelope, key, "BbCdEfGhIjKlMnOpQrStUv-_"), std::nullopt);

  const Bytes nonce = counting(12);
  const Bytes theirs = Gcm::seal(plain, key, nonce, kId);
  EXPECT_EQ(tc::pairing::open(theirs, key, kId), plain);
  // Sealed under another id (the associated data), it does not open here.
  const Bytes other_id = Gcm::seal(plain, key, nonce, "BbCdEfGhIjKlMnOpQrStUv-_");
  EXPECT_EQ(error_of([&] { tc::pairing::open(other_id, key, kId); }), kNotAuthenticated);
}

TEST(PairingSeal, EveryFlippedBitAnyOtherKeyOrIdFails) {
  const Bytes key = counting(32);
  const Bytes envelope = tc::pairing::seal(bytes_of("grant"), key, kId);
  for (std::size_t bit = 0; bit < envelope.size() * 8; ++bit) {
    Bytes changed = envelope;
    changed[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    ASSERT_EQ(error_of([&] { tc::pairing::open(changed, key, kId); }), kNotAuthenticated) << bit;
  }
  Bytes other_key = key;
  other_key[31] ^= 1;
  EXPECT_EQ(error_of([&] { tc::pairing::open(envelope, other_key, kId); }), kNotAuthenticated);
  EXPECT_EQ(error_of([&] { tc::pairing::open(envelope, key, "AbCdEfGhIjKlMnOpQrStUv-A"); }), kNotAuthenticated);
}

TEST(PairingSeal, SizesAndArguments) {
  const Bytes key = counting(32);
  // The empty plaintext makes the smallest envelope, and opens to nothing.
  const Bytes empty = tc::pairing::seal({}, key, kId);
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_TRUE(tc::pairing::open(empty, key, kId).empty());
  EXPECT_EQ(error_of([&] { tc::pairing::open(Bytes(empty.begin(), empty.end() - 1), key, kId); }), kInvalid);
  EXPECT_EQ(error_of([&] { tc::pairing::open(Bytes(65537, 0), key, kId); }), kInvalid);
  EXPECT_EQ(error_of([&] { tc::pairing::open(Bytes(65536, 0), key, kId); }), kNotAuthenticated);

  const Bytes largest(65408, 'x');
  EXPECT_EQ(tc::pairing::open(tc::pairing::seal(largest, key, kId), key, kId), largest);
  EXPECT_EQ(error_of([&] { tc::pairing::seal(Bytes(65409, 'x'), key, kId); }), kInvalid);
  EXPECT_EQ(error_of([&] { tc::pairing::seal({}, counting(31), kId); }), kInvalid);
  EXPECT_EQ(error_of([&] { tc::pairing::seal({}, key, "short"); }), kInvalid);
  EXPECT_EQ(error_of([&] { tc::pairing::open(empty, counting(33), kId); }), kInvalid);

  // A fresh nonce every time.
  EXPECT_NE(tc::pairing::seal(bytes_of("same"), key, kId), tc::pairing::seal(bytes_of("same"), key, kId));
}

}  // namespace
