// Installing the home application (Tovel Dunes) on a server over its SSH
// connection: the platform probes, the package that fits the probe's answer,
// the HTTPS download on this computer, the check of every downloaded file
// against the signed release manifest, and what is uploaded (the POSIX
// installer and package back to back, or a tar archive for Windows servers).
// The flow itself is SSHConnection::install_home.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tc/digest.hpp"

namespace tc {

struct SSHConnection;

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

// Download limits (bytes).
inline constexpr std::uint64_t home_script_limit = 1ull << 20;
inline constexpr std::uint64_t home_posix_package_limit = 128ull << 20;
inline constexpr std::uint64_t home_windows_setup_limit = 256ull << 20;
inline constexpr std::uint64_t home_manifest_limit = 64ull << 10;
inline constexpr std::uint64_t home_signature_limit = 1ull << 10;

// The release manifest and its detached signature, beside the packages.
inline constexpr char home_manifest_file[] = "tovel-dunes-manifest.txt";
inline constexpr char home_signature_file[] = "tovel-dunes-manifest.txt.sig";

// The probe commands, run with empty input.
std::string home_windows_probe_command();
std::string home_posix_probe_command();

// The setup file for a Windows probe answer; throws "Tovel Dunes is not
// packaged for this Windows architecture.".
std::string windows_home_setup_file(std::string_view probe_output);
// The package for a POSIX probe answer; throws "Unrecognized server
// platform.", "Tovel Dunes is not packaged for this server architecture." or
// "Tovel Dunes is not packaged for this server platform.".
std::string posix_home_package_file(std::string_view probe_output);

// The POSIX install command for an installer and a package of these sizes.
std::string posix_home_install_command(std::uint64_t script_length, std::uint64_t archive_length);

// The install script embedded for Windows servers (publisher checked in it).
std::string windows_home_install_script(std::string_view publisher);
// The Windows install command: the bootstrap that unpacks the archive and
// runs that install script only when its digest is the one fixed here.
std::string windows_home_install_command(std::string_view install_script);
// The ustar archive of install.ps1 and setup.exe that the bootstrap reads.
std::string windows_home_archive(std::string_view install_script, std::string_view setup);

// GET https://<host>:<port>/tovel-dunes/latest/<file> of at most `limit`
// bytes; throws std::runtime_error with a sentence for the user.
std::string download_home_file(const HomeInstallSettings& settings, const std::string& file, std::uint64_t limit);

// The release manifest once its signature verified with the release key:
// file name -> SHA-256 digest.
struct HomeManifest {
  std::map<std::string, std::string> digests;
};
// Throws a sentence when the build has no key, the signature does not
// verify, or the manifest is malformed.
HomeManifest read_home_manifest(const HomeInstallSettings& settings, std::string_view manifest,
                                std::string_view signature);
// Throws a sentence when the file is not listed or its bytes differ.
void check_home_file(const HomeManifest& manifest, const std::string& name, std::string_view bytes);


// Runs one remote command with that standard input; done gets the output and
// an error text (the command's error output when it failed), on the loop,
// and never once the connection is closing.
void run_install_command(const std::shared_ptr<SSHConnection>& connection, const std::string& command,
                         const std::string& input,
                         std::function<void(const std::string& output, const std::string& error)> done);

}  // namespace tc
