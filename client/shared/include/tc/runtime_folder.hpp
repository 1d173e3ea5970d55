// The user's private runtime folder: "tovelcove" under $XDG_RUNTIME_DIR, or
// "/tmp/tovelcove-<uid>" where there is none. It holds what lives only while
// the user's programs run: local pipe sockets and lock files.
#pragma once

#include <filesystem>

namespace tc {

// Creates the folder (0700) when missing. Refuses a folder that is a link,
// belongs to someone else, or that others may enter, and a path that is
// relative. Throws "Could not prepare the runtime folder" (system error form).
std::filesystem::path runtime_directory();

// A subfolder of the runtime folder with the same rules.
std::filesystem::path runtime_subdirectory(const char* name);

}  // namespace tc
