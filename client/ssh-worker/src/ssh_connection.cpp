#include "tc/ssh_connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tc/browser_proxy.hpp"
#include "tc/worker_loop.hpp"
#include "tovelssh/labels.h"

namespace tc {

const AllowlistPath helper_allowlist_paths[4] = {
    {"%c/tovelcove/http-unix.allow", false},
    {"/etc/tovelcove/http-unix.allow", true},
    {"%h/Library/Application Support/" TOVELSSH_CLIENT_LABEL "/http-unix.allow", false},
    {"/Library/Application Support/" TOVELSSH_CLIENT_LABEL "/http-unix.allow", true},
};

std::string home_pipe_prefix() { return std::string("\\\\.\\pipe\\") + TOVELSSH_HOME_REVERSE_DOMAIN ".toveldunes.s-"; }
std::string home_socket_suffix() { return std::string("/") + TOVELSSH_HOME_SERVICE_LABEL; }

namespace {

// The whole key file; the key text is a secret and wiped by the caller.
std::string read_key_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Could not open the private key file.");
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      ::close(fd);
      wipe(buffer, sizeof buffer);
      wipe(text);
      throw std::runtime_error("Could not read the private key file.");
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  wipe(buffer, sizeof buffer);
  if (text.empty()) throw std::runtime_error("Could not read the private key file.");
  return text;
}

WorkerLoop& loop() {
  WorkerLoop* current = WorkerLoop::current();
  if (current == nullptr) throw std::logic_error("The worker loop is not running.");
  return *current;
}

}  // namespace

std::string error_text(const TovelSSHError& error) {
  if (error.domain == TOVELSSH_ERROR_DOMAIN_NONE || error.message == nullptr) return {};
  return std::string(error.message, error.message_length);
}

SSHConnection::SSHConnection() = default;

SSHConnection::~SSHConnection() { wipe(host_key); }

std::shared_ptr<SSHConnection> SSHConnection::open(const Server& server, const std::string& secret,
                                                   std::function<void(const std::string&)> done,
                                                   const std::string& identity, TovelSSHSessionPool* parent,
                                                   bool gateway, bool password_on_request) {
  auto connection = std::make_shared<SSHConnection>();
  connection->host_key = server.host_key;
  connection->gateway = gateway;
  std::string key;
  try {
    server.validate();
    if (!identity.empty())
      key = identity;
    else if (!server.password)
      key = read_key_file(server.key_path);

    TovelSSHAllowlistPath allowlists[4];
    for (std::size_t i = 0; i < 4; ++i)
      allowlists[i] = {helper_allowlist_paths[i].path, std::strlen(helper_allowlist_paths[i].path),
                       helper_allowlist_paths[i].system};
    TovelSSHSessionConfig config{};
    config.parent = parent;
    config.host = server.host.data();
    config.host_length = server.host.size();
    config.user = server.user.data();
    config.user_length = server.user.size();
    config.port = static_cast<std::uint16_t>(server.port);
    config.auth_kind = server.password ? TOVELSSH_AUTH_PASSWORD : TOVELSSH_AUTH_PRIVATE_KEY;
    config.private_key = reinterpret_cast<const std::uint8_t*>(key.data());
    config.private_key_length = key.size();
    config.password = reinterpret_cast<const std::uint8_t*>(secret.data());
    config.password_length = secret.size();
    config.passphrase = secret.data();
    config.passphrase_length = secret.size();
    const std::string& pin = connection->host_key;
    if (pin.rfind("SHA256:", 0) == 0 && pin.size() <= 63) {
      config.host_key_pin = pin.data();
      config.host_key_pin_length = pin.size();
    }
    config.allowlist_paths = allowlists;
    config.allowlist_count = 4;
    config.password_on_request = server.password && password_on_request;
    if (config.password_on_request) {
      config.password = nullptr;
      config.password_length = 0;
    }

    connection->start_events();
    TovelSSHError error{};
    connection->pool = tovelssh_session_pool_create(connection->event_queue, &config, &error);
    wipe(key);
    if (connection->pool == nullptr) {
      const std::string message = error_text(error);
      throw std::runtime_error(message.empty() ? "Invalid SSH session configuration." : message);
    }
    if (gateway) connection->watch_endpoints();
    auto connect = std::make_shared<Connect>(Connect{connection, std::move(done)});
    const std::uint64_t tag = connection->add_request(RequestKind::connect, connect);
    if (!tovelssh_session_pool_connect(connection->pool, tag)) connection->fail_request(tag);
  } catch (const std::exception& error) {
    wipe(key);
    std::weak_ptr<SSHConnection> weak = connection;
    post_to_loop([weak, done, message = std::string(error.what())] {
      const auto self = weak.lock();
      if (self && !self->closing && done) done(message);
    });
  }
  return connection;
}

void SSHConnection::start_events() {
  std::weak_ptr<SSHConnection> weak = weak_from_this();
  if (weak.expired()) throw std::bad_weak_ptr();
  event_queue = tovelssh_event_queue_create();
  const int fd = event_queue != nullptr ? tovelssh_event_queue_handle(event_queue) : -1;
  try {
    if (fd < 0) throw std::runtime_error("Failed to create the SSH event queue.");
    loop().watch(fd, [weak] {
      if (const auto self = weak.lock()) self->process_events();
    });
  } catch (const std::exception&) {
    tovelssh_event_queue_free(event_queue);
    event_queue = nullptr;
    throw std::runtime_error("Failed to create the SSH event queue.");
  }
  watched_fd = fd;
}

void SSHConnection::stop_events(std::function<void()> then) {
  if (watched_fd >= 0) {
    if (WorkerLoop* current = WorkerLoop::current()) current->unwatch(watched_fd);
    watched_fd = -1;
  }
  if (event_queue != nullptr) {
    tovelssh_event_queue_free(event_queue);
    event_queue = nullptr;
  }
  post_to_loop(std::move(then));
}

void SSHConnection::process_events() {
  // At most 8 at a time, until the queue is empty. The texts of a batch stay
  // valid until the next poll, so each batch is handled to its end; one event
  // whose handling fails does not cost the others.
  TovelSSHEvent events[8];
  while (event_queue != nullptr) {
    const std::size_t count = tovelssh_event_queue_poll(event_queue, events, 8);
    if (count == 0) break;
    const auto keep = shared_from_this();  // a completion may drop the last other reference
    dispatch_batch(
        events, count,
        [this](const TovelSSHEvent& event) {
          if (event.tag != 0) {
            PendingRequest entry;
            {
              std::lock_guard<std::mutex> guard(pending_mutex);
              const auto found = pending.find(event.tag);
              if (found == pending.end()) return;
              entry = std::move(found->second);
              pending.erase(found);
            }
            complete(entry.kind, entry.state, event);
          } else if (!closing) {
            handle_event(event);
          }
        },
        // stop_events may have run inside a handler: the queue, and with it
        // the rest of this batch, is gone then.
        [this] { return event_queue != nullptr; });
  }
}

void dispatch_batch(const TovelSSHEvent* events, std::size_t count,
                    const std::function<void(const TovelSSHEvent&)>& handle, const std::function<bool()>& keep_going) {
  for (std::size_t i = 0; i < count; ++i) {
    try {
      handle(events[i]);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "tovel-cove-ssh: %s\n", error.what());
    }
    if (keep_going && !keep_going()) return;
  }
}

std::uint64_t SSHConnection::add_request(RequestKind kind, std::shared_ptr<void> state) {
  std::lock_guard<std::mutex> guard(pending_mutex);
  const std::uint64_t tag = ++last_tag;
  pending[tag] = PendingRequest{kind, std::move(state)};
  return tag;
}

void SSHConnection::fail_request(std::uint64_t tag) {
  PendingRequest entry;
  {
    std::lock_guard<std::mutex> guard(pending_mutex);
    const auto found = pending.find(tag);
    if (found == pending.end()) return;
    entry = std::move(found->second);
    pending.erase(found);
  }
  static const char message[] = "Could not submit the SSH request.";
  TovelSSHEvent event{};
  event.kind = TOVELSSH_EVENT_DONE;
  event.pool = pool;
  event.tag = tag;
  event.data.completion.error.domain = TOVELSSH_ERROR_DOMAIN_SSH;
  event.data.completion.error.message = message;
  event.data.completion.error.message_length = sizeof message - 1;
  event.data.completion.error.detail = "";
  complete(entry.kind, entry.state, event);
}

void SSHConnection::close(std::function<void()> done) {
  if (closed) {
    if (done) done();
    return;
  }
  if (done) close_callbacks.push_back(std::move(done));
  if (closing) return;
  closing = true;
  on_sudo_password = nullptr;
  on_login_password = nullptr;
  on_host_key = nullptr;
  proxy_port = 0;
  TovelSSHSessionPool* taken = pool;
  pool = nullptr;
  if (proxy) {
    auto self = shared_from_this();
    proxy->stop([self, taken] { self->close_pool(taken); });
    proxy.reset();
  } else {
    close_pool(taken);
  }
}

void SSHConnection::close_pool(TovelSSHSessionPool* taken) {
  auto self = shared_from_this();
  auto final_step = [self] {
    self->stop_events([self] {
      self->closed = true;
      auto callbacks = std::move(self->close_callbacks);
      self->close_callbacks.clear();
      for (auto& callback : callbacks) callback();
    });
  };
  if (taken == nullptr) {
    post_to_loop(final_step);
    return;
  }
  auto state = std::make_shared<std::function<void()>>([final_step] { post_to_loop(final_step); });
  const std::uint64_t tag = add_request(RequestKind::close, state);
  if (!tovelssh_session_pool_close(taken, tag)) fail_request(tag);
}

void SSHConnection::run_command(const std::string& command, const std::string& input,
                                std::function<void(const CommandResult&, const std::string&)> done) {
  auto state = std::make_shared<std::function<void(const CommandResult&, const std::string&)>>(std::move(done));
  const std::uint64_t tag = add_request(RequestKind::command, state);
  if (closing || !tovelssh_run_command(pool, command.data(), command.size(),
                                       reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), tag))
    fail_request(tag);
}

void SSHConnection::endpoint_icon(const std::string& kind, const std::string& address, int port,
                                  std::function<void(const std::string&)> done) {
  auto state = std::make_shared<std::function<void(const std::string&)>>(std::move(done));
  const std::uint64_t tag = add_request(RequestKind::endpoint_icon, state);
  if (closing || port < 0 || port > 65535 ||
      !tovelssh_read_endpoint_icon(pool, kind.c_str(), address.data(), address.size(),
                                   static_cast<std::uint16_t>(port), tag))
    fail_request(tag);
}

void SSHConnection::store_endpoint_icon(const std::string& kind, const std::string& address, int port,
                                        const std::string& png) {
  const std::uint64_t tag = add_request(RequestKind::store_endpoint_icon, nullptr);
  if (closing || port < 0 || port > 65535 ||
      !tovelssh_store_endpoint_icon(pool, kind.c_str(), address.data(), address.size(),
                                    static_cast<std::uint16_t>(port),
                                    reinterpret_cast<const std::uint8_t*>(png.data()), png.size(), tag))
    fail_request(tag);
}

void SSHConnection::find_home(std::function<void(const Address&, const std::string&)> done) {
  if (closing) return;
  if (home) {
    deliver_home(*home, done);
    return;
  }
  auto state = std::make_shared<Home>(Home{shared_from_this(), std::move(done)});
  const std::uint64_t tag = add_request(RequestKind::home, state);
  static const char request[] = "tovel-dunes-home";
  if (!tovelssh_send_helper_request(pool, reinterpret_cast<const std::uint8_t*>(request), sizeof request - 1, tag))
    fail_request(tag);
}

void SSHConnection::deliver_home(const Address& address,
                                 const std::function<void(const Address&, const std::string&)>& done) {
  if (!closing && done) done(address, std::string());
}

void SSHConnection::clean_socket_bridges() {
  if (closing || pool == nullptr || cleaning_bridges) return;
  cleaning_bridges = true;
  const std::uint64_t tag = add_request(RequestKind::list_bridges, nullptr);
  if (!tovelssh_list_socket_bridges(pool, tag)) fail_request(tag);
}

void SSHConnection::reconnect(std::function<void(const std::string&)> done) {
  if (closing || pool == nullptr) return;
  auto state = std::make_shared<std::function<void(const std::string&)>>(std::move(done));
  const std::uint64_t tag = add_request(RequestKind::reconnect, state);
  if (!tovelssh_session_pool_connect(pool, tag)) fail_request(tag);
}

void SSHConnection::poke_sessions() {
  if (closing || pool == nullptr) return;
  tovelssh_session_pool_poke(pool);
}

void SSHConnection::watch_endpoints() {
  if (closing || pool == nullptr) return;
  tovelssh_watch_endpoints(pool);
}

void SSHConnection::after_first_answer(std::function<void()> then) {
  if (closing || !proxy || !proxy->state || proxy->state->proxy == nullptr) return;
  auto function = std::make_shared<std::function<void()>>(std::move(then));
  const std::uint64_t tag = add_request(RequestKind::first_answer, function);
  if (!await_engine_proxy_answer(proxy->state->proxy, tag)) fail_request(tag);
}

}  // namespace tc
