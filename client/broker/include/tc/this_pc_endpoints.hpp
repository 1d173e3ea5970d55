// Web apps on this PC that registered themselves: the registration folders,
// their safe reading into one snapshot, and the watch that publishes the
// endpoints text of a This PC session after every change.
//
// The folders are "/etc/tovelssh/endpoints.d" (the system's, as on servers
// the remote helper reads) and "TovelSSH/endpoints.d" in the user's local
// data folder. Only regular files with safe names are read, and only when the
// file and its folder belong to root (or, in the user's folder, to the user)
// and nobody else may write them; one unsafe object makes the whole snapshot
// unavailable rather than silently partial.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tc {

struct EndpointFolders {
  std::filesystem::path system;
  std::filesystem::path user;
  // The user's named-pipe allowlist, whose changes are changes too: an app
  // leaving it is gone for the browser (empty: not watched).
  std::filesystem::path allowlist = {};
};

// The two registration folders of this PC and the user's named-pipe
// allowlist. Throws "Could not locate endpoint registrations.".
EndpointFolders endpoint_registration_folders();

// The safety check of one opened file or folder (not followed if a link).
// False with one sentence in the 256-byte error buffer: "Invalid endpoint
// registration object.", "Could not verify endpoint permissions.", "Unsafe
// endpoint registration owner." or "Unsafe endpoint permissions.".
bool check_endpoint_object(int fd, bool system_scope, bool directory, char* error) noexcept;

// The validated snapshot of both folders (owner NUL content NUL per file,
// system folder first). False with a sentence on any refusal.
bool read_endpoint_snapshot(const EndpointFolders& folders, std::string& snapshot, char* error);

// Watches both folders and their ancestors (so that a folder created later
// is picked up), and the allowlist, on a thread of its own, and calls on_change with the
// endpoints text after every change, once at the start, and with the empty
// text when reading failed or the watch stopped on an error. on_change runs
// on the watch's thread.
class EndpointRegistrationWatch {
 public:
  using Callback = std::function<void(const std::string& endpoints)>;

  // Throws "Could not create endpoint watch cancellation event.", "Could not
  // locate endpoint registration directory." or "Could not watch endpoint
  // registration directories.".
  explicit EndpointRegistrationWatch(Callback on_change);
  EndpointRegistrationWatch(Callback on_change, EndpointFolders folders);
  ~EndpointRegistrationWatch();
  EndpointRegistrationWatch(const EndpointRegistrationWatch&) = delete;
  EndpointRegistrationWatch& operator=(const EndpointRegistrationWatch&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tc
