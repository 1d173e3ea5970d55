/*
 * Keeps one background thread that starts the updater when a check is due and calls the close
 * callback once the close flag is set. The constructor takes the gate, clears the flag, opens the
 * four descriptors and starts the thread; started() then gives the gate up and wakes the thread
 * for its first check. The thread sleeps in poll() on those descriptors, and a check from an
 * installed folder arms the one-shot timer for the next. The destructor wakes the thread through
 * the stop descriptor and joins it before the state is freed.
 */
#include "tc/update_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "broker_internal.hpp"
#include "tc/installation.hpp"
#include "tc/unique_fd.hpp"
#include "tc/update_schedule.hpp"
#include "tc/updater_start.hpp"

namespace tc {

struct UpdateWatch::State {
  std::function<void()> on_close;
  std::filesystem::path program_folder;
  UpdateMutex gate{"Gate"};
  UpdateEvent close{"Close", static_cast<unsigned>(::getpid())};
  UniqueFd stop;
  UniqueFd reschedule;
  UniqueFd timer;
  UniqueFd close_watch;  // inotify on the objects' folder: the close flag appearing
  std::thread thread;

  // Runs on the watch's own thread, so on_close is called there too and must not throw: nothing in
  // the loop catches it.
  void run();
  bool arm(std::int64_t seconds) const;
};

namespace {

void signal(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void drain(int fd) {
  char buffer[4096];
  // All four descriptors are non-blocking, so the last read fails with EAGAIN and does not hang.
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

void note(const char* text) { std::fprintf(stderr, "tovel-cove: %s\n", text); }

}  // namespace

// Sets the timer to fire once after `seconds`; 0 disarms it.
bool UpdateWatch::State::arm(std::int64_t seconds) const {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(seconds);
  return ::timerfd_settime(timer.get(), 0, &when, nullptr) == 0;
}

void UpdateWatch::State::run() {
  for (;;) {
    // In order of priority: stop, close, reschedule, timer.
    pollfd waits[4] = {{stop.get(), POLLIN, 0},
                       {close_watch.get(), POLLIN, 0},
                       {reschedule.get(), POLLIN, 0},
                       {timer.get(), POLLIN, 0}};
    // Asked before sleeping, because a flag set before the inotify watch was added raises no
    // event. With poll() skipped, revents stay 0 and the close branch is reached.
    const bool closing_now = close.is_set();
    if (!closing_now && ::poll(waits, 4, -1) < 0) {
      if (errno == EINTR) continue;
      note("Could not wait for update schedule.");
      return;
    }
    if (waits[0].revents) return;
    if (waits[1].revents) drain(close_watch.get());
    if (closing_now || close.is_set()) {
      on_close();
      return;  // no further scheduling in this process
    }
    // Something else changed in the watched folder: sleep again.
    if (!(waits[2].revents || waits[3].revents)) continue;
    drain(reschedule.get());
    drain(timer.get());
    if (!is_installed_folder(program_folder)) {
      arm(0);  // a copy that is not installed schedules nothing
      continue;
    }
    try {
      start_updater(false, program_folder, broker::client_window_handle());
    } catch (const std::exception& error) {
      note(error.what());
    }
    const std::int64_t delay = update_check_delay();
    // A delay of 0 would disarm the timer, so zero or less becomes one hour.
    if (!arm(delay > 0 ? delay : 3600)) {
      note("Could not schedule the next update check.");
      return;
    }
  }
}

UpdateWatch::UpdateWatch(std::function<void()> on_close, std::filesystem::path program_folder)
    : state_(std::make_unique<State>()) {
  state_->on_close = std::move(on_close);
  state_->program_folder = std::move(program_folder);
  if (!state_->gate.acquire(std::chrono::seconds(10)))
    throw std::runtime_error("Tovel Cove is being updated. Try again shortly.");
  // A close asked of an earlier process with this id is not meant for us.
  state_->close.reset();
  state_->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state_->reschedule.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state_->timer.reset(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  state_->close_watch.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const bool watching =
      state_->close_watch &&
      ::inotify_add_watch(state_->close_watch.get(), state_->close.path().parent_path().c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_ATTRIB) >= 0;
  // The destructor does not run when a constructor throws, so the gate is released here.
  if (!state_->stop || !state_->reschedule || !state_->timer || !watching) {
    state_->gate.release();
    throw std::runtime_error("Could not initialize update shutdown.");
  }
  // The thread gets the heap address of the state, which outlives it because the destructor joins
  // first.
  State* state = state_.get();
  state_->thread = std::thread([state] { state->run(); });
}

void UpdateWatch::started() {
  state_->gate.release();
  signal(state_->reschedule.get());
}

UpdateWatch::~UpdateWatch() {
  signal(state_->stop.get());
  if (state_->thread.joinable()) state_->thread.join();
  state_->gate.release();
}

}  // namespace tc
