#pragma once
// Which copy of the program is the installed one. Installing records the
// folder that holds the installed programs; only a program running from that
// folder takes part in updates.
#include <filesystem>
#include <optional>

namespace tc {

// The key and value of the record (see user_values.hpp).
inline constexpr char installation_key[] = "org.tovelcove.windows";
inline constexpr char install_location_name[] = "InstallLocation";

// The recorded installation folder, if any.
std::optional<std::filesystem::path> install_location();

// Records `folder` (absolute, an existing directory) as the installation.
void record_install_location(const std::filesystem::path& folder);

// True when the record names the same directory as `folder` (same device and
// inode, so links and other spellings of one folder agree). Any failure
// gives false.
bool is_installed_folder(const std::filesystem::path& folder);

// True when the running program is the installed copy.
bool is_installed_copy();

}  // namespace tc
