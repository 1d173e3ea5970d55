// The server editor as the broker shows it: the editor dialog on the UI
// thread, its result handed back as the dispatch expects it.
#include "dispatch.hpp"
#include "tc/server_editor.hpp"

namespace tc::broker {

ServerEditor default_server_editor() {
  return [](const Server& server, const std::filesystem::path& settings_folder,
            std::function<void(std::optional<EditedServer>)> done) {
    // The asking browser's windows belong to another process: the UI layer puts the
    // dialog over the client window the browser named (see client_window_owner.cpp).
    edit_server(nullptr, server, settings_folder, [done = std::move(done)](std::optional<ServerEditorResult> result) {
      if (!result) return done(std::nullopt);
      done(EditedServer{std::move(result->server), result->connect});
    });
  };
}

}  // namespace tc::broker
