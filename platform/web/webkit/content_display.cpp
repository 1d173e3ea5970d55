// The display of the engine's web processes.
//
// A web process initialises the toolkit when it starts, so it opens whatever
// display its environment names. Given an X11 desktop's, a compromised page
// could read and type into every other window there (every program of the
// session: X keeps no client from another's windows). Pages draw through the
// window program, never through a display, so on X11 the web processes get
// an empty one: a virtual X server started beside the window program in a
// sandbox of its own, which sees nothing of the window program's files
// (above all not the desktop's socket) and has no network. A Wayland
// compositor keeps its clients apart itself; there the engine's processes
// connect to it as the engine does by default.
//
// The server's socket is made in a folder of its own and linked to where
// the engine's launcher binds an X socket from (/tmp/.X11-unix/X<n>, named
// by DISPLAY), so that the server never sees, and cannot change, the folder
// the engine takes sockets from.
#include "content_display.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tc/platform/process.hpp"
#include "tc/unique_fd.hpp"
#include "tc/web/webkit.hpp"

namespace tc::web {
namespace {

namespace fs = std::filesystem;

constexpr char virtual_server[] = "/usr/bin/Xvfb";
constexpr char socket_folder[] = "/tmp/.X11-unix";
// The server's own /tmp, inside the window program's private one.
constexpr char server_folder[] = "/tmp/.tovel-cove-content-display";

struct Saved {
  const char* name;
  std::optional<std::string> value;
};

struct ContentDisplay {
  platform::Process server;
  UniqueFd ready;  // the server writes its display number here once it accepts clients
  int number = -1;
  bool started = false;
  bool waited = false;
  bool usable = false;
  std::vector<Saved> desktop;  // the variables as the desktop set them
};

ContentDisplay& state() {
  static ContentDisplay display;
  return display;
}

void warn(const std::string& why) {
  std::fprintf(stderr,
               "Tovel Cove: web pages share the desktop's display, because %s.\n",
               why.c_str());
}

std::string socket_of(int number) { return std::string(socket_folder) + "/X" + std::to_string(number); }

// A display number free in the window program's /tmp (which is its own).
int free_number() {
  for (int number = 0; number < 1000; ++number) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(socket_of(number), error)) &&
        !fs::exists(fs::symlink_status("/tmp/.X" + std::to_string(number) + "-lock", error)))
      return number;
  }
  return -1;
}

void set_variable(const char* name, const char* value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

// Reads the number the server writes once it is ready; false after the limit.
bool read_ready(int fd, int expected, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[32];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the server ended before it was ready
    text.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = text.find('\n'); end != std::string::npos)
      return text.substr(0, end) == std::to_string(expected);
  }
}

}  // namespace

void give_web_content_its_own_display() {
  ContentDisplay& display = state();
  if (display.started) return;
  display.started = true;
  GdkDisplay* desktop = gdk_display_get_default();
  if (!desktop) return;
  if (std::strcmp(G_OBJECT_TYPE_NAME(desktop), "GdkX11Display") != 0) return;
  // Without the engine's own sandbox its processes share the window
  // program's rights, display included: a display of their own adds nothing.
  if (std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS")) return;
  if (::access(virtual_server, X_OK) != 0) return warn("the virtual X server (Xvfb) is not installed");
  const int number = free_number();
  if (number < 0) return warn("no display number is free");

  std::error_code error;
  fs::create_directories(server_folder, error);
  if (!error) fs::permissions(server_folder, fs::perms::owner_all, error);
  if (error) return warn("its folder could not be made (" + error.message() + ")");

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return warn("no pipe could be made");
  UniqueFd ready(pipe_fds[0]);
  UniqueFd ready_write(pipe_fds[1]);

  platform::SpawnRequest request;
  request.program = virtual_server;
  request.arguments = {":" + std::to_string(number),
                       "-displayfd", std::to_string(ready_write.get()),
                       "-nolisten", "tcp",
                       "-screen", "0", "16x16x24",  // pages learn the screen from the window program
                       "-nocursor"};
  request.environment = {"PATH=/usr/bin:/bin", "HOME=/tmp", "TMPDIR=/tmp"};
  request.keep = {ready_write.get()};
  request.own_job = false;  // the window program's sandbox keeps every process in its job
  UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  request.output = quiet.get();
  platform::SandboxPolicy& sandbox = request.sandbox;
  sandbox.kind = platform::Confinement::app_container;
  sandbox.namespaces = true;
  sandbox.network = platform::Network::none;
  for (const char* path : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"})
    sandbox.files.push_back({path, platform::FileAccess::read});
  for (const char* node : {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom"})
    sandbox.files.push_back({node, platform::FileAccess::device});
  sandbox.files.push_back({server_folder, platform::FileAccess::write, "/tmp"});
  try {
    display.server = platform::spawn(request);
  } catch (const std::exception& e) {
    return warn(std::string("the virtual X server did not start (") + e.what() + ")");
  }

  display.ready = std::move(ready);
  display.number = number;
  // The web processes inherit the environment when they start: from now on
  // it names the empty display, and the engine's launcher binds its socket
  // (and no cookie) into their sandbox.
  for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
    const char* value = std::getenv(name);
    display.desktop.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  const std::string name = ":" + std::to_string(number);
  ::setenv("DISPLAY", name.c_str(), 1);
  ::unsetenv("XAUTHORITY");
}

void wait_for_web_content_display() {
  ContentDisplay& display = state();
  if (!display.ready || display.waited) return;
  {
    display.waited = true;
    const bool ready = read_ready(display.ready.get(), display.number, std::chrono::seconds(20));
    display.ready.reset();
    std::string why = "the virtual X server did not start";
    if (ready) {
      // Where the engine's launcher looks for the display's socket.
      const std::string made = std::string(server_folder) + "/.X11-unix/X" + std::to_string(display.number);
      std::error_code error;
      fs::create_directories(socket_folder, error);
      struct stat info {};
      if (::lstat(made.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
          ::link(made.c_str(), socket_of(display.number).c_str()) == 0)
        display.usable = true;
      else
        why = "its socket could not be linked (" + std::string(std::strerror(errno)) + ")";
    }
    if (!display.usable) {
      display.server.kill_job();
      for (const Saved& saved : display.desktop) set_variable(saved.name, saved.value ? saved.value->c_str() : nullptr);
      warn(why);
    }
  }
}

bool web_content_display_starting() {
  const ContentDisplay& display = state();
  if (!display.ready || display.waited) return false;
  pollfd ready{display.ready.get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 0;
}

}  // namespace tc::web
