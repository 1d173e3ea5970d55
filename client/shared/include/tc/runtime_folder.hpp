// The user's private runtime folder: "tovelcove" under $XDG_RUNTIME_DIR, or
// "/tmp/tovelcove-<uid>" where there is none, unless that name is not the
// user's own private folder (another account may make it first): then
// "tovelcove-runtime" in ${XDG_CACHE_HOME:-~/.cache}. It holds what lives
// only while the user's programs run: local pipe sockets and lock files.
#pragma once

#include <filesystem>
#include <functional>

namespace tc {

// Creates the folder (0700) when missing. Refuses a folder that is a link,
// belongs to someone else, or that others may enter, and a path that is
// relative. Throws "Could not prepare the runtime folder" (system error form).
std::filesystem::path runtime_directory();

// The choice behind runtime_directory, from the value of XDG_RUNTIME_DIR
// (or null), the shared temporary folder and the user's cache folder (asked
// for only when it is needed).
std::filesystem::path choose_runtime_directory(const char* xdg_runtime, const std::filesystem::path& temporary,
                                               const std::function<std::filesystem::path()>& cache);

// A subfolder of the runtime folder with the same rules.
std::filesystem::path runtime_subdirectory(const char* name);

}  // namespace tc
