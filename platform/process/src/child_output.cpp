// Standard output and error of sandboxed children.
//
// A child given the terminal we were started from could reopen it for
// reading (through /proc/self/fd) and read what the user types there next,
// or push input into it. So every sandboxed child writes into a pipe of its
// own instead, and one thread of ours copies what arrives to our standard
// error: whole lines at a time, so that lines of different children never
// mix, and in the order each child wrote them.
#include "child_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tc/platform/process.hpp"
#include "tc/unique_fd.hpp"

namespace tc::platform::detail {
namespace {

// A line longer than this is passed on in pieces rather than held.
constexpr std::size_t longest_line = 64 * 1024;

struct Source {
  int fd = -1;
  std::string pending;  // the start of a line whose end has not come yet
};

class Copier {
 public:
  Copier() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ >= 0) std::thread([this] { run(); }).detach();
  }

  // Takes the read end of a child's pipe. False when no copier runs.
  bool add(int fd) {
    if (wake_ < 0) return false;
    {
      std::lock_guard guard(lock_);
      added_.push_back(fd);
      ++open_;
    }
    poke();
    return true;
  }

  void flush(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    ended_.wait_for(guard, limit, [this] { return open_ == 0; });
    if (open_ == 0) return;
    // Children that outlive the limit keep their pipes; what they wrote so
    // far is passed on now, so that it is not lost when we end.
    flush_requested_ = true;
    guard.unlock();
    poke();
    guard.lock();
    ended_.wait_for(guard, limit, [this] { return !flush_requested_; });
  }

 private:
  void poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // Writes everything to our standard error; once that is gone, output is
  // dropped (children must never block on a reader that went away).
  void emit(const char* data, std::size_t size) {
    while (size > 0 && !output_gone_) {
      const ssize_t n = ::write(STDERR_FILENO, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        pollfd out{STDERR_FILENO, POLLOUT, 0};
        ::poll(&out, 1, 1000);
      } else {
        output_gone_ = true;
      }
    }
  }

  // Passes on the whole lines of the source; with `all`, the rest too (as a
  // line of its own).
  void pass_on(Source& source, bool all) {
    std::string& text = source.pending;
    std::size_t end = text.rfind('\n');
    if (end != std::string::npos) {
      emit(text.data(), end + 1);
      text.erase(0, end + 1);
    }
    if (!text.empty() && (all || text.size() >= longest_line)) {
      text.push_back('\n');
      emit(text.data(), text.size());
      text.clear();
    }
  }

  // Reads what the pipe holds; false at its end.
  bool drain(Source& source) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(source.fd, buffer, sizeof buffer);
      if (n > 0) {
        source.pending.append(buffer, static_cast<std::size_t>(n));
        pass_on(source, false);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      return false;
    }
  }

  void run() {
    // A standard error that is a pipe without a reader must not end us.
    sigset_t pipe_signal;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::vector<Source> sources;
    std::vector<pollfd> waits;
    for (;;) {
      bool flush_now = false;
      {
        std::lock_guard guard(lock_);
        for (const int fd : added_) sources.push_back({fd, {}});
        added_.clear();
        flush_now = flush_requested_;
      }
      if (flush_now) {
        for (Source& source : sources) {
          drain(source);
          pass_on(source, true);
        }
        std::lock_guard guard(lock_);
        flush_requested_ = false;
        ended_.notify_all();
      }
      waits.clear();
      waits.push_back({wake_, POLLIN, 0});
      for (const Source& source : sources) waits.push_back({source.fd, POLLIN, 0});
      if (::poll(waits.data(), waits.size(), -1) < 0) continue;
      if (waits[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
      }
      std::size_t closed = 0;
      for (std::size_t i = 0; i < sources.size(); ++i) {
        if (waits[i + 1].revents == 0) continue;
        if (drain(sources[i])) continue;
        pass_on(sources[i], true);
        ::close(sources[i].fd);
        sources[i].fd = -1;
        ++closed;
      }
      if (closed == 0) continue;
      std::erase_if(sources, [](const Source& source) { return source.fd < 0; });
      std::lock_guard guard(lock_);
      open_ -= closed;
      ended_.notify_all();
    }
  }

  int wake_ = -1;
  bool output_gone_ = false;  // the copier's thread alone
  std::mutex lock_;
  std::condition_variable ended_;
  std::vector<int> added_;
  std::size_t open_ = 0;
  bool flush_requested_ = false;
};

// Made on first use and never destroyed: its thread may still copy while
// the process ends.
std::atomic<Copier*> running{nullptr};

Copier& copier() {
  static Copier* const instance = [] {
    auto* made = new Copier;
    running.store(made);
    return made;
  }();
  return *instance;
}

}  // namespace

UniqueFd child_output() {
  // Without a standard error of ours there is nothing to pass on.
  if (::fcntl(STDERR_FILENO, F_GETFD) < 0) return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0 || !copier().add(read_end.get())) {
    // Nowhere to copy to: the child writes into nothing rather than into the terminal.
    return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  }
  read_end.release();
  return write_end;
}

}  // namespace tc::platform::detail

namespace tc::platform {

void flush_child_output(std::chrono::milliseconds limit) noexcept {
  try {
    // A process that never started a sandboxed child has nothing to pass on.
    if (detail::Copier* copier = detail::running.load()) copier->flush(limit);
  } catch (...) {
    // Ending without the last lines is better than not ending.
  }
}

}  // namespace tc::platform
