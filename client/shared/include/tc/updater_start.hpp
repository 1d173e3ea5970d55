#pragma once
// Starting the updater, and finding the running brokers an update must close.
// Only the installed copy takes part in updates (tc/installation.hpp).
#include <filesystem>
#include <string>
#include <vector>

#include "tc/unique_fd.hpp"

namespace tc {

// The updater's program, in the program folder.
inline constexpr char updater_program[] = "tovel-cove-updater";
// The environment variable that names the window the updater's windows open
// over, in the form of a ClientWindow report ("x11:<id>", "wayland:<handle>").
inline constexpr char updater_owner_variable[] = "TOVELCOVE_OWNER_WINDOW";

// Starts the updater of `program_folder` for a check: `interactive` when the
// user asked. The updater runs from a private copy in the data folder
// ("Updater/<SHA-256 of its bytes>"), never from the program folder, and
// outlives the caller. A copy that is not the installed one refuses an
// interactive start with "Install Tovel Cove to enable software updates."
// and skips a scheduled one; a scheduled start also waits for the delay rule.
// `owner_window`, when given, is the client window the updater's windows
// open over (passed as updater_owner_variable).
// Throws "The updater is starting. Try again shortly.", "Could not read
// updater files.", "Could not identify the updater." or a file-system error.
void start_updater(bool interactive, const std::filesystem::path& program_folder,
                   const std::string& owner_window = {});

// The running "tovel-cove" programs of `install_folder` that belong to this
// user, as process descriptors (pidfd) that become readable when the process
// ends. With `signal`, each one's "Close" event is set first. Processes that
// cannot be inspected are skipped. Throws "Could not enumerate Tovel Cove
// windows." when the process list cannot be read.
std::vector<UniqueFd> close_app_instances(const std::filesystem::path& install_folder, bool signal);

}  // namespace tc
