/*
 * Returns the SHA-256 of the bytes as 64 lower-case hex digits, two for each byte with the high
 * half first, so 0xAF becomes "af"; a failed computation throws.
 */
#include "tc/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace tc {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw std::runtime_error("Could not compute a SHA-256 digest.");
  constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(digits[digest[i] >> 4]);
    text.push_back(digits[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace tc
