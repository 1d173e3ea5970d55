// The endpoint icon store of This PC.
#include "tc/this_pc_icons.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "tc/pipe_access.hpp"
#include "tc/settings.hpp"
#include "tc/this_pc_endpoints.hpp"
#include "tc/unique_fd.hpp"
#include "tovelssh/endpoint_records.h"

namespace tc {
namespace {

// 64 + 4 = 68 characters, without the terminating NUL.
constexpr std::size_t icon_name_length = 68;  // 64 hexadecimal digits and ".png"
constexpr std::size_t path_limit = 1024;

// Leaves `name` untouched on failure. The address goes in with its length, the kind as a C string.
bool icon_name(const std::string& kind, const std::string& address, std::uint16_t port, std::string& name,
               char* error) {
  char buffer[TOVELSSH_ENDPOINT_ICON_NAME_SIZE];
  if (!tovelssh_endpoint_icon_file_name(kind.c_str(), address.data(), address.size(), port, buffer))
    return set_error(error, "Invalid endpoint.");
  name = buffer;
  return true;
}

// Accepts lowercase digits only. Past the 64th character the loop merely counts, and the suffix is
// compared only once the length is known to be 68, so name + 64 always lies within the string.
// Temporary files begin with a dot and fail at the first character.
bool is_cached_icon_name(const char* name) {
  std::size_t length = 0;
  for (; name[length] != '\0'; ++length) {
    if (length >= 64) continue;
    const char c = name[length];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return length == icon_name_length && std::string_view(name + 64) == ".png";
}

bool is_valid_icon(const std::string& png) {
  return tovelssh_endpoint_icon_is_valid(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
}

// The cache folder, opened and checked; `folder` stays empty when it does
// not exist and `create` is not set.
bool open_icon_directory(bool create, UniqueFd& folder, std::filesystem::path& path, char* error) {
  try {
    path = endpoint_icon_directory();
  } catch (const std::exception&) {
    return set_error(error, "Could not locate the endpoint icon cache.");
  }
  if (create) {
    std::error_code failure;
    std::filesystem::create_directories(path.parent_path(), failure);
    // Only the last folder is made with mode 0700. One that exists already is no error here; the
    // open and the check below judge it.
    if (failure || (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST))
      return set_error(error, "Could not create the endpoint icon cache.");
  }
  folder.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // Success with an empty `folder`: for a reader, a missing cache just means that no icon is
    // cached.
    if (errno == ENOENT && !create) return true;
    // With O_NOFOLLOW and O_DIRECTORY, a symbolic link or a plain file in the folder's place ends
    // in one of these two errors.
    if (errno == ELOOP || errno == ENOTDIR) return set_error(error, "Invalid endpoint registration object.");
    return set_error(error, "Could not open the endpoint icon cache.");
  }
  // Checks the opened descriptor, not the path, so the folder checked is the one used for the
  // later openat and renameat calls.
  if (!check_endpoint_object(folder.get(), false, true, error)) {
    folder.reset();
    return false;
  }
  // Counts the separator and the name, and keeps one byte for the NUL: a folder path of 954 bytes
  // gives 954 + 1 + 68 = 1023 and passes, 955 gives 1024 and is refused.
  if (path.native().size() + 1 + icon_name_length >= path_limit)
    return set_error(error, "The endpoint icon path is too long.");
  return true;
}

// Makes room for one more icon: deletes the oldest while 512 are cached.
bool evict_endpoint_icons(int folder, const std::string& final_name) {
  struct stat existing {};
  // An icon that is to be replaced adds nothing to the count, so nothing has to go.
  if (::fstatat(folder, final_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Each round lists the folder afresh and deletes at most one icon, so a folder holding more than
  // the limit shrinks step by step, and changes by another process are seen.
  for (;;) {
    // A separate open gives the listing its own read position, and closedir can close it without
    // closing the caller's `folder`.
    const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (!listing) {
      // A failed fdopendir does not take the descriptor over, so it is still ours to close.
      if (listing_fd >= 0) ::close(listing_fd);
      return false;
    }
    std::size_t count = 0;
    std::string oldest;
    timespec oldest_time{};
    while (const dirent* entry = ::readdir(listing)) {
      if (!is_cached_icon_name(entry->d_name)) continue;
      struct stat info {};
      if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      ++count;
      const timespec when = info.st_mtim;
      // Oldest by modification time, nanoseconds deciding within the same second. Reading an icon
      // does not change that time, so age counts from storing, not from last use.
      if (oldest.empty() || when.tv_sec < oldest_time.tv_sec ||
          (when.tv_sec == oldest_time.tv_sec && when.tv_nsec < oldest_time.tv_nsec)) {
        oldest = entry->d_name;
        oldest_time = when;
      }
    }
    ::closedir(listing);
    if (count < endpoint_icon_capacity) return true;
    // ENOENT means that someone else removed it first, which makes room just as well.
    if (::unlinkat(folder, oldest.c_str(), 0) != 0 && errno != ENOENT) return false;
  }
}

}  // namespace

// A sibling of the app data folder, not a child: /x/app leads to /x/TovelSSH/endpoint-icons.
std::filesystem::path endpoint_icon_directory() {
  try {
    return app_data_directory().parent_path() / "TovelSSH" / "endpoint-icons";
  } catch (const std::exception&) {
    throw std::runtime_error("Could not locate the endpoint icon cache.");
  }
}

// True with an empty `png` means that no icon is cached; false means an error, and `png` is empty
// then too. The bytes are handed over only after they passed the PNG check.
bool read_local_endpoint_icon(const std::string& kind, const std::string& address, std::uint16_t port,
                              std::string& png, char* error) {
  png.clear();
  std::string name;
  if (!icon_name(kind, address, port, name, error)) return false;
  UniqueFd folder;
  std::filesystem::path path;
  if (!open_icon_directory(false, folder, path, error)) return false;
  if (!folder) return true;
  // O_NONBLOCK keeps the open from hanging on a FIFO under this name; what kind of object it is
  // can only be checked once it is open.
  const UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return true;
    return set_error(error, "Could not open the cached endpoint icon.");
  }
  if (!check_endpoint_object(file.get(), false, false, error)) return false;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || info.st_size < 0 || info.st_size > TOVELSSH_ENDPOINT_ICON_MAX)
    return set_error(error, "The cached endpoint icon is too large.");
  // One byte above the limit, so a file that grew too long shows itself by filling the buffer
  // instead of being cut to an allowed size.
  std::string bytes(TOVELSSH_ENDPOINT_ICON_MAX + 1, '\0');
  std::size_t length = 0;
  for (;;) {
    const ssize_t got = ::read(file.get(), bytes.data() + length, bytes.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return set_error(error, "Could not read the cached endpoint icon.");
    // The condition also advances `length`; the loop ends at end of file or with a full buffer.
    if (got == 0 || (length += static_cast<std::size_t>(got)) == bytes.size()) break;
  }
  bytes.resize(length);
  // Also catches a file that grew after its size was read.
  if (!is_valid_icon(bytes)) return set_error(error, "The cached endpoint icon is not a valid PNG.");
  png = std::move(bytes);
  return true;
}

// Writes a temporary file in the same folder and renames it over the final name, so a reader finds
// the old icon or the new one, never half of one. The icon is validated before the folder is
// created or touched.
bool store_local_endpoint_icon(const std::string& kind, const std::string& address, std::uint16_t port,
                               const std::string& png, char* error) {
  std::string name;
  if (!icon_name(kind, address, port, name, error)) return false;
  if (!is_valid_icon(png))
    return set_error(error, "Endpoint icons must be PNG images of at most 64 KiB and 512x512 pixels.");
  UniqueFd folder;
  std::filesystem::path path;
  if (!open_icon_directory(true, folder, path, error)) return false;
  // The process id keeps two processes storing the same icon apart, as in ".<64 digits>.4711.tmp".
  const std::string temporary = "." + name.substr(0, 64) + "." + std::to_string(::getpid()) + ".tmp";
  // O_TRUNC without O_EXCL: a file left behind by an earlier process with the same id is reused.
  UniqueFd file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return set_error(error, "Could not create the endpoint icon.");
  // The way out for failures once the temporary file exists: closes it if still open, removes it
  // and reports the sentence.
  const auto discard = [&](const char* sentence) {
    file.reset();
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return set_error(error, "%s", sentence);
  };
  bool written = check_endpoint_object(file.get(), false, false, nullptr);
  for (std::size_t done = 0; written && done < png.size();) {
    const ssize_t sent = ::write(file.get(), png.data() + done, png.size() - done);
    if (sent < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure too; otherwise the loop could spin without progress.
    written = sent > 0;
    if (written) done += static_cast<std::size_t>(sent);
  }
  // The data must be on disk before the rename gives it the final name. The descriptor is released
  // first, so close can report a late error and the UniqueFd does not close it again.
  if (!written || ::fsync(file.get()) != 0 || ::close(file.release()) != 0)
    return discard("Could not write the endpoint icon.");
  // Only now, with the new icon complete, may an old one go: a failed write costs no cached icon.
  if (!evict_endpoint_icons(folder.get(), name)) return discard("Could not evict old endpoint icons.");
  if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0)
    return discard("Could not replace the endpoint icon.");
  ::fsync(folder.get());
  return true;
}

}  // namespace tc
