// Where the home application (Tovel Dunes) is released and how a download of
// it is trusted: the download host, the HTTPS fetch, and the release manifest
// whose Ed25519 signature must verify with the release key of this build.
// Installing it on a server (home_install.hpp) and on this PC (the broker)
// both stand on this.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tc {

// Where the home application comes from and how it is checked. The build
// fixes the defaults; tests point the download at a server of their own.
struct HomeInstallSettings {
  std::string host;            // the download host (HTTPS)
  std::uint16_t port = 443;
  std::string release_key;     // Base64 of the raw Ed25519 public key that signs release manifests
  std::string ca_file;         // certificate authorities to trust; empty: the system's
  std::string windows_publisher;  // the signer's name on the Windows setup program
};

HomeInstallSettings default_home_install_settings();
// The settings the installations use; replaced only before any runs.
const HomeInstallSettings& home_install_settings();
void set_home_install_settings(HomeInstallSettings settings);

// The release manifest and its detached signature, beside the packages.
inline constexpr char home_manifest_file[] = "tovel-dunes-manifest.txt";
inline constexpr char home_signature_file[] = "tovel-dunes-manifest.txt.sig";
inline constexpr std::uint64_t home_manifest_limit = 64ull << 10;
inline constexpr std::uint64_t home_signature_limit = 1ull << 10;

// GET https://<host>:<port>/tovel-dunes/latest/<file> of at most `limit`
// bytes, following redirects within that host; throws std::runtime_error
// with a sentence for the user.
std::string download_home_file(const HomeInstallSettings& settings, const std::string& file, std::uint64_t limit);

// The release manifest once its signature verified with the release key:
// its first line "version <release>", then per file "<SHA-256>  <name>".
// The release travels inside the signed text, so an old manifest served
// again is known for what it is.
struct HomeManifest {
  std::string version;
  std::map<std::string, std::string> digests;  // file name -> SHA-256 digest
};
// Throws a sentence when the build has no key, the signature does not
// verify, or the manifest is malformed.
HomeManifest read_home_manifest(const HomeInstallSettings& settings, std::string_view manifest,
                                std::string_view signature);
// Throws a sentence when the manifest's release is older than the one last
// installed at `place` ("this PC", "this server"); nothing known installs.
void check_home_release_order(const HomeManifest& manifest, const std::optional<std::string>& installed,
                              std::string_view place);
// A release as a manifest may name it: a digit, then letters, digits and ". - + _".
bool is_home_release_version(std::string_view text);
// Throws a sentence when the file is not listed or its bytes differ.
void check_home_file(const HomeManifest& manifest, const std::string& name, std::string_view bytes);
// Throws the same sentences for a file whose digest was computed elsewhere.
void check_home_digest(const HomeManifest& manifest, const std::string& name, const std::string& digest);

}  // namespace tc
