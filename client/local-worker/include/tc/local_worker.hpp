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

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "tc/channel.hpp"

namespace tc {

inline constexpr char local_ipv4[] = "ipv4";
inline constexpr char local_ipv6[] = "ipv6";
inline constexpr char local_pipe[] = "pipe";

// At most this many browser connections are served at once.
inline constexpr int local_connection_limit = 64;

// What every connection task shares; owned by the worker's main thread,
// which outlives every task.
struct LocalProxyContext {
  int socket = -1;  // the accepted browser connection, owned by the task
  std::atomic<std::int32_t>* active = nullptr;
  const std::string* expected_credentials = nullptr;  // "Basic " + base64(user ":" password)
  const std::string* challenge = nullptr;             // "Basic realm=\"...\""
  std::mutex* channel_lock = nullptr;  // one LocalConnect exchange at a time
  Endpoint* channel = nullptr;
};

// Serves one browser connection: one request, tunnel or WebSocket. Always
// closes the socket and gives its slot in the active count back.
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
