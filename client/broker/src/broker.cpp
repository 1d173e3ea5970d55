// The broker of a run: the browser and its channel, OpenServer requests on
// threads of their own, sessions with their worker reply readers, and the
// shutdown.
#include "tc/broker.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "broker_internal.hpp"
#include "dispatch.hpp"
#include "tc/messages.hpp"
#include "tc/password_prompt.hpp"
#include "tc/platform/https_get.hpp"
#include "tc/platform/path_walk.hpp"
#include "tc/server_files.hpp"
#include "tc/server_list_text.hpp"
#include "tc/socket_tabs.hpp"
#include "tc/settings.hpp"
#include "tc/ssh_config.hpp"
#include "tc/text.hpp"
#include "tc/this_pc.hpp"
#include "tc/this_pc_endpoints.hpp"
#include "this_pc_internal.hpp"
#include "tovelssh/step_times.h"

namespace tc {

using broker::on_ui;
using broker::ReadCancel;
using broker::session_closed;
using broker::Session;
using broker::wipe_fields;
using broker::WipedPacket;
using broker::Worker;

namespace {

constexpr std::size_t max_live_requests = 256;

struct Request {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<ReadCancel> cancel;
};

struct Install {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<platform::HttpsCancel> cancel;
};

// How long a new session waits for the server's ending one to free its
// profile (the worker gets one second to leave, then three to be ended).
constexpr auto profile_wait_limit = std::chrono::seconds(10);

// How long after a session's start the next spare SSH worker is made.
constexpr auto spare_after_a_session = std::chrono::milliseconds(3000);

bool is_decimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// std::stoul that must use the whole field.
bool parse_index(const std::string& text, std::size_t& value) {
  std::size_t used = 0;
  const unsigned long parsed = std::stoul(text, &used, 10);
  value = parsed;
  return used == text.size() && !text.empty() && text[0] != '-' && text[0] != '+' && text[0] != ' ';
}

void log_failure(const char* prefix, const std::exception& e) { std::cerr << prefix << e.what() << '\n'; }

// Moves the entries whose work has ended out of the list.
template <class T, class Ended>
std::vector<T> take_finished(std::vector<T>& list, Ended ended) {
  std::vector<T> finished;
  for (auto it = list.begin(); it != list.end();) {
    if (ended(*it)) {
      finished.push_back(std::move(*it));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

}  // namespace

struct Broker::State : std::enable_shared_from_this<Broker::State>, broker::DispatchHost {
  BrokerSettings settings;
  std::filesystem::path data_directory;
  std::filesystem::path session_directory;
  UniqueFd run_lock;  // held on the session folder: a live run's folder is never taken for a dead one's
  std::string link;
  SandboxIdentity identity;
  std::unique_ptr<ChildProcess> browser;
  std::unique_ptr<Endpoint> browser_channel;
  std::thread reader;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::vector<Request> requests;
  std::vector<std::shared_ptr<Session>> ended;
  std::vector<Install> installs;
  std::atomic<bool> stopping{false};
  broker::RequestDispatch dispatcher{*this};
  broker::SpareSshWorker spare;

  // ------------------------------------------------------------ dispatch host

  std::shared_ptr<Session> find_session(const std::string& id) override {
    std::lock_guard lock(mutex);
    const auto found = sessions.find(id);
    return found == sessions.end() ? nullptr : found->second;
  }
  std::filesystem::path settings_folder() const override { return data_directory; }
  std::filesystem::path run_folder() const override { return session_directory; }
  std::filesystem::path program_folder() const override {
    return settings.program_directory.empty() ? application_directory() : settings.program_directory;
  }
  const std::atomic<bool>& stop_flag() const override { return stopping; }
  const ServerEditor& server_editor() const override { return settings.edit_server; }

  void install_home(const std::shared_ptr<Session>& session, std::uint32_t id) override {
    reap();
    std::lock_guard lock(mutex);
    if (stopping) throw std::runtime_error(session_closed);
    for (const Install& running : installs)
      if (!*running.done) throw std::runtime_error("Tovel Dunes is already being installed.");
    Install install;
    install.done = std::make_shared<std::atomic<bool>>(false);
    install.cancel = std::make_shared<platform::HttpsCancel>();
    install.thread = std::thread([self = shared_from_this(), session, id, done = install.done,
                                  cancel = install.cancel] {
      Packet reply;
      try {
        if (self->settings.install_home)
          self->settings.install_home(broker::home_release_url(), *cancel);
        else
          install_home_app(broker::home_release_url(), cancel.get());
        // Once installed, the home application is found as when it was there before.
        reply = Packet{kind_of(Message::HomeAddress), id, broker::this_pc_home_address(*session)};
      } catch (const std::exception& e) {
        reply = Packet{kind_of(Message::Failed), id, {e.what()}};
      }
      // Done before the window hears of it: its next installation may come
      // the moment it does.
      *done = true;
      try {
        self->send(std::move(reply));
      } catch (const std::exception&) {
      }
    });
    installs.push_back(std::move(install));
  }

  // ------------------------------------------------------------ browser channel

  void send(Packet packet) override {
    WipedPacket wiped(std::move(packet));
    if (stopping || !browser_channel) return;
    write_packet(*browser_channel, wiped.packet);
  }

  void read_browser() {
    try {
      while (!stopping) {
        // The browser's network holds only its own loopback, so it makes the
        // listening socket of each session proxy and sends it beside its
        // OpenServer; a descriptor beside any other packet is closed.
        UniqueFd listener;
        WipedPacket received(read_packet_with_descriptor(*browser_channel, listener));
        const std::uint32_t id = received.packet.id;
        try {
          if (received.packet.kind == kind_of(Message::OpenServer)) {
            open_server(std::move(received.packet), std::move(listener));
          } else if (received.packet.kind == kind_of(Message::PrepareServer)) {
            reserve_profile(received.packet);
          } else if (received.packet.kind == kind_of(Message::ClientWindow)) {
            // Not behind a question that is open: the next one belongs to it.
            broker::take_client_window(received.packet);
            if (id != 0) send(Packet{kind_of(Message::Ok), id, {}});
          } else {
            // The user is looking at the server list (or a new one): a worker
            // gets ready for the first session meanwhile.
            if (received.packet.kind == kind_of(Message::ListServers)) refill_spare();
            dispatcher.dispatch(received.packet);
          }
        } catch (const std::exception& e) {
          send(Packet{kind_of(Message::Failed), id, {e.what()}});
        }
      }
    } catch (const std::exception&) {
      // The channel ended or broke: the run is over.
    }
    broker::forget_client_window();
    post_to_ui([] { quit_ui_loop(); });
  }

  // Joins the request threads and session readers that have finished, so
  // that a long run does not keep one thread per request it ever served.
  void reap() {
    std::vector<Request> finished;
    std::vector<Install> finished_installs;
    std::vector<std::shared_ptr<Session>> closed;
    {
      std::lock_guard lock(mutex);
      finished_installs = take_finished(installs, [](const Install& install) { return install.done->load(); });
      finished = take_finished(requests, [](const Request& request) { return request.done->load(); });
      closed = take_finished(ended, [](const std::shared_ptr<Session>& session) { return session->reader_done.load(); });
    }
    for (Request& request : finished) request.thread.join();
    for (Install& install : finished_installs) install.thread.join();
    for (auto& session : closed)
      if (session->reader.joinable()) session->reader.join();
  }

  void open_server(Packet packet, UniqueFd listener) {
    tovelssh_step_mark("broker: open request");
    if (packet.parts.size() != 1 || packet.id == 0) throw std::runtime_error(invalid_session_request);
    reap();
    std::lock_guard lock(mutex);
    if (requests.size() >= max_live_requests) throw std::runtime_error("Too many connections.");
    Request request;
    request.done = std::make_shared<std::atomic<bool>>(false);
    request.cancel = std::make_shared<ReadCancel>();
    request.thread = std::thread([self = shared_from_this(), packet = std::move(packet), done = request.done,
                                  cancel = request.cancel, listener = std::move(listener)]() mutable {
      WipedPacket wiped(std::move(packet));
      try {
        self->select(wiped.packet, *cancel, listener.get());
        listener.reset();
      } catch (const std::exception& e) {
        try {
          self->send(Packet{kind_of(Message::Failed), wiped.packet.id, {e.what()}});
        } catch (const std::exception&) {
          // The browser's channel just failed; its reader ends the run.
        }
      } catch (...) {
      }
      wipe_fields(wiped.packet);
      *done = true;
    });
    requests.push_back(std::move(request));
  }

  std::shared_ptr<Session> connected_session(const std::string& id) override {
    std::lock_guard lock(mutex);
    const auto found = sessions.find(id);
    if (found == sessions.end() || found->second->closing || !found->second->worker)
      throw std::runtime_error("The server is not connected.");
    return found->second;
  }

  // ------------------------------------------------------------ sessions

  Server saved_server(const std::string& id) {
    if (id == this_pc_server_id) throw std::runtime_error("This PC is not available in this version of Tovel Cove.");
    return broker::saved_server(data_directory, id);
  }

  std::filesystem::path local_worker_program() const { return application_directory() / "tovel-cove-local"; }

  std::filesystem::path ssh_worker_program() const {
    return settings.ssh_worker_program.empty() ? application_directory() / "tovel-cove-ssh"
                                               : settings.ssh_worker_program;
  }

  std::optional<std::string> ask_secret(const Server& server, PasswordPromptKind kind, const std::string& subject,
                                        const std::string& notice, const std::atomic<bool>* also = nullptr) {
    return on_ui<std::optional<std::string>>(
        {&stopping, also}, [server, kind, subject, notice](std::function<void(std::optional<std::string>)> done) {
          show_password_prompt(nullptr, server, kind, subject, notice, std::move(done));
        });
  }

  // A key that replaces a trusted one is shown as the warning it is; a first
  // key as a question. Either way only a deliberate Yes trusts it.
  bool ask_trust(const std::string& title, const std::string& text, bool replaces_key, const std::atomic<bool>* also) {
    return on_ui<bool>({&stopping, also}, [title, text, replaces_key](std::function<void(bool)> done) {
      ui::MessageBoxSpec spec;
      spec.title = title;
      spec.text = text;
      spec.icon = replaces_key ? ui::MessageIcon::Warning : ui::MessageIcon::Question;
      spec.buttons = ui::MessageButtons::YesNo;
      spec.default_button = ui::DialogResult::No;
      ui_backend().message_box(nullptr, spec,
                               [done = std::move(done)](ui::DialogResult result) { done(result == ui::DialogResult::Yes); });
    });
  }

  // `listener` is the browser's listening socket for the session proxy, or
  // -1 when the browser sent none (the SSH worker then gets one made on this
  // machine's loopback; the local worker listens itself).
  void select(const Packet& request, ReadCancel& cancel, int listener) {
    if (request.parts.size() != 1 || request.id == 0) throw std::runtime_error(invalid_session_request);
    auto session = std::make_shared<Session>();
    session->id = create_identifier();
    if (request.parts[0] == this_pc_server_id) {
      session->server = this_pc_server();
      session->user = session->server.user;
      session->this_pc = true;
      session->worker = broker::start_local_worker(data_directory, identity, local_worker_program(), &cancel, listener);
      publish_session(session, request);
      return;
    }
    session->server = saved_server(request.parts[0]);
    if (session->server.gateway) throw std::runtime_error("Gateways are used only to reach other servers.");
    session->user = session->server.user;

    Server resolved = resolve_ssh_config(session->server);
    session->route = ssh_route(resolved);
    if (session->server.ssh_config) session->server.host_key = resolved.host_key;
    session->user = resolved.user;
    session->target = resolved.user + "@" + resolved.host + ":" + std::to_string(resolved.port);

    // A password is asked for when the worker asks (Prompt ["password"]),
    // once the server's host key is trusted: never for a server not
    // trusted yet, and the question about the key comes first.
    std::optional<SecretString> secret;
    if (!resolved.password) secret = SecretString();
    // The page's web engine starts while the worker connects: it needs the
    // profile folder, which is settled here rather than once connected.
    prepare_profile(*session);
    send(Packet{kind_of(Message::SessionProfile), request.id, {session->profile.string()}});
    const std::weak_ptr<Session> weak = session;
    const broker::PromptFunction prompt_function = [this, weak](Packet prompt) {
      WipedPacket wiped(std::move(prompt));
      const auto alive = weak.lock();
      if (!alive) throw std::runtime_error(session_closed);
      return this->prompt(*alive, wiped.packet);
    };
    // The next spare is made a while after this session's worker has
    // answered, so that its start takes nothing from this one's nor from its
    // first page's load.
    struct RefillSpare {
      State& state;
      ~RefillSpare() { state.refill_spare(spare_after_a_session); }
    } refill{*this};
    for (;;) {
      try {
        session->worker = broker::start_ssh_worker(resolved, data_directory, secret, "", &identity, prompt_function,
                                                   ssh_worker_program(), &cancel, listener, &spare);
        break;
      } catch (const broker::PassphraseRequired&) {
        secret.reset();
        auto entered = ask_secret(resolved, PasswordPromptKind::Passphrase, "", "");
        if (!entered) throw std::runtime_error("Passphrase entry cancelled.");
        secret = SecretString(std::move(*entered));
        // A key trusted during the failed attempt is pinned for the next one.
        resolved.host_key = session->server.host_key;
      }
    }
    secret.reset();
    publish_session(session, request);
  }

  void refill_spare(std::chrono::milliseconds delay = {}) {
    spare.refill(identity, data_directory, ssh_worker_program(), delay);
  }

  // Registers a session whose worker is ready and answers the browser's OpenServer.
  void publish_session(const std::shared_ptr<Session>& session, const Packet& request) {
    if (session->profile.empty()) prepare_profile(*session);

    {
      std::lock_guard lock(mutex);
      if (stopping) throw std::runtime_error(session_closed);
      sessions[session->id] = session;
      session->reader = std::thread([self = shared_from_this(), session] { self->read_session(session); });
    }

    const Worker& worker = *session->worker;
    send(Packet{kind_of(Message::Ready),
                request.id,
                {session->id, std::to_string(worker.proxy_port), worker.proxy_user, worker.proxy_password,
                 worker.proxy_challenge, session->profile.string(), session->user, worker.homepage}});
    tovelssh_step_mark("broker: ready sent");
    if (session->this_pc) watch_registrations(session);
  }

  // This PC's registered web apps follow the session as Endpoints events.
  void watch_registrations(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(session->end_mutex);
    if (session->closing) return;
    try {
      session->registrations = std::make_unique<EndpointRegistrationWatch>(
          [weak = weak_from_this(), id = session->id,
           weak_session = std::weak_ptr<Session>(session)](const std::string& endpoints) {
            const auto self = weak.lock();
            if (!self) return;
            try {
              self->send(Packet{kind_of(Message::Endpoints), 0, {id, endpoints}});
            } catch (const std::exception&) {
            }
            if (const auto alive = weak_session.lock())
              broker::tell_if_home_left(*alive, [&self](Packet packet) { self->send(std::move(packet)); });
          });
    } catch (const std::exception& e) {
      log_failure("Could not watch endpoint registrations: ", e);
    }
  }

  // A session of the server that is still ending (its tabs just closed) is
  // waited for: the server's own profile is free again in a moment, and a
  // throw-away profile would leave a folder behind for every quick reopen.
  bool server_session_ending(const std::string& server_id) {
    std::lock_guard lock(mutex);
    for (const auto& [id, other] : sessions)
      if (other->server.id == server_id && other->closing) return true;
    for (const auto& other : ended)
      if (other->server.id == server_id && !other->reader_done) return true;
    return false;
  }

  // The server's own profile set aside while the list shows (PrepareServer):
  // its lock is held here until that server's next session takes it.
  std::mutex reserved_mutex;
  std::string reserved_server;
  int reserved_lock = -1;

  void reserve_profile(const Packet& request) {
    if (request.parts.size() != 1 || request.id == 0) throw std::runtime_error(invalid_session_request);
    const std::string& id = request.parts[0];
    // Only a saved server (or This PC) names a profile folder.
    const Server server = id == this_pc_server_id ? this_pc_server() : saved_server(id);
    if (server.gateway) throw std::runtime_error("Gateways are used only to reach other servers.");
    const auto folder = data_directory / "Profiles" / server.id;
    {
      std::lock_guard lock(reserved_mutex);
      if (stopping) throw std::runtime_error(session_closed);
      if (reserved_server != server.id) {
        release_reserved_profile_locked();
        const int fd = open_profile_lock(server.id);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
          if (fd >= 0) ::close(fd);
          throw std::runtime_error("The server's profile is in use.");
        }
        reserved_server = server.id;
        reserved_lock = fd;
      }
    }
    protect_session_directory(folder, identity.container_sid);
    send(Packet{kind_of(Message::Ok), request.id, {folder.string()}});
  }

  void release_reserved_profile_locked() {
    if (reserved_lock >= 0) ::close(std::exchange(reserved_lock, -1));
    reserved_server.clear();
  }

  // The reserved lock when it is this server's (taken over), else -1.
  int take_reserved_profile(const std::string& server_id) {
    std::lock_guard lock(reserved_mutex);
    if (reserved_server != server_id) return -1;
    reserved_server.clear();
    return std::exchange(reserved_lock, -1);
  }

  int open_profile_lock(const std::string& server_id) {
    const auto locks = data_directory / "ProfileLocks";
    std::filesystem::create_directories(locks);
    return ::open((locks / server_id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }

  void prepare_profile(Session& session) {
    if (const int reserved = take_reserved_profile(session.server.id); reserved >= 0) {
      session.profile_lock = reserved;
      session.profile = data_directory / "Profiles" / session.server.id;
      protect_session_directory(session.profile, identity.container_sid);
      return;
    }
    const int fd = open_profile_lock(session.server.id);
    const auto until = std::chrono::steady_clock::now() + profile_wait_limit;
    bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0 && !locked) {
      // The spare worker being started may hold a copy of the lock a session that just ended left.
      spare.wait_until_made();
      locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    while (fd >= 0 && !locked && !stopping && std::chrono::steady_clock::now() < until &&
           server_session_ending(session.server.id)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    if (fd >= 0 && !locked) {
      // The session let go as a spare worker was being started: its process
      // holds a copy of the lock until it runs the worker.
      spare.wait_until_made();
      locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    if (fd >= 0 && !locked) {
      ::close(fd);
      session.profile_lock = -1;
    } else {
      session.profile_lock = fd;
    }
    session.profile = session.profile_lock >= 0 ? data_directory / "Profiles" / session.server.id
                                                : session_directory / "Profiles" / session.id;
    protect_session_directory(session.profile, identity.container_sid);
  }

  // ------------------------------------------------------------ prompts

  Packet prompt(Session& session, const Packet& request) {
    if (request.id != 0 || request.parts.empty()) throw std::runtime_error(invalid_worker_prompt);
    const auto& f = request.parts;
    const std::string& form = f[0];
    const std::atomic<bool>* closing = &session.closing;
    auto reply = [](bool ok, std::string value = {}) {
      return Packet{kind_of(Message::PromptReply), 0, {std::string(ok ? reply_ok : reply_cancel), std::move(value)}};
    };

    if (form == prompt_trust && f.size() == 3) {
      if (f[1] != session.server.host_key || f[2].size() > 255) throw std::runtime_error(unsupported_worker_prompt);
      std::string text = session.target + "\n\n";
      if (session.server.host_key.empty())
        text += "Verify this SSH fingerprint before connecting.\n\n" + f[2];
      else
        text += "The SSH host key changed. Verify the new fingerprint before replacing it.\n\nSaved: " + f[1] +
                "\nReceived: " + f[2];
      if (!ask_trust("Trust server — Tovel Cove", text, !session.server.host_key.empty(), closing))
        return reply(false);
      store_server_key(session, f[2]);
      return reply(true);
    }
    if ((form == prompt_jump_trust && f.size() == 4) || (form == prompt_jump_secret && f.size() == 2)) {
      std::size_t index = 0;
      if (!parse_index(f[1], index) || index + 1 >= session.route.size())
        throw std::runtime_error("Invalid SSH gateway prompt.");
      const Server hop = session.route[index];
      if (form == prompt_jump_secret) {
        // A key's passphrase before the worker starts; a gateway's password
        // when the worker asks, once that gateway's host key is trusted.
        auto entered = ask_secret(hop, hop.password ? PasswordPromptKind::Password : PasswordPromptKind::Passphrase,
                                  "", "", closing);
        if (!entered) return reply(false);
        return reply(true, std::move(*entered));
      }
      if (f[2] != hop.host_key || f[3].size() > 256) throw std::runtime_error("Invalid gateway host key prompt.");
      std::string text = hop.user + "@" + hop.host + ":" + std::to_string(hop.port) +
                         "\n\nVerify this gateway's SSH host key before continuing.\n\n" + f[3];
      if (!hop.host_key.empty()) text += "\n\nPreviously trusted: " + hop.host_key;
      if (!ask_trust("Trust SSH gateway — Tovel Cove", text, !hop.host_key.empty(), closing)) return reply(false);
      store_gateway_key(session, index, f[3]);
      return reply(true);
    }
    if (form == prompt_password && f.size() == 1) {
      // The server's own sign-in password; the worker asks once the key is trusted.
      if (session.route.empty() || !session.route.back().password) throw std::runtime_error(unsupported_worker_prompt);
      auto entered = ask_secret(session.route.back(), PasswordPromptKind::Password, "", "", closing);
      if (!entered) return reply(false);
      return reply(true, std::move(*entered));
    }
    if (form == prompt_sudo && f.size() == 4) {
      std::size_t attempt = 0;
      if (f[1].empty() || f[1].size() > 4096 || !is_decimal(f[2]) || !parse_index(f[2], attempt) || attempt == 0 ||
          f[3].size() > 65536)
        throw std::runtime_error("Invalid sudo prompt.");
      auto entered = ask_secret(session.server, PasswordPromptKind::Sudo, f[1], f[3], closing);
      if (!entered) return reply(false);
      return reply(true, std::move(*entered));
    }
    throw std::runtime_error(unsupported_worker_prompt);
  }

  void store_server_key(Session& session, const std::string& fingerprint) {
    if (session.server.ssh_config) {
      Server resolved = session.route.back();
      resolved.host_key = fingerprint;
      add_ssh_config_trust(resolved);
      session.server.host_key = fingerprint;
      return;
    }
    const auto lock = lock_server_settings(data_directory);
    const auto path = data_directory / "servers.txt";
    std::vector<Server> servers = load_servers(path);
    Server* match = nullptr;
    for (Server& saved : servers)
      if (saved.id == session.server.id && saved.host == session.server.host && saved.port == session.server.port &&
          saved.host_key == session.server.host_key)
        match = &saved;
    if (!match) throw std::runtime_error("Server settings changed while verifying its identity.");
    match->host_key = fingerprint;
    save_servers(path, servers);
    session.server.host_key = fingerprint;
  }

  void store_gateway_key(Session& session, std::size_t index, const std::string& fingerprint) {
    Server& hop = session.route[index];
    hop.host_key = fingerprint;
    add_ssh_config_trust(hop);
    const auto lock = lock_server_settings(data_directory);
    const auto path = data_directory / "servers.txt";
    std::vector<Server> servers = load_servers(path);
    std::function<void(Server&)> update = [&](Server& record) {
      if (record.host == hop.host && record.port == hop.port && record.user == hop.user) record.host_key = fingerprint;
      for (Server& nested : record.gateways) update(nested);
    };
    for (Server& record : servers) update(record);
    save_servers(path, servers);
  }

  // ------------------------------------------------------------ worker replies

  void relay(Session& session, Packet packet, bool add_session) {
    if (add_session) packet.parts.insert(packet.parts.begin(), session.id);
    send(std::move(packet));
  }

  void read_session(const std::shared_ptr<Session>& session) {
    Worker& worker = *session->worker;
    std::string why_ended = ssh_connection_ended;
    try {
      if (session->this_pc) serve_local_worker(*worker.channel);
      for (;;) {
        WipedPacket received(read_packet(*worker.channel));
        Packet& packet = received.packet;
        const auto kind = static_cast<Message>(packet.kind);
        const std::size_t count = packet.parts.size();
        if (kind == Message::HomeAddress && packet.id != 0 && count == 3) {
          session->home_loading = false;
          relay(*session, std::move(packet), false);
        } else if (kind == Message::EndpointIcon && packet.id != 0 && count == 1) {
          relay(*session, std::move(packet), false);
        } else if ((kind == Message::SocketGone || kind == Message::Endpoints) && packet.id == 0 && count == 1) {
          relay(*session, std::move(packet), true);
        } else if (kind == Message::ForwardingDenied && packet.id == 0 && count == 2) {
          relay(*session, std::move(packet), true);
        } else if (kind == Message::SessionState && packet.id == 0 && count == 2 &&
                   (packet.parts[0] == session_reconnecting || packet.parts[0] == session_connected)) {
          relay(*session, std::move(packet), true);
        } else if (kind == Message::Failed && packet.id == 0 && (count == 1 || count == 2) &&
                   !packet.parts[0].empty()) {
          // The worker lost its server and could not connect again: the
          // session ends, and the browser hears why.
          why_ended = packet.parts[0];
          break;
        } else if (kind == Message::Prompt) {
          WipedPacket reply(prompt(*session, packet));
          write_packet(*worker.channel, reply.packet);
        } else if (kind == Message::ServerIcon) {
          if (packet.id != 0 || count != 1 || !is_server_icon(packet.parts[0]))
            throw std::runtime_error("Invalid server icon.");
          store_server_icon(*session, packet.parts[0]);
        } else {
          throw std::runtime_error(invalid_ssh_worker_reply);
        }
      }
    } catch (const std::exception&) {
    }
    if (!session->closing) {
      try {
        send(Packet{kind_of(Message::Failed), 0, {session->id, why_ended}});
      } catch (const std::exception&) {
      }
    }
    {
      std::lock_guard lock(mutex);
      const auto found = sessions.find(session->id);
      if (found != sessions.end() && found->second == session) sessions.erase(found);
      ended.push_back(session);
    }
    // Ending the worker waits for it; that happens here, never on the UI thread.
    session->closing = true;
    {
      std::lock_guard lock(session->end_mutex);
      session->registrations.reset();
    }
    session->end_worker();
    revoke_profile(*session);
    // The profile is free for the server's next session now, not once this
    // record is reaped (at the next OpenServer, which may be that very one).
    session->release_profile();
    session->reader_done = true;
  }

  // The profile is private again once its session has ended. It is opened,
  // never made: the window may have moved it, or put a link in its place.
  static void revoke_profile(Session& session) {
    if (session.profile.empty()) return;
    const UniqueFd folder = platform::open_walking(session.profile, O_RDONLY | O_DIRECTORY);
    struct stat info {};
    if (folder && ::fstat(folder.get(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != 0700)
      ::fchmod(folder.get(), 0700);
  }

  void store_server_icon(Session& session, const std::string& icon) {
    bool changed = false;
    try {
      const auto lock = lock_server_settings(data_directory);
      const std::vector<Server> servers = load_servers(data_directory / "servers.txt");
      const bool saved =
          std::any_of(servers.begin(), servers.end(), [&](const Server& s) { return s.id == session.server.id; });
      if (saved) {
        const auto path = data_directory / "server-icons.txt";
        auto icons = load_server_icons(path);
        if (icons[session.server.id] != icon) {
          icons[session.server.id] = icon;
          save_server_icons(path, icons, servers);
          changed = true;
        }
      }
    } catch (const std::exception& e) {
      log_failure("Could not save the server icon: ", e);
      return;
    }
    if (changed) send(Packet{kind_of(Message::ServerIcon), 0, {session.server.id, icon}});
  }

  // ------------------------------------------------------------ shutdown

  // Cancels the installations and waits for them: the cancel ends a download
  // at once and a setup that runs with its process group, and the staging
  // goes before the thread ends. So the run ends promptly, with nothing of
  // the setup left running behind it, and the next start finds the
  // single-instance lock free.
  void end_installs() {
    std::vector<Install> running;
    {
      std::lock_guard lock(mutex);
      running = std::move(installs);
      installs.clear();
    }
    for (Install& install : running) install.cancel->cancel();
    for (Install& install : running) install.thread.join();
  }

  void shutdown() {
    stopping = true;
    spare.stop();
    if (browser) {
      if (browser->wait(std::chrono::milliseconds(3000))) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
        while (browser->job_running() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      browser->close_job();
      browser->wait(std::chrono::milliseconds(3000));
    }
    if (reader.joinable() && browser_channel) stop_reader(*browser_channel, reader);

    std::vector<Request> pending;
    {
      std::lock_guard lock(mutex);
      pending = std::move(requests);
      requests.clear();
    }
    for (Request& request : pending) request.cancel->cancel();
    for (Request& request : pending) request.thread.join();
    end_installs();
    dispatcher.stop_pairing();
    {
      std::lock_guard lock(reserved_mutex);
      release_reserved_profile_locked();
    }

    std::map<std::string, std::shared_ptr<Session>> open;
    {
      std::lock_guard lock(mutex);
      open = std::move(sessions);
      sessions.clear();
    }
    for (auto& [id, session] : open) {
      session->closing = true;
      session->end_worker();
      if (session->reader.joinable()) stop_reader(*session->worker->channel, session->reader);
      revoke_profile(*session);
    }
    open.clear();
    std::vector<std::shared_ptr<Session>> finished;
    {
      std::lock_guard lock(mutex);
      finished = std::move(ended);
      ended.clear();
    }
    for (auto& session : finished)
      if (session->reader.joinable()) session->reader.join();
    finished.clear();

    // What the window left in its folder goes by descriptor: a link there is
    // removed, never followed.
    if (!session_directory.empty()) platform::remove_walking(session_directory);
    run_lock.reset();
    browser_channel.reset();
    browser.reset();
    delete_sandbox_identity(identity);
  }
};

void remove_stale_runs() {
  // The folders of runs and of their workers that a run ending without its
  // shutdown (killed, crashed) left. Their contents were the window's and
  // the workers' to name: everything is reached by descriptor and nothing is
  // followed.
  for (const char* kind : {"Sessions", "Workers"}) {
    std::error_code error;
    const auto folders = app_data_directory() / kind;
    const UniqueFd parent = platform::open_walking(folders, O_RDONLY | O_DIRECTORY);
    if (!parent) continue;
    for (auto it = std::filesystem::directory_iterator(folders, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      const std::string name = it->path().filename().string();
      // A run or worker that still lives holds the lock on its folder.
      const UniqueFd folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder.get() < 0 || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
      platform::remove_below(parent.get(), name);
    }
  }
}

Broker::Broker(BrokerSettings settings) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  if (!state_->settings.edit_server) state_->settings.edit_server = broker::default_server_editor();
  state_->data_directory = app_data_directory();
  state_->identity = create_sandbox_identity();
}

Broker::~Broker() { state_->shutdown(); }

void Broker::start(const std::string& link) {
  State& s = *state_;
  s.link = link;
  protect_session_directory(s.data_directory, "");
  s.session_directory = s.data_directory / "Sessions" / create_identifier();
  std::filesystem::create_directories(s.session_directory);
  s.run_lock = UniqueFd(::open(s.session_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (s.run_lock.get() >= 0) ::flock(s.run_lock.get(), LOCK_EX | LOCK_NB);
  // The browser's profiles live below this folder; its rules are fixed when it starts.
  const auto profiles = s.data_directory / "Profiles";
  protect_session_directory(profiles, s.identity.container_sid);
  // It writes the downloads it is given here.
  protect_session_directory(s.session_directory / "Downloads", s.identity.container_sid);
  auto [parent, child_end] = create_private_channels();
  const std::vector<std::string> arguments = {std::to_string(child_end->read), std::to_string(child_end->write)};
  const std::filesystem::path program = s.settings.browser_program.empty()
                                            ? application_directory() / "tovel-cove-browser"
                                            : s.settings.browser_program;
  const std::vector<platform::FileRule> files = {{profiles, platform::FileAccess::write}};
  const std::vector<int> handles = {child_end->read, child_end->write};
  if (s.settings.start_browser)
    s.browser = s.settings.start_browser(s.identity, program, arguments, s.session_directory, handles, files);
  else
    s.browser = start_sandbox_process(s.identity, false, program, arguments, s.session_directory, handles, true, files);
  child_end.reset();
  s.browser_channel = std::move(parent);

  WipedPacket startup(Packet{kind_of(Message::Startup), 0,
                             {s.session_directory.string(), std::to_string(::getpid()), link}});
  write_packet(*s.browser_channel, startup.packet);
  s.reader = std::thread([state = state_] { state->read_browser(); });
}

bool Broker::deliver_link(const std::string& text) {
  if (!text.empty() && (text.size() < 12 || text.compare(0, 12, "tovelcove://") != 0)) return true;
  if (state_->stopping || !state_->browser_channel) return false;
  try {
    WipedPacket open(Packet{kind_of(Message::OpenLink), 0, {text}});
    write_packet(*state_->browser_channel, open.packet);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Broker::ask_browser_to_close() {
  if (state_->stopping || !state_->browser_channel) return false;
  try {
    write_packet(*state_->browser_channel, Packet{kind_of(Message::Close), 0, {}});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Broker::stopping() const noexcept { return state_->stopping; }

std::uint32_t Broker::browser_pid() const noexcept { return state_->browser ? state_->browser->pid : 0; }

std::uint32_t Broker::spare_worker_pid() const { return state_->spare.pid(); }

}  // namespace tc
