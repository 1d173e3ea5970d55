#pragma once
// Running a verified package: a gzip-compressed tar archive whose top level
// holds an install script, a "version" file and a "platform" file. The caller has checked the package's signature
// or digest on the descriptor it passes; the archive is read from that same
// descriptor, so the bytes that were checked are the bytes that run.
//
// The archive is unpacked into a fresh private (0700) staging folder. An
// entry that could place anything outside that folder is refused before
// anything runs: absolute names, ".." components, hard links to names
// outside, and symbolic links whose target is absolute or climbs out of the
// folder. Only regular files, folders and such contained links are unpacked;
// no owner, set-id bit or extended attribute is restored.
//
// The script runs as the calling user in a process group of its own (its
// job), with the given arguments, environment and working folder, its
// standard input /dev/null and its output in the log file when one is
// given. When it has not ended at the time limit, or the run is cancelled,
// the whole group is killed. The staging folder is removed when the run
// ends, whatever its outcome.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tc::platform::update {

inline constexpr std::chrono::milliseconds default_package_time_limit = std::chrono::minutes(15);

struct PackageRun {
  int package = -1;                    // the open, verified package; read from its start, offset untouched
  std::filesystem::path staging_parent;  // where the staging folder is made; empty: the temporary folder
  std::string script = "install";      // the install script at the archive's top level
  std::vector<std::string> arguments;  // the script's arguments
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
  std::filesystem::path directory;     // working folder; empty: the staging folder
  std::filesystem::path log;           // output appended here (created 0600); empty: discarded
  std::chrono::milliseconds time_limit = default_package_time_limit;
  // Turns readable when the run is to end early (an eventfd, say); -1: never.
  // Checked before the script starts and watched while it runs.
  int cancel = -1;
};

enum class PackageFailure {
  unreadable,    // the descriptor cannot be read or the archive is damaged
  unsafe_entry,  // an entry would reach outside the staging folder, or is of a kind not unpacked
  no_script,     // the archive has no install script at its top level
  staging,       // the staging folder, a file in it or the log could not be made
  start,         // the script could not be started
  timed_out,     // the time limit passed; the script's process group was killed
  no_version,    // the archive has no readable "version" file at its top level
  cancelled,     // the cancel came; a script already running had its process group killed
  no_platform,   // the archive has no readable "platform" file at its top level
  wrong_platform,  // the archive's "platform" file names another system or processor
};

class PackageError : public std::runtime_error {
 public:
  PackageError(PackageFailure failure, const std::string& detail) : std::runtime_error(detail), failure_(failure) {}
  PackageFailure failure() const noexcept { return failure_; }

 private:
  PackageFailure failure_;
};

// Unpacks the package and runs its script. Returns the script's exit code,
// or 128 + the signal number when a signal ended it. Throws PackageError;
// after timed_out and cancelled the script's process group has ended.
int run_package(const PackageRun& run);

// The version the package names in its top-level "version" file (one line:
// digits, letters and ". - + _"). It travels inside the signed bytes, so a
// feed cannot pass an older package off as a newer one. Throws PackageError
// (unreadable, no_version).
inline constexpr char package_version_file[] = "version";
std::string read_package_version(int package);

// The system and processor this build's programs run on, in the words of the
// update feed: "linux-x86_64" or "linux-arm64".
std::string_view build_platform() noexcept;

// A package names the platform of its programs in its top-level "platform"
// file (one line, such as "linux-x86_64"), inside the signed bytes, so that
// a feed cannot hand one machine the programs of another. Throws PackageError
// (unreadable; no_platform, also for a package made before packages named
// their platform, which cannot prove it; wrong_platform) with a sentence for
// the user.
inline constexpr char package_platform_file[] = "platform";
void check_package_platform(int package);

// Only the unpacking: into `folder`, which must exist and be empty. Throws
// PackageError (unreadable, unsafe_entry, staging).
void unpack_package(int package, const std::filesystem::path& folder);

}  // namespace tc::platform::update
