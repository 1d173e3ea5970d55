#pragma once
// A device's SSH identity for pairing and the cryptographic steps every
// pairing message relies on: random bytes, SHA-256, base64 in its standard
// and URL forms, and the fingerprints the two users compare.
//
// Every function throws std::runtime_error carrying one user-facing sentence.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tc/secret.hpp"

namespace tc::pairing {

using Bytes = std::vector<unsigned char>;

// The comment of the public key line and of the private key file of every
// identity this device makes. Other devices and the key setup commands know
// these keys by it, so it is the same on every platform.
inline constexpr std::string_view kIdentityComment = "tovel-cove-windows";
// "SHA256:" followed by 43 characters of the standard base64 alphabet.
inline constexpr std::size_t kFingerprintLength = 50;

// An ECDSA P-256 key pair made for one pairing (or for the pairing worker's
// key generation). Never changed after creation; the private key text is
// wiped when the identity goes away.
struct Identity {
  // The complete unencrypted OpenSSH private key file text, ending with a line feed.
  tc::SecretString private_key;
  // "ecdsa-sha2-nistp256 " + base64 of the public key blob + " " + kIdentityComment.
  std::string public_key;
  // "SHA256:" + unpadded base64 of the SHA-256 of the public key blob.
  std::string fingerprint;
};

// count bytes from the system's secure generator; 0 gives an empty vector.
// "Could not generate secure random bytes."
Bytes random_bytes(std::size_t count);

// "Could not calculate SHA-256 fingerprint."
Bytes sha256(const void* data, std::size_t size);
inline Bytes sha256(const Bytes& bytes) { return sha256(bytes.data(), bytes.size()); }
inline Bytes sha256(std::string_view text) { return sha256(text.data(), text.size()); }

// Standard base64 with "=" padding and no line breaks, or (url) base64url
// without padding.
std::string base64_encode(const void* data, std::size_t size, bool url);
inline std::string base64_encode(const Bytes& bytes, bool url) {
  return base64_encode(bytes.data(), bytes.size(), url);
}

// Strict decoding of 1 to 22000 characters: the standard form must carry its
// padding, the URL form must have none, and only the canonical text of the
// result is taken (no white space, no non-zero spare bits).
// "The pairing message is invalid."
Bytes base64_decode(std::string_view text, bool url);

// True when every character is one of A-Z a-z 0-9 "-" "_".
bool is_base64url(std::string_view text) noexcept;
// True for a pairing id: exactly 24 base64url characters.
bool is_pairing_id(std::string_view text) noexcept;
// True for "SHA256:" followed by exactly 43 characters of the standard base64 alphabet.
bool is_fingerprint(std::string_view text) noexcept;

// A fresh ECDSA P-256 identity.
// "Could not generate SSH identity.", "Could not export SSH identity."
Identity create_identity();

// The "SHA256:" fingerprint of a public key line ("ssh-ed25519" or
// "ecdsa-sha2-nistp256", optionally followed by a comment).
// "The requesting device's public key is invalid." for a point off the curve,
// "The pairing message is invalid." for any other fault of the line.
std::string public_key_fingerprint(std::string_view line);

// The fingerprint both devices of a share link show: SHA-256 of the share
// label, the id, ":" and the 32 key bytes. "The pairing message is invalid."
std::string share_fingerprint(std::string_view id, const Bytes& key);

}  // namespace tc::pairing
