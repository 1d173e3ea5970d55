// The user's private runtime folder: "tovelcove" under $XDG_RUNTIME_DIR, or
// "tovelcove-runtime" in ${XDG_CACHE_HOME:-~/.cache} where there is none.
// Nothing in it depends on what other accounts do, so every start of the
// user's finds the same folder. It holds what lives only while the user's
// programs run: local pipe sockets, the instance lock and its socket, and
// the updater's locks.
#pragma once

#include <filesystem>
#include <functional>

namespace tc {

// Creates the folder (0700) when missing, and makes a folder of the user's
// that others may enter but not write to private (0700). Refuses a folder
// that is a link, belongs to someone else, or that others may write to, each
// with a sentence that names the folder and what to do, and a path that is
// relative; throws "Could not prepare the runtime folder" (system error
// form) when the system refuses.
std::filesystem::path runtime_directory();

// The choice behind runtime_directory, from the value of XDG_RUNTIME_DIR
// (or null) and the user's cache folder (asked for only when it is needed).
std::filesystem::path choose_runtime_directory(const char* xdg_runtime,
                                               const std::function<std::filesystem::path()>& cache);

// A subfolder of the runtime folder with the same rules.
std::filesystem::path runtime_subdirectory(const char* name);

}  // namespace tc
