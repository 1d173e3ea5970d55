// Helpers for tests that make real SSH sessions through the engine's public
// entry points: a client that creates pools, connects and answers host-key
// questions; scripted TCP peers that play a broken server (or stand in front
// of a real one); a port that refuses connections; a private ssh-agent.
#ifndef TOVELSSH_SESSION_TESTING_HPP
#define TOVELSSH_SESSION_TESTING_HPP

#include "engine_testing.hpp"
#include "tc/test/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace session_testing {

// Key logins try the agent first; an agent of the developer's own must not
// take part. Cleared before main, so before any thread of the engine runs.
inline const bool agent_cleared = (::unsetenv("SSH_AUTH_SOCK"), true);

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// What a pool is made with; texts are kept here so the config can borrow them.
struct Settings {
  std::string host = "127.0.0.1";
  int port = 22;
  std::string user = "root";
  int32_t kind = TOVELSSH_AUTH_PRIVATE_KEY;
  std::string private_key;
  std::string public_key;
  std::string passphrase;
  std::string password;
  std::string identity;  // the agent socket
  std::string pin;
  bool password_on_request = false;
};

// A completion as far as tests look at it (the event's texts are copied).
struct Outcome {
  int32_t kind = 0;
  int32_t domain = -1;
  int32_t code = 0;
  int32_t underlying = 0;
  int32_t errno_value = 0;
  std::string message;
  std::string detail;
};

struct HostKeyQuestion {
  std::string key_type;
  std::string fingerprint;
};

class Client {
 public:
  Client() : events_(tovelssh_event_queue_create()) {}
  ~Client() {
    for (auto it = pools_.rbegin(); it != pools_.rend(); ++it) engine_testing::close_and_wait(events_, *it);
    tovelssh_event_queue_free(events_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  TovelSSHSessionPool* pool(const Settings& s, TovelSSHSessionPool* parent = nullptr) {
    TovelSSHSessionConfig config{};
    config.parent = parent;
    config.host = s.host.data();
    config.host_length = s.host.size();
    config.port = static_cast<uint16_t>(s.port);
    config.user = s.user.data();
    config.user_length = s.user.size();
    config.auth_kind = s.kind;
    config.private_key = reinterpret_cast<const uint8_t*>(s.private_key.data());
    config.private_key_length = s.private_key.size();
    config.public_key = reinterpret_cast<const uint8_t*>(s.public_key.data());
    config.public_key_length = s.public_key.size();
    config.passphrase = s.passphrase.data();
    config.passphrase_length = s.passphrase.size();
    config.password = reinterpret_cast<const uint8_t*>(s.password.data());
    config.password_length = s.password.size();
    config.identity = s.identity.data();
    config.identity_length = s.identity.size();
    config.host_key_pin = s.pin.data();
    config.host_key_pin_length = s.pin.size();
    config.password_on_request = s.password_on_request;
    TovelSSHError error{};
    TovelSSHSessionPool* pool = tovelssh_session_pool_create(events_, &config, &error);
    if (pool != nullptr) pools_.push_back(pool);
    return pool;
  }

  // Waits for the completion with the tag. Host-key questions on the way are
  // recorded and answered with trust_ (or left open when it is empty).
  // inspect, when given, sees the completion event before the next poll.
  Outcome wait(uint64_t tag, const std::function<void(const TovelSSHEvent&)>& inspect = {}) {
    TovelSSHEvent event;
    while (engine_testing::next_event(events_, &event)) {
      if (event.kind == TOVELSSH_EVENT_HOST_KEY) {
        const TovelSSHHostKeyRequest& q = event.data.host_key;
        questions.push_back({std::string(q.key_type, q.key_type_length),
                             std::string(q.fingerprint, q.fingerprint_length)});
        asked.push_back(event.kind);
        if (trust.has_value()) tovelssh_answer_host_key(event.pool, q.request_id, *trust);
        continue;
      }
      if (event.kind == TOVELSSH_EVENT_LOGIN_PASSWORD) {
        asked.push_back(event.kind);
        const uint64_t id = event.data.login_password.request_id;
        if (login_password)
          tovelssh_answer_password(event.pool, id, reinterpret_cast<const uint8_t*>(login_password->data()),
                                   login_password->size());
        else
          tovelssh_decline_password(event.pool, id);
        continue;
      }
      if (event.tag != tag) continue;
      Outcome outcome;
      outcome.kind = event.kind;
      const TovelSSHError& e = event.data.completion.error;
      outcome.domain = e.domain;
      outcome.code = e.code;
      outcome.underlying = e.underlying_code;
      outcome.errno_value = e.errno_value;
      outcome.message.assign(e.message != nullptr ? e.message : "", e.message != nullptr ? e.message_length : 0);
      outcome.detail.assign(e.detail != nullptr ? e.detail : "", e.detail != nullptr ? e.detail_length : 0);
      if (inspect) inspect(event);
      return outcome;
    }
    return Outcome{};
  }

  // Waits for the next host-key question (recorded, answered as trust_ says).
  bool wait_for_question() {
    const size_t before = questions.size();
    TovelSSHEvent event;
    while (questions.size() == before && engine_testing::next_event(events_, &event)) {
      if (event.kind != TOVELSSH_EVENT_HOST_KEY) continue;
      const TovelSSHHostKeyRequest& q = event.data.host_key;
      questions.push_back({std::string(q.key_type, q.key_type_length),
                           std::string(q.fingerprint, q.fingerprint_length)});
      if (trust.has_value()) tovelssh_answer_host_key(event.pool, q.request_id, *trust);
    }
    return questions.size() > before;
  }

  // The queue the pools post to, for tests that answer other questions.
  TovelSSHEventQueue* events() const { return events_; }

  // The pool was closed by the test itself.
  void forget(TovelSSHSessionPool* pool) { std::erase(pools_, pool); }

  // Connects the pool and waits for the result.
  Outcome connect(TovelSSHSessionPool* pool, uint64_t tag = 1) {
    if (!tovelssh_session_pool_connect(pool, tag)) return Outcome{};
    return wait(tag);
  }

  // Closes the pool and waits for its CLOSED event.
  bool close(TovelSSHSessionPool* pool) {
    std::erase(pools_, pool);
    auto seen = engine_testing::close_and_wait(events_, pool);
    return !seen.empty() && seen.back().kind == TOVELSSH_EVENT_CLOSED;
  }

  std::optional<bool> trust = true;
  std::vector<HostKeyQuestion> questions;
  // The answer to the sign-in password question (nothing: declined), and
  // the questions asked (host key, password), in their order.
  std::optional<std::string> login_password;
  std::vector<int32_t> asked;

 private:
  TovelSSHEventQueue* events_;
  std::vector<TovelSSHSessionPool*> pools_;
};

// A TCP listener that plays a server: it sends its script to the first
// client, then either relays both ways to a real server (relay_port) or just
// keeps the connection open, reading and dropping what comes, until the
// client closes or the object goes away.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string script, int relay_port = 0)
      : script_(std::move(script)), relay_port_(relay_port), stop_(::eventfd(0, EFD_CLOEXEC)) {
    listener_ = engine_testing::loopback_socket(&port_);
    ::listen(listener_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) != sizeof one) std::abort();
    thread_.join();
    ::close(listener_);
    ::close(stop_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // True once a client connected, and once it has closed its end.
  bool accepted() const { return accepted_; }
  bool client_closed() const { return client_closed_; }

 private:
  // Waits for fd (or the stop signal): false when stopping.
  bool wait_for(int fd) {
    pollfd entries[2] = {{stop_, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
      if (::poll(entries, 2, -1) < 0) continue;
      if (entries[0].revents != 0) return false;
      if (entries[1].revents != 0) return true;
    }
  }

  void serve() {
    if (!wait_for(listener_)) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    accepted_ = true;
    if (!script_.empty()) ::send(client, script_.data(), script_.size(), MSG_NOSIGNAL);
    int upstream = -1;
    if (relay_port_ != 0) {
      upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(relay_port_));
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(upstream);
        upstream = -1;
      }
    }
    pump(client, upstream);
    ::close(client);
    if (upstream >= 0) ::close(upstream);
  }

  void pump(int client, int upstream) {
    char buffer[16384];
    for (;;) {
      pollfd entries[3] = {{stop_, POLLIN, 0}, {client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(entries, upstream >= 0 ? 3 : 2, -1) < 0) continue;
      if (entries[0].revents != 0) return;
      if (entries[1].revents != 0) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
          client_closed_ = true;
          return;
        }
        if (upstream >= 0 && ::send(upstream, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      if (upstream >= 0 && entries[2].revents != 0) {
        ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  std::string script_;
  int relay_port_;
  int stop_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> client_closed_{false};
  std::thread thread_;
};

// A private ssh-agent on a socket in a temporary folder.
class Agent {
 public:
  Agent() {
    tc::test::ChildOptions options;
    options.pipe_stdout = true;  // it prints how to reach it; the socket path is ours already
    child_ = std::make_unique<tc::test::Child>(
        std::vector<std::string>{"/usr/bin/ssh-agent", "-D", "-a", socket()}, options);
    tc::test::wait_until([&] { return std::filesystem::exists(socket()); });
  }
  std::string socket() const { return (dir_ / "agent.sock").string(); }
  bool add(const std::filesystem::path& key) const {
    return tc::test::run_command({"/usr/bin/env", "SSH_AUTH_SOCK=" + socket(), "/usr/bin/ssh-add", "-q", key.string()})
               .exit_code == 0;
  }

 private:
  tc::test::TempDir dir_;
  std::unique_ptr<tc::test::Child> child_;
};

// A key pair made with ssh-keygen: the private key file's text and the
// public-key line.
struct KeyPair {
  std::filesystem::path path;
  std::string private_text;
  std::string public_line;
  std::string fingerprint;  // "SHA256:...", as ssh-keygen shows it
};

inline KeyPair make_key(const tc::test::TempDir& dir, const std::string& name, const std::string& type,
                        const std::string& passphrase = "") {
  KeyPair key;
  key.path = dir / name;
  std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-f", key.path.string()};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (tc::test::run_command(argv).exit_code != 0) return key;
  key.private_text = read_file(key.path);
  key.public_line = read_file(key.path.string() + ".pub");
  while (!key.public_line.empty() && (key.public_line.back() == '\n' || key.public_line.back() == '\r'))
    key.public_line.pop_back();
  const auto listed = tc::test::run_command({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", key.path.string()});
  if (const auto at = listed.out.find("SHA256:"); at != std::string::npos)
    key.fingerprint = listed.out.substr(at, listed.out.find(' ', at) - at);
  return key;
}

}  // namespace session_testing

#endif
