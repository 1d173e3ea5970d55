// The message catalogue of the private session channels: the kinds of
// tc::Packet that travel between the broker and each of its children, and
// the shapes and sentences every program uses for them. The broker owns this
// vocabulary; the children follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tc {

// Kind 32 is not used.
enum class Message : std::int32_t {
  Startup = 1,
  Ok = 2,
  Ready = 3,
  Failed = 4,
  OpenHome = 5,
  HomeAddress = 6,
  SocketGone = 7,
  Close = 8,
  OpenServer = 9,
  PairingLink = 10,
  PairingResult = 11,
  ListServers = 12,
  EditServer = 13,
  RemoveServer = 14,
  OpenLink = 15,
  StartPairing = 16,
  CancelPairing = 17,
  Prompt = 18,
  PromptReply = 19,
  LocalConnect = 20,
  DownloadBegin = 21,
  DownloadDone = 22,
  DownloadFailed = 23,
  CopySessionSshCommand = 24,
  InstallHome = 25,
  ForwardingDenied = 26,
  CheckForUpdates = 27,
  OpenPairingLink = 28,
  ReceiveSharedServer = 29,
  ShareServer = 30,
  OpenInternetUrl = 31,
  ReorderServer = 33,
  ReportSocketTab = 34,
  Endpoints = 35,
  EndpointIcon = 36,
  StoreEndpointIcon = 37,
  ServerIcon = 38,
  CopyServerSshCommand = 39,
  // Broker to browser, with the id of an OpenServer request, before its
  // Ready: [the session's web profile folder], so that the page's web
  // engine can start while the server connects. The request stays open.
  SessionProfile = 40,
  // Browser to broker: [server id], while the server list shows. The broker
  // sets the server's own profile folder aside for its next OpenServer and
  // answers Ok [folder], so that the page's web engine can be ready before
  // the click; Failed when that profile is in use. One server at a time: a
  // new request (or an OpenServer of that server) ends the previous one.
  PrepareServer = 41,
  // The state of a ready session's SSH connection. SSH worker to broker,
  // id 0: [state, reason]; broker to browser, id 0: [session id, state,
  // reason]. State "reconnecting": the connection was lost (reason: why)
  // and a new one is being made; "connected": it was made again (reason
  // empty). When it cannot be made the worker sends Failed [reason,
  // "connection"] and ends, and the browser gets Failed [session id, reason].
  SessionState = 42,
  // Browser to broker: [handle of its client window that was last active,
  // "x11:<window id>" or "wayland:<xdg-foreign handle>"]. The broker's
  // questions and dialogs open over that window and belong to it; Ok, or
  // Failed for a handle of another form.
  ClientWindow = 43,
  // Browser to broker: [uploads folder name, what ("file", "files" or
  // "folder"), the types the page accepts ("image/*", ".csv"... one a line;
  // empty: any)]. The broker shows the desktop's chooser with the person's
  // own folders, copies what was chosen, read-only, into a folder of its own
  // below the session's uploads folder of that name, and answers
  // ChooseFiles [upload id, the copies' paths...]; ChooseFiles without
  // fields when the person cancelled; Failed [sentence].
  ChooseFiles = 44,
  // Browser to broker: [upload id]. The page that chose them no longer
  // needs the copies: the broker removes them. Ok, or Failed.
  EndUpload = 45,
  // Browser to broker: [the document's title]. The broker shows the
  // desktop's print dialog and answers PrintBegin [print id, file to draw
  // into, the print settings and page setup (key file text), format
  // ("pdf", "ps" or "svg")]; PrintBegin without fields when the person
  // cancelled; Failed [sentence].
  PrintBegin = 46,
  // Browser to broker: [print id]. The document is drawn into its file: the
  // broker sends it to the printer or saves it where the person chose. Ok,
  // or Failed [sentence].
  PrintDone = 47,
  // Browser to broker: [print id]. Drawing failed or the page went: the
  // broker forgets the print. Ok.
  PrintFailed = 48,
  // Browser to broker: [title, text, the page's address]: shows a
  // notification of a page as the desktop's own. Without fields: only asks
  // whether the desktop shows notifications. Ok, or Failed [sentence].
  ShowNotification = 49,
};

constexpr std::int32_t kind_of(Message message) noexcept { return static_cast<std::int32_t>(message); }

// The enumerator's name ("Startup"), or empty for a number that is no kind.
std::string_view message_name(std::int32_t kind) noexcept;

// The SSH worker's start-up: 11 server fields, then one group of 9 fields per
// gateway, first hop first, at most 16 gateways (155 fields in all).
inline constexpr std::size_t ssh_startup_server_fields = 11;
inline constexpr std::size_t ssh_startup_gateway_fields = 9;
inline constexpr std::size_t ssh_startup_max_gateways = 16;
inline constexpr std::size_t ssh_startup_max_fields =
    ssh_startup_server_fields + ssh_startup_gateway_fields * ssh_startup_max_gateways;

// True for a packet shape the SSH worker accepts as its start-up: kind 1,
// id 0, 11 + 9 x k fields with k at most 16.
bool is_ssh_startup_shape(std::int32_t kind, std::uint32_t id, std::size_t field_count) noexcept;

// Field 5 of the server and of a gateway group.
inline constexpr std::string_view auth_method_key = "key";
inline constexpr std::string_view auth_method_password = "password";
// Field 8: the broker provides the secret with the start-up, or ("prompt",
// for a password server) when the worker asks for it with Prompt
// ["password"], which it does once the server's host key is trusted. A
// password gateway's secret field is left empty alike: the worker asks for
// it with Prompt ["jump-secret", hop index] once that gateway's key is trusted.
inline constexpr std::string_view auth_request_provided = "provided";
inline constexpr std::string_view auth_request_prompt = "prompt";

// First field of a worker's Prompt and of the broker's PromptReply.
inline constexpr std::string_view prompt_trust = "trust";
inline constexpr std::string_view prompt_jump_trust = "jump-trust";
inline constexpr std::string_view prompt_jump_secret = "jump-secret";
inline constexpr std::string_view prompt_sudo = "sudo";
inline constexpr std::string_view prompt_password = "password";
inline constexpr std::string_view reply_ok = "ok";
inline constexpr std::string_view reply_cancel = "cancel";

// Second field of the SSH worker's Failed for a failed connection.
inline constexpr std::string_view failure_passphrase = "passphrase";
inline constexpr std::string_view failure_connection = "connection";

// The catalogue's sentences.
inline constexpr char unsupported_session_operation[] = "Unsupported session operation.";
inline constexpr char invalid_session_request[] = "Invalid session request.";
inline constexpr char invalid_browser_startup[] = "Invalid browser startup.";
inline constexpr char invalid_ssh_worker_startup[] = "Invalid SSH worker startup.";
inline constexpr char unsupported_browser_operation[] = "Unsupported browser operation.";
inline constexpr char invalid_worker_prompt[] = "Invalid worker prompt.";
inline constexpr char unsupported_worker_prompt[] = "Unsupported worker prompt.";
inline constexpr char invalid_ssh_worker_reply[] = "Invalid SSH worker reply.";
inline constexpr char invalid_worker_endpoint[] = "The SSH worker returned an invalid endpoint.";
inline constexpr char invalid_ssh_proxy_endpoint[] = "Invalid SSH proxy endpoint.";
inline constexpr char invalid_local_request[] = "Invalid local networking request.";
inline constexpr char local_start_failed[] = "Local networking failed to start.";
inline constexpr char invalid_pairing_reply[] = "Invalid pairing reply.";
inline constexpr char ssh_connection_ended[] = "The SSH connection ended. Return to Servers to reconnect.";

// First field of SessionState.
inline constexpr std::string_view session_reconnecting = "reconnecting";
inline constexpr std::string_view session_connected = "connected";

}  // namespace tc
