/*
 * Locates the per-user data folder and the helpers, makes identifiers, serialises work on a
 * settings directory through a file lock, and reads and replaces whole files. Neither
 * read_file_limited nor replace_file takes the lock, so a caller that needs read, change and write
 * as one step holds the object from lock_server_settings around both. The thread-local held_locks
 * list mirrors the locks taken, which lets nested code ask before it tries to lock again.
 */
#include "tc/settings.hpp"

#include "tc/unique_fd.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tc {
namespace {

bool write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // write may take only part of the data, so the loop goes on from where it stopped; a return of
    // 0 counts as failure, since retrying it could loop forever.
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_directory(const std::filesystem::path& directory) {
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && ::fsync(dir.get()) == 0;
}

}  // namespace

std::string create_identifier() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Could not create server identifier.");
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 1
  constexpr char digits[] = "0123456789ABCDEF";
  std::string text = "{";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 38 characters
    // with the braces.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  text.push_back('}');
  return text;
}

std::filesystem::path app_data_directory() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // The XDG rules ignore a relative value.
  if (data_home && data_home[0] == '/') return std::filesystem::path(data_home) / "Tovel Cove";
  std::string home;
  if (const char* value = std::getenv("HOME"); value && value[0] == '/') {
    home = value;
  } else {
    // Children run with a minimal environment that may lack HOME.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
      throw std::runtime_error("Could not locate your home folder. Set HOME (or XDG_DATA_HOME) to an absolute path.");
    home = found->pw_dir;
  }
  return std::filesystem::path(home) / ".local" / "share" / "Tovel Cove";
}

std::filesystem::path helpers_directory() {
  std::vector<char> buffer(32768);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminator and cuts a long path silently, so a completely filled buffer is
  // treated as cut off.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size())
    throw std::runtime_error("Could not locate packaged helpers.");
  const std::filesystem::path executable(std::string(buffer.data(), static_cast<std::size_t>(n)));
  return executable.parent_path() / "helpers";
}

namespace {

// The directories whose settings lock this thread holds. The lock is not
// re-entrant, so code that may run with or without it held asks here.
thread_local std::vector<std::filesystem::path> held_locks;

std::filesystem::path lock_key(const std::filesystem::path& directory) {
  std::error_code error;
  // Links and dots are resolved so that two spellings of one directory give the same key; if that
  // fails, the path is only tidied as text.
  auto key = std::filesystem::weakly_canonical(directory, error);
  return error ? directory.lexically_normal() : key;
}

}  // namespace

// Closing the descriptor gives up the flock. The entry is removed from the calling thread's list,
// so a lock must be released on the thread that took it. A second call does nothing, because fd_
// is already -1.
void ServerSettingsLock::release() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  for (auto it = held_locks.begin(); it != held_locks.end(); ++it) {
    if (*it == directory_) {
      held_locks.erase(it);
      break;
    }
  }
}

ServerSettingsLock& ServerSettingsLock::operator=(ServerSettingsLock&& other) noexcept {
  if (this != &other) {
    // The lock already held goes first, or its descriptor and list entry would be left behind.
    // Setting the source's fd_ to -1 then keeps its destructor from releasing what moved here.
    release();
    fd_ = other.fd_;
    directory_ = std::move(other.directory_);
    other.fd_ = -1;
  }
  return *this;
}

ServerSettingsLock::~ServerSettingsLock() { release(); }

bool holds_server_settings_lock(const std::filesystem::path& directory) {
  const auto key = lock_key(directory);
  for (const auto& held : held_locks)
    if (held == key) return true;
  return false;
}

// Waits without a time limit until the lock is free. Each call opens the file anew and flock
// belongs to the open file, so a thread that already holds the lock would wait for itself; ask
// holds_server_settings_lock first.
ServerSettingsLock lock_server_settings(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  const auto path = directory / "servers.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("Could not open server settings lock.");
  int result;
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd);
    throw std::runtime_error("Could not lock server settings.");
  }
  auto key = lock_key(directory);
  // The lock object exists before the list grows, so if push_back throws, its destructor still
  // closes the descriptor.
  ServerSettingsLock lock(fd, key);
  held_locks.push_back(std::move(key));
  return lock;
}

// Readers see the old content or the new, never a mixture: the data goes to a new file in the same
// folder, since rename cannot cross file systems, and is flushed before it takes the target's
// name. The result has mode 0600, whatever the old file had.
void replace_file(const std::filesystem::path& target, std::string_view content) {
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::filesystem::create_directories(folder);
  const std::filesystem::path temporary = target.string() + "." + create_identifier() + ".tmp";
  bool written;
  {
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) throw std::runtime_error("Could not save server settings.");
    written = write_all(file.get(), content) && ::fsync(file.get()) == 0;
  }
  if (written && ::rename(temporary.c_str(), target.c_str()) == 0) {
    // The rename is durable once the folder itself is on disk; the new
    // content is already in place for readers either way.
    sync_directory(folder);
    return;
  }
  ::unlink(temporary.c_str());
  throw std::runtime_error("Could not replace server settings.");
}

bool read_file_limited(const std::filesystem::path& path, std::uintmax_t limit, std::string& content,
                       const char* too_large, const char* unreadable) {
  // A missing file is an ordinary false with content untouched; the other failures throw.
  if (!std::filesystem::exists(path)) return false;
  if (std::filesystem::file_size(path) > limit) throw std::runtime_error(too_large);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(unreadable);
  // Read in chunks and stop one byte past the limit, so that a file that grew
  // after the size check is still refused rather than read without bound.
  content.clear();
  char chunk[65536];
  while (in) {
    in.read(chunk, sizeof chunk);
    content.append(chunk, static_cast<std::size_t>(in.gcount()));
    // With a limit of 65536, a file of exactly 65536 bytes passes and one more byte is refused.
    // The last, short read ends the loop only after its bytes were appended.
    if (content.size() > limit) throw std::runtime_error(too_large);
  }
  if (in.bad()) throw std::runtime_error(unreadable);
  return true;
}

}  // namespace tc

