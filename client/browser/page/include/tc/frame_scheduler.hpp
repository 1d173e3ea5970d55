// Paces a page's animation steps: each step asks for one frame, which runs
// at the toolkit's next frame of the window, or after one refresh interval
// when the frame clock does not tick (a hidden or unmapped window). All on
// the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tc {

class FrameScheduler {
 public:
  using Task = std::function<void()>;
  // request_frame: runs the task once at the next frame of the display (may
  // be empty: timer frames only). after: runs the task once after the given
  // milliseconds. Either may drop the task when its window is gone.
  struct Clock {
    std::function<void(Task)> request_frame;
    std::function<void(int ms, Task)> after;
  };
  static constexpr int fallback_interval_ms = 17;  // one refresh at 60 Hz

  explicit FrameScheduler(Clock clock);
  ~FrameScheduler();
  FrameScheduler(const FrameScheduler&) = delete;
  FrameScheduler& operator=(const FrameScheduler&) = delete;

  // Asks for one frame. While one is pending further calls are ignored:
  // the first callback stands.
  void schedule(Task on_frame);
  // Drops the pending frame; a frame already on its way does nothing.
  void cancel();
  bool pending() const noexcept;

 private:
  struct State;
  static void fire(const std::weak_ptr<State>& state, std::uint64_t generation);
  Clock clock_;
  std::shared_ptr<State> state_;
};

}  // namespace tc
