// tovel-cove-local: the connection worker of "This PC". It serves the
// browser of one This PC session an HTTP proxy that answers only requests
// with the session's Basic credentials, and reaches web apps on this PC
// through connections the broker makes for it: the worker runs without any
// network of its own.
//
// The hand-off: for each browser connection the worker sends LocalConnect
// [address, "ipv4" | "ipv6" | "pipe"] (id 1) and the broker answers Ready
// with one field, the type again, and the connected descriptor beside the
// packet (SCM_RIGHTS), or Failed [sentence].
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "tc/channel.hpp"
#include "tc/client_slots.hpp"

namespace tc {

inline constexpr char local_ipv4[] = "ipv4";
inline constexpr char local_ipv6[] = "ipv6";
inline constexpr char local_pipe[] = "pipe";

// At most this many browser connections are served at once, at most half
// of them before they sent the session's credentials (a browser opens
// fewer at a time than that).
inline constexpr std::size_t local_connection_limit = 64;
inline constexpr std::size_t local_waiting_limit = 32;
// Connections that have sent nothing yet wait outside those, at most this
// many (client_slots.hpp).
inline constexpr std::size_t local_arrival_limit = 256;

// What every connection task shares; owned by the worker's main thread,
// which outlives every task.
struct LocalProxyContext {
  ClientSlots* slots = nullptr;
  ClientSlots::Client* client = nullptr;  // the accepted browser connection, owned by the task
  const std::string* expected_credentials = nullptr;  // "Basic " + base64(user ":" password)
  const std::string* challenge = nullptr;             // "Basic realm=\"...\""
  std::mutex* channel_lock = nullptr;  // one LocalConnect exchange at a time
  Endpoint* channel = nullptr;
};

// Serves one browser connection: one request, tunnel or WebSocket. Always
// releases its client (the slot, and the socket with it).
void serve_browser_connection(LocalProxyContext context) noexcept;

// Whether a page of this origin may use a pipe app of `target_owner` (a SID
// text): plain http on port 80 of a pipe host whose pipe belongs to the same
// account, or to root.
bool pipe_origin_allowed(std::string_view origin, const std::string& target_owner);

// "Basic " and the standard Base64 of user ":" password.
std::string basic_credentials(const std::string& user, const std::string& password);

// Compares in time that depends on the lengths only.
bool same_secret(std::string_view a, std::string_view b) noexcept;

// The program: tovel-cove-local <read> <write> [<listening socket>]. The
// listening socket is the one the browser made in its own network; without
// it the worker listens itself (which its sandbox refuses).
int run_local_worker(int argc, char** argv);

}  // namespace tc
