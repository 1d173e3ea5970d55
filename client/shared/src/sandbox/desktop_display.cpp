// The window program's way to the desktop and nothing else of it: the
// display server's socket, checked before it is bound, and on X11 a cookie
// with the one entry it needs.
#include "desktop_display.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tc/desktop_display.hpp"
#include "tc/platform/path_walk.hpp"
#include "tc/secret.hpp"
#include "tc/text.hpp"

namespace tc {
namespace {

using platform::FileAccess;
using platform::FileRule;

// How long a display server whose queue of new connections is full may take
// to take the check's.
constexpr auto display_answer_limit = std::chrono::seconds(2);

// X authority families: a computer's local connections, and any.
constexpr unsigned family_local = 256;
constexpr unsigned family_wild = 65535;

// Connects to the socket that `path_fd` (O_PATH) holds, by that descriptor:
// no name on the way is looked up again.
UniqueFd connect_through(int path_fd) {
  const std::string through = "/proc/thread-self/fd/" + std::to_string(path_fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, through.c_str(), through.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return UniqueFd();
  return fd;
}

// A socket reached without following a link another account may have made.
UniqueFd open_socket(const std::filesystem::path& socket) {
  UniqueFd fd = platform::open_walking(socket, O_PATH);
  struct stat info {};
  if (fd && (::fstat(fd.get(), &info) != 0 || !S_ISSOCK(info.st_mode))) return UniqueFd();
  return fd;
}

}  // namespace

bool write_whole(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool check_display_socket(const std::filesystem::path& socket, const char* variable) {
  const std::string name = socket.string();
  const auto refuse = [&](const std::string& what) {
    throw std::runtime_error(what + ", so Tovel Cove did not open its window. Check that " + variable +
                             " names your display, then start Tovel Cove again.");
  };
  struct stat before {};
  if (::lstat(socket.c_str(), &before) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_system_error("Could not check the display's socket", errno);
  }
  if (S_ISLNK(before.st_mode))
    refuse("The display's socket " + name + " is a symbolic link, which another account may have made");
  if (!S_ISSOCK(before.st_mode)) refuse("The display's socket " + name + " is not a socket");
  const UniqueFd path_fd = open_socket(socket);
  struct stat opened {};
  if (!path_fd || ::fstat(path_fd.get(), &opened) != 0 || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino)
    refuse("The display's socket " + name + " changed while it was checked");
  // Who serves it: the account of the process that answers there. A server
  // whose queue is full is given a moment.
  UniqueFd connection;
  const auto until = std::chrono::steady_clock::now() + display_answer_limit;
  while (!(connection = connect_through(path_fd.get())) && errno == EAGAIN && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!connection) refuse("No display server answers at " + name);
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != opened.st_uid)
    refuse("The display's socket " + name + " belongs to another account than the display server that answers there");
  return true;
}

std::optional<std::string> local_x_display_number(const char* display) {
  if (!display) return std::nullopt;
  std::string text = display;
  if (text.rfind("unix:", 0) == 0) text.erase(0, 4);
  if (text.empty() || text[0] != ':') return std::nullopt;
  const std::string number = text.substr(1, text.find('.') == std::string::npos ? std::string::npos : text.find('.') - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return number;
}

std::string x_cookie_entries(std::string_view file, std::string_view number, std::string_view host) {
  std::string kept;
  std::size_t at = 0;
  const auto read_u16 = [&](unsigned& value) {
    if (file.size() - at < 2) return false;
    value = static_cast<unsigned>(static_cast<unsigned char>(file[at])) << 8 | static_cast<unsigned char>(file[at + 1]);
    at += 2;
    return true;
  };
  const auto read_field = [&](std::string_view& value) {
    unsigned length = 0;
    if (!read_u16(length) || file.size() - at < length) return false;
    value = file.substr(at, length);
    at += length;
    return true;
  };
  while (at < file.size()) {
    const std::size_t begin = at;
    unsigned family = 0;
    std::string_view address, display, name, data;
    if (!read_u16(family) || !read_field(address) || !read_field(display) || !read_field(name) || !read_field(data)) {
      wipe(kept);
      return {};
    }
    const bool this_host = family == family_wild || (family == family_local && address == host);
    if (this_host && (display.empty() || display == number)) kept.append(file.substr(begin, at - begin));
  }
  return kept;
}

UniqueFd connect_as_account(const std::filesystem::path& socket, const platform::Account& account) {
  const UniqueFd path_fd = open_socket(socket);
  if (!path_fd) return UniqueFd();
  // Credentials are a thread's own to the kernel: this thread alone takes
  // the account's (the library's calls would change every thread's), and it
  // ends with them.
  UniqueFd connection;
  std::thread([&] {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0 ||
        ::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0)
      return;
    connection = connect_through(path_fd.get());
  }).join();
  return connection;
}

DisplayAccess display_access(bool web_engine) {
  DisplayAccess access;
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && wayland[0] != '\0') {
    std::filesystem::path socket = wayland;
    if (!socket.is_absolute()) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      socket = runtime && runtime[0] == '/' ? std::filesystem::path(runtime) / wayland : std::filesystem::path();
    }
    if (!socket.empty() && check_display_socket(socket, "WAYLAND_DISPLAY")) {
      if (web_engine)
        add_entry(access.environment, "WAYLAND_DISPLAY", compositor_socket);
      else
        copy_entry(access.environment, "WAYLAND_DISPLAY");
      copy_entry(access.environment, "XDG_RUNTIME_DIR");
      add_entry(access.environment, "GDK_BACKEND", "wayland");
      access.files.push_back({socket, FileAccess::read, web_engine ? compositor_socket : ""});
      access.files.push_back({"/dev/dri", FileAccess::device});
      return access;
    }
  }
  copy_entry(access.environment, "DISPLAY");
  copy_entry(access.environment, "XAUTHORITY");
  copy_entry(access.environment, "XDG_RUNTIME_DIR");
  // DISPLAY=":N", ":N.S" or "unix:N": the server's socket in /tmp/.X11-unix,
  // a folder where every account may make names.
  if (const auto number = local_x_display_number(std::getenv("DISPLAY"))) {
    const std::filesystem::path socket = "/tmp/.X11-unix/X" + *number;
    if (check_display_socket(socket, "DISPLAY")) access.files.push_back({socket, FileAccess::read});
  }
  // The display's cookie file often lives in the user's home, which is closed.
  if (const char* cookie = std::getenv("XAUTHORITY"); cookie && cookie[0] == '/')
    access.files.push_back({cookie, FileAccess::read});
  // The GPU, when there is one.
  access.files.push_back({"/dev/dri", FileAccess::device});
  return access;
}

// A copy of the desktop's cookie in the child's session folder, in place of
// the cookie: for the window program of a run started by root, which runs as
// an account of its own (browser_account.cpp) that may not read root's
// cookie file nor enter the folder it is in, and for an isolated session in
// setup mode, which must not read it once it has finished (with or without
// Landlock). Each reads it once, when it connects, and removes it then. The
// copy holds the entries of the program's display alone: the cookie file
// may hold every display's of the computer (and other computers'). Nothing
// is copied when there is no cookie, it cannot be read or it has no entry
// for the display: the child goes without, as it would have.
void give_a_copy_of_the_cookie(DisplayAccess& display, const std::filesystem::path& session_directory,
                               const std::optional<platform::Account>& account) {
  const char* cookie = std::getenv("XAUTHORITY");
  if (!cookie || cookie[0] != '/') return;
  // Only where the program was to have it (not on Wayland).
  const std::string variable = std::string("XAUTHORITY=") + cookie;
  if (std::erase(display.environment, variable) == 0) return;
  std::erase_if(display.files, [&](const FileRule& rule) { return rule.path == cookie; });
  constexpr std::size_t most = 1 << 20;
  UniqueFd in(::open(cookie, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (in.get() < 0 || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > most)
    return;
  // Read at the size it has (one that changes meanwhile is cut there), so
  // that no copy of it is left in memory given back, and wiped once written.
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  for (ssize_t n; got < bytes.size() && (n = ::read(in.get(), bytes.data() + got, bytes.size() - got)) > 0;)
    got += static_cast<std::size_t>(n);
  char host[HOST_NAME_MAX + 1] = {};
  const auto number = local_x_display_number(std::getenv("DISPLAY"));
  std::string entries = number && ::gethostname(host, sizeof host - 1) == 0
                            ? x_cookie_entries(std::string_view(bytes).substr(0, got), *number, host)
                            : std::string();
  wipe(bytes);
  if (entries.empty()) return;
  // The session folder may be the account's: the copy is made through its
  // descriptor, over no name the account put there.
  const UniqueFd folder = platform::open_walking(session_directory, O_RDONLY | O_DIRECTORY);
  if (!folder) {
    wipe(entries);
    return;
  }
  ::unlinkat(folder.get(), cookie_copy_name, 0);
  UniqueFd out(::openat(folder.get(), cookie_copy_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const bool written = out.get() >= 0 && write_whole(out.get(), entries) &&
                       (!account || ::fchown(out.get(), account->uid, account->gid) == 0);
  wipe(entries);
  if (!written) {
    if (out) ::unlinkat(folder.get(), cookie_copy_name, 0);
    return;
  }
  add_entry(display.environment, "XAUTHORITY", (session_directory / cookie_copy_name).string());
}

// The account may not connect to root's compositor through its socket (it
// is in a folder only root may enter): the launcher connects for it, and the
// program gets the connection (WAYLAND_SOCKET), not the socket. Made as the
// account where the socket lets it connect, so that the compositor sees the
// account and not root; otherwise as root. Where that fails too the program
// goes without, as it would have.
void hand_over_the_compositor(DisplayAccess& display, const platform::Account& account) {
  const auto rule = std::find_if(display.files.begin(), display.files.end(),
                                 [](const FileRule& file) { return file.at == compositor_socket; });
  if (rule == display.files.end()) return;
  const std::filesystem::path socket = rule->path;
  display.files.erase(rule);
  std::erase_if(display.environment, [](const std::string& entry) { return entry.rfind("WAYLAND_DISPLAY=", 0) == 0; });
  UniqueFd fd = connect_as_account(socket, account);
  if (!fd) {
    const UniqueFd path_fd = open_socket(socket);
    if (path_fd) fd = connect_through(path_fd.get());
  }
  if (!fd) return;
  // Above the standard descriptors, where the child keeps it.
  display.connection = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (display.connection) add_entry(display.environment, "WAYLAND_SOCKET", std::to_string(display.connection.get()));
}

}  // namespace tc
