/*
 * Translates message numbers into names and recognises the field layout of an SSH startup message.
 * Both functions are pure lookups or arithmetic, without shared state.
 */
#include "tc/messages.hpp"

#include <array>

namespace tc {

std::string_view message_name(std::int32_t kind) noexcept {
  // The position in the table is the message number, so entries cannot be moved or removed. Number
  // 32 has no name, and its empty entry keeps 33 and later in place.
  static constexpr std::array<std::string_view, 50> names = {
      "",
      "Startup",
      "Ok",
      "Ready",
      "Failed",
      "OpenHome",
      "HomeAddress",
      "SocketGone",
      "Close",
      "OpenServer",
      "PairingLink",
      "PairingResult",
      "ListServers",
      "EditServer",
      "RemoveServer",
      "OpenLink",
      "StartPairing",
      "CancelPairing",
      "Prompt",
      "PromptReply",
      "LocalConnect",
      "DownloadBegin",
      "DownloadDone",
      "DownloadFailed",
      "CopySessionSshCommand",
      "InstallHome",
      "ForwardingDenied",
      "CheckForUpdates",
      "OpenPairingLink",
      "ReceiveSharedServer",
      "ShareServer",
      "OpenInternetUrl",
      "",
      "ReorderServer",
      "ReportSocketTab",
      "Endpoints",
      "EndpointIcon",
      "StoreEndpointIcon",
      "ServerIcon",
      "CopyServerSshCommand",
      "SessionProfile",
      "PrepareServer",
      "SessionState",
      "ClientWindow",
      "ChooseFiles",
      "EndUpload",
      "PrintBegin",
      "PrintDone",
      "PrintFailed",
      "ShowNotification",
  };
  // The sign is tested first, since a negative kind would become a huge index.
  if (kind < 0 || static_cast<std::size_t>(kind) >= names.size()) return {};
  return names[static_cast<std::size_t>(kind)];
}

// After the server's fields come whole groups of gateway fields, possibly none. The lower bound is
// tested first so that the unsigned subtraction cannot wrap.
bool is_ssh_startup_shape(std::int32_t kind, std::uint32_t id, std::size_t field_count) noexcept {
  return kind == kind_of(Message::Startup) && id == 0 && field_count >= ssh_startup_server_fields &&
         field_count <= ssh_startup_max_fields &&
         (field_count - ssh_startup_server_fields) % ssh_startup_gateway_fields == 0;
}

}  // namespace tc
