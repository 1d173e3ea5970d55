// A request to end the program from outside it: SIGTERM (a logout, a service
// manager, kill), SIGINT (Ctrl+C in the terminal it was started from) or
// SIGHUP (that terminal closed). The handler only writes a byte into a pipe;
// a thread of its own reads it and runs the program's callback, which may do
// anything a thread may. A signal that we were started ignoring (nohup) stays
// ignored; one that we were started with blocked is let through (one that
// waits already comes at once). The first request puts the default actions of SIGTERM and SIGINT
// back, so that a second one ends the program at once, as users expect of a
// second Ctrl+C; SIGHUP is ignored from then on, since a closing terminal
// sends it more than once (the shell, then the kernel).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <thread>

#include "tc/platform/process.hpp"

namespace tc::platform {
namespace {

constexpr int requests[] = {SIGTERM, SIGINT, SIGHUP};

int request_pipe[2] = {-1, -1};
bool watched[3] = {};  // of `requests`: those not ignored when we started
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

void on_signal(int) {
  const int saved = errno;
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  for (int i = 0; i < 3; ++i)
    if (watched[i]) ::sigaction(requests[i], requests[i] == SIGHUP ? &ignored : &standard, nullptr);
  requested = true;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(request_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void watch_termination_requests(std::function<void()> on_request) {
  static std::atomic<bool> watching{false};
  if (watching.exchange(true)) throw std::logic_error("termination requests are watched already");
  if (::pipe2(request_pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for termination requests");
  std::thread([on_request = std::move(on_request)] {
    // Signals are the handler's, on the other threads.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    char byte;
    ssize_t n;
    do n = ::read(request_pipe[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) on_request();
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigemptyset(&action.sa_mask);
  for (const int signal : requests) ::sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  sigset_t unblock;
  ::sigemptyset(&unblock);
  for (int i = 0; i < 3; ++i) {
    struct sigaction before {};
    if (::sigaction(requests[i], nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    watched[i] = true;
    ::sigaction(requests[i], &action, nullptr);
    ::sigaddset(&unblock, requests[i]);
  }
  // Threads started from here on take this thread's mask.
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

bool termination_requested() noexcept { return requested; }

}  // namespace tc::platform
