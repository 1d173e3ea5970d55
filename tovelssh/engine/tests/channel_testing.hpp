// Helpers for tests of channels, relays and commands against the real sshd:
// a connected pool, the reactor of its live session, relays opened and
// attached the way the proxies do it, the sshd processes of one connection,
// and small servers on the server's side (TCP and Unix sockets).
#ifndef TOVELSSH_CHANNEL_TESTING_HPP
#define TOVELSSH_CHANNEL_TESTING_HPP

#include "channels/relay.h"
#include "channels/relay_record.hpp"
#include "runtime/pool_record.hpp"
#include "session/reactor.h"
#include "session_testing.hpp"
#include "tc/test/sshd.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/un.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace channel_testing {

using engine_testing::run_on;

inline session_testing::Settings key_login(const tc::test::SshServer& server) {
  session_testing::Settings s;
  s.port = server.port();
  s.private_key = session_testing::read_file(server.client_key());
  s.pin = server.host_key_fingerprint("ecdsa");
  return s;
}

// The live session of the pool: its reactor and handle (reactor NULL when
// there is none).
struct Live {
  SSHReactor* reactor = nullptr;
  TovelSSHHandle handle{};
};
inline Live live_session(TovelSSHSessionPool* pool) {
  Live live;
  run_on(pool->queue, [&] { live.reactor = tovelsshpriv_session_pool_live_session(pool, &live.handle, nullptr); });
  return live;
}
inline bool same_session(const Live& a, const Live& b) {
  return a.handle.index == b.handle.index && a.handle.generation == b.handle.generation;
}

// Opens a relay to the target on the session and, once its channel is
// open, attaches one end of a TCP pair to it. The other end (the browser's
// side), or -1 when the channel did not open. With after_eof the socket is
// attached only once the server has ended its side of the channel.
inline int open_relay(SSHReactor* r, int32_t kind, const std::string& target, int port, uint64_t route = 0,
                      bool after_eof = false) {
  TovelSSHQueue* queue = tovelsshpriv_reactor_queue(r);
  TovelSSHRelayTarget t{kind, target.data(), target.size(), port};
  TovelSSHHandle handle{};
  int rc = -1;
  static const char kOriginator[] = "127.0.0.1";
  run_on(queue, [&] { rc = tovelsshpriv_relay_open(r, &handle, nullptr, &t, kOriginator, 9, 0, 10000); });
  if (rc != 0) return -1;
  uint32_t phase = TOVELSSH_RELAY_CHANNEL_OPENING;
  engine_testing::wait_until([&] {
    run_on(queue, [&] {
      TovelSSHRelay* relay = tovelsshpriv_relay_lookup(r, &handle);
      phase = relay ? relay->channel_phase : 0;
    });
    return phase != TOVELSSH_RELAY_CHANNEL_OPENING;
  });
  if (phase != TOVELSSH_RELAY_CHANNEL_OPEN) return -1;
  if (after_eof) {
    engine_testing::wait_until([&] {
      bool eof = false;
      run_on(queue, [&] {
        TovelSSHRelay* relay = tovelsshpriv_relay_lookup(r, &handle);
        TovelSSHChannel* c = relay ? tovelsshpriv_reactor_channel(r, relay->channel_token) : nullptr;
        eof = c && c->eof_received;
      });
      return eof;
    });
  }
  int fds[2];
  if (!engine_testing::tcp_pair(fds)) return -1;
  static uint64_t relay_id = 0;
  run_on(queue, [&] {
    rc = tovelsshpriv_relay_attach(r, &handle, fds[1], ++relay_id, route, kind, target.data(), target.size(), port);
  });
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  return fds[0];
}

// Whole reads and writes on blocking sockets.
inline bool send_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length) {
    ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}
// Everything up to EOF (an error ends it too); waits at most the patience
// for each read.
inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 30000) != 1) return out + "<timeout>";
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}
inline std::string read_exactly(int fd, size_t length) {
  std::string out;
  char buffer[65536];
  while (out.size() < length) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 30000) != 1) break;
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, length - out.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// A server on the server's side: every accepted connection runs the handler
// on a thread of its own. Stops (and shuts the connections down) when it
// goes away.
class Server {
 public:
  using Handler = std::function<void(int fd)>;
  // TCP on 127.0.0.1 (backlog as given), or a Unix socket at path.
  explicit Server(Handler handler, int backlog = 16) : handler_(std::move(handler)) {
    listener_ = engine_testing::loopback_socket(&port_);
    ::listen(listener_, backlog);
    start();
  }
  Server(const std::string& path, Handler handler) : handler_(std::move(handler)), path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    start();
  }
  // A listener that never accepts: connections queue until it is full.
  static std::unique_ptr<Server> never_accepting(int backlog) {
    return std::unique_ptr<Server>(new Server(backlog));
  }
  ~Server() {
    stopping_ = true;
    uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) != sizeof one) std::abort();
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listener_);
    ::close(stop_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  int port() const { return port_; }

 private:
  explicit Server(int backlog) {
    listener_ = engine_testing::loopback_socket(&port_);
    ::listen(listener_, backlog);
  }
  void start() {
    acceptor_ = std::thread([this] {
      for (;;) {
        pollfd entries[2] = {{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) continue;
        if (entries[0].revents) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> guard(lock_);
        open_.insert(fd);
        connections_.emplace_back([this, fd] {
          handler_(fd);
          std::lock_guard<std::mutex> inner(lock_);
          open_.erase(fd);
          ::close(fd);
        });
      }
    });
  }
  Handler handler_;
  std::string path_;
  int listener_ = -1;
  int port_ = 0;
  int stop_ = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::set<int> open_;
  std::list<std::thread> connections_;
};

// Handlers.
// Echoes everything; at EOF shuts its sending side down.
inline void echo(int fd) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!send_all(fd, buffer, static_cast<size_t>(n))) return;
  }
  ::shutdown(fd, SHUT_WR);
}
// Reads a request head, answers it with a small page, then closes.
inline void http_page(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  const std::string body = "<p>" + request.substr(0, request.find("\r\n")) + "</p>";
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  send_all(fd, reply.data(), reply.size());
}

// The processes of sshd that serve connections: its children and theirs.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string stat = session_testing::read_file("/proc/" + std::string(entry->d_name) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}
inline std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (pid_t child : children_of(out[i])) out.push_back(child);
  return out;
}
// Sends the signal to every process serving a connection that was not
// served before (the pids of `before`).
//
// sshd gives each connection a session and process group of its own, led by
// the connection's first process, and the group is signalled first: right
// after an ordinary user signs in, that process forks the one that serves the
// session, which a list of the tree taken a moment earlier does not hold. If
// only its parent is killed, it runs on without one and keeps the connection
// open, and a test that "killed the connection" waits for a loss that cannot
// come. A group signal reaches a process that fork is making at that moment,
// and one whose parent is already gone. The tree is signalled too, for the
// user's commands, which run in sessions of their own.
inline size_t signal_new_connections(pid_t sshd, const std::vector<pid_t>& before, int signal) {
  size_t n = 0;
  for (pid_t connection : children_of(sshd)) {
    if (std::find(before.begin(), before.end(), connection) != before.end()) continue;
    ::kill(-connection, signal);  // no such group (ESRCH) when it made none
    for (pid_t pid : tree_of(connection)) {
      ::kill(pid, signal);
      ++n;
    }
  }
  return n;
}

inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// SHA-256 of a stream, fed in parts.
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(const void* data, size_t length) { EVP_DigestUpdate(context_, data, length); }
  std::string value() {
    unsigned char out[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
  }

 private:
  EVP_MD_CTX* context_;
};

// Deterministic bytes that do not repeat in any short period.
inline void fill(std::vector<char>& buffer, uint64_t& state) {
  for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(buffer.data() + i, &state, 8);
  }
}

}  // namespace channel_testing

#endif
