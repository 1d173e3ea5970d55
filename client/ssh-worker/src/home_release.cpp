// The check that stands between a download and a server: the release
// manifest names its release on its first line ("version <release>"), then
// lists "<SHA-256 in lower-case hex>  <file name>" per line, and
// its detached signature (Base64 of an Ed25519 signature of the manifest's
// bytes) must verify with the release key of this build. Nothing that fails
// here is uploaded.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "tc/digest.hpp"
#include "tc/home_install_defaults.hpp"
#include "tc/home_release.hpp"
#include "tc/platform/update_feed.hpp"
#include "tc/text.hpp"

namespace tc {

namespace {

HomeInstallSettings& current_settings() {
  static HomeInstallSettings settings = default_home_install_settings();
  return settings;
}

constexpr char not_verified[] = "Tovel Dunes download could not be verified: ";

constexpr char malformed[] = "Tovel Dunes release manifest is malformed.";

bool version_text(std::string_view text) {
  if (text.empty() || text.size() > 64 || text[0] < '0' || text[0] > '9') return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '+' || c == '_'))
      return false;
  return true;
}

// "version <release>" first, then file name -> digest; every line well
// formed, every name once.
HomeManifest parse_manifest(std::string_view manifest) {
  HomeManifest parsed;
  constexpr std::string_view prefix = "version ";
  const std::size_t first_end = manifest.find('\n');
  if (first_end == std::string_view::npos || manifest.substr(0, prefix.size()) != prefix ||
      !version_text(manifest.substr(prefix.size(), first_end - prefix.size())))
    throw std::runtime_error(malformed);
  parsed.version = std::string(manifest.substr(prefix.size(), first_end - prefix.size()));
  std::map<std::string, std::string>& entries = parsed.digests;
  std::size_t at = first_end + 1;
  while (at < manifest.size()) {
    const std::size_t end = manifest.find('\n', at);
    if (end == std::string_view::npos) throw std::runtime_error(malformed);
    const std::string_view line = manifest.substr(at, end - at);
    at = end + 1;
    const bool shaped = line.size() > 66 && line.substr(64, 2) == "  " &&
                        line.substr(0, 64).find_first_not_of("0123456789abcdef") == std::string_view::npos;
    const std::string name(shaped ? line.substr(66) : std::string_view());
    if (!shaped || name.find_first_of(std::string_view("/\\\r\0", 4)) != std::string::npos ||
        !entries.emplace(name, std::string(line.substr(0, 64))).second)
      throw std::runtime_error(malformed);
  }
  return parsed;
}

}  // namespace

HomeInstallSettings default_home_install_settings() {
  HomeInstallSettings settings;
  settings.host = TC_HOME_DOWNLOAD_HOST;
  settings.port = 443;
  settings.release_key = TC_HOME_RELEASE_KEY;
  settings.windows_publisher = TC_HOME_WINDOWS_PUBLISHER;
  return settings;
}

const HomeInstallSettings& home_install_settings() { return current_settings(); }

void set_home_install_settings(HomeInstallSettings settings) { current_settings() = std::move(settings); }

HomeManifest read_home_manifest(const HomeInstallSettings& settings, std::string_view manifest,
                                std::string_view signature) {
  const auto key = platform::update::decode_public_key(trim(settings.release_key));
  if (!key) throw std::runtime_error("Tovel Dunes release verification is not configured in this build.");
  if (!platform::update::verify_signature(*key, trim(std::string(signature)), manifest))
    throw std::runtime_error(std::string(not_verified) + "its release manifest is not signed by the Tovel Dunes release key.");
  return parse_manifest(manifest);
}

void check_home_release_order(const HomeManifest& manifest, const std::optional<std::string>& installed,
                              std::string_view place) {
  if (!installed || platform::update::compare_versions(manifest.version, *installed) >= 0) return;
  throw std::runtime_error("The offered Tovel Dunes release " + manifest.version + " is older than release " +
                           *installed + ", last installed on " + std::string(place) + ", so it was not installed.");
}

bool is_home_release_version(std::string_view text) { return version_text(text); }

void check_home_file(const HomeManifest& manifest, const std::string& name, std::string_view bytes) {
  check_home_digest(manifest, name, sha256_hex(bytes));
}

void check_home_digest(const HomeManifest& manifest, const std::string& name, const std::string& digest) {
  const auto found = manifest.digests.find(name);
  if (found == manifest.digests.end())
    throw std::runtime_error(std::string(not_verified) + name + " is not listed in its release manifest.");
  if (digest != found->second)
    throw std::runtime_error(std::string(not_verified) + name + " does not match its release manifest.");
}

}  // namespace tc
