#pragma once
// The broker's part in updates while it runs: it holds new broker starts back
// while an updater installs (the "Gate"), starts scheduled update checks, and
// closes this instance when an updater asks (its "Close" event).
#include <filesystem>
#include <functional>
#include <memory>

namespace tc {

class UpdateWatch {
 public:
  // Takes the gate (waiting up to 10 seconds: "Tovel Cove is being updated.
  // Try again shortly.") and starts the schedule thread. `on_close` runs on
  // that thread when an updater asks this instance to close; it must hand the
  // work to the UI thread. `program_folder` is the running copy's folder.
  UpdateWatch(std::function<void()> on_close, std::filesystem::path program_folder);
  UpdateWatch(const UpdateWatch&) = delete;
  UpdateWatch& operator=(const UpdateWatch&) = delete;
  // Stops and joins the thread and releases the gate if still held.
  ~UpdateWatch();

  // The broker runs: releases the gate and schedules the first check.
  void started();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tc
