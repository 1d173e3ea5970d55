#include "tc/frame_scheduler.hpp"

#include <utility>

namespace tc {

struct FrameScheduler::State {
  Task on_frame;
  std::uint64_t generation = 0;  // moves on with every frame served and every cancel
  bool requested = false;
};

FrameScheduler::FrameScheduler(Clock clock) : clock_(std::move(clock)), state_(std::make_shared<State>()) {}

FrameScheduler::~FrameScheduler() {
  // Frames on their way find the state gone.
  state_.reset();
}

void FrameScheduler::schedule(Task on_frame) {
  if (state_->requested) return;
  state_->requested = true;
  state_->on_frame = std::move(on_frame);
  const std::uint64_t generation = state_->generation;
  std::weak_ptr<State> weak = state_;
  // Both sources race for the frame: the toolkit's clock paces it while the
  // window is drawn, the timer serves it when the clock stands still. The
  // first one takes it; the other finds the generation moved on.
  if (clock_.request_frame) clock_.request_frame([weak, generation] { fire(weak, generation); });
  if (clock_.after) clock_.after(fallback_interval_ms, [weak, generation] { fire(weak, generation); });
}

void FrameScheduler::cancel() {
  state_->requested = false;
  state_->on_frame = nullptr;
  ++state_->generation;
}

bool FrameScheduler::pending() const noexcept { return state_->requested; }

void FrameScheduler::fire(const std::weak_ptr<State>& weak, std::uint64_t generation) {
  const auto state = weak.lock();
  if (!state || !state->requested || state->generation != generation) return;
  Task task = std::move(state->on_frame);
  state->on_frame = nullptr;
  state->requested = false;
  ++state->generation;
  if (task) task();
}

}  // namespace tc
