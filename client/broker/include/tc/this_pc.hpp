// The broker's side of "This PC": the hand-off of local connections to the
// sandboxed local worker, which cannot connect anywhere itself; the name of
// the home application's pipe on this PC and its installation; and the
// wrappers through which the request dispatch applies the named-pipe policy.
#pragma once

#include <cstdint>
#include <string>

#include "tc/channel.hpp"
#include "tc/unique_fd.hpp"

namespace tc {

namespace platform {
class HttpsCancel;
}

// Connects to 127.0.0.1:port (or [::1]:port) within 5 seconds and returns the
// connected socket for the worker. Throws "Invalid local port.", "Could not
// create local connection.", "Could not connect to the local app." or, as a
// LocalFailure of kind nothing-listening, "The local app is not listening on
// that port.".
UniqueFd pass_tcp_to_worker(std::int32_t port, bool ipv6);

// Opens an allowlisted pipe of this PC under the pipe policy (allowlist,
// activation, who serves it) and returns the connected socket for the worker.
// Throws the policy's sentences as LocalFailures: a pipe off the allowlist
// (kind not-allowlisted) with the line to add and the allowlist's path, a
// pipe that nobody served in time (nothing-listening), any other failure as
// a failed connection.
UniqueFd pass_pipe_to_worker(const std::string& pipe);

// Serves the local worker's LocalConnect requests on its channel, one at a
// time, each answered with Ready [type] and the connected descriptor beside
// it, or Failed [sentence] (Failed [sentence, kind] for a LocalFailure, kind
// as tovelssh_failure_field names it). Returns never: throws "Invalid local
// networking request." for a packet that is no such request (unanswered), or
// the channel's sentence when it ends.
[[noreturn]] void serve_local_worker(Endpoint& channel);

// The user's named-pipe allowlist path. Throws "Could not locate your home
// folder. Set HOME (or XDG_DATA_HOME) to an absolute path.".
std::string pipe_allowlist_path();
// Whether the pipe is listed; an unreadable or untrusted list throws.
bool pipe_allowlist_state(const std::string& pipe, const std::string& allowlist_path);
// Throws "This named pipe is not in the HTTP allowlist." unless it is listed.
void require_pipe_allowed(const std::string& pipe, const std::string& allowlist_path);

// The home application's pipe on this PC for this user, in lower case:
// "\\.\pipe\org.toveldunes.toveldunes." and the user's SID text.
std::string home_app_pipe_name();

// The home application's release base address ("https://" + host + path)
// split as installing it reads it: the host, and the path with every
// trailing "/" removed. Throws "The Tovel Dunes release URL must use
// HTTPS.", "... has no host.", "... has an invalid host." or "... has an
// invalid path.".
struct HomeReleaseAddress {
  std::string host;
  std::string path;
};
HomeReleaseAddress read_home_release_url(const std::string& base_url);

// The setup package's download path for a machine name as uname gives it
// ("/latest/tovel-dunes-linux-x64-setup.tar.gz" below the base path).
// Throws "Tovel Dunes is not available for this processor. ..." for
// processors it is not built for.
std::string home_setup_path(const std::string& base_path, const std::string& machine);

// Installs the home application on this PC for the user: downloads the
// setup package of this machine's processor over HTTPS from the release
// base address (on the port of the home installation settings, 443 unless a
// test changes it), checks it against the release manifest signed with the
// pinned release key, and runs its install script as the user, at most 15
// minutes. Everything happens in a fresh private staging folder in the
// temporary folder, removed before the call returns. Returns once the setup
// succeeded; throws a sentence for the user otherwise. Blocks throughout;
// `cancel` (from another thread) ends it at once: a download breaks off, a
// running setup has its process group killed, and the staging folder is
// removed before the call throws "Installing Tovel Dunes was cancelled.".
void install_home_app(const std::string& base_url, platform::HttpsCancel* cancel = nullptr);

}  // namespace tc
