// A real server session for page tests under a display: the SSH worker
// started the way the broker starts it (the test plays the broker), the
// session as a page sees it, a small web app that answers by path, and
// screenshots kept as artifacts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tc/browser.hpp"
#include "tc/channel.hpp"
#include "tc/sandbox.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"
#include "tc/ui.hpp"

namespace tc::test {

using namespace std::chrono_literals;
using tc::Message;

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The address leaves the port at 0, so the kernel picks a free one, and getsockname reads it back
// into port. The caller owns the returned descriptor; RoutedWebApp takes it over and closes it.
inline int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A tiny HTTP server: answers each request by path and logs the paths.
class RoutedWebApp {
 public:
  using Pages = std::map<std::string, std::string>;  // path -> whole response
  RoutedWebApp(int listener, Pages pages) : listener_(listener), pages_(std::move(pages)) {
    // Started in the body rather than the initializer list: mutex_ and paths_ are declared after
    // thread_ and must exist before serve() uses them.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes the blocked accept4, which fails and ends serve(). The
  // descriptor is closed only after the join, so its number cannot be reused while the thread
  // still reads it. A client that is still connected holds up the join until it closes.
  ~RoutedWebApp() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::vector<std::string> paths() const {
    // The server thread appends while the test reads, so the caller gets a copy made under the
    // lock.
    std::lock_guard lock(mutex_);
    return paths_;
  }
  // Builds a whole response for Pages. Each header line in extra must end with its own CRLF, as in
  // "X-Test: 1\r\n", because the Connection header follows directly.
  static std::string response(int status, const std::string& type, const std::string& body,
                              const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Unauthorized") +
           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "Connection: close\r\n\r\n" + body;
  }

 private:
  // Serves one connection at a time, one request on each, until accept4 fails.
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string head;
      char buffer[2048];
      // The head may arrive in pieces, so it is gathered until the blank line. A client that
      // closes early leaves it incomplete, and it is still logged and answered.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      const auto first_space = head.find(' ');
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so 10 - 3 - 1 = 6 characters from
      // index 4 give "/a?b=1". The query is part of the key looked up in pages_. A head without a
      // space gives an empty path.
      const std::string path = first_space == std::string::npos
                                   ? std::string()
                                   : head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
      {
        // Logged before the reply is sent, so a client that has its answer will find its path in
        // paths().
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
      }
      const auto page = pages_.find(path);
      const std::string reply =
          page != pages_.end() ? page->second : response(404, "text/plain", "not here");
      // Without MSG_NOSIGNAL a client that has already gone would raise SIGPIPE and end the test
      // process.
      [[maybe_unused]] const ssize_t sent = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(client, SHUT_WR);
      // Drains until the client closes: closing with unread input can reset the connection and
      // lose the end of the reply.
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(client);
    }
  }
  int listener_;
  Pages pages_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

// Created on first use and shared by all the workers this test process starts.
inline const tc::SandboxIdentity& run_identity() {
  static const tc::SandboxIdentity identity = tc::create_sandbox_identity();
  return identity;
}

// The broker's side of the SSH worker.
class SessionWorker {
 public:
  SessionWorker() {
    // The worker learns its two descriptor numbers as text arguments, and the same numbers go in
    // the descriptor list. Its end is dropped only after the start, which still needs them.
    auto [parent, child_end] = tc::create_private_channels();
    child_ = tc::start_sandbox_process(run_identity(), true, TC_SSH_WORKER_PROGRAM,
                                       {std::to_string(child_end->read), std::to_string(child_end->write)},
                                       session_.path(), {child_end->read, child_end->write}, true);
    child_end.reset();
    channel_ = std::move(parent);
  }
  ~SessionWorker() {
    // Writing fails if the worker has already ended, and an exception must not leave a destructor.
    // The wait then gives the worker up to 30 seconds to finish.
    try {
      tc::write_packet(*channel_, tc::Packet{tc::kind_of(Message::Close), 0, {}});
    } catch (const std::exception&) {
    }
    (void)child_->wait(30s);
  }
  void send(Message kind, std::vector<std::string> fields) {
    // The start-up goes with a listener on 127.0.0.1 for the proxy, as the
    // broker sends it: the worker binds nothing itself.
    const tc::UniqueFd listener = kind == Message::Startup ? tc::make_loopback_listener() : tc::UniqueFd();
    tc::write_packet_with_descriptor(*channel_, tc::Packet{tc::kind_of(kind), 0, std::move(fields)}, listener.get());
  }
  // Packets of other kinds are read and thrown away, so expect them in the order they arrive.
  // Failed throws with its first field, unless Failed is itself the wanted kind, which is checked
  // first.
  tc::Packet expect(Message wanted) {
    for (;;) {
      pollfd watch{channel_->read, POLLIN, 0};
      // The 60 seconds apply to each packet, not to the whole wait. A timeout and a poll error
      // both end here.
      if (::poll(&watch, 1, 60000) <= 0) throw std::runtime_error("the worker went quiet");
      tc::Packet packet = tc::read_packet(*channel_);
      if (packet.kind == tc::kind_of(wanted)) return packet;
      if (packet.kind == tc::kind_of(Message::Failed))
        throw std::runtime_error("worker failed: " + (packet.parts.empty() ? std::string() : packet.parts[0]));
    }
  }

 private:
  // Declared first so that it is destroyed last, after the channel and the child process object.
  tc::test::TempDir session_;
  std::unique_ptr<tc::Endpoint> channel_;
  std::unique_ptr<tc::ChildProcess> child_;
};

// The session as the client window's connection holds it after Ready.
class PageSession final : public tc::BrowserConnection {
 public:
  PageSession(int proxy_port, const tc::Packet& ready, std::filesystem::path folder, std::string user, std::string home)
      : port_(proxy_port), folder_(std::move(folder)), user_(std::move(user)), home_(std::move(home)) {
    // Ready carries the proxy's user, password and challenge in fields 1 to 3; at() throws if a
    // field is absent.
    credentials_.user = tc::SecretString(std::string_view(ready.parts.at(1)));
    credentials_.password = tc::SecretString(std::string_view(ready.parts.at(2)));
    credentials_.challenge = ready.parts.at(3);
  }
  std::string session_id() const override { return "session-1"; }
  int proxy_port() const override { return port_; }
  const tc::SessionProxyCredentials* credentials() const override { return &credentials_; }
  std::filesystem::path profile_folder() const override { return folder_; }
  std::string user_name() const override { return user_; }
  std::string home_page() const override { return ""; }
  bool closing() const override { return false; }
  const tc::EndpointRecords* endpoint_records() const override { return nullptr; }
  void resolve(const tc::Address& address, Done done) override { done(address, {}); }
  void home(Done done, bool) override {
    // Posted, so home() returns before done runs. The lambda holds copies and does not need this
    // session to live on.
    tc::post_to_ui([done, home = home_] { done({home, ""}, ""); });
  }

 private:
  int port_;
  tc::SessionProxyCredentials credentials_;
  std::filesystem::path folder_;
  std::string user_, home_;
};

// Keeps what the window shows as an artifact, once it draws something.
inline tc::ui::Image keep_screenshot(tc::ui::Window& window, const std::string& name) {
  tc::ui::Image shot;
  EXPECT_TRUE(tc::test::gui::wait_until([&] {
    shot = window.capture();
    return !shot.empty() && tc::test::gui::has_content(shot);
  }))
      << name;
  // After a timeout the last picture is still kept, even if it shows no content, and the test goes
  // on with a recorded failure.
  if (!shot.empty()) tc::test::gui::save_artifact(shot, name);
  return shot;
}

// A window showing one page of the server "Fixture", sized with the window,
// as a client window's tab shows it.
struct PageWindow {
  // Declared before page, so the page reference is released before the window when the struct is
  // destroyed.
  std::unique_ptr<tc::ui::Window> window;
  std::shared_ptr<tc::Browser> page;
};
inline PageWindow open_page_window(const std::string& title, tc::ui::Size size) {
  tc::ui::WindowOptions options;
  options.title = title;
  options.size = size;
  PageWindow shown{tc::ui_backend().create_window(options), nullptr};
  tc::apply_window_theme(*shown.window);
  tc::Server server;
  server.name = "Fixture";
  shown.page = tc::Browser::open(server, true, shown.window->root());
  shown.page->window->set_bounds(shown.window->root().local_bounds());
  // The window stores the resize handler, and a shared pointer in it would keep the page alive as
  // long as the window. With the weak one, a resize after the page is gone does nothing.
  std::weak_ptr<tc::Browser> weak = shown.page;
  shown.window->set_on_resize([weak](tc::ui::Size client) {
    if (auto page = weak.lock(); page && page->window) page->window->set_bounds({0, 0, client.width, client.height});
  });
  shown.window->show();
  shown.page->begin_transition();  // as the client window does when the page takes its tab
  return shown;
}

// Closes the page and its window, then ends the UI.
inline void close_page_window(std::shared_ptr<tc::Browser>& page, std::unique_ptr<tc::ui::Window>& window) {
  // Both pointers must be set on entry. The page leaves the window before the window closes, and
  // settling lets pending events run before the UI ends. Afterwards page is null, while the caller
  // still owns the closed window object.
  page->destroy_window();
  page.reset();
  window->close();
  tc::test::gui::settle();
  tc::shutdown_ui();
}

}  // namespace tc::test
