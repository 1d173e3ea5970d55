#include "tc/worker_loop.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tc/text.hpp"

namespace tc {
namespace {

std::atomic<WorkerLoop*> current_loop{nullptr};

std::int64_t clock_ns(clockid_t clock) noexcept {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void report_task_failure(const char* what) noexcept { std::fprintf(stderr, "tovel-cove-ssh: %s\n", what); }

}  // namespace

WorkerLoop::WorkerLoop() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) {
    const int error = errno;
    if (epoll_ >= 0) close(epoll_);
    if (wake_ >= 0) close(wake_);
    throw_system_error("Could not start the worker loop.", error);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    const int error = errno;
    close(epoll_);
    close(wake_);
    throw_system_error("Could not start the worker loop.", error);
  }
  current_loop.store(this);
}

WorkerLoop::~WorkerLoop() {
  WorkerLoop* self = this;
  current_loop.compare_exchange_strong(self, nullptr);
  stop_tick();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    dropped.swap(tasks_);
  }
  dropped.clear();
  close(wake_);
  close(epoll_);
}

WorkerLoop* WorkerLoop::current() noexcept { return current_loop.load(); }

void WorkerLoop::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    tasks_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write leaves the
  // descriptor readable from an earlier post anyway.
  [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
}

void WorkerLoop::quit(int code) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!quit_code_) quit_code_ = code;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
}

void WorkerLoop::drain_tasks() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto got = read(wake_, &count, sizeof count);
  // Only the tasks queued so far: a task that posts again runs next round,
  // after the descriptors had their turn.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> guard(lock_);
    batch.swap(tasks_);
  }
  while (!batch.empty()) {
    auto task = std::move(batch.front());
    batch.pop_front();
    try {
      if (task) task();
    } catch (const std::exception& error) {
      report_task_failure(error.what());
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (quit_code_) {
        // Keep the rest for a later run (the end of the worker closes its
        // connections through the same loop).
        while (!batch.empty()) {
          tasks_.push_front(std::move(batch.back()));
          batch.pop_back();
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
        return;
      }
    }
  }
}

std::optional<int> WorkerLoop::run(std::optional<std::chrono::milliseconds> limit) {
  const std::int64_t deadline =
      limit ? clock_ns(CLOCK_MONOTONIC) + static_cast<std::int64_t>(limit->count()) * 1000000 : 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (quit_code_) {
        const int code = *quit_code_;
        quit_code_.reset();
        return code;
      }
    }
    int timeout = -1;
    if (limit) {
      const std::int64_t left = deadline - clock_ns(CLOCK_MONOTONIC);
      if (left <= 0) return std::nullopt;
      timeout = static_cast<int>(left / 1000000) + 1;
    }
    epoll_event events[16];
    const int count = epoll_wait(epoll_, events, 16, timeout);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_system_error("Could not run the worker loop.", errno);
    }
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) {
        drain_tasks();
      } else if (fd == tick_) {
        std::uint64_t expirations = 0;
        if (read(tick_, &expirations, sizeof expirations) > 0 && on_tick_) {
          try {
            on_tick_();
          } catch (const std::exception& error) {
            report_task_failure(error.what());
          }
        }
      } else {
        // A handler may unwatch descriptors, its own included: look it up
        // again for every event and run a copy.
        const auto found = watched_.find(fd);
        if (found == watched_.end()) continue;
        auto handler = found->second;
        try {
          handler();
        } catch (const std::exception& error) {
          report_task_failure(error.what());
        }
      }
      std::lock_guard<std::mutex> guard(lock_);
      if (quit_code_) break;
    }
  }
}

void WorkerLoop::watch(int fd, std::function<void()> on_readable) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
    throw_system_error("Could not watch a worker descriptor.", errno);
  watched_[fd] = std::move(on_readable);
}

void WorkerLoop::unwatch(int fd) noexcept {
  if (watched_.erase(fd) != 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void WorkerLoop::start_tick(std::chrono::milliseconds period, std::function<void()> on_tick) {
  stop_tick();
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) throw std::runtime_error("Could not schedule socket bridge cleanup.");
  itimerspec spec{};
  spec.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000);
  spec.it_interval.tv_nsec = static_cast<long>(period.count() % 1000) * 1000000;
  spec.it_value = spec.it_interval;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (timerfd_settime(fd, 0, &spec, nullptr) != 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(fd);
    throw std::runtime_error("Could not schedule socket bridge cleanup.");
  }
  tick_ = fd;
  on_tick_ = std::move(on_tick);
}

void WorkerLoop::stop_tick() noexcept {
  if (tick_ < 0) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, tick_, nullptr);
  close(tick_);
  tick_ = -1;
  on_tick_ = nullptr;
}

void post_to_loop(std::function<void()> task) {
  if (WorkerLoop* loop = WorkerLoop::current()) loop->post(std::move(task));
}

namespace {

// The time the machine spent suspended since it started (boot-time clock
// less monotonic), or nothing when the thread was held up between its
// readings long enough to read as a resume of its own (a busy machine).
std::optional<std::int64_t> suspended_ns() noexcept {
  const std::int64_t before = clock_ns(CLOCK_MONOTONIC);
  const std::int64_t boot = clock_ns(CLOCK_BOOTTIME);
  const std::int64_t after = clock_ns(CLOCK_MONOTONIC);
  if (after - before > 50 * 1000000) return std::nullopt;
  return boot - before;
}

}  // namespace

double seconds_since_boot() noexcept { return static_cast<double>(clock_ns(CLOCK_BOOTTIME) / 1000000) / 1000.0; }

NetworkWatch::NetworkWatch(WorkerLoop& loop, std::function<void()> changed)
    : loop_(loop), changed_(std::move(changed)) {
  // New unicast addresses, IPv4 and IPv6. The sandbox refuses bind, so the
  // socket gets its port from connecting to the kernel and joins the groups
  // afterwards (a socket without a port hears none of them).
  netlink_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (netlink_ >= 0) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool ok = connect(netlink_, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) == 0;
    for (const int group : {RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR})
      ok = ok && setsockopt(netlink_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    if (ok) {
      try {
        loop_.watch(netlink_, [this] { read_netlink(); });
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok) {
      close(netlink_);
      netlink_ = -1;
    }
  }
  // Suspend leaves no trace on the monotonic clock but the boot-time clock
  // keeps counting: a jump of the gap between them is a resume.
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_ >= 0) {
    itimerspec spec{};
    spec.it_interval.tv_sec = 1;
    spec.it_value.tv_sec = 1;
    bool ok = timerfd_settime(timer_, 0, &spec, nullptr) == 0;
    if (ok) {
      last_gap_ns_ = suspended_ns();
      try {
        loop_.watch(timer_, [this] { check_resume(); });
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok) {
      close(timer_);
      timer_ = -1;
    }
  }
}

NetworkWatch::~NetworkWatch() {
  if (netlink_ >= 0) {
    loop_.unwatch(netlink_);
    close(netlink_);
  }
  if (timer_ >= 0) {
    loop_.unwatch(timer_);
    close(timer_);
  }
}

void NetworkWatch::read_netlink() {
  alignas(nlmsghdr) char buffer[8192];
  bool added = false;
  for (;;) {
    const ssize_t got = recv(netlink_, buffer, sizeof buffer, 0);
    if (got <= 0) break;  // drained (or an overrun: the next change reports again)
    std::size_t left = static_cast<std::size_t>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == RTM_NEWADDR) added = true;
    }
  }
  if (added && changed_) changed_();
}

void NetworkWatch::check_resume() {
  std::uint64_t expirations = 0;
  [[maybe_unused]] const auto got = read(timer_, &expirations, sizeof expirations);
  const std::optional<std::int64_t> gap = suspended_ns();
  if (!gap) return;
  const bool resumed =
      last_gap_ns_ && *gap - *last_gap_ns_ >= static_cast<std::int64_t>(resume_jump.count()) * 1000000;
  last_gap_ns_ = gap;
  if (resumed && changed_) changed_();
}

bool Throttle::ready(double now_seconds) {
  if (last_ && (now_seconds - *last_) * 1000.0 < static_cast<double>(interval_.count())) return false;
  last_ = now_seconds;
  return true;
}

}  // namespace tc
