// The server editor: the dialog where the user adds or changes a saved
// server, with the key step that makes a new key for this PC and shows how to
// authorise it on the server. The broker shows it for the browser's
// EditServer requests and saves what it returns.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/generated_key.hpp"
#include "tc/servers.hpp"
#include "tc/ui/backend.hpp"

namespace tc {

struct ServerEditorResult {
  Server server;
  bool connect = false;  // saved from the key step: the caller connects to it
};

// What the editor reads and runs besides the dialog. Tests replace parts.
struct ServerEditorServices {
  // The user's OpenSSH configuration file; empty: the home folder's.
  std::filesystem::path ssh_config_path;
  // Makes the key for the key step on a worker thread; empty: generate_key.
  std::function<std::shared_ptr<GeneratedKey>(const std::filesystem::path& settings_folder)> make_key;
};

inline constexpr char server_editor_failure[] = "Could not show server configuration.";

// UI thread. Opens the editor on the record (owned by the window when there
// is one) and returns at once; `done` runs once on the UI thread with the
// saved record, or nothing when the user cancelled or the window closed.
// Throws "Could not show server configuration." when the dialog cannot open.
void edit_server(ui::Window* owner, const Server& server, const std::filesystem::path& settings_folder,
                 std::function<void(std::optional<ServerEditorResult>)> done, ServerEditorServices services = {});

}  // namespace tc
