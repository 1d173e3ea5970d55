// Random bytes, SHA-256, base64 and the text predicates the pairing formats share.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "tc/pairing/identity.hpp"
#include "wire.hpp"

namespace tc::pairing {
namespace {

constexpr const char* kTooLarge = "Cryptographic input is too large.";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kMaxBase64Text = 22000;

void check_size(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) wire::fail(kTooLarge);
}

// Position in the standard alphabet, or -1.
int base64_value(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_base64url_char(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

Bytes random_bytes(std::size_t count) {
  check_size(count);
  Bytes out(count);
  if (count == 0) return out;
  constexpr std::size_t chunk = std::size_t{1} << 30;  // the generator counts in int
  for (std::size_t done = 0; done < count; done += chunk) {
    const std::size_t part = std::min(chunk, count - done);
    if (RAND_priv_bytes(out.data() + done, static_cast<int>(part)) != 1) {
      tc::wipe(out);
      throw std::runtime_error("Could not generate secure random bytes.");
    }
  }
  return out;
}

Bytes sha256(const void* data, std::size_t size) {
  check_size(size);
  Bytes digest(32);
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw std::runtime_error("Could not calculate SHA-256 fingerprint.");
  return digest;
}

std::string base64_encode(const void* data, std::size_t size, bool url) {
  check_size(size);
  const auto* in = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; size - i >= 3; i += 3) {
    const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  if (size - i == 1) {
    const std::uint32_t group = in[i] << 16;
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += '=';
  }
  if (url) {
    for (char& c : out) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

Bytes base64_decode(std::string_view text, bool url) {
  if (text.empty() || text.size() > kMaxBase64Text) wire::fail(wire::kInvalidMessage);
  // The texts may carry a link's key: every copy made here is wiped.
  std::string standard(text);
  tc::WipeOnExit wipe_standard(standard);
  if (url) {
    for (char& c : standard) {
      if (!is_base64url_char(static_cast<unsigned char>(c))) wire::fail(wire::kInvalidMessage);
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard += '=';
  }
  if (standard.size() % 4 != 0) wire::fail(wire::kInvalidMessage);

  std::size_t padding = 0;
  while (padding < standard.size() && standard[standard.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) wire::fail(wire::kInvalidMessage);

  Bytes out;
  out.reserve(standard.size() / 4 * 3);
  std::uint32_t group = 0;
  std::size_t bits = 0;
  for (std::size_t i = 0; i < standard.size() - padding; ++i) {
    const int value = base64_value(static_cast<unsigned char>(standard[i]));
    if (value < 0) {
      tc::wipe(out);
      wire::fail(wire::kInvalidMessage);
    }
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(group >> bits));
      group &= (1u << bits) - 1;
    }
  }
  group = 0;
  // Only the canonical text of these bytes is taken: this refuses spare bits
  // that are not zero and padding in the wrong amount.
  std::string again = base64_encode(out, false);
  tc::WipeOnExit wipe_again(again);
  if (again != standard) {
    tc::wipe(out);
    wire::fail(wire::kInvalidMessage);
  }
  return out;
}

bool is_base64url(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (!is_base64url_char(c)) return false;
  }
  return true;
}

bool is_pairing_id(std::string_view text) noexcept { return text.size() == 24 && is_base64url(text); }

bool is_fingerprint(std::string_view text) noexcept {
  constexpr std::string_view prefix = "SHA256:";
  if (text.size() != kFingerprintLength || !text.starts_with(prefix)) return false;
  for (unsigned char c : text.substr(prefix.size())) {
    if (base64_value(c) < 0) return false;
  }
  return true;
}

}  // namespace tc::pairing
