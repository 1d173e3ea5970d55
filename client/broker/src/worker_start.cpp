// Starting one SSH worker: its process in the sandbox, its start-up packet
// with the server, the gateways and their secrets, and the questions it asks
// until its proxy is ready.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "broker_internal.hpp"
#include "tc/messages.hpp"
#include "tc/platform/path_walk.hpp"
#include "tc/settings.hpp"
#include "tovelssh/step_times.h"

namespace tc::broker {
namespace {

// In bytes, 256 KiB; it holds for the server's key and for each gateway's key.
constexpr std::uintmax_t max_key_size = 262144;

// Reads a whole private key, which the caller must wipe. The flag empty_is_too_large also picks
// the wording: true for the server's own key, false for a gateway's. An empty gateway key passes
// the size check and fails after the read, with the text in unreadable.
std::string read_key_file(const std::string& key_path, const char* too_large, const char* unreadable,
                          bool empty_is_too_large) {
  const std::filesystem::path path(key_path);
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) {
    // The user chose the file: name it, and say what to do about it.
    const std::string file =
        (empty_is_too_large ? "The private key file \u201c" : "The gateway's private key file \u201c") + key_path +
        "\u201d";
    const std::string advice = " Choose another key in the server's settings.";
    if (error == std::errc::no_such_file_or_directory) throw std::runtime_error(file + " does not exist." + advice);
    throw std::runtime_error(file + " cannot be read (" + error.message() + ")." + advice);
  }
  if (size > max_key_size || (size == 0 && empty_is_too_large)) throw std::runtime_error(too_large);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(empty_is_too_large ? "Could not read the selected private key." : unreadable);
  // One byte more than allowed shows a file that grew since its size was read.
  std::string text(static_cast<std::size_t>(max_key_size) + 1, '\0');
  // Asking for more than the file holds sets the stream's fail state in the normal case, so only
  // bad() counts as an error and gcount() gives the true length.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) {
    // Wiped before the throw, as the string's destructor frees the key's bytes without clearing
    // them.
    wipe(text);
    throw std::runtime_error(empty_is_too_large ? too_large : unreadable);
  }
  if (text.empty() || text.size() > max_key_size) {
    wipe(text);
    throw std::runtime_error(empty_is_too_large ? too_large : unreadable);
  }
  return text;
}

// Reads a decimal number and reports whether the whole text was used: "22x" sets port to 22 but
// returns false, as only 2 of 3 characters were read. Text without a leading number, or too large
// for an int, makes stoi throw. The range is for the caller to check.
bool parse_port(const std::string& text, int& port) {
  std::size_t used = 0;
  port = std::stoi(text, &used, 10);
  return used == text.size();
}

}  // namespace

// Each field is wiped before clear(), which would only free the memory. The packet's kind stays.
void wipe_fields(Packet& packet) noexcept {
  for (std::string& field : packet.parts) wipe(field);
  packet.parts.clear();
}

// Names the endpoint that cancel() should wake, or none with null. A cancel that came earlier was
// only remembered, so it is delivered here. Since both methods hold the mutex, cancel() no longer
// touches the old endpoint once watch(nullptr) has returned, and it may then be destroyed.
void ReadCancel::watch(Endpoint* endpoint) {
  std::lock_guard lock(mutex_);
  endpoint_ = endpoint;
  if (cancelled_ && endpoint_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(endpoint_->stop, &one, sizeof one);
  }
}

// The flag is never cleared: a cancelled object also stops each endpoint it is given later.
void ReadCancel::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (endpoint_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(endpoint_->stop, &one, sizeof one);
  }
}

bool ReadCancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// The order matters: the process goes before the folder it works in, and the folder's lock is held
// until the folder is removed.
Worker::~Worker() {
  process.reset();
  if (!directory.empty()) platform::remove_walking(directory);
  directory_lock.reset();
  channel.reset();
}

void Worker::lock_directory() {
  directory_lock = UniqueFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The lock lasts as long as this descriptor is open. LOCK_NB keeps the broker from waiting for
  // another holder.
  if (directory_lock.get() >= 0) ::flock(directory_lock.get(), LOCK_EX | LOCK_NB);
}

std::unique_ptr<Worker> spawn_ssh_worker(const SandboxIdentity& identity, const std::filesystem::path& data_directory,
                                         const std::filesystem::path& program) {
  auto worker = std::make_unique<Worker>();
  auto [parent, child_end] = create_private_channels();
  worker->directory = data_directory / "Workers" / create_identifier();
  // The worker learns its channel's descriptor numbers from its arguments, so the same two must be
  // among the handles passed on.
  const std::vector<std::string> arguments = {std::to_string(child_end->read), std::to_string(child_end->write)};
  const std::vector<int> handles = {child_end->read, child_end->write};
  worker->process = start_sandbox_process(identity, true, program, arguments, worker->directory, handles, true);
  worker->lock_directory();
  // Dropped once the worker has been started: a child end still open here would keep the channel
  // from showing that the worker has gone.
  child_end.reset();
  worker->channel = std::move(parent);
  return worker;
}

namespace {

// Tells whether a spare is worth making: a list that is empty or holds nothing but gateways gives
// false.
bool saves_an_ssh_server(const std::filesystem::path& data_directory) {
  try {
    const std::vector<Server> servers = load_servers(data_directory / "servers.txt");
    return std::any_of(servers.begin(), servers.end(), [](const Server& server) { return !server.gateway; });
  } catch (const std::exception&) {
    return true;  // unreadable now; the session's own start will tell
  }
}

}  // namespace

// Plans one spare worker, made on a thread after the delay. planned_ is true from here until that
// thread has finished its work, making_ only while it makes the worker, and worker_ holds the
// result. All three are guarded by mutex_.
void SpareSshWorker::refill(const SandboxIdentity& identity, const std::filesystem::path& data_directory,
                            const std::filesystem::path& program, std::chrono::milliseconds delay) {
  std::thread finished;
  {
    std::lock_guard lock(mutex_);
    // At most one spare exists or is on its way, and after stop() none is begun.
    if (stopped_ || planned_ || worker_) return;
    // An earlier maker has done its work but may still be joinable, and assigning over a joinable
    // thread would terminate the process. It is moved out here and joined after the lock is
    // released.
    finished = std::move(maker_);
    planned_ = true;
    // The identity is captured by reference and must outlive the thread; the paths are copied.
    maker_ = std::thread([this, &identity, data_directory, program, delay] {
      {
        std::unique_lock wait_lock(mutex_);
        // Sleeps for the delay, but wakes at once when stop() sets the flag.
        changed_.wait_for(wait_lock, delay, [this] { return stopped_; });
        if (stopped_) {
          planned_ = false;
          return;
        }
        making_ = true;
      }
      // Made without the lock, so that take() and pid() need not wait for a process to start.
      std::unique_ptr<Worker> made;
      try {
        if (saves_an_ssh_server(data_directory)) made = spawn_ssh_worker(identity, data_directory, program);
      } catch (const std::exception&) {
        // No spare then: a session starts its worker itself.
      }
      {
        std::lock_guard made_lock(mutex_);
        making_ = planned_ = false;
        if (!stopped_) worker_ = std::move(made);
      }
      changed_.notify_all();
      // After stop() the worker ends here, stop() waiting for it.
    });
  }
  if (finished.joinable()) finished.join();
}

// Hands over the spare, or null if there is none. It does not wait for one still being made, and
// the caller has to call refill() for the next.
std::unique_ptr<Worker> SpareSshWorker::take() {
  std::unique_ptr<Worker> worker;
  {
    std::lock_guard lock(mutex_);
    worker = std::move(worker_);
  }
  // One that ended (or was ended) is of no use: its folder goes with it.
  if (worker && worker->process->wait(std::chrono::milliseconds(0))) worker.reset();
  return worker;
}

std::uint32_t SpareSshWorker::pid() const {
  std::lock_guard lock(mutex_);
  return worker_ ? worker_->process->pid : 0;
}

// Waits only while a worker is being made; during the delay before that, it returns at once.
void SpareSshWorker::wait_until_made() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !making_; });
}

void SpareSshWorker::stop() {
  std::unique_ptr<Worker> worker;
  std::thread maker;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    worker = std::move(worker_);
    // Moved out and joined without the lock, because the maker needs the mutex to finish.
    maker = std::move(maker_);
  }
  changed_.notify_all();
  if (maker.joinable()) maker.join();
  worker.reset();
}

// Gathers keys, gateway secrets and descriptors first and takes or starts a worker only then, so a
// cancelled gateway question costs no process. It then answers the worker's prompts until it
// reports ready or failed. On success the worker is returned with its proxy's details and its
// channel; on an exception the worker is destroyed on the way out.
std::unique_ptr<Worker> start_ssh_worker(const Server& server, const std::filesystem::path& data_directory,
                                         const std::optional<SecretString>& secret, const std::string& sudo_password,
                                         const SandboxIdentity* identity, const PromptFunction& prompt,
                                         const std::filesystem::path& program, ReadCancel* cancel,
                                         int proxy_listener, SpareSshWorker* spare) {
  if (is_token_restricted() || in_app_container())
    throw std::runtime_error("Browser processes cannot provision SSH sessions.");
  if (!identity) throw std::runtime_error("An SSH worker requires a session AppContainer.");
  server.validate();

  std::string key_text;
  // Covers each way out, exceptions included.
  WipeOnExit wipe_key(key_text);
  if (!server.password)
    key_text = read_key_file(server.key_path, "The selected private key is invalid or too large.", "", true);

  WipedPacket startup;
  startup.packet.kind = kind_of(Message::Startup);
  auto& fields = startup.packet.parts;
  // The order is the worker's protocol: 11 fields for the server, then 9 for each gateway, so two
  // gateways make 29. Without a secret, the request field says to prompt and the secret's field
  // stays empty.
  fields = {server.id,
            server.name,
            server.host,
            std::to_string(server.port),
            server.user,
            std::string(server.password ? auth_method_password : auth_method_key),
            server.host_key,
            key_text,
            std::string(secret ? auth_request_provided : auth_request_prompt),
            secret ? secret->str() : std::string(),
            sudo_password};

  const std::vector<Server> route = ssh_route(server);
  // The route's last entry is left out, as the server's own fields are already in the packet.
  // Writing i + 1 also keeps an empty route from wrapping round, which size() - 1 would do.
  for (std::size_t i = 0; i + 1 < route.size(); ++i) {
    const Server& hop = route[i];
    if (!prompt) throw std::runtime_error("SSH gateway authentication requires the broker.");
    // A key's passphrase goes with the start-up. A password gateway's secret
    // field stays empty: the worker asks for its password (the same
    // question) once the gateway's host key is trusted.
    WipedPacket reply(Packet{kind_of(Message::PromptReply), 0, {std::string(reply_ok), std::string()}});
    if (!hop.password) {
      // The index tells the prompt which gateway of the route is meant.
      reply.packet = prompt(Packet{kind_of(Message::Prompt), 0, {std::string(prompt_jump_secret), std::to_string(i)}});
      if (reply.packet.parts.size() != 2 || reply.packet.parts[0] != reply_ok)
        throw std::runtime_error("Gateway authentication cancelled.");
    }
    std::string hop_key;
    WipeOnExit wipe_hop_key(hop_key);
    if (!hop.password) hop_key = read_key_file(hop.key_path, "Gateway key is too large.", "Could not read gateway key.", false);
    fields.insert(fields.end(), {hop.id, hop.name, hop.host, std::to_string(hop.port), hop.user,
                                 std::string(hop.password ? auth_method_password : auth_method_key), hop.host_key,
                                 hop_key, reply.packet.parts[1]});
  }

  // The browser's listener and, for a sign-in with a key, a connection to
  // the user's agent (asked first) go beside the start-up packet: the worker
  // may neither listen in the browser's network nor connect to the agent.
  UniqueFd agent;
  if (std::any_of(route.begin(), route.end(), [](const Server& hop) { return !hop.password; }))
    agent = connect_user_agent();
  // Where the browser sent none, the proxy listens on 127.0.0.1 of this
  // machine on a socket made here: the worker binds nothing itself (with
  // the host's network, a name its Unix socket took would be the host's).
  UniqueFd own_listener;
  if (proxy_listener < 0) own_listener = make_loopback_listener();
  std::vector<int> descriptors;
  // The listener always comes first and the agent, if there is one, second. These are borrowed
  // numbers, so their owners must stay open until the packet is written.
  descriptors.push_back(proxy_listener >= 0 ? proxy_listener : own_listener.get());
  if (agent) descriptors.push_back(agent.get());

  std::unique_ptr<Worker> worker = spare ? spare->take() : nullptr;
  if (worker) {
    tovelssh_step_mark("broker: spare worker taken");
    try {
      write_packet_with_descriptors(*worker->channel, startup.packet, descriptors);
    } catch (const std::exception&) {
      // The start-up packet and descriptors are still whole, so the block below can send them
      // again to a new worker.
      worker.reset();  // it ended as it was taken: start one as without a spare
    }
  }
  if (!worker) {
    tovelssh_step_mark("broker: worker start");
    worker = spawn_ssh_worker(*identity, data_directory, program);
    tovelssh_step_mark("broker: worker spawned");
    write_packet_with_descriptors(*worker->channel, startup.packet, descriptors);
  }
  // The worker has received its own duplicates, so the broker's can be closed.
  agent.reset();
  own_listener.reset();
  // Wiped now and not at the return, because the loop below may wait long for a person's answer.
  wipe_fields(startup.packet);
  wipe(key_text);
  std::unique_ptr<Endpoint> parent = std::move(worker->channel);

  if (cancel) cancel->watch(parent.get());
  // Declared after parent and so destroyed before it: cancel() cannot write to an endpoint that is
  // gone, even when an exception leaves the loop.
  struct Unwatch {
    ReadCancel* cancel;
    ~Unwatch() {
      if (cancel) cancel->watch(nullptr);
    }
  } unwatch{cancel};

  for (;;) {
    WipedPacket received(read_packet(*parent));
    Packet& packet = received.packet;
    if (packet.kind == kind_of(Message::Prompt)) {
      if (!prompt) throw std::runtime_error(invalid_worker_endpoint);
      WipedPacket reply(prompt(std::move(packet)));
      write_packet(*parent, reply.packet);
      continue;
    }
    if (packet.kind == kind_of(Message::Ready)) {
      tovelssh_step_mark("broker: worker ready");
      if (packet.parts.size() != 6) throw std::runtime_error(invalid_worker_endpoint);
      int port = 0;
      // Ports 1 to 65535 pass. The proxy's user and password must not be empty; the challenge,
      // host key and homepage may be.
      if (!parse_port(packet.parts[0], port) || port < 1 || port > 65535 || packet.parts[1].empty() ||
          packet.parts[2].empty())
        throw std::runtime_error(invalid_ssh_proxy_endpoint);
      worker->proxy_port = port;
      worker->proxy_user = std::move(packet.parts[1]);
      worker->proxy_password = std::move(packet.parts[2]);
      worker->proxy_challenge = std::move(packet.parts[3]);
      worker->host_key = std::move(packet.parts[4]);
      worker->homepage = std::move(packet.parts[5]);
      // The channel goes back to the worker, which keeps it open after this function returns.
      worker->channel = std::move(parent);
      return worker;
    }
    if (packet.kind == kind_of(Message::Failed) && packet.parts.size() == 1) throw std::runtime_error(packet.parts[0]);
    if (packet.kind == kind_of(Message::Failed) && packet.parts.size() == 2) {
      // Only a sign-in with a key can be tried again with a passphrase; for a password server the
      // same code is an ordinary error.
      if (packet.parts[1] == failure_passphrase && !server.password) throw PassphraseRequired(packet.parts[0]);
      throw std::runtime_error(packet.parts[0]);
    }
    throw std::runtime_error(invalid_worker_endpoint);
  }
}

}  // namespace tc::broker
