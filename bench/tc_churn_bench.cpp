// Long use, measured: the real window (tovel-cove, the sandboxed
// tovel-cove-browser and its web processes, tovel-cove-ssh) driven through a
// few hundred cycles under a display. Each cycle opens the saved server from
// its card, opens tabs for an app on a Unix socket of the server and for a
// page that talks to its app over a WebSocket, closes every tab of the server
// (so the session ends), opens the server once more at once and closes it
// again, and then reads what each program holds: resident memory, open
// descriptors and threads, the processes left, and the files in the session,
// profile, staging, worker and runtime folders. It prints every
// figure against the first cycle after the warm-up, then the growth and the
// slope per hundred cycles. Run it as root under a display:
// `xvfb-run -a -s "-screen 0 1280x1024x24" build/<preset>/bin/tc_churn_bench [cycles] [warm-up cycles]`
// (200 and 10 by default); Ctrl+C ends it after the cycle under way.
#include "tc/window_layout.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/text.hpp"

namespace {

namespace gui = tc::test::gui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char server_name[] = "Churn";

// Ctrl+C (or a TERM) ends the run after the cycle under way, with the summary.
volatile std::sig_atomic_t stop_requested = 0;
extern "C" void request_stop(int) { stop_requested = 1; }
constexpr int websocket_messages = 20;

// ---------------------------------------------------------------- the server's web apps

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool receive_exactly(int fd, unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The apps of the server: on a loopback port the home page and a page whose
// script sends messages over a WebSocket and waits for each to come back; on
// a Unix socket a page of its own. It counts the connections it holds, so a
// tunnel that outlives its tab shows.
class ChurnApps {
 public:
  explicit ChurnApps(fs::path socket_path) : socket_path_(std::move(socket_path)) {
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (tcp_ < 0 || ::bind(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(tcp_, 64) != 0)
      throw std::runtime_error("the web app cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);

    unix_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    if (socket_path_.string().size() >= sizeof local.sun_path) throw std::runtime_error("socket path too long");
    std::snprintf(local.sun_path, sizeof local.sun_path, "%s", socket_path_.c_str());
    if (unix_ < 0 || ::bind(unix_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(unix_, 64) != 0)
      throw std::runtime_error("the socket app cannot listen");
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ChurnApps(const ChurnApps&) = delete;
  ChurnApps& operator=(const ChurnApps&) = delete;

  ~ChurnApps() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& connection : connections_) ::shutdown(connection.fd, SHUT_RDWR);
    }
    for (auto& connection : connections_) connection.thread.join();
    ::close(tcp_);
    ::close(unix_);
    ::close(stop_);
    ::unlink(socket_path_.c_str());
  }

  int port() const { return port_; }
  std::string home_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Connections of either app that are open now, and the WebSockets among them.
  int open_connections() const { return open_.load(); }
  int open_websockets() const { return websockets_.load(); }

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  void accept_loop() {
    for (;;) {
      pollfd fds[3] = {{stop_, POLLIN, 0}, {tcp_, POLLIN, 0}, {unix_, POLLIN, 0}};
      if (::poll(fds, 3, 1000) < 0) continue;
      if (fds[0].revents) return;
      reap();
      for (int i = 1; i < 3; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const bool on_socket = i == 2;
        std::lock_guard lock(mutex_);
        Connection& connection = connections_.emplace_back();
        connection.fd = client;
        ++open_;
        connection.thread = std::thread([this, client, on_socket, done = connection.done] {
          serve(client, on_socket);
          {
            std::lock_guard held(mutex_);
            for (auto& c : connections_)
              if (c.fd == client) c.fd = -1;
          }
          ::close(client);
          --open_;
          *done = true;
        });
      }
    }
  }

  void reap() {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (*it->done) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  static std::string page(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><title>" + title + "</title></head><body><h1>" + title + "</h1>" + body +
           "</body></html>";
  }

  // One request per connection (it closes after the answer), or a WebSocket.
  void serve(int client, bool on_socket) {
    std::string head;
    char buffer[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > 65536) return;
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t first = head.find(' ');
    const std::string target = head.substr(first + 1, head.find(' ', first + 1) - first - 1);
    const std::string fields = lowered(head);
    if (!on_socket && target == "/echo" && fields.find("upgrade: websocket") != std::string::npos) {
      websocket(client, head, fields);
      return;
    }
    std::string body;
    if (on_socket)
      body = page("Socket app", "<p>Served on a Unix socket of the server.</p>");
    else if (target == "/ws")
      body = page("WebSocket page",
                  "<p id=\"state\">connecting</p><script>\n"
                  "const ws = new WebSocket('ws://' + location.host + '/echo');\n"
                  "let n = 0;\n"
                  "const state = document.getElementById('state');\n"
                  "ws.onopen = () => { state.textContent = 'open'; ws.send('ping ' + n); };\n"
                  "ws.onmessage = (e) => {\n"
                  "  if (e.data !== 'ping ' + n) { document.title = 'WebSocket wrong'; return; }\n"
                  "  if (++n < " + std::to_string(websocket_messages) + ") ws.send('ping ' + n);\n"
                  "  else document.title = state.textContent = 'WebSocket echoed';\n"
                  "};\n"
                  "ws.onerror = () => { document.title = 'WebSocket failed'; };\n"
                  "</script>");
    else
      body = page("Churn home", "<p>The server's home page.</p>");
    send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
  }

  // Echoes text frames until the browser closes the socket.
  void websocket(int client, const std::string& head, const std::string& fields) {
    const std::size_t at = fields.find("sec-websocket-key:");
    if (at == std::string::npos) return;
    std::string key = head.substr(at + 18, head.find("\r\n", at) - at - 18);
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
    if (!send_all(client, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + base64(digest, sizeof digest) + "\r\n\r\n"))
      return;
    ++websockets_;
    struct Count {
      std::atomic<int>& count;
      ~Count() { --count; }
    } count{websockets_};
    for (;;) {
      unsigned char header[2];
      if (!receive_exactly(client, header, 2)) return;
      const int opcode = header[0] & 0x0f;
      std::uint64_t length = header[1] & 0x7f;
      if (length >= 126) {
        unsigned char extended[8];
        const std::size_t size = length == 126 ? 2 : 8;
        if (!receive_exactly(client, extended, size)) return;
        length = 0;
        for (std::size_t i = 0; i < size; ++i) length = length << 8 | extended[i];
      }
      if (length > 1 << 20) return;
      unsigned char mask[4] = {0, 0, 0, 0};
      if ((header[1] & 0x80) && !receive_exactly(client, mask, 4)) return;
      std::string payload(static_cast<std::size_t>(length), '\0');
      if (length && !receive_exactly(client, reinterpret_cast<unsigned char*>(payload.data()), payload.size())) return;
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      const int reply_opcode = opcode == 0x9 ? 0xA : opcode;
      if (opcode == 0xA) continue;
      std::string frame(1, static_cast<char>(0x80 | reply_opcode));
      if (payload.size() < 126) {
        frame.push_back(static_cast<char>(payload.size()));
      } else {
        frame.push_back(126);
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xff));
      }
      frame += payload;
      if (!send_all(client, frame) || opcode == 0x8) return;
    }
  }

  fs::path socket_path_;
  int tcp_ = -1, unix_ = -1, stop_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Connection> connections_;
  std::atomic<int> open_{0};
  std::atomic<int> websockets_{0};
};

// The sshd fixture as the saved server "Churn", signed in to as the
// key-only test account: its home page is the loopback app, its own socket
// app is on its allowlist, and the remote helper installs into a runtime
// folder of its own, so what it leaves is counted.
class ChurnServer {
 public:
  ChurnServer() : account_(account()), apps_(prepare(remote_, account_) / "app.sock"), sshd_(options(remote_)) {
    const auto config = remote_ / "config" / "tovelssh";
    std::ofstream(config / "homepage") << apps_.home_url() << "\n";
    std::ofstream(config / "http-unix.allow") << socket_path().string() << "\n";
    for (const auto& path : {config / "homepage", config / "http-unix.allow", socket_path()})
      if (::chown(path.c_str(), account_.uid, account_.gid) != 0)
        throw std::runtime_error("cannot hand " + path.string() + " to the test account");
    tc::Server server;
    server.name = server_name;
    server.host = sshd_.host();
    server.port = sshd_.port();
    server.user = account_.name;
    server.key_path = sshd_.client_key().string();
    server.host_key = sshd_.host_key_fingerprint("ecdsa");
    const auto settings = tc::app_data_directory();
    fs::create_directories(settings);
    const auto lock = tc::lock_server_settings(settings);
    tc::save_servers(settings / "servers.txt", {server});
  }

  fs::path socket_path() const { return remote_ / "app.sock"; }
  fs::path remote_runtime() const { return remote_ / "run"; }
  const ChurnApps& apps() const { return apps_; }
  const tc::test::SshServer& sshd() const { return sshd_; }

 private:
  struct Account {
    std::string name;
    uid_t uid;
    gid_t gid;
  };

  static Account account() {
    if (!tc::test::have_test_users()) throw std::runtime_error("the test accounts are missing (scripts/test-users)");
    const passwd* found = ::getpwnam(tc::test::test_user(2).name.c_str());
    if (!found) throw std::runtime_error("the test account is missing");
    return {found->pw_name, found->pw_uid, found->pw_gid};
  }

  // The account's folders: readable on the way, its own below.
  static const fs::path& prepare(const tc::test::TempDir& remote, const Account& owner) {
    ::chmod(remote.path().c_str(), 0755);
    for (const auto& folder : {remote / "config", remote / "config" / "tovelssh", remote / "run"}) {
      fs::create_directories(folder);
      if (::chown(folder.c_str(), owner.uid, owner.gid) != 0)
        throw std::runtime_error("cannot hand " + folder.string() + " to the test account");
    }
    ::chmod((remote / "run").c_str(), 0700);
    return remote.path();
  }

  static tc::test::SshServerOptions options(const tc::test::TempDir& remote) {
    tc::test::SshServerOptions options;
    options.config = {"SetEnv XDG_CONFIG_HOME=" + (remote / "config").string() +
                      " XDG_RUNTIME_DIR=" + (remote / "run").string()};
    return options;
  }

  tc::test::TempDir remote_;
  Account account_;
  ChurnApps apps_;
  tc::test::SshServer sshd_;
};

// ---------------------------------------------------------------- what the programs hold

struct Holding {
  int processes = 0;
  int zombies = 0;
  long rss_kib = 0;
  long fds = 0;
  long threads = 0;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long status_field(const std::string& status, const std::string& name) {
  const std::size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::atol(status.c_str() + at + name.size() + 2);
}

// The process's short name as the kernel keeps it (15 bytes at most).
std::string command_name(pid_t pid) {
  std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void add_process(Holding& holding, pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const std::string status = read_text(proc / "status");
  if (status.empty()) return;
  ++holding.processes;
  if (status.find("\nState:\tZ") != std::string::npos) ++holding.zombies;
  holding.rss_kib += status_field(status, "VmRSS");
  holding.threads += status_field(status, "Threads");
  std::error_code error;
  for (fs::directory_iterator it(proc / "fd", error), end; !error && it != end; it.increment(error)) ++holding.fds;
}

// When the process started, in clock ticks after boot; 0 when it is gone.
unsigned long long start_ticks(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  // The start time is the 22nd field; the state (the 3rd) comes first here.
  for (int index = 3; index < 22 && fields >> field; ++index) {
  }
  unsigned long long ticks = 0;
  fields >> ticks;
  return ticks;
}

// The programs below the broker, by kind. The broker keeps one SSH worker
// waiting for the next session, started after every other: the newest is
// that "spare ssh worker".
std::map<std::string, Holding> holdings(pid_t broker) {
  std::map<std::string, Holding> out;
  add_process(out["broker"], broker);
  std::vector<std::pair<unsigned long long, pid_t>> workers;
  for (pid_t pid : tc::test::descendants_of(broker)) {
    const std::string name = command_name(pid);
    std::string kind = "other";
    if (name.rfind("tovel-cove-brow", 0) == 0) kind = "window";
    else if (name == "tovel-cove-ssh") {
      workers.emplace_back(start_ticks(pid), pid);
      continue;
    } else if (name.rfind("WebKitWebProc", 0) == 0) kind = "web process";
    else if (name.rfind("WebKitNetwork", 0) == 0) kind = "network process";
    else if (name == "bwrap") kind = "bwrap";
    add_process(out[kind], pid);
  }
  std::sort(workers.begin(), workers.end());
  for (std::size_t i = 0; i < workers.size(); ++i)
    add_process(out[i + 1 == workers.size() ? "spare ssh worker" : "ssh worker"], workers[i].second);
  return out;
}

Holding server_side(const tc::test::SshServer& sshd) {
  Holding holding;
  for (pid_t pid : tc::test::descendants_of(sshd.pid())) add_process(holding, pid);
  return holding;
}

// Entries (files and folders) below a folder; 0 when it is missing.
long entries_below(const fs::path& folder) {
  long count = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error))
    ++count;
  return count;
}

// ---------------------------------------------------------------- driving the window

Display* keyboard_display() {
  static Display* display = XOpenDisplay(nullptr);
  return display;
}

// Types text into the focused field, with Shift where the keyboard needs it.
void type_text(const std::string& text) {
  static const std::map<char, const char*> names = {{'/', "slash"},   {':', "colon"}, {'.', "period"},
                                                    {'%', "percent"}, {'+', "plus"},  {'-', "minus"},
                                                    {'_', "underscore"}};
  Display* display = keyboard_display();
  for (const char c : text) {
    const auto named = names.find(c);
    const std::string name = named != names.end() ? named->second : std::string(1, c);
    const KeySym symbol = XStringToKeysym(name.c_str());
    const KeyCode code = XKeysymToKeycode(display, symbol);
    const bool shift = XkbKeycodeToKeysym(display, code, 0, 0) != symbol;
    gui::press_key(name.c_str(), false, shift);
  }
}

std::string titled(const std::string& page) { return page + " \u2014 " + server_name + " \u2014 Tovel Cove"; }
const std::string list_title = "Servers \u2014 Tovel Cove";

// Lets the loop and the other programs run for a while.
void pause(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  gui::wait_until([&] { return std::chrono::steady_clock::now() >= until; }, 60);
}

class WindowDriver {
 public:
  explicit WindowDriver(gui::TopWindow window) : window_(window) {}

  std::string title() const { return gui::window_title(window_.id); }
  bool wait_for_title(const std::string& title, int seconds = 90) const {
    return gui::wait_until([&] { return this->title() == title; }, seconds);
  }
  void expect_title(const std::string& title, const char* step) const {
    if (!wait_for_title(title))
      throw std::runtime_error(std::string(step) + ": the title is \u201c" + this->title() + "\u201d; the window: " +
                               gui::save_artifact(gui::grab(window_), "churn-bench-stuck.png"));
  }
  void click_card() const {
    const int dpi = 96;
    const auto layout = tc::layout_window({window_.width, window_.height}, dpi, 1, 1, false);
    const auto card = tc::card_rects(0, layout.columns, layout.server_list.width(), 0, dpi).card;
    gui::click_at(window_.x + layout.server_list.left + card.left + card.width() / 3,
                  window_.y + layout.server_list.top + card.top + card.height() / 2);
  }
  // Duplicates the first tab (the home page) and opens the address in the copy.
  void open_in_new_tab(const std::string& address) const {
    gui::press_key("1", true);
    pause(100ms);
    gui::press_key("k", true, true);
    pause(300ms);
    gui::press_key("l", true);
    pause(100ms);
    gui::press_key("a", true);
    type_text(address);
    gui::press_key("Return");
  }
  // Opens a list tab to stay, then closes the server's tabs (the first ones).
  void close_server_tabs(int count) const {
    gui::press_key("t", true);
    gui::press_key("1", true);
    for (int tab = 0; tab < count; ++tab) gui::press_key("w", true);
    expect_title(list_title, "closing the server's tabs");
  }
  // The window as it shows now, under the build folder's test artifacts.
  // The title changes before the page paints: the picture waits a little.
  void keep_picture(const std::string& name) const {
    pause(1500ms);
    gui::save_artifact(gui::grab(window_), name);
  }
  void close_window() const { gui::click_at(window_.x + window_.width - 23, window_.y + 20); }
  const gui::TopWindow& where() const { return window_; }

 private:
  gui::TopWindow window_;
};


// ---------------------------------------------------------------- figures

struct Sample {
  std::map<std::string, long> values;  // name -> value
};

class Table {
 public:
  void add(int cycle, Sample sample) { rows_.emplace_back(cycle, std::move(sample)); }

  // The names in a fixed order: the first sample's, then any that came later.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [cycle, sample] : rows_)
      for (const auto& [name, value] : sample.values)
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    return out;
  }

  // One line per cycle: the chief figures, against the reference once it is there.
  void print_row(int warm_up) const {
    static const std::pair<const char*, const char*> columns[] = {
        {"broker", nullptr},           {"rss", "broker rss KiB"},        {"fd", "broker fds"},
        {"thr", "broker threads"},     {"| window", nullptr},            {"rss", "window rss KiB"},
        {"fd", "window fds"},          {"thr", "window threads"},        {"| worker", nullptr},
        {"rss", "open: ssh worker rss KiB"}, {"fd", "open: ssh worker fds"}, {"thr", "open: ssh worker threads"},
        {"| left: engine", "engine processes"}, {"workers", "ssh worker processes"},
        {"spare", "spare ssh worker processes"}, {"srv", "server processes"},
        {"conn", "app connections"},   {"| files: ses", "files: sessions"}, {"prof", "files: profiles"},
        {"stag", "files: staging"},    {"work", "files: workers"},        {"run", "files: runtime"},
        {"srv", "files: server runtime"}};
    const auto& [cycle, sample] = rows_.back();
    const Sample* reference = this->reference(warm_up);
    std::printf("cycle %4d ", cycle);
    for (const auto& [label, name] : columns) {
      if (!name) {
        std::printf(" %s", label);
        continue;
      }
      const long value = value_of(sample, name);
      if (reference)
        std::printf(" %s %+ld", label, value - value_of(*reference, name));
      else
        std::printf(" %s %ld", label, value);
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  // Against the first cycle after the warm-up: the last value, the growth,
  // the slope of a straight line through every cycle since, per 100 cycles,
  // and the highest value seen.
  void print_summary(int warm_up) const {
    const Sample* reference = this->reference(warm_up);
    if (!reference) {
      std::printf("No cycle after the warm-up: nothing to compare.\n");
      return;
    }
    std::printf("\n%-36s %12s %12s %12s %14s %12s\n", "figure", "first", "last", "growth", "slope/100 cyc",
                "highest");
    for (const auto& name : names()) {
      double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
      long highest = 0;
      for (const auto& [cycle, sample] : rows_) {
        if (cycle <= warm_up) continue;
        const double x = cycle, y = static_cast<double>(value_of(sample, name));
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        highest = std::max(highest, value_of(sample, name));
      }
      const double slope = n > 1 && n * sxx - sx * sx != 0 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0;
      const long first = value_of(*reference, name), last = value_of(rows_.back().second, name);
      std::printf("%-36s %12ld %12ld %+12ld %+14.1f %12ld\n", name.c_str(), first, last, last - first, slope * 100,
                  highest);
    }
  }

 private:
  static long value_of(const Sample& sample, const std::string& name) {
    const auto found = sample.values.find(name);
    return found == sample.values.end() ? 0 : found->second;
  }
  const Sample* reference(int warm_up) const {
    for (const auto& [cycle, sample] : rows_)
      if (cycle == warm_up + 1) return &sample;
    return nullptr;
  }

  std::vector<std::pair<int, Sample>> rows_;
};

void put_holding(Sample& sample, const std::string& kind, const Holding& holding, bool counts) {
  if (counts) sample.values[kind + " processes"] = holding.processes;
  if (holding.zombies || counts) sample.values[kind + " zombies"] = holding.zombies;
  sample.values[kind + " rss KiB"] = holding.rss_kib;
  sample.values[kind + " fds"] = holding.fds;
  sample.values[kind + " threads"] = holding.threads;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int warm_up = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;
  if (!gui::prepare_environment()) {
    std::fprintf(stderr, "No display: run it under xvfb-run -a.\n");
    return 1;
  }
  gtk_init();
  if (!keyboard_display()) {
    std::fprintf(stderr, "Cannot open the display.\n");
    return 1;
  }
  try {
    const ChurnServer server;
    const fs::path data = tc::app_data_directory();
    const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path cache = std::getenv("XDG_CACHE_HOME");
    const std::string socket_address = "http+unix://" + tc::percent_encode(server.socket_path().string()) + "/";
    const std::string websocket_address = "http://127.0.0.1:" + std::to_string(server.apps().port()) + "/ws";

    tc::test::Child broker({TC_BROKER_PROGRAM});
    std::optional<gui::TopWindow> found;
    if (!gui::wait_until([&] {
          found = gui::find_client_window();
          return found && gui::window_title(found->id) == list_title;
        }, 90))
      throw std::runtime_error("the window with the server list did not appear");
    const WindowDriver window(*found);
    pause(1s);  // let the cards paint
    std::printf("%d cycles, the first %d a warm-up; figures after the warm-up are growth against cycle %d.\n",
                cycles, warm_up, warm_up + 1);

    Table table;
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    for (int cycle = 1; cycle <= cycles && !stop_requested; ++cycle) {
      // Open the server, then a tab for the socket app and one for the WebSocket page.
      window.click_card();
      window.expect_title(titled("Churn home"), "opening the server");
      if (cycle == 1) window.keep_picture("churn-bench-home.png");
      window.open_in_new_tab(socket_address);
      window.expect_title(titled("Socket app"), "opening the socket app");
      if (cycle == 1) window.keep_picture("churn-bench-socket-app.png");
      window.open_in_new_tab(websocket_address);
      window.expect_title(titled("WebSocket echoed"), "the WebSocket page");
      if (cycle == 1) window.keep_picture("churn-bench-websocket.png");

      // What the session's worker holds with the three tabs open, once the
      // next session's spare waits beside it.
      Sample sample;
      tc::test::wait_until([&] { return holdings(broker.pid()).count("ssh worker") != 0; }, 30s, 50ms);
      const auto busy = holdings(broker.pid());
      if (const auto worker = busy.find("ssh worker"); worker != busy.end())
        put_holding(sample, "open: ssh worker", worker->second, true);
      sample.values["open: app websockets"] = server.apps().open_websockets();

      // A list tab to stay, then every tab of the server closes: the session
      // ends, and with it the worker, the engine's processes and the app's
      // connections (each waited for, within limits: what stays is counted).
      window.close_server_tabs(3);
      // And once more at once, as one does who closed too much: the server
      // opens again while its session is still ending.
      window.click_card();
      window.expect_title(titled("Churn home"), "opening the server again at once");
      window.close_server_tabs(1);
      tc::test::wait_until(
          [&] {
            const auto now = holdings(broker.pid());
            // The one worker left is the next session's spare, made a few seconds after the last start.
            return now.find("ssh worker") == now.end() && now.count("spare ssh worker") != 0 &&
                   now.find("web process") == now.end() &&
                   now.find("network process") == now.end() && server.apps().open_connections() == 0 &&
                   server_side(server.sshd()).processes == 0;
          },
          30s, 50ms);
      pause(500ms);  // what the programs free after their peers left

      long engine = 0;
      for (const auto& [kind, holding] : holdings(broker.pid())) {
        put_holding(sample, kind, holding, kind != "broker" && kind != "window");
        if (kind == "web process" || kind == "network process") engine += holding.processes;
      }
      sample.values["engine processes"] = engine;
      sample.values["app connections"] = server.apps().open_connections();
      sample.values["app websockets"] = server.apps().open_websockets();
      sample.values["server processes"] = server_side(server.sshd()).processes;
      sample.values["files: sessions"] = entries_below(data / "Sessions");
      sample.values["files: profiles"] = entries_below(data / "Profiles") + entries_below(data / "ProfileLocks");
      long staging = 0;
      std::error_code error;
      for (fs::directory_iterator it(data / "Sessions", error), end; !error && it != end; it.increment(error))
        staging += entries_below(it->path() / "Downloads");
      sample.values["files: staging"] = staging;
      sample.values["files: workers"] = entries_below(data / "Workers");
      sample.values["files: settings (all)"] = entries_below(data);
      sample.values["files: runtime"] = entries_below(runtime);
      sample.values["files: cache"] = entries_below(cache);
      sample.values["files: server runtime"] = entries_below(server.remote_runtime());
      table.add(cycle, std::move(sample));
      table.print_row(warm_up);
    }

    std::printf("\nAfter each session closed (every tab of the server closed); \"open:\" while its three tabs were open.");
    table.print_summary(warm_up);

    window.close_window();
    if (!broker.wait(60s)) throw std::runtime_error("the program did not end");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
