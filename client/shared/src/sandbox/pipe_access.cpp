/*
 * Connects a client to a named pipe, kept here as a Unix socket file in a runtime folder, and
 * hands out the descriptor once the pipe is on an allowlist and its server has been checked.
 * connect_allowed_pipe drives the rest: it normalises the name, searches the allowlist and
 * connects; while nobody listens, it runs the task that activations.tsv registers for the pipe and
 * tries again until a deadline. Only then are the server's account and capabilities compared with
 * the pipe's name and file. Failures come back as false, null or -1, with a sentence in the
 * caller's error buffer.
 */
#include "tc/unique_fd.hpp"
#include "tc/pipe_access.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <thread>
#include <vector>

#include "tc/runtime_folder.hpp"
#include "tc/sandbox.hpp"
#include "tc/settings.hpp"
#include "tc/text.hpp"

#ifndef SO_PEERPIDFD
// Some system headers lack this name. A kernel that does not know the option fails the getsockopt,
// and verify_pipe_server_account then goes on without a pidfd.
#define SO_PEERPIDFD 77
#endif

namespace tc {
namespace {

using Clock = std::chrono::steady_clock;

// open_pipe skips this many characters of a canonical path; what follows is the socket's file
// name.
constexpr std::size_t prefix_length = 9;
constexpr std::size_t allowlist_limit = 65536;
constexpr std::size_t activations_limit = 1048576;
// Counted from just before the first connect. When the first activation finds a task,
// activated_limit takes over, counted from that pass of the loop: a task found 40 ms in moves the
// end from 5000 ms to 15040 ms.
constexpr auto overall_limit = std::chrono::milliseconds(5000);
constexpr auto activated_limit = std::chrono::milliseconds(15000);
constexpr auto busy_wait = std::chrono::milliseconds(100);
constexpr auto absent_pause = std::chrono::milliseconds(50);
constexpr auto activation_spacing = std::chrono::milliseconds(250);

// Both SIDs are accepted as names of uid 0, beside the one user_sid(0) gives.
constexpr char system_account[] = "S-1-5-18";
constexpr char administrators[] = "S-1-5-32-544";


// The message goes in as an argument, not as the format, so a '%' in an exception's text is
// printed as it is.
bool copy_error(char* error, const char* message) noexcept { return set_error(error, "%s", message); }

// Whether the SID text names the account with that user id.
bool sid_names_uid(const char* sid, uid_t uid) {
  if (user_sid(uid) == sid) return true;
  return uid == 0 && (std::strcmp(sid, system_account) == 0 || std::strcmp(sid, administrators) == 0);
}

bool is_administrator_sid(const char* sid) {
  return std::strcmp(sid, system_account) == 0 || std::strcmp(sid, administrators) == 0 || user_sid(0) == sid;
}

std::filesystem::path local_data_directory() { return app_data_directory().parent_path(); }

// '\r' counts as blank so that an allowlist with CRLF line ends gives the same entries as one with
// LF.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// The folder of a path: up to its last '/', or "." without one.
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a" has its folder at the root; without this case the result would be an empty path, which
  // cannot be opened. "/etc/a" gives "/etc".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens a folder of registrations or allowlists (for checking it, not for
// reading). Returns -1 with errno: ENOENT or ENOTDIR when it is missing,
// ELOOP when it is a link, EBADF when it is something else than a folder.
int open_folder(const std::string& path) {
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the link has to be
  // recognised from its mode below.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    const int error = S_ISLNK(info.st_mode) ? ELOOP : EBADF;
    ::close(fd);
    // Set after close, which may change errno itself.
    errno = error;
    return -1;
  }
  return fd;
}

// Callers take these two as "nothing is listed or registered" and go on without an error; other
// failures are reported.
bool absent(int error) { return error == ENOENT || error == ENOTDIR; }

constexpr char link_message[] = "Named pipe allowlist must be a real file in a real folder, not a symbolic link.";

// Connects to the socket of a canonical pipe path. On failure returns -1
// with errno: ENOENT when there is no socket, ECONNREFUSED when nobody
// listens, EAGAIN when it stayed busy for the wait.
int open_pipe(const char* canonical, uid_t& file_owner, char* error, bool& fatal) {
  // Becomes true only when the pipe folder cannot be worked out: error then holds the sentence,
  // and trying again is pointless. After the other failures error is untouched and errno alone
  // tells the caller what to do.
  fatal = false;
  std::filesystem::path folder;
  try {
    folder = pipe_directory();
  } catch (const std::exception& e) {
    fatal = true;
    copy_error(error, e.what());
    return -1;
  }
  const char* name = canonical + prefix_length;
  // As file names these mean the pipe folder and its parent, so they are answered like a pipe that
  // does not exist.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    errno = ENOENT;
    return -1;
  }
  const UniqueFd directory(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.get() < 0) return -1;
  const UniqueFd target(::openat(directory.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (target.get() < 0) return -1;
  struct stat info {};
  if (::fstat(target.get(), &info) != 0) return -1;
  // A symbolic link ends here too, since the open above holds the link and not its target. The
  // caller sees a missing pipe and may still wait for a real socket to take the name.
  if (!S_ISSOCK(info.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return -1;
  // A connect to a full backlog waits this long, which is the wait for a busy pipe.
  timeval wait{0, static_cast<suseconds_t>(std::chrono::microseconds(busy_wait).count())};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) return -1;
  // Through the descriptor of the file just checked: no second lookup of the
  // name, and no limit on the folder path's length.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", target.get());
  int result;
  do {
    result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // A connect that runs out of its send timeout may report either value; the caller knows only
    // EAGAIN as "busy".
    if (errno == EINPROGRESS) errno = EAGAIN;
    return -1;
  }
  // The timeout was meant for the connect alone. Left in place, it would make a later blocked
  // write on the connection fail after 100 ms.
  const timeval none{0, 0};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) return -1;
  // Taken from the same descriptor the connect went through, so it is the owner of the file
  // actually used.
  file_owner = info.st_uid;
  return socket.release();
}

ucred peer_credentials(int socket, bool& ok) {
  // On failure this stays zeroed, and uid 0 is root: callers must look at ok before they use the
  // uid.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  ok = ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials;
  return credentials;
}

// The effective capabilities of a process, from its status file.
bool effective_capabilities(const std::string& status_path, unsigned long long& capabilities) {
  std::ifstream status(status_path);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) {
      // The prefix is 7 characters long, and strtoull skips the tab after it: "CapEff:" followed
      // by a tab and 0000000000000003 gives 3.
      capabilities = std::strtoull(line.c_str() + 7, nullptr, 16);
      return true;
    }
  }
  return false;
}

// One attempt at activating the pipe's task. `found` tells whether the pipe
// has a task that passed its checks, `started` whether this attempt ran it.
bool activate(const char* canonical, bool& found, bool& started, char* error) {
  found = false;
  started = false;
  std::string folder, file;
  try {
    folder = activation_directory().string();
    file = (activation_directory() / "activations.tsv").string();
  } catch (...) {
    return copy_error(error, "Could not locate task activation registrations.");
  }
  const UniqueFd directory(open_folder(folder));
  if (directory.get() < 0) {
    // Having no registrations is normal: the call succeeds with found false, and the caller just
    // waits for the pipe to appear.
    if (absent(errno)) return true;
    if (errno == ELOOP) return copy_error(error, link_message);
    return copy_error(error, "Could not open task activation directory.");
  }
  if (!verify_trusted_file(directory.get(), error)) return false;
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; read_limited_file
  // then refuses it as not a regular file.
  const UniqueFd registrations(
      ::openat(directory.get(), "activations.tsv", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (registrations.get() < 0) {
    if (errno == ENOENT) return true;
    if (errno == ELOOP) return copy_error(error, link_message);
    return copy_error(error, "Could not open task activation registrations.");
  }
  if (!verify_trusted_file(registrations.get(), error)) return false;
  std::size_t size = 0;
  const auto text = read_limited_file(registrations.get(), activations_limit, &size,
                                      "Task activation registrations exceed the size limit.",
                                      "Could not read task activation registrations.", error);
  if (!text) return false;
  std::string task_path;
  if (!find_activation_task(text.get(), size, canonical, task_path, error)) return false;
  if (task_path.empty()) return true;
  if (!start_activation_task(task_path, &started, error)) return false;
  // Set last, so it is true only when the task was started or was already running. A task that
  // could not be started returned false above, which ends the whole connection attempt.
  found = true;
  return true;
}

}  // namespace

// The result is false in every case, so a caller can report and fail in one return statement.
// error may be null; otherwise it must have room for pipe_error_capacity bytes, and longer text is
// cut to fit.
bool set_error(char* error, const char* format, ...) noexcept {
  if (error != nullptr) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(error, pipe_error_capacity, format, arguments);
    va_end(arguments);
  }
  return false;
}

bool current_user_sid(char out[pipe_sid_capacity], char* error) noexcept {
  try {
    const std::string sid = process_user_sid();
    // Equal is already too long: the copy below includes the terminating zero.
    if (sid.size() >= pipe_sid_capacity) return copy_error(error, "Could not read user SID.");
    std::memcpy(out, sid.c_str(), sid.size() + 1);
    return true;
  } catch (...) {
    return copy_error(error, "Could not read user SID.");
  }
}

std::filesystem::path pipe_directory() { return runtime_subdirectory("pipes"); }

bool user_pipe_allowlist_path(std::string& out, char* error) noexcept {
  try {
    out = (local_data_directory() / "TovelSSH" / "http-pipe.allow").string();
    return true;
  } catch (...) {
    return copy_error(error, "Could not locate your home folder. Set HOME (or XDG_DATA_HOME) to an absolute path.");
  }
}

// Accepts a file or folder that the effective user or root owns and whose mode lets neither group
// nor others write: 0644 passes, 0664 is refused. It takes a descriptor so that what was checked
// is also what is read, or what the file is then opened in.
bool verify_trusted_file(int fd, char* error) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return copy_error(error, "Could not verify named pipe allowlist permissions.");
  if (S_ISLNK(info.st_mode)) return copy_error(error, link_message);
  if (info.st_uid != ::geteuid() && info.st_uid != 0)
    return copy_error(error, "Named pipe allowlist has an untrusted owner.");
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return copy_error(error, "Named pipe allowlist is writable by another principal.");
  return true;
}

// Reads a whole regular file into a buffer with a zero added at the end, or returns null with one
// of the two sentences. The size is compared with the limit before memory is taken; a file of
// exactly limit bytes is accepted, and an empty one gives an empty string. size may be null.
std::unique_ptr<char[]> read_limited_file(int fd, std::size_t limit, std::size_t* size, const char* too_large,
                                          const char* unreadable, char* error) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
    copy_error(error, too_large);
    return nullptr;
  }
  const auto length = static_cast<std::size_t>(info.st_size);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[length + 1]);
  if (!buffer || !S_ISREG(info.st_mode)) {
    copy_error(error, unreadable);
    return nullptr;
  }
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::read(fd, buffer.get() + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The file must hold exactly what its size said, and no more.
  char extra;
  // A read of one more byte must find the end. A file that shrank or grew since fstat is refused,
  // so half of an edit is not taken for the list.
  if (got != length || ::read(fd, &extra, 1) != 0) {
    copy_error(error, unreadable);
    return nullptr;
  }
  buffer[length] = '\0';
  if (size) *size = length;
  return buffer;
}

// The result says whether the list could be read, and *listed whether the pipe is in it. A missing
// folder or file is a readable list without entries: true, with *listed false.
bool allowlist_contains_pipe(const char* pipe, const char* allowlist_path, bool* listed, char* error) noexcept {
  *listed = false;
  char canonical[pipe_path_capacity];
  if (!normalize_pipe_path(pipe, std::strlen(pipe), canonical, error)) return false;
  const std::size_t path_length = std::strlen(allowlist_path);
  if (path_length == 0 || path_length >= 1024) return copy_error(error, "Could not open the named pipe allowlist directory.");

  std::string folder, name;
  try {
    folder = folder_of(allowlist_path);
    const std::string path(allowlist_path);
    name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  } catch (...) {
    return copy_error(error, "Out of memory.");
  }
  const UniqueFd directory(open_folder(folder));
  if (directory.get() < 0) {
    if (absent(errno)) return true;
    if (errno == ELOOP) return copy_error(error, link_message);
    return copy_error(error, "Could not open the named pipe allowlist directory.");
  }
  if (!verify_trusted_file(directory.get(), error)) return false;
  // The file is opened in the folder just checked, not by its path again.
  const UniqueFd file(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (absent(errno)) return true;
    if (errno == ELOOP) return copy_error(error, link_message);
    return copy_error(error, "Could not open the named pipe allowlist.");
  }
  if (!verify_trusted_file(file.get(), error)) return false;
  std::size_t size = 0;
  const auto text = read_limited_file(file.get(), allowlist_limit, &size, "Named pipe allowlist is too large.",
                                      "Could not read named pipe allowlist.", error);
  if (!text) return false;

  const char* data = text.get();
  std::size_t start = 0;
  // Takes one line per pass and stops at the first match. The text " x\r\n" has end at 3, and
  // trimming leaves first 1 and last 2, so the entry is "x". After a final newline one empty line
  // is looked at and skipped.
  while (start <= size && !*listed) {
    std::size_t end = start;
    while (end < size && data[end] != '\n') ++end;
    std::size_t first = start, last = end;
    while (first < last && is_blank(data[first])) ++first;
    while (last > first && is_blank(data[last - 1])) --last;
    if (last > first && data[first] != '#') {
      char entry[pipe_path_capacity];
      // An entry that is no valid pipe path fails the whole call instead of being skipped, if it
      // comes before the match. Both sides are compared in canonical form, so the spelling in the
      // file need not be that of the request.
      if (!normalize_pipe_path(data + first, last - first, entry, error)) return false;
      if (std::strcmp(entry, canonical) == 0) *listed = true;
    }
    start = end + 1;
  }
  return true;
}

bool pipe_is_allowlisted(const char* pipe, const char* allowlist_path, char* error) noexcept {
  bool listed = false;
  if (!allowlist_contains_pipe(pipe, allowlist_path, &listed, error)) return false;
  if (!listed) return copy_error(error, pipe_not_allowed_message);
  return true;
}

bool verify_pipe_identity(int socket, const char* pipe, char* error) noexcept {
  char canonical[pipe_path_capacity];
  if (!normalize_pipe_path(pipe, std::strlen(pipe), canonical, error)) return false;
  char suffix[pipe_sid_capacity];
  pipe_name_sid(canonical, suffix);
  // A name without a SID claims no owner, so there is nothing to compare here; classify_pipe_owner
  // then counts the pipe as the current user's.
  if (suffix[0] == '\0') return true;
  bool ok = false;
  const ucred peer = peer_credentials(socket, ok);
  if (!ok) return copy_error(error, "Could not verify named pipe ownership and permissions.");
  // Building SID text may allocate, and an exception leaving a noexcept function would end the
  // program.
  try {
    if (!sid_names_uid(suffix, peer.uid))
      return copy_error(error, "The named pipe owner does not match the SID in its name.");
  } catch (...) {
    return copy_error(error, "Out of memory.");
  }
  return true;
}

bool classify_pipe_owner(const char* pipe, char owner[pipe_sid_capacity], bool* owned_by_user, bool* owned_by_admin,
                         char* error) noexcept {
  char canonical[pipe_path_capacity];
  if (!normalize_pipe_path(pipe, std::strlen(pipe), canonical, error)) return false;
  char user[pipe_sid_capacity];
  if (!current_user_sid(user, error)) return false;
  pipe_name_sid(canonical, owner);
  if (owner[0] == '\0') std::memcpy(owner, user, std::strlen(user) + 1);
  *owned_by_user = std::strcmp(owner, user) == 0;
  try {
    *owned_by_admin = is_administrator_sid(owner);
  } catch (...) {
    return copy_error(error, "Out of memory.");
  }
  return true;
}

bool verify_pipe_server_account(int socket, char* error) noexcept {
  bool ok = false;
  const ucred peer = peer_credentials(socket, ok);
  if (!ok || peer.pid <= 0) return copy_error(error, "Could not identify the pipe server.");
  if (peer.uid != ::geteuid())
    return copy_error(error, "Named pipes without another account's identity must run as the current user.");
  try {
    // Read the server's capabilities through a pidfd where the kernel offers
    // one, so that a reused process id cannot answer in its place.
    int raw_pidfd = -1;
    socklen_t length = sizeof raw_pidfd;
    // A failed call means no pidfd; the checks then rest on the process id alone.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &raw_pidfd, &length) != 0) raw_pidfd = -1;
    const UniqueFd pidfd(raw_pidfd);
    unsigned long long server = 0, ours = 0;
    if (!effective_capabilities("/proc/" + std::to_string(peer.pid) + "/status", server) ||
        !effective_capabilities("/proc/self/status", ours))
      return copy_error(error, "Could not verify the pipe server account.");
    // Signal 0 delivers nothing and only asks whether the process still exists. It must come after
    // the status file was read: a server that is still there has held its id all along, so the
    // file was its own.
    if (pidfd.get() >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0)
      return copy_error(error, "Could not verify the pipe server account.");
    // Refuses a server with a capability this process lacks. With server 3 and ours 1, bit 2 is
    // left and the server is refused; with server 1 and ours 3 nothing is left.
    if ((server & ~ours) != 0)
      return copy_error(error, "An elevated pipe server must end its pipe name with its owner's SID, such as .s-1-5-32-544.");
  } catch (...) {
    return copy_error(error, "Could not verify the pipe server account.");
  }
  return true;
}

// Returns a connected descriptor that the caller must close, or -1 with error filled. *missing,
// when given, becomes true only if time ran out while nobody was listening, not for a busy pipe or
// a refusal.
int connect_allowed_pipe(const char* pipe, const char* allowlist_path, char* error, bool* missing) noexcept {
  if (missing) *missing = false;
  char canonical[pipe_path_capacity];
  if (!normalize_pipe_path(pipe, std::strlen(pipe), canonical, error)) return -1;
  bool listed = false;
  if (!allowlist_contains_pipe(canonical, allowlist_path, &listed, error)) return -1;
  if (!listed) {
    copy_error(error, pipe_not_allowed_message);
    return -1;
  }

  const auto start = Clock::now();
  uid_t file_owner = 0;
  bool fatal = false;
  UniqueFd socket(open_pipe(canonical, file_owner, error, fatal));
  if (fatal) return -1;
  auto deadline = start + overall_limit;
  bool attempted = false;
  bool last_ready_not_started = false;
  auto last_attempt = start;
  while (socket.get() < 0) {
    // Read first in each pass, before another call can replace the errno that open_pipe left.
    const int failure = errno;
    // ECONNREFUSED is a socket file whose server is gone, which activation can cure just as it can
    // a missing file.
    const bool is_absent = failure == ENOENT || failure == ECONNREFUSED;
    if (!is_absent && failure != EAGAIN) {
      set_error(error, "The named pipe app is unavailable (system error %d).", failure);
      return -1;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      if (missing) *missing = is_absent;
      set_error(error, "The named pipe app is unavailable (system error %d).", failure);
      return -1;
    }
    if (is_absent) {
      // The first absence tries activation at once. Later tries happen only if the task was found
      // but not started by the last one, for example because it was still running, and at most
      // every 250 ms. Without a registered task there is no second try.
      if (!attempted || (last_ready_not_started && now - last_attempt >= activation_spacing)) {
        const bool first = !attempted;
        bool found = false, started = false;
        attempted = true;
        last_attempt = now;
        if (!activate(canonical, found, started, error)) return -1;
        last_ready_not_started = found && !started;
        // An app being started gets longer to appear.
        if (first && found) deadline = now + activated_limit;
      }
      std::this_thread::sleep_for(absent_pause);
    }
    // A busy pipe has already waited inside the connect.
    socket.reset(open_pipe(canonical, file_owner, error, fatal));
    if (fatal) return -1;
  }

  if (!verify_pipe_identity(socket.get(), canonical, error)) return -1;
  bool ok = false;
  const ucred peer = peer_credentials(socket.get(), ok);
  // The socket file is the pipe's name: it must belong to the account that serves it.
  if (!ok || peer.uid != file_owner) {
    copy_error(error, "The named pipe allows another principal to create servers or change its identity.");
    return -1;
  }
  char owner[pipe_sid_capacity];
  bool owned_by_user = false, owned_by_admin = false;
  if (!classify_pipe_owner(canonical, owner, &owned_by_user, &owned_by_admin, error)) return -1;
  // A pipe under another account's SID was already tied to that account by verify_pipe_identity.
  // One that counts as the user's own must also run as the user, with no more capabilities than
  // this process.
  if (owned_by_user && !verify_pipe_server_account(socket.get(), error)) return -1;
  return socket.release();
}

// Finds the task registered for a pipe, and leaves task_path empty with a true result when there
// is none. Every row is checked even after the match, so one bad or duplicate row disables
// activation for all pipes. Each failure clears task_path, so no task is left behind with an
// error.
bool find_activation_task(const char* text, std::size_t size, const char* canonical_pipe, std::string& task_path,
                          char* error) noexcept {
  task_path.clear();
  if (size == 0) return true;
  if (!is_valid_utf8(std::string_view(text, size))) return copy_error(error, "Invalid UTF-8 text.");
  try {
    std::vector<std::string> pipes;
    std::size_t start = 0;
    while (start < size) {
      std::size_t end = start;
      while (end < size && text[end] != '\n') ++end;
      std::size_t row_end = end;
      if (row_end > start && text[row_end - 1] == '\r') --row_end;
      const std::string_view row(text + start, row_end - start);
      start = end + 1;
      if (row.empty()) continue;
      const auto tab = row.find('\t');
      // Exactly one tab with text on both sides. This also guarantees that the task is not empty
      // when front() and back() are called on it below.
      if (tab == std::string_view::npos || tab == 0 || tab == row.size() - 1 ||
          row.find('\t', tab + 1) != std::string_view::npos) {
        task_path.clear();
        return copy_error(error, "Invalid row in activations.tsv; expected pipe, tab, task path.");
      }
      for (std::size_t i = 0; i < row.size(); ++i) {
        // One '\r' at the end of the row is already gone, so a '\r' elsewhere is refused here, as
        // is a zero byte that would cut the text short as a C string.
        if (i != tab && static_cast<unsigned char>(row[i]) < 0x20) {
          task_path.clear();
          return copy_error(error, "Invalid control character in activations.tsv.");
        }
      }
      char entry[pipe_path_capacity];
      if (!normalize_pipe_path(row.data(), tab, entry, error)) {
        task_path.clear();
        return false;
      }
      const std::string_view task = row.substr(tab + 1);
      // The last character may not be a backslash: that would name a folder, and a lone "\" is
      // refused the same way.
      if (task.front() != '\\' || task.back() == '\\') {
        task_path.clear();
        return copy_error(error, "Task activation requires an absolute task path.");
      }
      pipes.emplace_back(entry);
      if (task_path.empty() && std::strcmp(entry, canonical_pipe) == 0) task_path.assign(task);
    }
    std::vector<const char*> names;
    names.reserve(pipes.size());
    for (const auto& name : pipes) names.push_back(name.c_str());
    // Sorting puts equal names side by side, so comparing neighbours finds every duplicate: b, a,
    // b becomes a, b, b. The names are canonical, so two spellings of one pipe count as
    // duplicates. The pointers lead into pipes, which must not change from here on.
    std::qsort(names.data(), names.size(), sizeof(const char*), compare_pipe_names);
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (std::strcmp(names[i - 1], names[i]) == 0) {
        task_path.clear();
        return copy_error(error, "Duplicate named pipe in activations.tsv.");
      }
    }
  } catch (...) {
    task_path.clear();
    return copy_error(error, "Out of memory.");
  }
  return true;
}

// True with *started false means that the task is already running; connect_allowed_pipe then asks
// again later, in case that run ends without the pipe appearing.
bool start_activation_task(const std::string& task_path, bool* started, char* error) noexcept {
  *started = false;
  // The task path is user text: keep it to a bounded, printable length in the sentence.
  const auto failed = [&](int code) {
    return set_error(error, "Could not activate task %.511s (system error %d).", task_path.c_str(), code);
  };
  try {
    const platform::TaskStore store(activation_task_store());
    const auto task = store.find(task_path);
    if (!task) return failed(ENOENT);
    // Comes before the look at the state, so another account's task is refused even while it is
    // running.
    if (!check_activation_principal(*task, error)) return false;
    if (store.state(task_path) == platform::TaskState::running) return true;
    *started = store.run(*task, session_environment({}, EnvironmentAccess{true, true}));
    return true;
  } catch (const std::system_error& e) {
    return failed(e.code().value());
  } catch (const std::exception&) {
    // Reached by exceptions without a system error code of their own, memory running out among
    // them.
    return failed(ENOMEM);
  }
}

// Accepts only a task that runs as this process's user, in an interactive logon and at the lowest
// run level, so connecting to a pipe cannot start anything with more rights.
bool check_activation_principal(const platform::TaskDefinition& task, char* error) noexcept {
  if (task.user.empty() || task.logon_type != "interactive" || task.run_level != "least")
    return copy_error(error, "Named pipe activation requires a non-elevated interactive task for the current user.");
  try {
    std::string sid;
    // The user may be given as a SID or as an account name. Only the first letter is brought to
    // upper case: "s-1-5-18" becomes "S-1-5-18". A name that begins with "S-" is taken for a SID
    // and not looked up.
    if (task.user.size() > 2 && (task.user[0] == 'S' || task.user[0] == 's') && task.user[1] == '-') {
      sid = "S" + task.user.substr(1);
    } else {
      passwd entry{};
      passwd* found = nullptr;
      std::string buffer(16384, '\0');
      // An unknown name and a failed lookup both leave sid empty, which is refused below.
      if (::getpwnam_r(task.user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        sid = user_sid(found->pw_uid);
    }
    if (sid.empty() || sid != process_user_sid())
      return copy_error(error, "Named pipe activation cannot run a task as another account.");
  } catch (...) {
    return copy_error(error, "Named pipe activation cannot run a task as another account.");
  }
  return true;
}

// qsort passes pointers to the elements, which are themselves pointers to text, hence the extra
// step before strcmp.
int compare_pipe_names(const void* a, const void* b) noexcept {
  return std::strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

std::filesystem::path activation_directory() { return local_data_directory() / "org.tovelssh"; }

// Tasks are looked up below the folder that holds activations.tsv, so a registration and the task
// it names belong to the same user data.
std::filesystem::path activation_task_store() { return activation_directory() / "tasks"; }

}  // namespace tc
