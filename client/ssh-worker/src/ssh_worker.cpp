#include "tc/ssh_worker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tc/browser_proxy.hpp"
#include "tc/endpoint_entries.hpp"
#include "tc/messages.hpp"
#include "tc/sandbox.hpp"
#include "tc/server_probe.hpp"
#include "tc/ssh_connection.hpp"
#include "tc/worker_loop.hpp"
#include "tovelssh/endpoint_records.h"
#include "tovelssh/session_pool.h"
#include "tovelssh/step_times.h"

namespace tc {
namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

bool password_method(const std::string& method, const char* refusal) {
  if (method == auth_method_key) return false;
  if (method == auth_method_password) return true;
  fail(refusal);
}

// Fields base+0 .. base+6: id, name, host, port, user, method, pinned key.
Server hop_record(const std::vector<std::string>& fields, std::size_t base, const char* method_refusal) {
  Server server;
  server.id = fields[base];
  server.name = fields[base + 1];
  server.host = fields[base + 2];
  server.port = port_from_field(fields[base + 3]);
  server.user = fields[base + 4];
  server.password = password_method(fields[base + 5], method_refusal);
  server.host_key = fields[base + 6];
  server.key_path = brokered_identity;
  server.validate();
  return server;
}

void log_line(const std::string& text) { std::fprintf(stderr, "tovel-cove-ssh: %s\n", text.c_str()); }

}  // namespace

int port_from_field(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digits = i;
  long long value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!overflow) {
      value = value * 10 + (text[i] - '0');
      if (value > static_cast<long long>(INT_MAX) + 1) overflow = true;
    }
  }
  if (i == digits) fail("invalid stoi argument");
  if (negative) value = -value;
  if (overflow || value > INT_MAX || value < INT_MIN) fail("stoi argument out of range");
  return static_cast<int>(value);
}

SshStartup parse_ssh_startup(const Packet& packet) {
  if (!is_ssh_startup_shape(packet.kind, packet.id, packet.parts.size())) fail(invalid_ssh_worker_startup);
  const auto& fields = packet.parts;
  SshStartup startup;
  startup.server.server = hop_record(fields, 0, "Invalid authentication method.");
  // A password is asked for when the engine needs it, after the host key is
  // trusted; a key and its passphrase always come with the start-up.
  if (fields[8] == auth_request_prompt && (!startup.server.server.password || !fields[9].empty()))
    fail("SSH authentication must be provided by the broker.");
  if (fields[8] != auth_request_provided && fields[8] != auth_request_prompt) fail("Invalid authentication request.");
  startup.server.password_on_request = fields[8] == auth_request_prompt;
  startup.server.identity = SecretString(fields[7]);
  startup.server.secret = SecretString(fields[9]);
  startup.sudo_password = SecretString(fields[10]);
  for (std::size_t base = ssh_startup_server_fields; base < fields.size(); base += ssh_startup_gateway_fields) {
    StartupHop hop;
    hop.server = hop_record(fields, base, "Invalid gateway authentication.");
    hop.identity = SecretString(fields[base + 7]);
    hop.secret = SecretString(fields[base + 8]);
    hop.password_on_request = hop.server.password && hop.secret.empty();
    startup.gateways.push_back(std::move(hop));
  }
  return startup;
}

std::optional<SecretString> provided_sudo_answer(const SecretString& provided, std::int32_t attempt,
                                                 const std::string& previous_error) {
  if (provided.empty() || attempt > 1 || !previous_error.empty()) return std::nullopt;
  return provided;
}

void wipe_packet(Packet& packet) noexcept {
  for (std::string& part : packet.parts) wipe(part);
  packet.parts.clear();
}

Packet PromptExchange::ask(std::vector<std::string> fields) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (reply_) {
    wipe_packet(*reply_);
    reply_.reset();
  }
  Packet prompt{kind_of(Message::Prompt), 0, std::move(fields)};
  try {
    write_packet(endpoint_, prompt);
  } catch (const std::exception&) {
    // The reader sees the broken channel and stops; the wait below ends then.
  }
  wipe_packet(prompt);
  changed_.wait(lock, [this] { return stopped_ || reply_.has_value(); });
  if (!reply_) return Packet{kind_of(Message::PromptReply), 0, {std::string(reply_cancel), std::string()}};
  Packet reply = std::move(*reply_);
  reply_.reset();
  return reply;
}

void PromptExchange::deliver(Packet reply) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (reply_) wipe_packet(*reply_);
    reply_ = std::move(reply);
  }
  changed_.notify_one();
}

void PromptExchange::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool PromptExchange::accepted(const Packet& reply) {
  return reply.parts.size() == 2 && reply.parts[0] == reply_ok;
}

namespace {

// Everything the worker holds for its run. Lives in run_ssh_worker until
// the loop has stopped, so loop tasks may keep a plain pointer to it.
struct Worker {
  std::unique_ptr<Endpoint> endpoint;
  std::shared_ptr<SSHConnection> main;
  std::vector<std::shared_ptr<SSHConnection>> gateways;
  SecretString sudo_password;
  std::unique_ptr<PromptExchange> prompts;
  std::thread reader;
  bool failure_sent = false;
  bool ready_sent = false;
  std::chrono::steady_clock::time_point ready_at;
  bool beside_pages_started = false;
  static constexpr std::chrono::seconds beside_pages_deadline{3};
  bool reconnecting = false;
  bool ending = false;  // the run is over; only the final closes remain
  // Gateways whose own connection is up. A failed gateway also fails the
  // connection through it, and the two reports may come in either order:
  // the server's waits until every gateway has answered, so that the one
  // that names the failed gateway wins.
  std::size_t gateways_up = 0;
  std::optional<std::string> main_failure;
  // The user cancelled a gateway's password question: its failure says so
  // as a gateway's passphrase question cancelled before the start does.
  bool gateway_password_cancelled = false;

  // Ends the loop's run, unless the run is already over: a late close must
  // not cut short the wait for the others.
  void finish(int code) {
    if (!ending) WorkerLoop::current()->quit(code);
  }

  void send(Message kind, std::vector<std::string> parts, std::uint32_t id = 0) {
    Packet packet{kind_of(kind), id, std::move(parts)};
    try {
      write_packet(*endpoint, packet);
    } catch (const std::exception& error) {
      // A broken channel ends the worker through its reader.
      log_line(error.what());
    }
    wipe_packet(packet);
  }

  // One connection failure is reported, the first: a failed gateway also
  // fails the connection built on it.
  void send_failure(std::string text) {
    if (failure_sent) return;
    failure_sent = true;
    send(Message::Failed, {std::move(text), std::string(failure_connection)});
  }

  bool ask_trust(std::vector<std::string> fields) {
    Packet reply = prompts->ask(std::move(fields));
    const bool ok = PromptExchange::accepted(reply);
    wipe_packet(reply);
    return ok;
  }

  void main_failed(const std::string& error) {
    if (!failure_sent) {
      failure_sent = true;
      send(Message::Failed, {error, std::string(main->passphrase_failed ? failure_passphrase : failure_connection)});
    }
    // The end of the run waits for the close, a few seconds at most: an
    // engine close that stalls must not keep the worker alive.
    main->close(nullptr);
    finish(1);
  }

  void main_done(const std::string& error) {
    if (!error.empty()) {
      if (gateways_up < gateways.size() && !failure_sent) {
        main_failure = error;
        return;
      }
      main_failed(error);
      return;
    }
    const BrowserProxy* proxy = main->proxy.get();
    send(Message::Ready, {std::to_string(main->proxy_port), proxy != nullptr ? proxy->user.str() : std::string(),
                          proxy != nullptr ? proxy->password.str() : std::string(),
                          proxy != nullptr ? proxy->challenge : std::string(), main->host_key, main->homepage});
    tovelssh_step_mark("worker: ready sent");
    ready_sent = true;
    ready_at = std::chrono::steady_clock::now();
    main->on_endpoints = [this](const std::string& text) { send(Message::Endpoints, {text}); };
    main->on_endpoints(main->endpoints);
    // What the session does beside its pages waits for the first page's
    // answer: on a small server, or a machine of few cores, the helper's
    // installation and the icon probe held that page up.
    main->after_first_answer([this] { start_beside_pages(); });
  }

  // The remote helper's endpoint reports and the server's icon, once.
  void start_beside_pages() {
    if (beside_pages_started || !ready_sent || main->closing) return;
    beside_pages_started = true;
    tovelssh_step_mark("worker: beside the pages");
    main->watch_endpoints();
    if (tovelssh_session_pool_remote_platform(main->pool) == 2)
      send(Message::ServerIcon, {"windows"});
    else
      probe_server_icon(main, *endpoint);
  }

  // The tick: a session whose page has no answer from an app in some
  // seconds (none was asked for, or the home page is the placeholder's)
  // goes on without it.
  void tick() {
    main->clean_socket_bridges();
    if (ready_sent && !beside_pages_started && std::chrono::steady_clock::now() - ready_at >= beside_pages_deadline)
      start_beside_pages();
  }

  // The server's SSH connection was lost after Ready: the broker hears it at
  // once, and one new connection is made. Made again, the session goes on
  // (the pages' next requests use it); otherwise the session ends with why.
  void session_lost(const std::string& why) {
    if (!ready_sent || reconnecting || failure_sent || main->closing) return;
    reconnecting = true;
    send(Message::SessionState, {std::string(session_reconnecting), why});
    main->reconnect([this, why](const std::string& error) {
      reconnecting = false;
      if (error.empty()) {
        send(Message::SessionState, {std::string(session_connected), std::string()});
        return;
      }
      send_failure(why + " Connecting again failed: " + error);
      main->close(nullptr);
      finish(1);
    });
  }

  void gateway_done(const std::string& name, const std::string& error) {
    if (error.empty()) {
      if (++gateways_up == gateways.size() && main_failure) main_failed(*main_failure);
      return;
    }
    main_failure.reset();
    send_failure(gateway_password_cancelled ? std::string("Gateway authentication cancelled.") : name + ": " + error);
    if (main) main->close(nullptr);
    for (auto hop = gateways.rbegin(); hop != gateways.rend(); ++hop) (*hop)->close(nullptr);
    finish(1);
  }

  // A secret the broker asks the user for (a password); nothing: cancelled.
  std::optional<SecretString> ask_secret(std::vector<std::string> fields) {
    Packet reply = prompts->ask(std::move(fields));
    std::optional<SecretString> secret;
    if (PromptExchange::accepted(reply)) secret = SecretString(std::move(reply.parts[1]));
    wipe_packet(reply);
    return secret;
  }

  std::optional<SecretString> sudo(const std::string& text, std::int32_t attempt, const std::string& previous) {
    if (!sudo_password.empty()) return provided_sudo_answer(sudo_password, attempt, previous);
    return ask_secret({std::string(prompt_sudo), text, std::to_string(attempt), previous});
  }

  void home(std::uint32_t id, bool install) {
    tovelssh_step_mark("worker: home asked");
    if (main->closing) return;
    auto reply = [this, id](const Address& address, const std::string& error) {
      send(Message::HomeAddress, {address.url, address.socket, error}, id);
      // No page to load: the placeholder, or a failure, shows instead.
      if (address.url.empty()) start_beside_pages();
    };
    if (install)
      main->install_home(std::move(reply));
    else
      main->find_home(std::move(reply));
  }

  void socket_tab(std::vector<std::string> fields) {
    if (main->closing) return;
    try {
      main->socket_tabs.report(fields, seconds_since_boot());
    } catch (const std::exception& error) {
      // Refused alone: the session and its other tabs go on.
      log_line(error.what());
    }
  }

  // The reader thread: reads the broker's packets, checks them and posts
  // the work to the loop; it never writes to the channel.
  void read_broker() {
    for (;;) {
      Packet packet;
      try {
        packet = read_packet(*endpoint);
      } catch (const std::exception& error) {
        log_line(error.what());  // channel closed or broken
        break;
      }
      const std::size_t count = packet.parts.size();
      const auto kind = static_cast<Message>(packet.kind);
      bool handled = true;
      if (kind == Message::PromptReply && packet.id == 0 && count == 2) {
        prompts->deliver(std::move(packet));
      } else if (kind == Message::ReportSocketTab && packet.id == 0) {
        try {
          validate_socket_tab(packet.parts);
        } catch (const std::exception& error) {
          log_line(error.what());
          wipe_packet(packet);
          break;
        }
        post_to_loop([this, fields = std::move(packet.parts)] { socket_tab(fields); });
      } else if (kind == Message::EndpointIcon && count == 3 &&
                 is_valid_endpoint(packet.parts[0], packet.parts[1], packet.parts[2])) {
        post_to_loop([this, id = packet.id, fields = std::move(packet.parts)] {
          main->endpoint_icon(fields[0], fields[1], std::stoi(fields[2]),
                              [this, id](const std::string& icon) { send(Message::EndpointIcon, {icon}, id); });
        });
      } else if (kind == Message::StoreEndpointIcon && packet.id == 0 && count == 4 &&
                 is_valid_endpoint(packet.parts[0], packet.parts[1], packet.parts[2]) &&
                 tovelssh_endpoint_icon_is_valid(reinterpret_cast<const std::uint8_t*>(packet.parts[3].data()),
                                                 packet.parts[3].size())) {
        post_to_loop([this, fields = std::move(packet.parts)] {
          if (!main->closing) main->store_endpoint_icon(fields[0], fields[1], std::stoi(fields[2]), fields[3]);
        });
      } else if (count == 0 && (kind == Message::OpenHome || kind == Message::InstallHome)) {
        post_to_loop([this, id = packet.id, install = kind == Message::InstallHome] { home(id, install); });
      } else if (count == 0 && kind == Message::Close) {
        break;
      } else {
        handled = false;  // "Unsupported browser operation.": not sent, the worker ends
      }
      wipe_packet(packet);
      if (!handled) {
        log_line(unsupported_browser_operation);  // not sent: the worker ends
        break;
      }
    }
    prompts->stop();
    // As above: the close begins now and the end of the run bounds the wait.
    post_to_loop([this] {
      main->close(nullptr);
      finish(0);
    });
  }
};

// What came beside the start-up packet: at most the browser's listening
// socket for the session proxy and one connection to the user's agent.
// Anything else, or either twice, refuses the start.
struct StartupDescriptors {
  UniqueFd listener;
  UniqueFd agent;
};

StartupDescriptors sort_startup_descriptors(std::vector<UniqueFd> received) {
  StartupDescriptors sorted;
  for (UniqueFd& fd : received) {
    int type = 0, domain = 0, listening = 0;
    socklen_t length = sizeof type;
    const bool stream = ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
    length = sizeof domain;
    const bool has_domain = stream && ::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0;
    length = sizeof listening;
    const bool has_state = has_domain && ::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0;
    if (!has_state) fail(invalid_ssh_worker_startup);
    UniqueFd& slot = listening != 0 ? sorted.listener : sorted.agent;
    // The agent is a connection to a Unix socket, never a listener of its own.
    if (slot || (listening == 0 && domain != AF_UNIX)) fail(invalid_ssh_worker_startup);
    slot = std::move(fd);
  }
  return sorted;
}

}  // namespace

int run_ssh_worker(int argc, char** argv) {
  tovelssh_step_mark("worker: started");
  if (argc != 3 || !in_app_container()) return 2;
  // A closed channel must fail a write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  int read_fd = -1, write_fd = -1;
  if (!parse_endpoint_arguments(argv[1], argv[2], read_fd, write_fd)) {
    log_line("Invalid session handles.");
    return 1;
  }

  std::unique_ptr<WorkerLoop> loop;
  Worker worker;
  std::unique_ptr<NetworkWatch> network;
  try {
    loop = std::make_unique<WorkerLoop>();
    worker.endpoint = std::make_unique<Endpoint>(read_fd, write_fd);
    protect_endpoint(*worker.endpoint);
    worker.prompts = std::make_unique<PromptExchange>(*worker.endpoint);

    // The process may be started before anyone asks for a session: all it
    // serves comes with the start-up packet. The browser's listener and the
    // user's agent come beside it, as this process may neither listen in
    // the browser's network nor connect to the agent (or any Unix socket).
    std::vector<UniqueFd> beside;
    Packet packet = read_packet_with_descriptors(*worker.endpoint, beside);
    StartupDescriptors descriptors;
    try {
      descriptors = sort_startup_descriptors(std::move(beside));
    } catch (...) {
      wipe_packet(packet);
      throw;
    }
    if (descriptors.listener) set_browser_proxy_listener(descriptors.listener.release());
    if (descriptors.agent) tovelssh_use_agent_connection(descriptors.agent.release());
    tovelssh_step_mark("worker: start-up read");
    SshStartup startup;
    try {
      startup = parse_ssh_startup(packet);
    } catch (...) {
      wipe_packet(packet);
      throw;
    }
    wipe_packet(packet);
    worker.sudo_password = std::move(startup.sudo_password);

    TovelSSHSessionPool* parent = nullptr;
    for (std::size_t k = 0; k < startup.gateways.size(); ++k) {
      StartupHop& hop = startup.gateways[k];
      auto gateway = SSHConnection::open(
          hop.server, hop.secret.str(),
          [&worker, name = hop.server.name](const std::string& error) { worker.gateway_done(name, error); },
          hop.identity.str(), parent, true, hop.password_on_request);
      if (gateway->pool == nullptr) fail("Could not create SSH gateway connection.");
      gateway->on_host_key = [&worker, k](const std::string& pinned, const std::string& received) {
        return worker.ask_trust({std::string(prompt_jump_trust), std::to_string(k), pinned, received});
      };
      gateway->on_login_password = [&worker, k] {
        auto secret = worker.ask_secret({std::string(prompt_jump_secret), std::to_string(k)});
        if (!secret) worker.gateway_password_cancelled = true;
        return secret;
      };
      parent = gateway->pool;
      worker.gateways.push_back(std::move(gateway));
    }
    worker.main = SSHConnection::open(
        startup.server.server, startup.server.secret.str(),
        [&worker](const std::string& error) { worker.main_done(error); }, startup.server.identity.str(), parent,
        false, startup.server.password_on_request);
    startup = SshStartup{};  // wipes the secrets and key texts

    worker.main->on_sudo_password = [&worker](const std::string& text, std::int32_t attempt,
                                              const std::string& previous) {
      return worker.sudo(text, attempt, previous);
    };
    worker.main->on_host_key = [&worker](const std::string& pinned, const std::string& received) {
      return worker.ask_trust({std::string(prompt_trust), pinned, received});
    };
    worker.main->on_login_password = [&worker] { return worker.ask_secret({std::string(prompt_password)}); };
    worker.main->on_forwarding_denied = [&worker](const std::string& host, std::uint16_t port) {
      worker.send(Message::ForwardingDenied, {host, std::to_string(port)});
    };
    worker.main->on_socket_gone = [&worker](const std::string& path) {
      worker.send(Message::SocketGone, {path});
    };
    worker.main->on_session_lost = [&worker](const std::string& why) { worker.session_lost(why); };

    worker.reader = std::thread([&worker] { worker.read_broker(); });

    auto throttle = std::make_shared<Throttle>(std::chrono::milliseconds(2000));
    network = std::make_unique<NetworkWatch>(*loop, [&worker, throttle] {
      if (!throttle->ready(seconds_since_boot())) return;
      if (worker.main) worker.main->poke_sessions();
      for (const auto& gateway : worker.gateways) gateway->poke_sessions();
    });
    loop->start_tick(std::chrono::milliseconds(1000), [&worker] { worker.tick(); });
  } catch (const std::exception& error) {
    if (worker.endpoint) worker.send(Message::Failed, {error.what()});
    if (worker.reader.joinable()) stop_reader(*worker.endpoint, worker.reader);
    return 1;
  }

  loop->run();

  // The end: no more ticks or network reports; every connection closes,
  // the server first, then the gateways from the last hop; the engine gets
  // a few seconds to finish (remove what it installed, close sessions).
  worker.ending = true;
  loop->stop_tick();
  network.reset();
  auto open_count = std::make_shared<std::size_t>(1 + worker.gateways.size());
  auto closed_one = [open_count] {
    if (--*open_count == 0) WorkerLoop::current()->quit(0);
  };
  worker.main->close(closed_one);
  for (auto hop = worker.gateways.rbegin(); hop != worker.gateways.rend(); ++hop) (*hop)->close(closed_one);
  if (*open_count != 0) loop->run(std::chrono::seconds(5));
  stop_reader(*worker.endpoint, worker.reader);
  worker.sudo_password.clear();
  if (*open_count != 0) {
    // A close that did not finish leaves engine threads at work: the
    // process's exit handlers (the crypto library's among them) must not
    // tear down what those threads still use.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace tc
