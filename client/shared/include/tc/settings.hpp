// Where the per-user settings and the packaged helpers live, new identifiers,
// the cross-process settings lock and atomic replacement of settings files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tc {

// A GUID in braces with upper-case hexadecimal digits (38 characters).
// Throws "Could not create server identifier.".
std::string create_identifier();

// ${XDG_DATA_HOME:-$HOME/.local/share}/Tovel Cove, the home folder taken from
// the password database when HOME is unset. Throws "Could not locate your
// home folder. Set HOME (or XDG_DATA_HOME) to an absolute path.".
std::filesystem::path app_data_directory();

// The running executable's folder joined with "helpers".
// Throws "Could not locate packaged helpers.".
std::filesystem::path helpers_directory();

// Holds the settings lock while it holds an open lock file; releasing the
// descriptor (destruction or move-from) releases the lock.
class ServerSettingsLock {
 public:
  ServerSettingsLock() noexcept = default;
  ServerSettingsLock(int fd, std::filesystem::path directory) noexcept
      : fd_(fd), directory_(std::move(directory)) {}
  ServerSettingsLock(ServerSettingsLock&& other) noexcept
      : fd_(other.fd_), directory_(std::move(other.directory_)) {
    other.fd_ = -1;
  }
  ServerSettingsLock& operator=(ServerSettingsLock&& other) noexcept;
  ServerSettingsLock(const ServerSettingsLock&) = delete;
  ServerSettingsLock& operator=(const ServerSettingsLock&) = delete;
  ~ServerSettingsLock();

  bool held() const noexcept { return fd_ >= 0; }

 private:
  void release() noexcept;

  int fd_ = -1;
  std::filesystem::path directory_;
};

// Creates the directory when missing and waits, without limit, for the
// exclusive lock on its "servers.lock". Not re-entrant within a process.
// Throws "Could not open server settings lock." or "Could not lock server settings.".
ServerSettingsLock lock_server_settings(const std::filesystem::path& directory);

// True while the calling thread holds the settings lock of that directory.
bool holds_server_settings_lock(const std::filesystem::path& directory);

// Writes the content to a new temporary file beside the target, flushes it to
// disk, renames it over the target and flushes the folder. The target holds
// the old or the new content, never a mixture. Throws "Could not save server
// settings." or "Could not replace server settings.".
void replace_file(const std::filesystem::path& target, std::string_view content);

// Reads a whole file of at most `limit` bytes. Returns false when the file
// does not exist; throws `too_large` when it is larger than the limit and
// `unreadable` on any read error.
bool read_file_limited(const std::filesystem::path& path, std::uintmax_t limit, std::string& content,
                       const char* too_large, const char* unreadable);

}  // namespace tc
