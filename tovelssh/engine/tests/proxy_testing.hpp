// Helpers for tests of the proxies: a local client socket with bounded
// reads, forwarders run on their pool's queue, and the events they post.
#ifndef TOVELSSH_PROXY_TESTING_HPP
#define TOVELSSH_PROXY_TESTING_HPP

#include "engine_testing.hpp"
#include "proxies/proxy.h"
#include "runtime/event.h"
#include "runtime/pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace proxy_testing {

// A connected loopback TCP client, closed with the object.
class LocalClient {
 public:
  explicit LocalClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  explicit LocalClient(int fd, bool) : fd_(fd) {}
  ~LocalClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void shut_write() const { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until count bytes came, the peer closed, or the patience ran out.
  std::string read(size_t count) const {
    std::string out;
    auto limit = std::chrono::steady_clock::now() + engine_testing::kPatience;
    while (out.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads everything up to the peer's close.
  std::string read_to_end() const { return read(SIZE_MAX / 2); }
  // True once the peer has closed its side (after any data it sent).
  bool closed_by_peer() const {
    read_to_end();
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fd_ = -1;
};

// An event as tests look at it, with copies of its texts.
struct SeenEvent {
  int32_t kind = 0;
  uint64_t tag = 0;
  int32_t domain = -1;
  int32_t code = 0;
  int32_t errno_value = 0;
  uint32_t channel_reason = 0;
  std::string message;
  // PROXY_STARTED
  uint16_t port = 0;
  std::string user;
  std::string password;
  // CONNECT_FAILED
  void* context = nullptr;
  std::string host;
  int32_t host_port = 0;
  std::string socket_path;
};

inline SeenEvent copy_event(const TovelSSHEvent& event) {
  SeenEvent seen;
  seen.kind = event.kind;
  seen.tag = event.tag;
  const TovelSSHError* error = nullptr;
  if (event.kind == TOVELSSH_EVENT_CONNECT_FAILED) {
    const TovelSSHConnectFailedNotice& notice = event.data.connect_failed;
    seen.context = notice.context;
    seen.host.assign(notice.host, notice.host_length);
    seen.host_port = notice.port;
    if (notice.socket_path != nullptr) seen.socket_path.assign(notice.socket_path, notice.socket_path_length);
    error = &notice.error;
  } else if (event.kind >= TOVELSSH_EVENT_DONE) {
    error = &event.data.completion.error;
    if (event.kind == TOVELSSH_EVENT_PROXY_STARTED) {
      const TovelSSHProxyStartedResult& started = event.data.completion.result.proxy_started;
      seen.port = started.port;
      if (started.user != nullptr) seen.user.assign(started.user, started.user_length);
      if (started.password != nullptr) seen.password.assign(started.password, started.password_length);
    }
  }
  if (error != nullptr) {
    seen.domain = error->domain;
    seen.code = error->code;
    seen.errno_value = error->errno_value;
    seen.channel_reason = error->channel_reason;
    if (error->message != nullptr) seen.message.assign(error->message, error->message_length);
  }
  return seen;
}

// Collects a pool's events and waits for particular ones.
class EventLog {
 public:
  explicit EventLog(TovelSSHEventQueue* queue) : queue_(queue) {}
  // The completion with the tag (events before it are kept).
  std::optional<SeenEvent> completion(uint64_t tag) {
    return wait([tag](const SeenEvent& e) { return e.tag == tag && e.kind >= TOVELSSH_EVENT_DONE; });
  }
  std::optional<SeenEvent> connect_failure() {
    return wait([](const SeenEvent& e) { return e.kind == TOVELSSH_EVENT_CONNECT_FAILED; });
  }
  // The completion with the tag if it came already, without waiting.
  std::optional<SeenEvent> completion_now(uint64_t tag) {
    drain();
    for (size_t i = 0; i < seen_.size(); ++i) {
      if (seen_[i].tag == tag && seen_[i].kind >= TOVELSSH_EVENT_DONE) {
        SeenEvent found = seen_[i];
        seen_.erase(seen_.begin() + static_cast<std::ptrdiff_t>(i));
        return found;
      }
    }
    return std::nullopt;
  }
  // Connect failures seen so far, without waiting.
  size_t connect_failures() {
    drain();
    size_t n = 0;
    for (const SeenEvent& e : seen_) n += e.kind == TOVELSSH_EVENT_CONNECT_FAILED ? 1 : 0;
    return n;
  }

 private:
  template <typename Match>
  std::optional<SeenEvent> wait(Match match) {
    for (;;) {
      for (size_t i = 0; i < seen_.size(); ++i) {
        if (match(seen_[i])) {
          SeenEvent found = seen_[i];
          seen_.erase(seen_.begin() + static_cast<std::ptrdiff_t>(i));
          return found;
        }
      }
      TovelSSHEvent event;
      if (!engine_testing::next_event(queue_, &event)) return std::nullopt;
      seen_.push_back(copy_event(event));
    }
  }
  void drain() {
    TovelSSHEvent event;
    while (tovelssh_event_queue_poll(queue_, &event, 1) == 1) seen_.push_back(copy_event(event));
  }

  TovelSSHEventQueue* queue_;
  std::vector<SeenEvent> seen_;
};

inline TovelSSHQueue* queue_of(TovelSSHForwarder* forwarder) {
  return tovelsshpriv_session_pool_queue(tovelsshpriv_forwarder_pool(forwarder));
}

// Closes the forwarder and waits until it is gone.
inline void close_forwarder(TovelSSHForwarder* forwarder) {
  std::promise<void> gone;
  auto finished = gone.get_future();
  tovelsshpriv_forwarder_close(
      forwarder, [](void* context) { static_cast<std::promise<void>*>(context)->set_value(); }, &gone);
  finished.wait();
}

// Starts a listening forwarder and waits for its PROXY_STARTED event.
inline std::optional<SeenEvent> start(EventLog& log, TovelSSHForwarder* forwarder, uint16_t port,
                                      uint64_t tag) {
  TovelSSHEventNode* event =
      tovelsshpriv_event_new(tovelsshpriv_forwarder_pool(forwarder), TOVELSSH_EVENT_PROXY_STARTED, tag);
  if (event == nullptr) return std::nullopt;
  tovelsshpriv_forwarder_start(forwarder, port, event);
  return log.completion(tag);
}

// What an attach reported.
struct AttachResult {
  std::mutex lock;
  std::optional<uint64_t> result;
  std::string real_path;  // named by the server with a link failure
  static void record(void* context, uint64_t result, const char* real_path, size_t real_path_length) {
    auto* self = static_cast<AttachResult*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->result = result;
    if (real_path != nullptr) self->real_path.assign(real_path, real_path_length);
  }
  std::optional<uint64_t> get() {
    std::lock_guard<std::mutex> guard(lock);
    return result;
  }
  // Waits for the outcome.
  std::optional<uint64_t> wait() {
    engine_testing::wait_until([this] { return get().has_value(); });
    return get();
  }
};

// Hands one end of a new socket pair to the forwarder for host:port; the
// other end is the client.
inline int attach_pair(TovelSSHForwarder* forwarder, const std::string& host, int32_t port,
                       AttachResult* result, TovelSSHRelayPolicy policy = {}) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  engine_testing::run_on(queue_of(forwarder), [&] {
    tovelsshpriv_forwarder_activate(forwarder);
    tovelsshpriv_forwarder_attach_socket(forwarder, pair[1], host.data(), host.size(), port, policy,
                                         AttachResult::record, result);
  });
  return pair[0];
}

inline uint32_t status_of(uint64_t result) { return static_cast<uint32_t>(result & 0xffffffffu); }
// Why an attach failed (a TovelSSHFailureKind), 0 when the status says all.
inline uint8_t failure_of(uint64_t result) {
  return static_cast<uint8_t>((result >> TOVELSSH_ATTACH_DENIED_SHIFT) & 0xff);
}

// Reads until the text has come (or the peer closed, or the patience ran out).
inline std::string read_until(const LocalClient& client, const std::string& end) {
  std::string out;
  const auto limit = std::chrono::steady_clock::now() + engine_testing::kPatience;
  while (out.find(end) == std::string::npos && std::chrono::steady_clock::now() < limit) {
    pollfd entry{client.fd(), POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer has closed, without waiting.
inline bool closed_now(const LocalClient& client) {
  char byte;
  return ::recv(client.fd(), &byte, 1, MSG_DONTWAIT) == 0;
}

}  // namespace proxy_testing

#endif
