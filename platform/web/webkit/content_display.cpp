// The display of the engine's web processes.
//
// A web process initialises the toolkit when it starts, so it opens whatever
// display its environment names. Given an X11 desktop's, a compromised page
// could read and type into every other window there (every program of the
// session: X keeps no client from another's windows); given a Wayland
// compositor's, it could use whatever the compositor grants any client,
// which for some compositors includes typing into the focused window. Pages
// draw through the window program, never through a display, so the web
// processes get an empty one whatever the desktop: a virtual X server
// started beside the window program in a sandbox of its own, which sees
// nothing of the window program's files (above all not the desktop's
// socket) and has no network.
//
// Where that display cannot be made, pages are not shown at all: web
// processes never fall back to the desktop's display. The window says why,
// and the next page (a reload) tries again: what was missing may have been
// installed since.
//
// The server's socket is made in a folder of its own and linked to where
// the engine's launcher binds an X socket from (/tmp/.X11-unix/X<n>, named
// by DISPLAY), so that the server never sees, and cannot change, the folder
// the engine takes sockets from.
//
// The window program of a run started by root runs as an account of its own,
// which may not read root's cookie: it was given a copy in its home (its
// session folder), which goes once the program has connected.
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
#include <string_view>
#include <vector>

#include "tc/platform/process.hpp"
#include "tc/unique_fd.hpp"
#include "tc/web/display_start.hpp"
#include "tc/web/webkit.hpp"

namespace tc::web {
namespace {

namespace fs = std::filesystem;

constexpr char virtual_server[] = "/usr/bin/Xvfb";
constexpr char socket_folder[] = "/tmp/.X11-unix";
// The server's own /tmp, inside the window program's private one.
constexpr char server_folder[] = "/tmp/.tovel-cove-content-display";

// Why pages cannot be shown: the page's failure page says so under its own
// title, with Reload.
constexpr char not_installed[] =
    "Tovel Cove shows pages on a display of their own, away from your other windows, and the program that "
    "makes it, Xvfb, is not installed. Install the package xvfb (sudo apt install xvfb), then reload.";
constexpr char did_not_start[] =
    "The display that keeps pages away from your other windows did not start (Xvfb %s). Reinstall the package "
    "xvfb (sudo apt install --reinstall xvfb), then reload.";
struct ContentDisplay {
  platform::Process server;
  UniqueFd ready;  // the server writes its display number here once it accepts clients
  int number = -1;
  bool wanted = false;   // the web processes must not have the desktop's display
  bool started = false;
  bool waited = false;
  std::string failure;  // why pages cannot be shown; empty while they can
  std::chrono::steady_clock::time_point failed;
};

ContentDisplay& state() {
  static ContentDisplay display;
  return display;
}

std::string socket_of(int number) { return std::string(socket_folder) + "/X" + std::to_string(number); }

// Nothing of the desktop's display stays in the environment the web
// processes would inherit, and no page is shown until a later try succeeds.
void fail(std::string sentence) {
  ContentDisplay& display = state();
  display.server.kill_job();
  display.ready.reset();
  display.number = -1;
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
  std::fprintf(stderr, "Tovel Cove: pages cannot be shown. %s\n", sentence.c_str());
  display.failure = std::move(sentence);
  display.failed = std::chrono::steady_clock::now();
}

void fail_to_start(const std::string& why) {
  std::string sentence(did_not_start);
  sentence.replace(sentence.find("%s"), 2, why);
  fail(std::move(sentence));
}

// A display number free in the window program's /tmp (which is its own)
// and in the server's (where a server that failed may have left its lock).
int free_number() {
  const auto taken = [](const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
  };
  for (int number = 0; number < 1000; ++number) {
    const std::string lock = "/.X" + std::to_string(number) + "-lock";
    if (!taken(socket_of(number)) && !taken("/tmp" + lock) && !taken(server_folder + lock) &&
        !taken(server_folder + std::string("/.X11-unix/X") + std::to_string(number)))
      return number;
  }
  return -1;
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

// A cookie in this program's home folder (its session folder) is the copy
// the launcher made for it to connect with: read by now, it goes.
void forget_the_desktops_cookie() {
  const char* cookie = std::getenv("XAUTHORITY");
  const char* home = std::getenv("HOME");
  if (!cookie || !home || home[0] != '/' || fs::path(cookie).parent_path() != fs::path(home)) return;
  std::error_code ignored;
  fs::remove(cookie, ignored);
}

void start_display() {
  ContentDisplay& display = state();
  display.started = true;
  display.waited = false;
  display.failure.clear();
  if (::access(virtual_server, X_OK) != 0) return fail(not_installed);
  const int number = free_number();
  if (number < 0) return fail_to_start("found no free display number");

  std::error_code error;
  fs::create_directories(server_folder, error);
  if (!error) fs::permissions(server_folder, fs::perms::owner_all, error);
  if (error) return fail_to_start("could not have its folder: " + error.message());

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail_to_start("could not be given a pipe");
  UniqueFd ready(pipe_fds[0]);
  UniqueFd ready_write(pipe_fds[1]);

  platform::SpawnRequest request;
  request.program = virtual_server;
  request.arguments = {":" + std::to_string(number),
                       "-displayfd", std::to_string(ready_write.get()),
                       "-screen", "0", "16x16x24",  // pages learn the screen from the window program
                       "-nocursor",
                       // Not reset when its last client goes (a warm-up's web
                       // process, say): a reset closes the connection that the
                       // next web process is making, which then cannot start.
                       "-noreset"};
  request.environment = {"PATH=/usr/bin:/bin", "HOME=/tmp", "TMPDIR=/tmp"};
  request.keep = {ready_write.get()};
  request.own_job = false;  // the window program's sandbox keeps every process in its job
  UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  request.output = quiet.get();
  platform::SandboxPolicy& sandbox = request.sandbox;
  sandbox.kind = platform::Confinement::app_container;
  for (const char* path : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"})
    sandbox.files.push_back({path, platform::FileAccess::read});
  for (const char* node : {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom"})
    sandbox.files.push_back({node, platform::FileAccess::device});
  request.arguments.insert(request.arguments.end(), {"-nolisten", "tcp"});
  sandbox.namespaces = true;
  sandbox.network = platform::Network::none;
  sandbox.files.push_back({server_folder, platform::FileAccess::write, "/tmp"});
  try {
    display.server = platform::spawn(request);
  } catch (const platform::SpawnError& e) {
    if (e.stage() == platform::SpawnStage::start)
      if (std::string words = display_start_failure("Xvfb", e.error()); !words.empty())
        return fail(std::move(words));
    return fail_to_start(std::string("could not be started: ") + e.what());
  } catch (const std::exception& e) {
    return fail_to_start(std::string("could not be started: ") + e.what());
  }

  display.ready = std::move(ready);
  display.number = number;
  // The web processes inherit the environment when they start: from now on
  // it names the empty display, and the engine's launcher binds its socket
  // (and no cookie) into their sandbox. On Wayland the compositor's socket
  // is named no more (the window program is already connected to it), and
  // the toolkit of a web process looks for X.
  const std::string name = ":" + std::to_string(number);
  ::setenv("DISPLAY", name.c_str(), 1);
  ::unsetenv("XAUTHORITY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
}

}  // namespace

void give_web_content_its_own_display() {
  ContentDisplay& display = state();
  if (display.wanted) return;
  if (!gdk_display_get_default()) return;
  display.wanted = true;
  forget_the_desktops_cookie();
  start_display();
}

void wait_for_web_content_display() {
  ContentDisplay& display = state();
  if (!display.wanted) return;
  // A display that could not be made is tried again when a page asks:
  // what was missing may have been installed since. Not at once, though:
  // one opening asks several times, and a server that does not start would
  // hold the window each time.
  if (!display.failure.empty() && std::chrono::steady_clock::now() - display.failed > std::chrono::seconds(2))
    start_display();
  if (!display.ready || display.waited) return;
  display.waited = true;
  const bool ready = read_ready(display.ready.get(), display.number, std::chrono::seconds(20));
  display.ready.reset();
  if (!ready) return fail_to_start("ended or did not answer");
  // Where the engine's launcher looks for the display's socket.
  const std::string made = std::string(server_folder) + "/.X11-unix/X" + std::to_string(display.number);
  std::error_code error;
  fs::create_directories(socket_folder, error);
  struct stat info {};
  if (::lstat(made.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
    return fail_to_start("made no socket");
  if (::link(made.c_str(), socket_of(display.number).c_str()) != 0)
    return fail_to_start(std::string("made a socket that could not be linked: ") + std::strerror(errno));
}

bool web_content_display_starting() {
  const ContentDisplay& display = state();
  if (!display.ready || display.waited) return false;
  pollfd ready{display.ready.get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 0;
}

const std::string& web_content_display_failure() { return state().failure; }

void share_web_content_display(WebKitWebContext* context) {
  const ContentDisplay& display = state();
  if (!display.wanted || !display.failure.empty() || display.number < 0) return;
  // On an X11 desktop the launcher binds the socket DISPLAY names; on
  // Wayland it binds the compositor's instead (and no X socket), so the
  // empty display's is named here. Read-only is enough to connect.
  webkit_web_context_add_path_to_sandbox(context, socket_of(display.number).c_str(), TRUE);
}

}  // namespace tc::web
