/*
 * Moves SSH work between the UI thread and one loop thread. A call on the UI thread becomes a task
 * posted through the gate, the task touches the SSH connection on the loop thread, and the result
 * travels back as a UI task holding copied values. A host-key question runs the other way and
 * blocks the loop thread until it is answered, so shutdown has to answer it before the loop can do
 * anything else. The gate is shared and can outlive the loop, which lets a connection still be
 * released after the loop has ended.
 */
#include "hop_connection.hpp"

#include <tovelssh/session_pool.h>

#include <chrono>
#include <future>

#include "tc/ui.hpp"

namespace tc::vurur {
namespace {

// How long the engine gets to close what is still open when the loop stops.
constexpr std::chrono::seconds kCloseLimit{10};

// Answers No when the question's task is dropped unanswered (the UI shut
// down, or the view lost the callback).
struct AnswerGuard {
  explicit AnswerGuard(std::shared_ptr<HostKeyAnswer> question) : answer(std::move(question)) {}
  AnswerGuard(const AnswerGuard&) = delete;
  AnswerGuard& operator=(const AnswerGuard&) = delete;
  ~AnswerGuard() { answer->set(false); }
  std::shared_ptr<HostKeyAnswer> answer;
};

}  // namespace

void HostKeyAnswer::set(bool value) {
  {
    // The No that ~AnswerGuard sends after the user has already said Yes ends here without effect.
    std::lock_guard guard(lock);
    if (done) return;
    done = true;
    yes = value;
  }
  answered.notify_all();
}

bool HostKeyAnswer::wait() {
  std::unique_lock guard(lock);
  // The predicate also covers an answer given before this wait began, as well as spurious
  // wake-ups.
  answered.wait(guard, [this] { return done; });
  return yes;
}

void LoopGate::post(std::function<void()> task) {
  std::unique_lock guard(lock);
  // The lock is held across the post so that ~ConnectionLoop cannot clear the pointer and destroy
  // the loop in the middle of it.
  if (loop != nullptr) return loop->post(std::move(task));
  guard.unlock();
  // Released after the unlock: the task may hold the last reference to a HopConnection, whose
  // destructor posts to this same gate and would lock the mutex a second time.
  task = nullptr;
}

ConnectionLoop::ConnectionLoop() {
  gate_->loop = &loop_;
  thread_ = std::thread([this] { loop_.run(); });
}

ConnectionLoop::~ConnectionLoop() {
  // A loop thread blocked in wait_for() runs no tasks, so its question has to be answered before
  // the closing task below can start.
  stop_questions();
  // Close what is still open on the loop, then end it; an engine that does
  // not finish in time is left behind rather than waited for without end.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> closed = ended->get_future();
  loop_.post([this, ended] {
    // The count is complete before the first close, so a close that finishes at once cannot bring
    // it to zero early. With two open connections it goes 2, 1, 0, and the last one ends the wait.
    auto remaining = std::make_shared<std::size_t>(0);
    auto finish = [ended] { ended->set_value(); };
    for (const auto& weak : connections_)
      if (const auto connection = weak.lock(); connection && !connection->closed) ++*remaining;
    if (*remaining == 0) return finish();
    for (const auto& weak : connections_) {
      const auto connection = weak.lock();
      if (!connection || connection->closed) continue;
      connection->close([remaining, finish] {
        if (--*remaining == 0) finish();
      });
    }
  });
  // After a timeout the close callbacks still share the promise, so a late one can set it although
  // this function has moved on.
  closed.wait_for(kCloseLimit);
  loop_.quit(0);
  thread_.join();
  {
    std::lock_guard guard(gate_->lock);
    // HopConnections may still hold the gate; from here on their tasks are dropped instead of
    // reaching a destroyed loop.
    gate_->loop = nullptr;
  }
  connections_.clear();
}

void ConnectionLoop::stop_questions() {
  std::shared_ptr<HostKeyAnswer> waiting;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    waiting = waiting_;
  }
  if (waiting) waiting->set(false);
}

bool ConnectionLoop::wait_for(const std::shared_ptr<HostKeyAnswer>& answer) {
  {
    std::lock_guard guard(lock_);
    // Checked under the same lock that stores the question: either stop_questions() finds it in
    // waiting_, or this call sees stopping_. No question can slip between the two.
    if (stopping_) return false;
    waiting_ = answer;
  }
  const bool yes = answer->wait();
  std::lock_guard guard(lock_);
  waiting_.reset();
  // A Yes that arrives while the loop is stopping still counts as No.
  return yes && !stopping_;
}

void ConnectionLoop::track(const std::shared_ptr<SSHConnection>& connection) {
  // Dropping expired entries on each call keeps the list from growing with every connection ever
  // opened.
  std::erase_if(connections_, [](const std::weak_ptr<SSHConnection>& weak) { return weak.expired(); });
  connections_.push_back(connection);
}

std::shared_ptr<HopConnection> HopConnection::open(ConnectionLoop& loop, const Server& hop, SecretString secret,
                                                   const std::shared_ptr<HopConnection>& parent, HostKeyQuestion ask,
                                                   std::function<void(const std::string& error)> done) {
  std::shared_ptr<HopConnection> self(new HopConnection(loop.gate()));
  loop.post([&owner = loop, self, parent, hop, secret = std::move(secret), ask = std::move(ask),
             done = std::move(done)]() mutable {
    TovelSSHSessionPool* parent_pool = parent && parent->connection_ ? parent->connection_->pool : nullptr;
    // Weak, because the hop owns the SSH connection that is handed this completion; a strong
    // reference could keep both alive in a circle.
    std::weak_ptr<HopConnection> weak = self;
    auto connection = SSHConnection::open(
        hop, secret.str(),
        [weak, done](const std::string& error) {
          const auto hop_connection = weak.lock();
          if (!hop_connection || !hop_connection->connection_) return;
          const SSHConnection& c = *hop_connection->connection_;
          const std::int32_t platform =
              error.empty() && c.pool != nullptr ? tovelssh_session_pool_remote_platform(c.pool) : 0;
          tc::post_to_ui([hop_connection, done, error, host_key = c.host_key, locked = c.passphrase_failed,
                          platform] {
            hop_connection->host_key_ = host_key;
            hop_connection->needs_passphrase_ = locked;
            hop_connection->platform_ = platform;
            done(error);
          });
        },
        std::string(), parent_pool, true);
    secret.clear();
    // Installed before the loop handles any event of the new connection.
    connection->on_host_key = [&owner, ask](const std::string& pinned, const std::string& offered) {
      auto answer = std::make_shared<HostKeyAnswer>();
      auto guard = std::make_shared<AnswerGuard>(answer);
      tc::post_to_ui([ask, guard, pinned = !pinned.empty(), offered] {
        ask(pinned, offered, [guard](bool yes) { guard->answer->set(yes); });
      });
      // Leaves the UI task and its callback as the guard's owners. If both go away unanswered, the
      // guard answers No; a reference kept here would block the loop thread for good.
      guard.reset();
      return owner.wait_for(answer);
    };
    owner.track(connection);
    self->connection_ = std::move(connection);
  });
  return self;
}

HopConnection::~HopConnection() {
  // The SSH connection belongs to the loop thread: it is released there.
  if (connection_) gate_->post([connection = std::move(connection_)] {});
}

void HopConnection::run_command(const std::string& command, const std::string& input,
                                std::function<void(const CommandResult&, const std::string&)> done) {
  gate_->post([self = shared_from_this(), command, input, done = std::move(done)] {
    if (!self->connection_) return;
    self->connection_->run_command(command, input, [done](const CommandResult& result, const std::string& error) {
      tc::post_to_ui([done, result, error] { done(result, error); });
    });
  });
}

void HopConnection::close(std::function<void()> done) {
  gate_->post([self = shared_from_this(), done = std::move(done)] {
    std::function<void()> closed;
    // The completion is wrapped once, so it reaches the UI thread both after a real close and when
    // there was no connection to close.
    if (done) closed = [done] { tc::post_to_ui(done); };
    if (self->connection_)
      self->connection_->close(std::move(closed));
    else if (closed)
      closed();
  });
}

}  // namespace tc::vurur
