#pragma once
// The SHA-256 digest of bytes as 64 lower-case hexadecimal digits: how
// downloads, manifests and cached program copies are named and compared.
#include <string>
#include <string_view>

namespace tc {

// Throws "Could not compute a SHA-256 digest." (only when the crypto library fails).
std::string sha256_hex(std::string_view bytes);

}  // namespace tc
