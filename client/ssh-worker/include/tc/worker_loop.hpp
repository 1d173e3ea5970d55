// The SSH worker's main-thread loop: one epoll set over an eventfd for tasks
// posted from other threads, a timerfd for the periodic tick, the engine's
// event descriptors and the network watch. Everything the worker does with
// its connections runs on this thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace tc {

class WorkerLoop {
 public:
  // Becomes the process's current loop (there is one per process).
  // Throws "Could not start the worker loop." (system error form).
  WorkerLoop();
  WorkerLoop(const WorkerLoop&) = delete;
  WorkerLoop& operator=(const WorkerLoop&) = delete;
  // Drops the tasks still queued, unrun.
  ~WorkerLoop();

  // The loop of this process, or null before one exists and after it is gone.
  static WorkerLoop* current() noexcept;

  // Any thread: queues the task; tasks run one at a time in posting order. A
  // std::exception escaping a task is written to standard error and the
  // next task still runs.
  void post(std::function<void()> task);
  // Any thread: makes run return the code once the current task is done.
  void quit(int code);

  // Runs until quit, or, with a limit, until the limit passed (returns
  // nothing then). A quit that arrived before the call ends the run at once.
  std::optional<int> run(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // Loop thread: calls the handler whenever the descriptor is readable
  // (level-triggered). The caller keeps the descriptor open until unwatch.
  // Throws "Could not watch a worker descriptor." (system error form).
  void watch(int fd, std::function<void()> on_readable);
  void unwatch(int fd) noexcept;

  // Loop thread: a periodic timer on the monotonic clock; one at a time.
  // Throws "Could not schedule socket bridge cleanup.".
  void start_tick(std::chrono::milliseconds period, std::function<void()> on_tick);
  void stop_tick() noexcept;

 private:
  void drain_tasks();

  int epoll_ = -1;
  int wake_ = -1;
  int tick_ = -1;
  std::function<void()> on_tick_;
  std::map<int, std::function<void()>> watched_;
  std::mutex lock_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> quit_code_;
};

// Posts to the current loop; drops the task when there is none.
void post_to_loop(std::function<void()> task);

// Seconds since the system started, counting time spent suspended.
double seconds_since_boot() noexcept;

// Reports network changes on the loop: a new unicast address (a netlink
// route socket) or a resume from sleep (the boot-time clock jumping ahead of
// the monotonic one). Either part may be missing; the watch then reports less.
class NetworkWatch {
 public:
  // Loop thread. Never throws for a missing source.
  NetworkWatch(WorkerLoop& loop, std::function<void()> changed);
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;
  ~NetworkWatch();

  bool watching_addresses() const noexcept { return netlink_ >= 0; }
  bool watching_resume() const noexcept { return timer_ >= 0; }

  // How far the boot-time clock has to run ahead of the monotonic clock
  // between two checks to count as a resume.
  static constexpr std::chrono::milliseconds resume_jump{1500};

 private:
  void read_netlink();
  void check_resume();

  WorkerLoop& loop_;
  std::function<void()> changed_;
  int netlink_ = -1;
  int timer_ = -1;
  std::optional<std::int64_t> last_gap_ns_;  // time suspended, as last read
};

// Calls the action at most once per interval (the boot-time clock decides);
// used so that a burst of address changes pokes the sessions once.
class Throttle {
 public:
  explicit Throttle(std::chrono::milliseconds interval) : interval_(interval) {}
  // True, and records the time, when the interval has passed since the last
  // true answer (always true the first time).
  bool ready(double now_seconds);

 private:
  std::chrono::milliseconds interval_;
  std::optional<double> last_;
};

}  // namespace tc
