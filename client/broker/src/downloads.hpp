// Saving a finished download: the user chooses where in the desktop's save
// dialog, the browser writes into a staging file of its sandbox, and the
// broker copies that file out, marked as coming from the internet.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tc/unique_fd.hpp"

namespace tc {

// The mark of a saved download: an extended attribute with the text that
// marks files from the internet zone elsewhere.
inline constexpr char download_mark_attribute[] = "user.Zone.Identifier";
inline constexpr char download_mark[] = "[ZoneTransfer]\r\nZoneId=3\r\n";

// The file name the save dialog offers: the last component of the suggested
// name, or "download" for one that is empty, longer than 240 UTF-16 units,
// "." or "..", or holds ":", "/" or "\". Throws "Invalid UTF-8 text.".
std::string download_file_name(const std::string& suggested);

// UI thread. Shows the save dialog and reports the chosen path, or nothing
// when the user cancelled. Throws "Invalid UTF-8 text." or "Could not choose
// a download destination.".
void choose_download_path(const std::string& suggested,
                          std::function<void(std::optional<std::filesystem::path>)> done);

// Copies the staging file to the destination (replacing what is there),
// marking the destination before any content is written. The staging file and
// its folder live where the sandbox may write: neither may be a link, and the
// staging file must be a regular file. Throws "The completed download is
// unavailable.", "Invalid download file.", "The download path changed.",
// "Could not save the download to the selected location.", "Could not mark
// the download as internet content. Choose a folder on a drive that keeps
// extended attributes, such as one in your home folder.",
// "Could not read the download.", "Could not write the download." or "Could
// not finish saving the download.".
void finish_download(const std::filesystem::path& staging, const std::filesystem::path& destination);

// open (folder -1) or openat, again when a signal interrupts it.
int open_retrying(int folder, const char* name, int flags, mode_t mode = 0);
// Writes it all; false on a failure (errno says which).
bool write_all(int fd, const char* data, std::size_t size);

// The staging file, opened for reading as finish_download opens it: by
// descriptor from the folder above the staging folder on, never through a
// link, a regular file. Throws finish_download's first three sentences.
UniqueFd open_staged_file(const std::filesystem::path& staging);

// Writes what `source` holds from its current offset to `destination`, as
// finish_download writes it (beside it first, then renamed over it), marked
// as internet content when `mark` is set. Throws finish_download's sentences
// from "Could not save the download to the selected location." on.
void save_copy(int source, const std::filesystem::path& destination, bool mark);

}  // namespace tc
