// What the benchmarks that drive the real window share: the web apps of the
// test server (a home page and a WebSocket page on a loopback port, a page on
// a Unix socket), the sshd fixture saved as the program's one server, and
// the window driven through its keys and its server card.
#pragma once

// Before X11's headers, whose macros take some of its names.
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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"

namespace bench {

namespace gui = tc::test::gui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int websocket_messages = 20;

// ---------------------------------------------------------------- the server's web apps

inline std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

inline std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

inline bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool receive_exactly(int fd, unsigned char* out, std::size_t size) {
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
// tunnel that outlives its tab shows. With `numbered` each page's title ends
// in the number of its load (" #N"), so that a tab that loads the same page
// as another can be told apart by its title.
class ServerApps {
 public:
  ServerApps(fs::path socket_path, std::string home_title, bool numbered)
      : socket_path_(std::move(socket_path)), home_title_(std::move(home_title)), numbered_(numbered) {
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

  ServerApps(const ServerApps&) = delete;
  ServerApps& operator=(const ServerApps&) = delete;

  ~ServerApps() {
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
    const std::string mark = numbered_ ? " #" + std::to_string(++loads_) : std::string();
    std::string body;
    if (on_socket)
      body = page("Socket app" + mark, "<p>Served on a Unix socket of the server.</p>");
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
                  "  else document.title = state.textContent = 'WebSocket echoed" + mark + "';\n"
                  "};\n"
                  "ws.onerror = () => { document.title = 'WebSocket failed'; };\n"
                  "</script>");
    else
      body = page(home_title_, "<p>The server's home page.</p>");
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
  std::string home_title_;
  bool numbered_;
  std::atomic<long> loads_{0};
  int tcp_ = -1, unix_ = -1, stop_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Connection> connections_;
  std::atomic<int> open_{0};
  std::atomic<int> websockets_{0};
};

// The sshd fixture as the one saved server, signed in to as the key-only
// test account: its home page is the loopback app's (or the one given), its
// own socket app is on its allowlist, and the remote helper installs into a
// runtime folder of its own, so what it leaves is counted.
class SavedAppServer {
 public:
  explicit SavedAppServer(const std::string& name, const std::string& home_page = {}, bool numbered = false)
      : account_(account()),
        apps_(prepare(remote_, account_) / "app.sock", name + " home", numbered),
        sshd_(options(remote_)) {
    const auto config = remote_ / "config" / "tovelssh";
    set_home_page(home_page.empty() ? apps_.home_url() : home_page);
    std::ofstream(config / "http-unix.allow") << socket_path().string() << "\n";
    for (const auto& path : {config / "homepage", config / "http-unix.allow", socket_path()})
      if (::chown(path.c_str(), account_.uid, account_.gid) != 0)
        throw std::runtime_error("cannot hand " + path.string() + " to the test account");
    tc::Server server;
    server.name = name;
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

  // The server's home page from the next connection on.
  void set_home_page(const std::string& url) const {
    const auto file = remote_ / "config" / "tovelssh" / "homepage";
    std::ofstream out(file, std::ios::trunc);
    out << url << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
  }

  fs::path socket_path() const { return remote_ / "app.sock"; }
  fs::path remote_runtime() const { return remote_ / "run"; }
  const std::string& account_name() const { return account_.name; }
  const ServerApps& apps() const { return apps_; }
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
  ServerApps apps_;
  tc::test::SshServer sshd_;
};

// ---------------------------------------------------------------- driving the window

inline Display* keyboard_display() {
  static Display* display = XOpenDisplay(nullptr);
  return display;
}

// Types text into the focused field, with Shift where the keyboard needs it.
inline void type_text(const std::string& text) {
  static const std::map<char, const char*> names = {{'/', "slash"},   {':', "colon"}, {'.', "period"},
                                                    {'%', "percent"}, {'+', "plus"},  {'-', "minus"},
                                                    {'_', "underscore"}, {'?', "question"}, {'=', "equal"}};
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

inline const std::string list_title = "Servers \u2014 Tovel Cove";

// Lets the loop and the other programs run for a while.
inline void pause(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  gui::wait_until([&] { return std::chrono::steady_clock::now() >= until; }, 60);
}

// The window of the running program, with the saved server `server_name`.
// `stuck_picture` names the picture kept when a step does not come about.
class WindowDriver {
 public:
  WindowDriver(gui::TopWindow window, std::string server_name, std::string stuck_picture)
      : window_(window), server_name_(std::move(server_name)), stuck_picture_(std::move(stuck_picture)) {}

  // The window's title while a page of the server with this title is shown.
  std::string titled(const std::string& page) const {
    return page + " \u2014 " + server_name_ + " \u2014 Tovel Cove";
  }
  std::string title() const { return gui::window_title(window_.id); }
  bool wait_for_title(const std::string& title, int seconds = 90) const {
    return gui::wait_until([&] { return this->title() == title; }, seconds);
  }
  void expect_title(const std::string& title, const char* step) const {
    expect([&](const std::string& now) { return now == title; }, step);
  }
  // Waits for a title that the test accepts; returns it.
  std::string expect(const std::function<bool(const std::string&)>& accepted, const char* step,
                     int seconds = 90) const {
    std::string now;
    if (!gui::wait_until([&] { return accepted(now = title()); }, seconds))
      throw std::runtime_error(std::string(step) + ": the title is \u201c" + now + "\u201d; the window: " +
                               gui::save_artifact(gui::grab(window_), stuck_picture_));
    return now;
  }
  // Clicks the server's card in the list shown, with this many tabs in the window.
  void click_card(int tab_count = 1) const {
    const int dpi = 96;
    const auto layout = tc::layout_window({window_.width, window_.height}, dpi, tab_count, 1, false);
    const auto card = tc::card_rects(0, layout.columns, layout.server_list.width(), 0, dpi).card;
    gui::click_at(window_.x + layout.server_list.left + card.left + card.width() / 3,
                  window_.y + layout.server_list.top + card.top + card.height() / 2);
  }
  // Shows the tab at this place, counted from 1 (Ctrl+1 to Ctrl+8, then Ctrl+Tab).
  void select_tab(int number) const {
    gui::press_key(std::to_string(std::min(number, 8)).c_str(), true);
    for (int tab = 8; tab < number; ++tab) gui::press_key("Tab", true);
    pause(100ms);
  }
  // A copy of the tab at this place, shown: it loads the page that tab shows.
  void duplicate_tab(int number) const {
    select_tab(number);
    gui::press_key("k", true, true);
  }
  // Opens the address in the tab shown.
  void go_to(const std::string& address) const {
    gui::press_key("l", true);
    pause(100ms);
    gui::press_key("a", true);
    type_text(address);
    gui::press_key("Return");
  }
  // Duplicates the first tab (the home page) and opens the address in the copy.
  void open_in_new_tab(const std::string& address) const {
    duplicate_tab(1);
    pause(300ms);
    go_to(address);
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
  std::string server_name_;
  std::string stuck_picture_;
};

// ---------------------------------------------------------------- the programs

// The process's short name as the kernel keeps it (15 bytes at most).
inline std::string command_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// When the process started, in clock ticks after boot; 0 when it is gone.
inline unsigned long long start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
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

}  // namespace bench
