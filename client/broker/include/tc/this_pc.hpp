// The broker's side of "This PC": the hand-off of local connections to the
// sandboxed local worker, which cannot connect anywhere itself; the name of
// the home application's pipe on this PC; and the wrappers through which the
// request dispatch applies the named-pipe policy.
#pragma once

#include <cstdint>
#include <string>

#include "tc/channel.hpp"
#include "tc/unique_fd.hpp"

namespace tc {

// Connects to 127.0.0.1:port (or [::1]:port) within 5 seconds and returns the
// connected socket for the worker. Throws "Invalid local port.", "Could not
// create local connection.", "The local app is not listening on that port."
// or "Could not connect to the local app.".
UniqueFd pass_tcp_to_worker(std::int32_t port, bool ipv6);

// Opens an allowlisted pipe of this PC under the pipe policy (allowlist,
// activation, who serves it) and returns the connected socket for the worker.
// Throws the policy's sentences.
UniqueFd pass_pipe_to_worker(const std::string& pipe);

// Serves the local worker's LocalConnect requests on its channel, one at a
// time, each answered with Ready [type] and the connected descriptor beside
// it, or Failed [sentence]. Returns never: throws "Invalid local networking
// request." for a packet that is no such request (unanswered), or the
// channel's sentence when it ends.
[[noreturn]] void serve_local_worker(Endpoint& channel);

// The user's named-pipe allowlist path. Throws "Could not locate local application data.".
std::string pipe_allowlist_path();
// Whether the pipe is listed; an unreadable or untrusted list throws.
bool pipe_allowlist_state(const std::string& pipe, const std::string& allowlist_path);
// Throws "This named pipe is not in the HTTP allowlist." unless it is listed.
void require_pipe_allowed(const std::string& pipe, const std::string& allowlist_path);

// The home application's pipe on this PC for this user, in lower case:
// "\\.\pipe\org.toveldunes.toveldunes." and the user's SID text.
std::string home_app_pipe_name();

}  // namespace tc
