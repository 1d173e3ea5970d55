// The hand-off of work to the UI thread: a first-in, first-out queue that
// any thread may post to and the UI thread drains one task per wake-up.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace tc::ui {

class Dispatcher {
 public:
  using Task = std::function<void()>;

  // `wake` asks the UI thread to call run_one once more; it is called once
  // per queued task, under the queue's lock, and returns false when the
  // request could not be made.
  explicit Dispatcher(std::function<bool()> wake);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Any thread. Queues the task behind all earlier ones. When the dispatcher
  // is closed or the wake-up fails, the task is destroyed unrun (outside the
  // lock) and the result is false.
  bool post(Task task);
  // UI thread. Runs the front task, if any; a std::exception escaping it goes
  // to the error handler. Returns false when the queue was empty.
  bool run_one();
  // Refuses further tasks and destroys the queued ones unrun.
  void close();
  bool closed() const;
  std::size_t pending() const;
  void set_error_handler(std::function<void(const std::exception&)> handler);

 private:
  mutable std::mutex mutex_;
  std::function<bool()> wake_;
  std::deque<Task> queue_;
  bool closed_ = false;
  std::function<void(const std::exception&)> on_error_;
};

}  // namespace tc::ui
