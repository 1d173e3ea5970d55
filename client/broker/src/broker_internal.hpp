// The broker's private parts shared by its source files: the worker and
// session records, the hand-off of questions to the UI thread and the SSH
// worker start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "tc/broker.hpp"
#include "tc/channel.hpp"
#include "tc/sandbox.hpp"
#include "tc/secret.hpp"
#include "tc/server_list.hpp"
#include "tc/servers.hpp"
#include "tc/this_pc_endpoints.hpp"
#include "tc/ui.hpp"

namespace tc::broker {

inline constexpr char session_closed[] = "The session closed.";

// The worker reported that the selected key needs (another) passphrase.
class PassphraseRequired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void wipe_fields(Packet& packet) noexcept;

// The browser's ClientWindow report: from now on the broker's questions and
// dialogs open over that window (on the UI thread, later). Throws "Invalid
// client window." for any other shape.
void take_client_window(const Packet& report);
// The browser is gone: its window owns nothing any more.
void forget_client_window();
// The handle of the client window last reported ("x11:<id>" or
// "wayland:<handle>"), for programs the broker starts that open windows of
// their own over it; empty when none is known. Any thread.
std::string client_window_handle();

// A packet whose fields are wiped when it goes out of scope.
struct WipedPacket {
  Packet packet;
  WipedPacket() = default;
  explicit WipedPacket(Packet p) : packet(std::move(p)) {}
  WipedPacket(const WipedPacket&) = delete;
  WipedPacket& operator=(const WipedPacket&) = delete;
  ~WipedPacket() { wipe_fields(packet); }
};

// The endpoint a thread may be blocked on while it waits for a worker; the
// shutdown wakes that read so that the thread ends.
class ReadCancel {
 public:
  void watch(Endpoint* endpoint);
  void cancel();
  bool cancelled() const;

 private:
  mutable std::mutex mutex_;
  Endpoint* endpoint_ = nullptr;
  bool cancelled_ = false;
};

// One sandboxed worker process and the broker's side of its channel.
struct Worker {
  std::filesystem::path directory;
  UniqueFd directory_lock;  // held while the worker lives: a live run's folder is never taken for a dead one's
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<Endpoint> channel;
  std::string proxy_user;
  std::string proxy_password;
  std::string proxy_challenge;
  int proxy_port = 0;
  std::string host_key;
  std::string homepage;

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Takes the lock on the worker's folder, once its process has made it.
  void lock_directory();
};

// One open server.
struct Session {
  std::string id;
  Server server;
  std::string target;
  std::string user;
  std::vector<Server> route;
  std::unique_ptr<Worker> worker;
  std::thread reader;
  std::atomic<bool> reader_done{false};
  std::filesystem::path profile;
  int profile_lock = -1;
  std::atomic<bool> home_loading{false};
  // This PC's home application is open in the browser: its leaving the
  // allowlist is told once (SocketGone), until the browser opens it again.
  std::atomic<bool> home_awaited{false};
  std::atomic<bool> closing{false};
  bool this_pc = false;  // served by tovel-cove-local
  std::unique_ptr<EndpointRegistrationWatch> registrations;  // This PC only; under end_mutex
  std::mutex end_mutex;
  bool worker_ended = false;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    release_profile();
    worker.reset();
  }

  // Unlocks the server's profile. By the session's reader once it ended, or
  // by the record going away.
  void release_profile() {
    if (profile_lock >= 0) ::close(std::exchange(profile_lock, -1));
  }

  bool is_this_pc() const { return server.id == this_pc_server_id; }

  // Gives the worker a second to leave by itself, then ends its job. Once.
  void end_worker() {
    std::lock_guard lock(end_mutex);
    if (worker_ended || !worker || !worker->process) return;
    worker_ended = true;
    worker->process->wait(std::chrono::milliseconds(1000));
    worker->process->close_job();
    worker->process->wait(std::chrono::milliseconds(3000));
  }
};

// Answers one worker Prompt with its PromptReply.
using PromptFunction = std::function<Packet(Packet)>;

// Starts tovel-cove-ssh in its sandbox, waiting for its start-up packet.
std::unique_ptr<Worker> spawn_ssh_worker(const SandboxIdentity& identity, const std::filesystem::path& data_directory,
                                         const std::filesystem::path& program);

// One SSH worker started ahead in the sandbox every worker gets, waiting for
// its start-up packet: a session takes it rather than wait for a process to
// start. It knows nothing of any server until then. At most one waits; it is
// made on a thread of its own.
class SpareSshWorker {
 public:
  SpareSshWorker() = default;
  SpareSshWorker(const SpareSshWorker&) = delete;
  SpareSshWorker& operator=(const SpareSshWorker&) = delete;
  ~SpareSshWorker() { stop(); }

  // Makes one after `delay`, unless one waits or is planned, or after
  // stop(). None is made while the saved servers hold no SSH server to open.
  void refill(const SandboxIdentity& identity, const std::filesystem::path& data_directory,
              const std::filesystem::path& program, std::chrono::milliseconds delay = {});
  // The waiting worker while it lives, or nothing.
  std::unique_ptr<Worker> take();
  // The waiting worker's process id, or 0.
  std::uint32_t pid() const;
  // Returns once no worker is being made. Until its program runs, a process
  // being started holds copies of the broker's descriptors, and with them
  // their locks.
  void wait_until_made();
  // Ends the waiting worker (its folder goes with it) and the making of one.
  void stop();

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<Worker> worker_;
  std::thread maker_;
  std::condition_variable changed_;
  bool planned_ = false;  // a maker thread runs (waiting for its delay, or making one)
  bool making_ = false;   // its process is being started
  bool stopped_ = false;
};

// Starts tovel-cove-ssh for the resolved server and returns once its proxy
// is ready. Throws PassphraseRequired when the key needs a passphrase.
// A `proxy_listener` (a listening socket the browser made) goes to the
// worker beside its start-up packet, and its browser proxy then serves it;
// the caller keeps its copy. The `spare`'s waiting worker is used when it
// lives; otherwise a worker is started now.
std::unique_ptr<Worker> start_ssh_worker(const Server& server, const std::filesystem::path& data_directory,
                                         const std::optional<SecretString>& secret, const std::string& sudo_password,
                                         const SandboxIdentity* identity, const PromptFunction& prompt,
                                         const std::filesystem::path& program, ReadCancel* cancel = nullptr,
                                         int proxy_listener = -1, SpareSshWorker* spare = nullptr);

// Runs `body` on the UI thread and waits for the result it hands to its
// completion callback, in slices of 100 ms. Gives up with "The session
// closed." once a stop flag is set; the body then never runs, or its late
// answer is dropped.
template <class T>
T on_ui(const std::vector<const std::atomic<bool>*>& stop_flags,
        std::function<void(std::function<void(T)> done)> body) {
  struct Shared {
    std::promise<T> promise;
    std::atomic<bool> settled{false};
    std::atomic<bool> cancelled{false};
  };
  auto shared = std::make_shared<Shared>();
  std::future<T> future = shared->promise.get_future();
  post_to_ui([shared, body = std::move(body)]() mutable {
    if (shared->cancelled) return;
    auto done = [shared](T value) {
      if (!shared->settled.exchange(true)) shared->promise.set_value(std::move(value));
    };
    try {
      body(std::move(done));
    } catch (...) {
      if (!shared->settled.exchange(true)) shared->promise.set_exception(std::current_exception());
    }
  });
  for (;;) {
    if (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return future.get();
    for (const std::atomic<bool>* flag : stop_flags) {
      if (flag && flag->load()) {
        shared->cancelled = true;
        throw std::runtime_error(session_closed);
      }
    }
  }
}

}  // namespace tc::broker
