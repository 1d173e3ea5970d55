#pragma once
// The envelope of every pairing message but the relay's own reply: AES-256-GCM
// under the link's 32-byte key, with the pairing label and the pairing id as
// associated data. Layout: 12-byte nonce, ciphertext, 16-byte tag. The relay
// only ever sees envelopes.
#include <cstddef>
#include <string_view>

#include "tc/pairing/identity.hpp"

namespace tc::pairing {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// The largest envelope open accepts.
inline constexpr std::size_t kMaxEnvelopeSize = 65536;

// Seals at most kMaxMessageSize bytes under a fresh random nonce.
// "The pairing message is invalid." (key, id or size),
// "Could not initialize pairing encryption.",
// "The encrypted pairing message could not be authenticated."
Bytes seal(const Bytes& plaintext, const Bytes& key, std::string_view id);

// Opens an envelope of 28 to 65536 bytes; nothing is returned unless the tag
// verifies under this key and this pairing id. Same sentences as seal.
Bytes open(const Bytes& envelope, const Bytes& key, std::string_view id);

}  // namespace tc::pairing
