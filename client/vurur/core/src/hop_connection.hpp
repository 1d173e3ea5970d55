// SSH connections for a UI thread: the SSH worker's loop runs on a thread of
// its own, every SSHConnection is opened, used and closed there, and every
// completion and host-key question comes back to the UI thread as a task
// posted with tc::post_to_ui.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tc/secret.hpp"
#include "tc/servers.hpp"
#include "tc/ssh_connection.hpp"
#include "tc/worker_loop.hpp"

namespace tc::vurur {

struct HostKeyAnswer;

// Posting to the loop while it runs; once it has stopped, a task is dropped
// on the posting thread instead (what it holds is released there).
struct LoopGate {
  std::mutex lock;
  WorkerLoop* loop = nullptr;
  void post(std::function<void()> task);
};

// The loop thread. One per process (the worker loop is the process's).
class ConnectionLoop {
 public:
  // Throws "Could not start the worker loop." (system error form).
  ConnectionLoop();
  // Answers open host-key questions with No, closes what is still open
  // (waiting a while for the engine), ends the loop and joins its thread.
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  void post(std::function<void()> task) { gate_->post(std::move(task)); }
  const std::shared_ptr<LoopGate>& gate() const noexcept { return gate_; }

  // Loop thread: blocks until the UI thread has answered, or the loop stops (No).
  bool wait_for(const std::shared_ptr<HostKeyAnswer>& answer);
  // Any thread: answers the question still open and every later one with No.
  void stop_questions();
  // Loop thread: the connections to close when the loop stops.
  void track(const std::shared_ptr<SSHConnection>& connection);

 private:
  WorkerLoop loop_;
  std::shared_ptr<LoopGate> gate_ = std::make_shared<LoopGate>();
  std::mutex lock_;
  bool stopping_ = false;
  std::shared_ptr<HostKeyAnswer> waiting_;
  std::vector<std::weak_ptr<SSHConnection>> connections_;  // loop thread only
  std::thread thread_;
};

// A host-key question on its way to the UI thread; the first answer counts.
struct HostKeyAnswer {
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  bool yes = false;
  void set(bool value);
  bool wait();
};

// One hop's connection, driven from the UI thread.
class HopConnection : public std::enable_shared_from_this<HopConnection> {
 public:
  // The question for a host key that is not the pinned one: whether a key was
  // pinned, the offered fingerprint, and the answer to give (once).
  using HostKeyQuestion = std::function<void(bool pinned, const std::string& offered, std::function<void(bool)> answer)>;

  // UI thread. Opens the hop without a browser proxy, through the parent's
  // session pool when there is one. `done` gets the failure text, empty once
  // the session is ready. The secret is wiped once the engine has it.
  static std::shared_ptr<HopConnection> open(ConnectionLoop& loop, const Server& hop, SecretString secret,
                                             const std::shared_ptr<HopConnection>& parent, HostKeyQuestion ask,
                                             std::function<void(const std::string& error)> done);
  ~HopConnection();

  // UI thread; `done` on the UI thread with the result and a failure text.
  void run_command(const std::string& command, const std::string& input,
                   std::function<void(const CommandResult&, const std::string&)> done);
  // UI thread; `done` (when given) runs on the UI thread once it is closed.
  void close(std::function<void()> done);

  // After the open completion: the host key the connection accepted, whether
  // a failure came from a key that was not unlocked, the server's platform
  // (2: Windows).
  const std::string& host_key() const noexcept { return host_key_; }
  bool needs_passphrase() const noexcept { return needs_passphrase_; }
  std::int32_t remote_platform() const noexcept { return platform_; }

 private:
  explicit HopConnection(std::shared_ptr<LoopGate> gate) : gate_(std::move(gate)) {}

  std::shared_ptr<LoopGate> gate_;
  std::shared_ptr<SSHConnection> connection_;  // loop thread only
  std::string host_key_;
  bool needs_passphrase_ = false;
  std::int32_t platform_ = 0;
};

}  // namespace tc::vurur
