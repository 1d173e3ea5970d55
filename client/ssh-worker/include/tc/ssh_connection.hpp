// One SSH connection as the client programs see it: an engine session pool
// for one server (or one gateway hop), its event queue, the requests sent to
// the engine and not yet completed, the browser proxy of the server and the
// socket-tab registry. Every member function runs on the worker loop's
// thread; the engine reports back through the queue's descriptor, which the
// loop watches.
#pragma once

#include <tovelssh/events.h>
#include <tovelssh/session_pool.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tc/address.hpp"
#include "tc/secret.hpp"
#include "tc/servers.hpp"
#include "tc/socket_tabs.hpp"

namespace tc {

class BrowserProxy;
struct SSHConnection;

enum class RequestKind : std::int32_t {
  connect = 0,
  homepage = 1,
  proxy_start = 2,
  close = 3,
  list_bridges = 4,
  stop_bridge = 5,
  watch_socket = 6,
  home = 7,
  command = 8,
  endpoint_icon = 9,
  store_endpoint_icon = 10,
  reconnect = 11,  // state: a function of the error text (empty: connected)
  first_answer = 12,  // state: a function without arguments
};

struct CommandResult {
  std::string output;
  std::string error_output;
  std::int32_t exit_status = 0;
};

struct Connect {
  std::shared_ptr<SSHConnection> connection;
  std::function<void(const std::string&)> done;
};

struct Home {
  std::shared_ptr<SSHConnection> connection;
  std::function<void(const Address&, const std::string&)> done;
};

struct PendingRequest {
  RequestKind kind = RequestKind::connect;
  std::shared_ptr<void> state;
};

// The allowlists the remote helper reads on servers, in the order handed to
// the engine (user ones are relative to the remote user's folders).
struct AllowlistPath {
  const char* path;
  bool system;
};
extern const AllowlistPath helper_allowlist_paths[4];

// The home application's own endpoints on a server.
std::string home_pipe_prefix();    // "\\.\pipe\" + home reverse domain + ".toveldunes.s-"
std::string home_socket_suffix();  // "/" + home service label

using SudoPasswordCallback =
    std::function<std::optional<SecretString>(const std::string& text, std::int32_t attempt,
                                              const std::string& previous_error)>;

// The password to sign in with, asked once the server's host key is trusted
// (a connection opened with the password on request); nothing: cancelled.
using LoginPasswordCallback = std::function<std::optional<SecretString>()>;

struct SSHConnection : std::enable_shared_from_this<SSHConnection> {
  TovelSSHEventQueue* event_queue = nullptr;
  TovelSSHSessionPool* pool = nullptr;
  std::unique_ptr<BrowserProxy> proxy;
  SudoPasswordCallback on_sudo_password;
  LoginPasswordCallback on_login_password;
  std::function<void(const std::string&)> on_socket_gone;
  std::function<void(const std::string&, std::uint16_t)> on_forwarding_denied;
  std::string endpoints;
  std::function<void(const std::string&)> on_endpoints;
  // The pool's last SSH session was lost (the text says why); requests in
  // flight on it have ended. The pool makes a new one when asked.
  std::function<void(const std::string&)> on_session_lost;
  std::string host_key;
  std::string homepage;
  std::string home_socket;
  std::optional<Address> home;
  std::function<bool(const std::string& pinned, const std::string& received)> on_host_key;
  bool gateway = false;
  bool passphrase_failed = false;
  bool closing = false;
  SocketTabRegistry socket_tabs;
  int proxy_port = 0;
  int watched_fd = -1;
  std::mutex pending_mutex;
  std::unordered_map<std::uint64_t, PendingRequest> pending;
  std::uint64_t last_tag = 0;
  bool closed = false;
  bool cleaning_bridges = false;
  std::vector<std::function<void()>> close_callbacks;

  SSHConnection();
  SSHConnection(const SSHConnection&) = delete;
  SSHConnection& operator=(const SSHConnection&) = delete;
  ~SSHConnection();

  // Always returns a connection; failures reach done (once, in a later loop
  // task). done gets an empty text once the connection is ready: for the
  // server after its browser proxy started and its homepage was read.
  // Callers install their callbacks right after the call. A password
  // server's password may be left to on_login_password (password_on_request,
  // secret empty), which the engine calls once the host key is trusted.
  static std::shared_ptr<SSHConnection> open(const Server& server, const std::string& secret,
                                             std::function<void(const std::string&)> done,
                                             const std::string& identity, TovelSSHSessionPool* parent,
                                             bool gateway, bool password_on_request = false);

  // Starts closing (once); done runs when the engine side is fully closed.
  void close(std::function<void()> done);
  void run_command(const std::string& command, const std::string& input,
                   std::function<void(const CommandResult&, const std::string&)> done);
  void endpoint_icon(const std::string& kind, const std::string& address, int port,
                     std::function<void(const std::string&)> done);
  void store_endpoint_icon(const std::string& kind, const std::string& address, int port, const std::string& png);
  void find_home(std::function<void(const Address&, const std::string&)> done);
  // Installs the home application when the server lacks it, then finds it
  // (defined with the installation).
  void install_home(std::function<void(const Address&, const std::string&)> done);
  void clean_socket_bridges();
  void poke_sessions();
  // Starts the remote helper's endpoint reports. A gateway's start with the
  // connection; the server's are the worker's to start, once its first page
  // has its answer (the helper's installation would take the server's
  // processor and the link from that page).
  void watch_endpoints();
  // Runs `then` once the browser proxy has handed the page its first answer
  // from an app (at once when it has); nothing when the connection closes
  // first or has no proxy.
  void after_first_answer(std::function<void()> then);
  // Makes sure the pool has a live session again; done runs once with an
  // empty text when it has, else with why not. Nothing runs once closing.
  void reconnect(std::function<void(const std::string&)> done);

  // Request plumbing, used by the proxy owner and the completions.
  std::uint64_t add_request(RequestKind kind, std::shared_ptr<void> state);
  void fail_request(std::uint64_t tag);
  void process_events();

  // The engine's notices (tag 0) and the completion of a request; defined
  // with the event dispatch.
  void handle_event(const TovelSSHEvent& event);
  void complete(RequestKind kind, const std::shared_ptr<void>& state, const TovelSSHEvent& event);

 private:
  void start_events();
  void stop_events(std::function<void()> then);
  void close_pool(TovelSSHSessionPool* taken);
  void deliver_home(const Address& address, const std::function<void(const Address&, const std::string&)>& done);
};

// Readiness steps, each posting its work to the loop (event texts live only
// until the next poll).
void session_ready(const std::shared_ptr<Connect>& connect, const TovelSSHError& error);
void browser_proxy_started(const std::shared_ptr<Connect>& connect, int port, const std::string& error);
void homepage_received(const std::shared_ptr<Connect>& connect, const TovelSSHEvent& event);
void home_found(const std::shared_ptr<Home>& home, const TovelSSHEvent& event);

// Hands each event of one polled batch to the handler, in order. An
// exception from one event is written to standard error and the next event
// still gets its turn; keep_going false ends the batch early.
void dispatch_batch(const TovelSSHEvent* events, std::size_t count,
                    const std::function<void(const TovelSSHEvent&)>& handle, const std::function<bool()>& keep_going);

// The text of an error record: its message unless its domain is 0.
std::string error_text(const TovelSSHError& error);

}  // namespace tc
