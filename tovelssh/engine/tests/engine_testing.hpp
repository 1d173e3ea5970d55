// Small helpers for the engine's unit tests: running code on a queue and
// waiting for conditions with generous limits (never for fixed times).
#ifndef TOVELSSH_ENGINE_TESTING_HPP
#define TOVELSSH_ENGINE_TESTING_HPP

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/queue.h"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tovelssh/events.h"
#include "tovelssh/session_pool.h"

namespace engine_testing {

constexpr auto kPatience = std::chrono::seconds(30) * tc::test::patience_scale;

// Runs the function as a task of the queue and waits until it has run.
inline void run_on(TovelSSHQueue* queue, std::function<void()> function) {
  struct Call {
    std::function<void()> function;
    std::promise<void> done;
  } call{std::move(function), {}};
  auto finished = call.done.get_future();
  tovelsshpriv_queue_async(queue, &call, [](void* context) {
    auto* c = static_cast<Call*>(context);
    c->function();
    c->done.set_value();
  });
  finished.wait();
}

// Waits until every task queued on the queue so far has run.
inline void drain(TovelSSHQueue* queue) { run_on(queue, [] {}); }

// Polls the condition until it holds; false after the patience runs out.
template <typename Condition>
bool wait_until(Condition condition) {
  auto limit = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A task that holds its queue until opened, so that later work piles up
// behind it in a known order.
class Gate {
 public:
  explicit Gate(TovelSSHQueue* queue) {
    tovelsshpriv_queue_async(queue, this, [](void* context) {
      auto* gate = static_cast<Gate*>(context);
      std::unique_lock<std::mutex> guard(gate->mutex_);
      gate->entered_ = true;
      gate->changed_.notify_all();
      gate->changed_.wait(guard, [gate] { return gate->open_; });
      gate->left_ = true;
      gate->changed_.notify_all();
    });
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return entered_; });
  }
  ~Gate() { open(); }
  void open() {
    std::unique_lock<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return left_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  bool left_ = false;
};

inline bool readable(int descriptor) {
  pollfd entry{descriptor, POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// Waits (watching the queue's descriptor) until an event is pending, then
// polls one. False when none came within the patience.
inline bool next_event(TovelSSHEventQueue* queue, TovelSSHEvent* event) {
  auto limit = std::chrono::steady_clock::now() + kPatience;
  int descriptor = tovelssh_event_queue_handle(queue);
  for (;;) {
    if (tovelssh_event_queue_poll(queue, event, 1) == 1) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{descriptor, POLLIN, 0};
    poll(&entry, 1, static_cast<int>(left.count()));
  }
}

// A TCP socket bound to a free loopback port (not listening), or -1.
inline int loopback_socket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A connected TCP pair on loopback, as a proxy holds one after accept.
inline bool tcp_pair(int fds[2]) {
  int port = 0;
  int listener = loopback_socket(&port);
  if (listener < 0 || ::listen(listener, 1) != 0) return false;
  fds[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fds[0], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  fds[1] = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  return ok && fds[1] >= 0;
}

// A configuration that every check accepts: password login to a test host.
inline TovelSSHSessionConfig password_config(TovelSSHSessionPool* parent = nullptr) {
  static const char kHost[] = "host.test";
  static const char kUser[] = "tester";
  static const uint8_t kPassword[] = {'s', 'e', 'c', 'r', 'e', 't'};
  TovelSSHSessionConfig config{};
  config.parent = parent;
  config.host = kHost;
  config.host_length = sizeof kHost - 1;
  config.user = kUser;
  config.user_length = sizeof kUser - 1;
  config.auth_kind = TOVELSSH_AUTH_PASSWORD;
  config.password = kPassword;
  config.password_length = sizeof kPassword;
  return config;
}

// The same, for a server that refuses connections on the port.
inline TovelSSHSessionConfig refused_config(const tc::test::ClosedPort& refusing) {
  static const char kLoopback[] = "127.0.0.1";
  TovelSSHSessionConfig config = password_config();
  config.host = kLoopback;
  config.host_length = sizeof kLoopback - 1;
  config.port = static_cast<uint16_t>(refusing.port());
  return config;
}

// Closes the pool and waits for its CLOSED event, collecting every event that
// came before it.
inline std::vector<TovelSSHEvent> close_and_wait(TovelSSHEventQueue* events,
                                                 TovelSSHSessionPool* pool, uint64_t tag = 99) {
  std::vector<TovelSSHEvent> seen;
  if (!tovelssh_session_pool_close(pool, tag)) return seen;
  TovelSSHEvent event;
  while (next_event(events, &event)) {
    seen.push_back(event);
    if (event.kind == TOVELSSH_EVENT_CLOSED && event.pool == pool) break;
  }
  return seen;
}

}  // namespace engine_testing

#endif
