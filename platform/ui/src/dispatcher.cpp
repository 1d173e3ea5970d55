/*
 * Queues tasks posted from other code and runs them one at a time when a loop calls run_one. One
 * mutex guards the queue, the closed flag and the error handler. Tasks run and are destroyed
 * outside that lock, so they may call back in.
 */
#include "tc/ui/dispatcher.hpp"

#include <cstdio>
#include <utility>

namespace tc::ui {

Dispatcher::Dispatcher(std::function<bool()> wake) : wake_(std::move(wake)) {}

Dispatcher::~Dispatcher() { close(); }

bool Dispatcher::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      queue_.push_back(std::move(task));
      // The lock is still held here, so on failure the last entry is certain to be this task.
      if (wake_ && wake_()) return true;
      // No wake-up means the task would never run: take it back out.
      task = std::move(queue_.back());
      queue_.pop_back();
    }
  }
  task = nullptr;  // destroyed unrun, outside the lock: its captures may post
  return false;
}

bool Dispatcher::run_one() {
  Task task;
  std::function<void(const std::exception&)> on_error;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
    // Copied so that the handler runs without the lock.
    on_error = on_error_;
  }
  try {
    if (task) task();
  } catch (const std::exception& e) {
    if (on_error) {
      on_error(e);
    } else {
      std::fprintf(stderr, "UI task failed: %s\n", e.what());
    }
  }
  return true;
}

void Dispatcher::close() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();
}

bool Dispatcher::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Dispatcher::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void Dispatcher::set_error_handler(std::function<void(const std::exception&)> handler) {
  std::lock_guard lock(mutex_);
  on_error_ = std::move(handler);
}

}  // namespace tc::ui
