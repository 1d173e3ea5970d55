#pragma once
// The fixed labels that bind pairing hashes and keys to their purpose. They
// are part of the protocol: both devices must use the same bytes.
#include <string_view>

namespace tc::pairing {

// Prefix of the pairing transcript hash (28 bytes).
inline constexpr std::string_view kPairingLabel = "TovelCove access pairing v2:";
// Prefix of the share transcript hash (16 bytes).
inline constexpr std::string_view kShareLabel = "TovelCove share:";

static_assert(kPairingLabel.size() == 28);
static_assert(kShareLabel.size() == 16);

}  // namespace tc::pairing
