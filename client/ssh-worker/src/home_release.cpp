// The check that stands between a download and a server: the release
// manifest lists "<SHA-256 in lower-case hex>  <file name>" per line, and
// its detached signature (Base64 of an Ed25519 signature of the manifest's
// bytes) must verify with the release key of this build. Nothing that fails
// here is uploaded.
#include <openssl/evp.h>

#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "tc/home_install.hpp"
#include "tc/text.hpp"

namespace tc {

namespace {

constexpr char not_verified[] = "Tovel Dunes download could not be verified: ";

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Strict Base64 (with padding) of exactly `expected` bytes; empty otherwise.
std::string decode_base64(const std::string& text, std::size_t expected) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4 * ((expected + 2) / 3)) return {};
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return {};
  std::string out(3 * (text.size() / 4), '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return {};
  std::size_t length = static_cast<std::size_t>(written);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --length;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --length;
  if (length != expected) return {};
  out.resize(length);
  return out;
}

bool signature_verifies(const std::string& key, std::string_view manifest, const std::string& signature) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> public_key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  if (!public_key || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size()) == 1;
}

// File name -> digest; every line well formed, every name once.
std::map<std::string, std::string> parse_manifest(std::string_view manifest) {
  std::map<std::string, std::string> entries;
  std::size_t at = 0;
  while (at < manifest.size()) {
    const std::size_t end = manifest.find('\n', at);
    if (end == std::string_view::npos) throw std::runtime_error("Tovel Dunes release manifest is malformed.");
    const std::string_view line = manifest.substr(at, end - at);
    at = end + 1;
    const bool shaped = line.size() > 66 && line.substr(64, 2) == "  " &&
                        line.substr(0, 64).find_first_not_of("0123456789abcdef") == std::string_view::npos;
    const std::string name(shaped ? line.substr(66) : std::string_view());
    if (!shaped || name.find_first_of(std::string_view("/\\\r\0", 4)) != std::string::npos ||
        !entries.emplace(name, std::string(line.substr(0, 64))).second)
      throw std::runtime_error("Tovel Dunes release manifest is malformed.");
  }
  return entries;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw std::runtime_error("Could not check the Tovel Dunes download.");
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    text += hex[byte >> 4];
    text += hex[byte & 15];
  }
  return text;
}

HomeManifest read_home_manifest(const HomeInstallSettings& settings, std::string_view manifest,
                                std::string_view signature) {
  const std::string key = decode_base64(trim(settings.release_key), 32);
  if (key.empty()) throw std::runtime_error("Tovel Dunes release verification is not configured in this build.");
  const std::string raw_signature = decode_base64(trim(std::string(signature)), 64);
  if (raw_signature.empty() || !signature_verifies(key, manifest, raw_signature))
    throw std::runtime_error(std::string(not_verified) + "its release manifest is not signed by the Tovel Dunes release key.");
  return HomeManifest{parse_manifest(manifest)};
}

void check_home_file(const HomeManifest& manifest, const std::string& name, std::string_view bytes) {
  const auto found = manifest.digests.find(name);
  if (found == manifest.digests.end())
    throw std::runtime_error(std::string(not_verified) + name + " is not listed in its release manifest.");
  if (sha256_hex(bytes) != found->second)
    throw std::runtime_error(std::string(not_verified) + name + " does not match its release manifest.");
}

}  // namespace tc
