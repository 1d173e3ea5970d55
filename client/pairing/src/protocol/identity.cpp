// The device's ECDSA P-256 pairing identity in OpenSSH's key formats, and the
// fingerprints the two users compare.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

#include "tc/pairing/identity.hpp"
#include "tc/pairing/labels.hpp"
#include "wire.hpp"

namespace tc::pairing {
namespace {

constexpr std::string_view kEcdsaType = "ecdsa-sha2-nistp256";
constexpr std::string_view kEcdsaCurve = "nistp256";
constexpr std::string_view kEd25519Type = "ssh-ed25519";
constexpr std::size_t kPointSize = 65;
constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kMaxKeyLine = 16384;
constexpr const char* kInvalidKey = "The requesting device's public key is invalid.";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Bytes public_blob(wire::View point) {
  Bytes blob;
  wire::put_string(blob, kEcdsaType);
  wire::put_string(blob, kEcdsaCurve);
  wire::put_string(blob, point);
  return blob;
}

std::string fingerprint_of(const Bytes& blob) {
  std::string text = base64_encode(sha256(blob), false);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

// RFC 4251 mpint of a non-negative big-endian number.
void put_mpint(Bytes& out, wire::View number) {
  std::size_t skip = 0;
  while (skip < number.size() && number[skip] == 0) ++skip;
  number = number.subspan(skip);
  const bool sign_byte = !number.empty() && number[0] >= 0x80;
  wire::put_u32_be(out, static_cast<std::uint32_t>(number.size() + (sign_byte ? 1 : 0)));
  if (sign_byte) out.push_back(0);
  wire::append(out, number);
}

// The OpenSSH private key file text of the structure, 64 base64 characters a line.
std::string armour(const Bytes& structure) {
  std::string body = base64_encode(structure, false);
  tc::WipeOnExit wipe_body(body);
  std::string text;
  text.reserve(body.size() + body.size() / 64 + 80);
  text += "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t at = 0; at < body.size(); at += 64) {
    text.append(body, at, 64);
    text += '\n';
  }
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  return text;
}

// Whether the point is a valid P-256 public key (on the curve, not infinity).
bool p256_point_accepted(wire::View point) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return false;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<unsigned char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return false;
  Pkey key(raw);
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  return check && EVP_PKEY_public_check(check.get()) == 1;
}

}  // namespace

Identity create_identity() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("Could not generate SSH identity.");

  const char* export_failed = "Could not export SSH identity.";
  unsigned char point[kPointSize];
  std::size_t point_size = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                      &point_size) != 1 ||
      point_size != kPointSize || point[0] != 0x04)
    throw std::runtime_error(export_failed);

  Bytes scalar(kScalarSize);
  tc::WipeOnExit wipe_scalar(scalar);
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) throw std::runtime_error(export_failed);
  const int written = BN_bn2binpad(d, scalar.data(), static_cast<int>(scalar.size()));
  BN_clear_free(d);
  if (written != static_cast<int>(kScalarSize)) throw std::runtime_error(export_failed);

  const Bytes blob = public_blob(wire::View(point, kPointSize));
  const Bytes check = random_bytes(4);

  Bytes section;
  tc::WipeOnExit wipe_section(section);
  section.reserve(256);
  wire::append(section, check);
  wire::append(section, check);
  wire::append(section, blob);  // the blob's three strings, unwrapped
  put_mpint(section, scalar);
  wire::put_string(section, kIdentityComment);
  for (unsigned char pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

  constexpr std::string_view magic("openssh-key-v1\0", 15);
  Bytes structure;
  tc::WipeOnExit wipe_structure(structure);
  structure.reserve(magic.size() + blob.size() + section.size() + 64);
  wire::append(structure, magic);
  wire::put_string(structure, "none");
  wire::put_string(structure, "none");
  wire::put_string(structure, "");
  wire::put_u32_be(structure, 1);
  wire::put_string(structure, wire::View(blob));
  wire::put_string(structure, wire::View(section));

  Identity identity;
  identity.private_key = tc::SecretString(armour(structure));
  identity.public_key = std::string(kEcdsaType) + " " + base64_encode(blob, false) + " " +
                        std::string(kIdentityComment);
  identity.fingerprint = fingerprint_of(blob);
  return identity;
}

std::string public_key_fingerprint(std::string_view line) {
  if (line.empty() || line.size() > kMaxKeyLine || line.find_first_of("\r\n\t") != std::string_view::npos)
    wire::fail(wire::kInvalidMessage);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) wire::fail(wire::kInvalidMessage);
  const std::string_view type = line.substr(0, space);
  std::string_view blob_text = line.substr(space + 1);
  blob_text = blob_text.substr(0, blob_text.find(' '));

  const Bytes blob = base64_decode(blob_text, false);
  wire::SshReader reader(blob);
  if (wire::as_text(reader.string()) != type) wire::fail(wire::kInvalidMessage);
  if (type == kEd25519Type) {
    if (reader.string().size() != 32) wire::fail(wire::kInvalidMessage);
  } else if (type == kEcdsaType) {
    if (wire::as_text(reader.string()) != kEcdsaCurve) wire::fail(wire::kInvalidMessage);
    const wire::View point = reader.string();
    if (point.size() != kPointSize || point[0] != 0x04) wire::fail(wire::kInvalidMessage);
    if (!p256_point_accepted(point)) wire::fail(kInvalidKey);
  } else {
    wire::fail(wire::kInvalidMessage);
  }
  if (!reader.at_end()) wire::fail(wire::kInvalidMessage);
  return fingerprint_of(blob);
}

std::string share_fingerprint(std::string_view id, const Bytes& key) {
  if (!is_pairing_id(id) || key.size() != 32) wire::fail(wire::kInvalidMessage);
  Bytes input;
  tc::WipeOnExit wipe_input(input);
  input.reserve(kShareLabel.size() + id.size() + 1 + key.size());
  wire::append(input, kShareLabel);
  wire::append(input, id);
  input.push_back(':');
  wire::append(input, key);
  return fingerprint_of(input);
}

}  // namespace tc::pairing
