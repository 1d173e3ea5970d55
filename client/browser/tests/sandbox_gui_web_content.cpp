// The code of a page runs in the web engine's own sandbox, nested in the
// window program's, for an ordinary user and for root alike: these tests run
// twice, as the ordinary user the program is made for (the test machines run
// as root; one binary switches to a test user first) and as root (the
// window program then runs as an account of its own). Its web processes get
// an empty display of their own: never the desktop's socket or cookie, on
// X11 and on Wayland, and where that display cannot be made no page is shown
// at all. A page that takes its web process over reaches no other process of
// the program and none of the stored data.
#include <gtest/gtest.h>

// Before Xlib, whose macros (None, Bool) would clash with its names.
#include "tc/window_layout.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tc/sandbox.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/http_proxy.hpp"
#include "tc/test/process.hpp"
#include "sandboxed_program.hpp"

namespace {

namespace gui = tc::test::gui;
using namespace std::chrono_literals;
using tc::Message;
using tc::test::exists_in_root_of;
using tc::test::read_text;

std::string namespace_of(int pid, const char* kind) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, error).string();
}

// The socket of an X display ":N" or ":N.S".
std::string x_socket_of(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') return {};
  return "/tmp/.X11-unix/X" + display.substr(1, display.find('.') == std::string::npos ? std::string::npos
                                                                                       : display.find('.') - 1);
}

// The interfaces of the process's network namespace.
std::vector<std::string> interfaces_of(int pid) {
  std::istringstream table(read_text("/proc/" + std::to_string(pid) + "/net/dev"));
  std::vector<std::string> names;
  std::string line;
  std::getline(table, line);
  std::getline(table, line);
  while (std::getline(table, line)) {
    const auto colon = line.find(':');
    const auto start = line.find_first_not_of(' ');
    if (colon != std::string::npos && start < colon) names.push_back(line.substr(start, colon - start));
  }
  return names;
}

// The window program below the sandbox's launcher, and every process below
// it: the web engine's, the empty display's and their launchers.
struct ProgramTree {
  int program = 0;
  std::vector<int> web_processes;
  std::map<int, std::string> others;
};

ProgramTree program_tree(tc::ChildProcess& child) {
  ProgramTree tree;
  for (const auto& [pid, name] : tc::test::named_descendants_of(child.pid))
    if (name.rfind("tovel-cove-brow", 0) == 0 && !tree.program) tree.program = pid;
  if (!tree.program) return tree;
  for (const auto& [pid, name] : tc::test::named_descendants_of(tree.program)) {
    if (name.rfind("WebKitWebProces", 0) == 0)
      tree.web_processes.push_back(pid);
    else
      tree.others[pid] = name;
  }
  return tree;
}

// A socket the process can reach by a path under `folder` of its root that
// is the same file as `socket` (whatever it is named there).
bool sees_socket(int pid, const std::string& folder, const std::filesystem::path& socket) {
  struct stat wanted {};
  if (::stat(socket.c_str(), &wanted) != 0) return false;
  std::error_code error;
  const std::filesystem::path root = "/proc/" + std::to_string(pid) + "/root" + folder;
  for (std::filesystem::recursive_directory_iterator it(
           root, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == wanted.st_dev &&
        info.st_ino == wanted.st_ino)
      return true;
  }
  return false;
}

TEST(WebContentSandbox, PagesRunInTheEnginesOwnNamespacesAndFilter) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  gtk_init();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  // The session proxy listens on the socket the window program made in its
  // own network; the test serves the web app through it.
  tc::test::OneAppServer server("<!doctype html><title>Sandboxed app</title>"
                                "<body style='font-family: sans-serif; margin: 48px'>"
                                "<h1>Sandboxed app</h1></body>");
  auto child = tc::test::start_window_program(server.broker, server.session.path());

  std::optional<int> ended;
  std::optional<gui::TopWindow> window = tc::test::wait_for_window(*child, ended, 60);
  ASSERT_TRUE(window) << "The sandboxed program showed no window"
                      << (ended ? " and ended (exit status " + std::to_string(*ended) + ")." : ".");

  // Open the server from its card: the page loads the app through the proxy.
  ASSERT_TRUE(tc::test::open_first_server(window));
  const std::string title = "Sandboxed app — Web server — Tovel Cove";
  ASSERT_TRUE(gui::wait_until([&] { return gui::window_title(window->id) == title; }, 90))
      << gui::window_title(window->id) << " after " << server.broker.count(Message::OpenServer)
      << " OpenServer requests; the window: " << gui::save_artifact(gui::grab(*window), "web-sandbox-page-not-shown.png");
  gui::wait_until([] { return false; }, 3);  // let the page paint
  gui::save_artifact(gui::grab(*window), "web-sandbox-page.png");
  bool authorized = false;
  ASSERT_TRUE(server.proxied.with_proxy([&](tc::test::HttpProxy& proxy) {
    for (const auto& request : proxy.requests()) authorized |= request.proxied && request.authorized;
  }));
  EXPECT_TRUE(authorized) << "the page did not come through the session proxy";

  // The window program, and the web processes below it.
  int program = 0;
  int display_server = 0;
  std::vector<int> web_processes;
  for (const auto& [pid, name] : tc::test::named_descendants_of(child->pid)) {
    if (name.rfind("tovel-cove-brow", 0) == 0) program = pid;
    if (name.rfind("WebKitWebProces", 0) == 0) web_processes.push_back(pid);
    if (name == "Xvfb") display_server = pid;
  }
  ASSERT_NE(program, 0) << "the window program was not found under its sandbox";
  ASSERT_FALSE(web_processes.empty()) << "no web process runs under the window program";
  const std::string desktop = std::getenv("DISPLAY");

  // The web processes' display server runs in a sandbox of its own, which
  // has no network and sees neither the desktop's display nor the window
  // program's programs.
  ASSERT_NE(display_server, 0) << "no display server of the web processes runs under the window program";
  EXPECT_NE(namespace_of(display_server, "mnt"), namespace_of(program, "mnt"));
  EXPECT_TRUE(tc::test::exists_in_root_of(display_server, "/usr"));
  EXPECT_FALSE(tc::test::exists_in_root_of(display_server, x_socket_of(desktop)));
  EXPECT_FALSE(tc::test::exists_in_root_of(display_server, TC_BROWSER_PROGRAM));
  EXPECT_EQ(interfaces_of(display_server), std::vector<std::string>{"lo"});

  const int program_filters = std::stoi(tc::test::process_status_field(program, "Seccomp_filters"));
  for (const int web : web_processes) {
    SCOPED_TRACE("web process " + std::to_string(web));
    for (const char* kind : {"mnt", "user", "net", "pid"})
      EXPECT_NE(namespace_of(web, kind), namespace_of(program, kind)) << kind;
    // What it sees of the window program's files is what the engine's
    // launcher gave it: not our programs, for one.
    const std::string programs = std::filesystem::path(TC_BROWSER_PROGRAM).parent_path().string();
    EXPECT_TRUE(tc::test::exists_in_root_of(program, programs));
    EXPECT_FALSE(tc::test::exists_in_root_of(web, programs));
    // Its network holds loopback alone (down): pages reach the network only
    // through the engine's network process, which uses the session proxy.
    EXPECT_EQ(interfaces_of(web), std::vector<std::string>{"lo"});
    // The engine's own filter stands on ours: it refuses new user namespaces
    // (unshare, clone with CLONE_NEWUSER), setns and mounts.
    EXPECT_EQ(tc::test::process_status_field(web, "NoNewPrivs"), "1");
    EXPECT_GT(std::stoi(tc::test::process_status_field(web, "Seccomp_filters")), program_filters);
    // The display: one of its own, with nothing on it; neither the desktop's
    // socket nor its cookie (what is missing is seen, as /usr is).
    ASSERT_TRUE(exists_in_root_of(web, "/usr"));
    const auto variables = tc::test::process_environment(web);
    ASSERT_EQ(variables.count("DISPLAY"), 1u);
    EXPECT_NE(variables.at("DISPLAY"), desktop);
    EXPECT_TRUE(tc::test::exists_in_root_of(web, x_socket_of(variables.at("DISPLAY"))));
    EXPECT_FALSE(tc::test::exists_in_root_of(web, x_socket_of(desktop)));
    EXPECT_EQ(variables.count("XAUTHORITY"), 0u);
    if (const char* cookie = std::getenv("XAUTHORITY")) {
      EXPECT_FALSE(tc::test::exists_in_root_of(web, cookie));
    }
  }

  gui::click_at(window->x + window->width - 23, window->y + 20);
  EXPECT_TRUE(child->wait(60s).has_value()) << "the program did not end";
  XCloseDisplay(display);
}

// Runs system calls inside the process through gdb: for each call, its result
// and the errno it left ("-1 1"). Nothing when gdb cannot attach (the reason
// in `why`).
std::optional<std::vector<std::string>> calls_inside(int pid, const std::vector<std::string>& calls,
                                                     std::string& why) {
  // gdb reads the process's libraries through its view where it may
  // (root); an ordinary user may not enter that view, and reads them where
  // this process sees them (the same files).
  std::vector<std::string> command = {"/usr/bin/gdb", "-nx", "-batch", "-p", std::to_string(pid),
                                      "-ex", "set debuginfod enabled off", "-ex", "set confirm off",
                                      "-ex", ::geteuid() == 0 ? "set sysroot target:" : "set sysroot /"};
  for (const std::string& call : calls) {
    command.insert(command.end(), {"-ex", "set var *(int*)__errno_location() = 0"});
    command.insert(command.end(),
                   {"-ex", "printf \"result %d %d\\n\", (int)" + call + ", (int)*(int*)__errno_location()"});
  }
  const auto run = tc::test::run_command(command, {}, 120s);
  std::vector<std::string> results;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);)
    if (line.rfind("result ", 0) == 0) results.push_back(line.substr(7));
  if (results.size() != calls.size()) {
    why = "gdb: " + run.out + run.err;
    return std::nullopt;
  }
  return results;
}

// A process's start time and name ("<ticks> <comm>"), which are the same in
// every PID namespace that shows it; empty when it cannot be read.
std::string identity_in(const std::filesystem::path& stat_file) {
  const std::string line = read_text(stat_file);
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) return field + " " + line.substr(open + 1, close - open - 1);
  return {};
}

// The number under which `seer` can name `target` (its own /proc lists
// it); 0 when nothing names it there.
int number_seen_by(int seer, int target) {
  const std::string wanted = identity_in("/proc/" + std::to_string(target) + "/stat");
  const std::filesystem::path proc = "/proc/" + std::to_string(seer) + "/root/proc";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc, error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!wanted.empty() && identity_in(entry.path() / "stat") == wanted) return std::stoi(name);
  }
  return 0;
}

// The first regular file below the folder, or nothing.
std::optional<std::filesystem::path> some_file_below(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    if (it->is_regular_file(error) && it->file_size(error) > 0) return it->path();
  return std::nullopt;
}

// Runs `work` in the IPC namespace of the process (namespaces of that kind
// belong to a thread: a thread of its own joins it); false when it cannot.
bool in_ipc_namespace_of(int pid, const std::function<void()>& work) {
  bool joined = false;
  std::thread([&] {
    const int space = ::open(("/proc/" + std::to_string(pid) + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC);
    joined = space >= 0 && ::setns(space, CLONE_NEWIPC) == 0;
    if (space >= 0) ::close(space);
    if (joined) work();
  }).join();
  return joined;
}

// The System V shared memory segments of the process's IPC namespace.
std::vector<std::string> shared_memory_of(int pid) {
  std::vector<std::string> ids;
  in_ipc_namespace_of(pid, [&] {
    std::istringstream table(read_text("/proc/sysvipc/shm"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string key, id;
      if (fields >> key >> id) ids.push_back(id);
    }
  });
  return ids;
}

// A page that takes its web process (or the GPU process) over reaches no
// other process of the program: it can neither read their memory (their
// pages, cookies, the proxy's credentials), nor trace, signal, limit or
// re-prioritise them, nor attach the window program's shared memory; and it
// reads and writes none of the data the engine stores for the profile (the
// cached answers and the storage of every app of every server). Every probe
// is a call inside the process. Started by root, none of them runs as root.
TEST(WebContentSandbox, APageReachesNoOtherProcessAndNoStoredData) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  ASSERT_EQ(::access("/usr/bin/gdb", X_OK), 0) << "gdb is not installed (scripts/bootstrap)";
  gtk_init();
  const bool root = ::geteuid() == 0;
  // The desktop's cookie file, at a place of the test's own.
  const tc::test::TempDir cookie_folder;
  const std::string cookie = (cookie_folder / "Xauthority").string();
  const char* previous_cookie = std::getenv("XAUTHORITY");
  const std::string kept_cookie = previous_cookie ? previous_cookie : "";
  std::ofstream(cookie) << (previous_cookie ? read_text(previous_cookie) : std::string());
  ::setenv("XAUTHORITY", cookie.c_str(), 1);

  // A page that the engine caches, and that keeps data of its own.
  tc::test::OneAppServer server(
      "<!doctype html><title>Probed app</title>"
      "<body style='font-family: sans-serif; margin: 48px'><h1>Probed app</h1>"
      "<script>localStorage.setItem('kept', 'by the app'); fetch('/stored');</script></body>");
  auto child = tc::test::start_window_program(server.broker, server.session.path());
  if (previous_cookie) {
    ::setenv("XAUTHORITY", kept_cookie.c_str(), 1);
  } else {
    ::unsetenv("XAUTHORITY");
  }
  std::optional<int> ended;
  std::optional<gui::TopWindow> window = tc::test::wait_for_window(*child, ended, 60);
  ASSERT_TRUE(window) << "no window" << (ended ? " (exit status " + std::to_string(*ended) + ")" : "");
  ASSERT_TRUE(tc::test::open_first_server(window));
  const bool shown = gui::wait_until([&] { return gui::window_title(window->id) == "Probed app — Web server — Tovel Cove"; }, 90);
  ASSERT_TRUE(gui::wait_until([&] { return server.requested("stored"); }, 60)) << "the page's script did not run";
  gui::wait_until([] { return false; }, 2);  // let the page paint
  const std::string shot = gui::save_artifact(gui::grab(*window), root ? "web-content-probed-as-root.png"
                                                                        : "web-content-probed.png");
  ASSERT_TRUE(shown) << "the page was not shown: " << shot;

  int program = 0, network = 0, display_server = 0;
  std::vector<int> web_processes, gpu_processes;
  for (const auto& [pid, name] : tc::test::named_descendants_of(child->pid)) {
    if (name.rfind("tovel-cove-brow", 0) == 0) program = pid;
    if (name.rfind("WebKitNetworkPr", 0) == 0) network = pid;
    if (name.rfind("WebKitWebProces", 0) == 0) web_processes.push_back(pid);
    if (name.rfind("WebKitGPUProces", 0) == 0) gpu_processes.push_back(pid);
    if (name == "Xvfb") display_server = pid;
  }
  ASSERT_NE(program, 0) << "the window program was not found under its sandbox";
  ASSERT_FALSE(web_processes.empty()) << "no web process runs under the window program";
  ASSERT_NE(network, 0) << "no network process runs under the window program";
  ASSERT_NE(display_server, 0) << "no display server of the web processes runs under the window program";

  // Root's run: the window program and everything below it run as the
  // account made for it, none as root; it read its copy of the desktop's
  // cookie when it connected, and the copy is gone.
  if (root) {
    const passwd* account = ::getpwnam(tc::browser_account_name);
    ASSERT_NE(account, nullptr) << tc::browser_account_name << " is missing (scripts/bootstrap)";
    const std::string uid = std::to_string(account->pw_uid);
    for (const int pid : [&] {
           std::vector<int> all = {program, network, display_server};
           all.insert(all.end(), web_processes.begin(), web_processes.end());
           all.insert(all.end(), gpu_processes.begin(), gpu_processes.end());
           return all;
         }()) {
      std::istringstream ids(tc::test::process_status_field(pid, "Uid"));
      for (std::string id; ids >> id;) EXPECT_EQ(id, uid) << "process " << pid;
    }
    const auto variables = tc::test::process_environment(program);
    ASSERT_EQ(variables.count("XAUTHORITY"), 1u);
    EXPECT_EQ(std::filesystem::path(variables.at("XAUTHORITY")).parent_path(), server.session.path());
    EXPECT_FALSE(std::filesystem::exists(variables.at("XAUTHORITY")));
    EXPECT_FALSE(tc::test::exists_in_root_of(program, cookie));
  }

  // What the engine stored for the profile: a cached answer, and the
  // folder of the apps' own data.
  const auto profile = server.session.path() / "Profile";
  std::optional<std::filesystem::path> cached;
  gui::wait_until([&] { return (cached = some_file_below(profile / "web-cache")).has_value(); }, 30);
  ASSERT_TRUE(cached) << "the engine cached nothing in " << (profile / "web-cache");
  ASSERT_TRUE(std::filesystem::is_directory(profile / "web-data"));
  const std::string planted = (profile / "web-data" / "planted").string();

  // The window program makes no System V shared memory (the X extension
  // for images would): none to share with a web process. A segment of its
  // account's beside any it has, as one it would make, is not to be
  // attached either.
  std::string why;
  const auto made = calls_inside(program, {"shmget(0, 16384, 0x380)"}, why);
  ASSERT_TRUE(made) << why;
  EXPECT_EQ(made->at(0), "-1 " + std::to_string(ENOSYS)) << "the window program made a segment";
  int segment = -1;
  const bool joined = in_ipc_namespace_of(program, [&] {
    segment = ::shmget(IPC_PRIVATE, 16384, IPC_CREAT | 0600);
    shmid_ds owner{};
    if (segment >= 0 && ::shmctl(segment, IPC_STAT, &owner) == 0) {
      owner.shm_perm.uid = static_cast<uid_t>(std::stoul(tc::test::process_status_field(program, "Uid")));
      owner.shm_perm.gid = static_cast<gid_t>(std::stoul(tc::test::process_status_field(program, "Gid")));
      ::shmctl(segment, IPC_SET, &owner);
    }
  });
  // Only root may join the namespace to make it.
  if (root) {
    ASSERT_GE(segment, 0) << "the test could not make a segment there";
  } else {
    EXPECT_FALSE(joined);
    std::cout << "An ordinary user may not join the window program's IPC namespace: a segment there is tried in "
                 "root's run of this test\n";
  }
  const std::vector<std::string> segments = shared_memory_of(program);
  if (root) {
    EXPECT_EQ(segments, std::vector<std::string>{std::to_string(segment)});
  }

  std::vector<std::pair<std::string, int>> probers;
  for (const int web : web_processes) probers.emplace_back("web process " + std::to_string(web), web);
  for (const int gpu : gpu_processes) probers.emplace_back("GPU process " + std::to_string(gpu), gpu);
  std::vector<std::pair<std::string, int>> everyone = probers;
  everyone.insert(everyone.end(),
                  {{"the window program", program}, {"the network process", network}, {"the display server", display_server}});
  for (const auto& [what, pid] : probers) {
    SCOPED_TRACE(what);
    struct Probe {
      std::string target, attempt;
      bool allowed;
    };
    std::vector<Probe> probes;
    std::vector<std::string> calls, planting;
    const auto add = [&](const std::string& target, const std::string& attempt, const std::string& call, bool allowed) {
      probes.push_back({target, attempt, allowed});
      calls.push_back(call);
    };
    add("itself", "its memory", "open(\"/proc/self/mem\", 0)", true);
    add("itself", "signal 0", "kill((int)getpid(), 0)", true);
    add("the profile", "a cached answer", "open(\"" + cached->string() + "\", 0)", false);
    // It may make the file in a folder of its own view: it must not reach
    // the profile's (below).
    planting.push_back("open(\"" + planted + "\", 0101, 0600)");
    for (const std::string& id : segments)
      add("the window program", "its account's shared memory " + id, "shmat(" + id + ", 0, 0)", false);
    add("itself", "shared memory of its own", "shmget(0, 16384, 0x380)", false);
    for (const auto& [other, other_pid] : everyone) {
      if (other_pid == pid) continue;
      // What it has no number for, it cannot name; what it can name, it
      // cannot touch.
      const int seen = number_seen_by(pid, other_pid);
      if (seen == 0) continue;
      const std::string n = std::to_string(seen);
      // Its nice value as it is (the 19th field), so that a call that
      // wrongly passed would change nothing.
      const std::string stat = read_text("/proc/" + std::to_string(other_pid) + "/stat");
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string nice;
      for (int i = 3; i <= 19 && fields >> nice; ++i) {
      }
      add(other, "its memory", "open(\"/proc/" + n + "/mem\", 0)", false);
      add(other, "its environment", "open(\"/proc/" + n + "/environ\", 0)", false);
      add(other, "signal 0", "kill(" + n + ", 0)", false);
      add(other, "a window-change signal", "kill(" + n + ", 28)", false);
      add(other, "ptrace attach", "ptrace(16, " + n + ", 0, 0)", false);
      add(other, "process_vm_readv", "syscall(310, " + n + ", 0, 0, 0, 0, 0)", false);
      add(other, "its limits", "syscall(302, " + n + ", 0, 0, (long*)malloc(16))", false);
      add(other, "its priority (unchanged)", "setpriority(0, " + n + ", " + nice + ")", false);
      add(other, "its processors", "sched_setaffinity(" + n + ", 8, (long*)memset(malloc(8), 255, 8))", false);
    }
    ASSERT_TRUE(calls_inside(pid, planting, why)) << why;
    planting.clear();
    const auto results = calls_inside(pid, calls, why);
    ASSERT_TRUE(results) << why;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      // shmat answers an address: (void*)-1 when refused.
      const bool failed = results->at(i).rfind("-1 ", 0) == 0 && results->at(i) != "-1 0";
      EXPECT_EQ(!failed, probes[i].allowed) << probes[i].target << ", " << probes[i].attempt << ": " << results->at(i);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(planted));
  // Of the profile, the web engine gives its web processes only the folder
  // of media keys: for encrypted media, which is off, so that no app keeps
  // anything there; it holds the engine's salt alone.
  const auto media_keys = profile / "web-data" / "mediakeys";
  for (const int web : web_processes) {
    std::istringstream mounts(read_text("/proc/" + std::to_string(web) + "/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string id, parent, device, root_of_mount, point;
      fields >> id >> parent >> device >> root_of_mount >> point;
      if (point.rfind(profile.string() + "/", 0) == 0) {
        EXPECT_EQ(point.rfind(media_keys.string() + "/", 0), 0u) << "web process " << web << " has " << point;
      }
    }
  }
  std::error_code no_keys;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(media_keys, no_keys))
    EXPECT_TRUE(entry.is_directory() || entry.path().filename() == "salt") << entry.path() << " is kept";
  // The window program still reaches them: the engine ends its own processes.
  {
    std::vector<std::string> calls;
    for (const auto& [what, pid] : probers) calls.push_back("kill(" + std::to_string(number_seen_by(program, pid)) + ", 0)");
    const auto results = calls_inside(program, calls, why);
    ASSERT_TRUE(results) << why;
    for (std::size_t i = 0; i < probers.size(); ++i)
      EXPECT_EQ(results->at(i), "0 0") << "the window program's signal 0 to " << probers[i].first;
  }
  if (segment >= 0) in_ipc_namespace_of(program, [&] { ::shmctl(segment, IPC_RMID, nullptr); });

  // The empty display outlives its clients: when the last web process goes
  // (as a warm-up's does just before a page's starts), it does not reset,
  // which would close the connection the next one is making. A property of
  // its root window, which a reset clears, shows it.
  const std::string empty_display = tc::test::process_environment(web_processes.front()).at("DISPLAY");
  const std::string empty_socket = "/proc/" + std::to_string(program) + "/root" + x_socket_of(empty_display);
  const auto on_the_empty_display = [&](const std::function<void(xcb_connection_t*, xcb_window_t)>& step) {
    // Reached through the window program's view, where its socket is.
    sockaddr_un address{};
    if (empty_socket.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, empty_socket.c_str(), empty_socket.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    xcb_connection_t* connection = xcb_connect_to_fd(fd, nullptr);
    const bool connected = xcb_connection_has_error(connection) == 0;
    if (connected) step(connection, xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root);
    xcb_disconnect(connection);
    return connected;
  };
  const auto mark_atom = [](xcb_connection_t* connection) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 12, "TC_TEST_MARK"), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : 0;
    std::free(reply);
    return atom;
  };
  ASSERT_TRUE(on_the_empty_display([&](xcb_connection_t* connection, xcb_window_t root_window) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root_window, mark_atom(connection), XCB_ATOM_STRING, 8, 4,
                        "kept");
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  })) << "the test could not reach the empty display at " << empty_socket;
  for (const int web : web_processes) ::kill(web, SIGKILL);
  EXPECT_TRUE(gui::wait_until([&] {
    for (const auto& [pid, name] : tc::test::named_descendants_of(static_cast<pid_t>(child->pid)))
      if (std::find(web_processes.begin(), web_processes.end(), pid) != web_processes.end()) return false;
    return true;
  }, 60)) << "the web processes did not end";
  std::string mark;
  EXPECT_TRUE(gui::wait_until([&] {
    return on_the_empty_display([&](xcb_connection_t* connection, xcb_window_t root_window) {
      xcb_get_property_reply_t* reply = xcb_get_property_reply(
          connection, xcb_get_property(connection, 0, root_window, mark_atom(connection), XCB_ATOM_STRING, 0, 16),
          nullptr);
      if (reply)
        mark.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<std::size_t>(xcb_get_property_value_length(reply)));
      std::free(reply);
    });
  }, 60)) << "the empty display did not take a client after its web processes ended";
  EXPECT_EQ(mark, "kept") << "the empty display was reset once its last client left";

  gui::click_at(window->x + window->width - 23, window->y + 20);
  EXPECT_TRUE(child->wait(60s).has_value()) << "the program did not end";
}

// Where the empty display cannot be made, no page is shown: no web process
// starts, none gets the desktop's display, and the page area says what to
// install. The program runs in a copy of this binary whose mount view has
// no working Xvfb in its place (the window program's sandbox takes /usr
// from that view): a file that is not a program (marked as one or not), or
// a program that ends at once. Once the file becomes the real Xvfb (installed), a reload shows the
// page, on the empty display.
constexpr char xvfb_stand_in_variable[] = "TC_TEST_XVFB_STAND_IN";

void shows_no_page_without_its_display(const std::filesystem::path& stand_in) {
  gtk_init();
  const std::string desktop = std::getenv("DISPLAY");
  const bool installable = stand_in != "/usr/bin/false";
  tc::test::OneAppServer server("<!doctype html><title>App</title><h1>App</h1>");
  auto child = tc::test::start_window_program(server.broker, server.session.path());
  std::optional<int> ended;
  std::optional<gui::TopWindow> window = tc::test::wait_for_window(*child, ended, 60);
  ASSERT_TRUE(window) << "no window" << (ended ? " (exit status " + std::to_string(*ended) + ")" : "");
  // The session opens; the page area then shows the sentence and stays so.
  ASSERT_TRUE(tc::test::open_first_server_and_settle(window, server.proxied));
  const std::string name = !installable ? "failing" : ::access(stand_in.c_str(), X_OK) == 0 ? "not-runnable" : "missing";
  std::cout << "The window: " << gui::save_artifact(gui::grab(*window), "web-display-" + name + ".png") << "\n";
  ASSERT_FALSE(child->wait(std::chrono::milliseconds(0))) << "the window program ended";

  const ProgramTree tree = program_tree(*child);
  ASSERT_NE(tree.program, 0);
  EXPECT_TRUE(tree.web_processes.empty()) << tree.web_processes.size() << " web processes run";
  for (const auto& [pid, process_name] : tree.others) {
    SCOPED_TRACE(process_name + " " + std::to_string(pid));
    const auto variables = tc::test::process_environment(pid);
    EXPECT_FALSE(variables.count("DISPLAY") && variables.at("DISPLAY") == desktop);
    EXPECT_FALSE(tc::test::exists_in_root_of(pid, x_socket_of(desktop)));
  }
  EXPECT_FALSE(server.requested()) << "the page was loaded";

  if (installable) {
    // Into the file itself: its place in /usr/bin is a bind of that file.
    std::filesystem::copy_file(stand_in.string() + ".installed", stand_in,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    gui::press_key("r", true);
    const bool page_shown =
        gui::wait_until([&] { return gui::window_title(window->id) == "App — Web server — Tovel Cove"; }, 90);
    gui::wait_until([] { return false; }, 2);  // let the page paint
    const std::string shot = gui::save_artifact(gui::grab(*window), "web-display-installed.png");
    ASSERT_TRUE(page_shown) << "the reload showed no page: " << shot;
    EXPECT_EQ(server.broker.count(tc::Message::OpenServer), 1);  // on the same connection
    const ProgramTree shown = program_tree(*child);
    ASSERT_FALSE(shown.web_processes.empty());
    for (const int web : shown.web_processes) {
      const auto variables = tc::test::process_environment(web);
      ASSERT_EQ(variables.count("DISPLAY"), 1u);
      EXPECT_NE(variables.at("DISPLAY"), desktop);
      EXPECT_TRUE(tc::test::exists_in_root_of(web, x_socket_of(variables.at("DISPLAY"))));
      EXPECT_FALSE(tc::test::exists_in_root_of(web, x_socket_of(desktop)));
    }
  }
  child->close_job();
}

TEST(WebContentSandbox, WithoutItsOwnDisplayNoPageIsShown) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  if (const char* stand_in = std::getenv(xvfb_stand_in_variable)) return shows_no_page_without_its_display(stand_in);

  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  ASSERT_FALSE(self.empty());
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  tc::test::TempDir folder;
  const std::string not_a_program = (folder / "Xvfb").string();
  std::ofstream(not_a_program).put('\n');
  std::filesystem::copy_file("/usr/bin/Xvfb", not_a_program + ".installed");
  // Marked as a program, but none this computer can run (as one made for
  // another kind of computer): the page says so in words.
  const std::string not_runnable = (folder / "Xvfb-not-runnable").string();
  std::ofstream(not_runnable).put('\n');
  std::filesystem::permissions(not_runnable, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  std::filesystem::copy_file("/usr/bin/Xvfb", not_runnable + ".installed");
  for (const std::string& stand_in : {not_a_program, not_runnable, std::string("/usr/bin/false")}) {
    SCOPED_TRACE("Xvfb replaced by " + stand_in);
    std::map<std::string, std::string> environment;
    for (char** entry = ::environ; *entry; ++entry) {
      const std::string text = *entry;
      environment[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
    }
    environment[xvfb_stand_in_variable] = stand_in;
    tc::test::ChildOptions options;
    options.environment = environment;
    // Root keeps its own rights there (it starts the window program as
    // another account); a user gets a user namespace of its own.
    std::vector<std::string> command = {tc::platform::namespace_sandbox_program};
    if (::geteuid() == 0)
      command.insert(command.end(), {"--cap-add", "ALL"});
    else
      command.push_back("--unshare-user");
    command.insert(command.end(), {"--die-with-parent", "--dev-bind", "/", "/", "--ro-bind", stand_in, "/usr/bin/Xvfb",
                                   "--", self, filter});
    tc::test::Child copy(command, options);
    EXPECT_EQ(copy.wait_exit_code(300s), 0) << "the test failed where Xvfb is replaced by " << stand_in;
  }
}

// On a Wayland desktop the web processes get the empty display too: no
// WAYLAND_DISPLAY and no way to the compositor's socket, while the page
// still draws, scrolls and takes typing in the window. Each compositor
// shows its output as a window of the test's X display (their headless
// backends have no seat to click, scroll or type with). weston's socket is
// named wayland-0, the name the engine's launcher binds when none is given.
struct Compositor {
  const char* name;
  std::vector<std::string> command;
  std::map<std::string, std::string> environment;
  const char* config;  // written to <runtime>/config when not empty
  bool runs_as_root;   // false: it refuses to (sway does)
};

void pages_on_wayland(const Compositor& desktop) {
  tc::test::TempDir runtime;
  std::map<std::string, std::string> environment = desktop.environment;
  environment["XDG_RUNTIME_DIR"] = runtime.path().string();
  environment["PATH"] = "/usr/bin:/bin";
  environment["DISPLAY"] = std::getenv("DISPLAY");
  if (const char* cookie = std::getenv("XAUTHORITY")) environment["XAUTHORITY"] = cookie;
  std::vector<std::string> command = desktop.command;
  if (desktop.config[0] != '\0') {
    std::ofstream(runtime / "config") << desktop.config;
    command.push_back((runtime / "config").string());
  }
  tc::test::ChildOptions options;
  options.environment = environment;
  tc::test::Child compositor(command, options);
  std::string socket_name;
  ASSERT_TRUE(gui::wait_until([&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtime.path(), error))
      if (entry.is_socket(error) && entry.path().filename().string().rfind("wayland-", 0) == 0)
        socket_name = entry.path().filename().string();
    return !socket_name.empty();
  }, 60)) << desktop.name << " did not start";
  const auto socket = runtime.path() / socket_name;

  // It asks for more once it has run, been typed into and scrolled.
  tc::test::OneAppServer server(
      "<!doctype html><title>Wayland app</title>"
      "<body style='font-family: sans-serif; margin: 0'>"
      "<input id=box placeholder='Type here' style='position: fixed; left: 5%; top: 25%; "
      "width: 90%; height: 50%; font-size: 48px'>"
      "<div style='height: 6000px; background: linear-gradient(#fff, #36c)'>"
      "<h1 style='margin: 48px'>Wayland app</h1></div><script>"
      "fetch('/ran');"
      "addEventListener('scroll', () => fetch('/scrolled'), {once: true});"
      "box.addEventListener('input', () => fetch('/typed?' + box.value), {once: true});"
      "</script></body>");
  const std::string test_runtime = std::getenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", socket_name.c_str(), 1);
  auto child = tc::test::start_window_program(server.broker, server.session.path());
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_RUNTIME_DIR", test_runtime.c_str(), 1);
  // Input again each second until the page tells it arrived.
  const auto until_requested = [&](const std::string& path, const std::function<void()>& input) {
    auto next = std::chrono::steady_clock::now();
    return gui::wait_until([&] {
      if (std::chrono::steady_clock::now() >= next) {
        input();
        next += 1s;
      }
      return server.requested(path);
    }, 30);
  };
  const std::string shot = std::string("wayland-") + desktop.name;

  // The server list, drawn by the compositor into its window.
  std::optional<int> ended;
  ASSERT_TRUE(gui::wait_until([&] {
    ended = child->wait(std::chrono::milliseconds(0));
    return server.broker.count(Message::ListServers) >= 1 || ended.has_value();
  }, 60));
  ASSERT_FALSE(ended) << "the program ended on Wayland (exit status " << *ended << ")";
  std::optional<gui::TopWindow> window;
  gui::painted_client_window(window, 60);
  ASSERT_TRUE(window) << desktop.name << " shows no output window";
  const auto layout = tc::layout_window({window->width, window->height}, 96, 1, 1, false);
  const auto card = tc::card_rects(0, layout.columns, layout.server_list.width(), 0, 96).card;
  // Clicked again until the window takes it. The compositor takes its
  // pointer's place from the motion it sees over its window, and may have
  // missed where the pointer came in: the pointer leaves its window first.
  auto next_click = std::chrono::steady_clock::now();
  ASSERT_TRUE(gui::wait_until([&] {
    if (server.broker.count(Message::OpenServer) != 0) return true;
    if (std::chrono::steady_clock::now() >= next_click) {
      gui::move_pointer(window->x + window->width + 8, window->y + window->height + 8);
      std::this_thread::sleep_for(200ms);
      gui::click_at(window->x + layout.server_list.left + card.left + card.width() / 3,
                    window->y + layout.server_list.top + card.top + card.height() / 2);
      next_click += 2s;
    }
    return false;
  }, 30)) << "the card's click did not open the server; the window: "
          << gui::save_artifact(gui::grab(*window), shot + "-not-opened.png");
  ASSERT_TRUE(gui::wait_until([&] { return server.requested("ran"); }, 90))
      << "the page did not run; the window: " << gui::save_artifact(gui::grab(*window), shot + "-not-run.png");
  gui::wait_until([] { return false; }, 3);  // let the page paint
  gui::save_artifact(gui::grab(*window), shot + "-page.png");

  // Typing into the page's box and scrolling the page.
  const int page_x = window->x + layout.page.left + layout.page.width() / 2;
  const int page_y = window->y + layout.page.top + layout.page.height() / 2;
  gui::click_at(page_x, page_y);
  EXPECT_TRUE(until_requested("typed?h", [] { gui::press_key("h"); })) << "typing did not reach the page";
  EXPECT_TRUE(until_requested("scrolled", [&] { gui::click_at(page_x, page_y, 5); })) << "the page did not scroll";
  gui::wait_until([] { return false; }, 2);
  gui::save_artifact(gui::grab(*window), shot + "-typed-scrolled.png");

  const ProgramTree tree = program_tree(*child);
  ASSERT_NE(tree.program, 0);
  ASSERT_FALSE(tree.web_processes.empty());
  // The walk finds the socket where the window program has it. Started by
  // root, the program runs as an account that may not connect to root's
  // compositor: it was handed a connection, and has no socket at all.
  if (::geteuid() == 0) {
    for (const char* folder : {"/tmp", "/run"}) EXPECT_FALSE(sees_socket(tree.program, folder, socket)) << folder;
    EXPECT_EQ(tc::test::process_environment(tree.program).count("WAYLAND_SOCKET"), 1u);
  } else {
    EXPECT_TRUE(sees_socket(tree.program, "/tmp", socket));
  }
  for (const int web : tree.web_processes) {
    SCOPED_TRACE("web process " + std::to_string(web));
    ASSERT_TRUE(tc::test::exists_in_root_of(web, "/usr"));
    for (const char* folder : {"/tmp", "/run"}) EXPECT_FALSE(sees_socket(web, folder, socket)) << folder;
    const auto variables = tc::test::process_environment(web);
    EXPECT_EQ(variables.count("WAYLAND_DISPLAY"), 0u);
    ASSERT_EQ(variables.count("DISPLAY"), 1u);
    EXPECT_TRUE(tc::test::exists_in_root_of(web, x_socket_of(variables.at("DISPLAY"))));
  }
  child->close_job();
  compositor.kill(SIGTERM);
  compositor.wait(30s);
}

TEST(WebContentSandbox, OnWaylandWebProcessesGetNoCompositorSocket) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  gtk_init();
  const Compositor compositors[] = {
      {"weston",
       {"/usr/bin/weston", "--backend=x11-backend.so", "--use-pixman", "--width=1024", "--height=768",
        "--shell=kiosk-shell.so", "--socket=wayland-0", "--idle-time=0", "--no-config"},
       {},
       "",
       true},
      {"sway",
       {"/usr/bin/sway", "--config"},
       {{"WLR_BACKENDS", "x11"}, {"WLR_RENDERER", "pixman"}},
       "xwayland disable\noutput * resolution 1024x768 bg #336699 solid_color\ndefault_border none\n",
       false},
  };
  for (const Compositor& compositor : compositors) {
    SCOPED_TRACE(compositor.name);
    if (::access(compositor.command[0].c_str(), X_OK) != 0) {
      ADD_FAILURE() << compositor.name << " is not installed (scripts/bootstrap)";
      continue;
    }
    if (::geteuid() == 0 && !compositor.runs_as_root) {
      std::cout << compositor.name << " refuses to run as root: tried in the ordinary user's run alone\n";
      continue;
    }
    pages_on_wayland(compositor);
  }
}

}  // namespace
