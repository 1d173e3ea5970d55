// Installing the home application (Tovel Dunes) on a server over its SSH
// connection: the platform probes, the package that fits the probe's answer,
// the download on this computer and its check against the signed release
// manifest (home_release.hpp), and what is uploaded (the POSIX
// installer and package back to back, or a tar archive for Windows servers).
// The flow itself is SSHConnection::install_home.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tc/digest.hpp"
#include "tc/home_release.hpp"

namespace tc {

struct SSHConnection;

// Download limits (bytes).
inline constexpr std::uint64_t home_script_limit = 1ull << 20;
inline constexpr std::uint64_t home_posix_package_limit = 128ull << 20;
inline constexpr std::uint64_t home_windows_setup_limit = 256ull << 20;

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

// A probe's answer: its platform line, and the release the install command
// last recorded on the server (a "release <release>" line), if any. Throws
// "Unrecognized server platform." for any other further line.
struct HomeProbe {
  std::string platform;
  std::optional<std::string> recorded_release;
};
HomeProbe read_home_probe(std::string_view probe_output);

// The POSIX install command for an installer and a package of these sizes;
// once the installer succeeded it records `release` on the server.
std::string posix_home_install_command(std::uint64_t script_length, std::uint64_t archive_length,
                                       const std::string& release);

// The install script embedded for Windows servers (publisher checked in it).
std::string windows_home_install_script(std::string_view publisher);
// The Windows install command: the bootstrap that unpacks the archive and
// runs that install script only when its digest is the one fixed here.
// Once the install script succeeded it records `release` for the user.
std::string windows_home_install_command(std::string_view install_script, const std::string& release);
// The ustar archive of install.ps1 and setup.exe that the bootstrap reads.
std::string windows_home_archive(std::string_view install_script, std::string_view setup);

// Runs one remote command with that standard input; done gets the output and
// an error text (the command's error output when it failed), on the loop,
// and never once the connection is closing.
void run_install_command(const std::shared_ptr<SSHConnection>& connection, const std::string& command,
                         const std::string& input,
                         std::function<void(const std::string& output, const std::string& error)> done);

}  // namespace tc
