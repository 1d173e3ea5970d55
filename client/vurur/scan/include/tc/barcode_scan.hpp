// Reading a QR code with the camera, with a live preview of what the camera
// sees. One scan runs on a thread of its own and ends with exactly one call
// of its result function: the code's text, a sentence for the user, or two
// empty strings when its owner stopped it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tc {

class FrameSource;

class BarcodeScan {
 public:
  // One preview picture: BGRA (the fourth byte means nothing), 4 bytes per
  // pixel, rows top to bottom without padding; 1 to 4096 pixels each side.
  // Never changed once published.
  struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
  };

  // (code, error): the scanned text (1 to 8192 bytes of UTF-8) and "", or ""
  // and a sentence, or "" and "" when stopped. Called on the scan thread; it
  // must not wait for the thread that drops the scan.
  using ResultFunction = std::function<void(std::string code, std::string error)>;

  // A scan of the first camera that can capture. A thread that cannot be
  // created throws std::system_error.
  static std::shared_ptr<BarcodeScan> start(ResultFunction done);
  // A scan of the given source (a camera, or pictures made by a test).
  static std::shared_ptr<BarcodeScan> start(std::unique_ptr<FrameSource> source, ResultFunction done);

  BarcodeScan(const BarcodeScan&) = delete;
  BarcodeScan& operator=(const BarcodeScan&) = delete;
  // Stops the scan and waits for its thread (which reports a stop unless it
  // had finished already).
  ~BarcodeScan();

  // Asks the scan to stop and returns at once; any thread, any number of times.
  void cancel();
  // The newest preview picture, or null before the first and after the end.
  std::shared_ptr<const Frame> latest_frame() const;

  // How long the scan waits; tests shorten them.
  struct Limits {
    std::chrono::milliseconds no_response{std::chrono::seconds(30)};  // no frame from the camera
    std::chrono::milliseconds no_code{std::chrono::seconds(120)};     // frames, but no QR code
  };
  static std::shared_ptr<BarcodeScan> start(std::unique_ptr<FrameSource> source, ResultFunction done, Limits limits);

 private:
  BarcodeScan() = default;
  void run(FrameSource& source, const ResultFunction& done, Limits limits);
  void publish(std::shared_ptr<const Frame> frame);

  mutable std::mutex mutex_;
  std::shared_ptr<const Frame> frame_;  // guarded by mutex_
  std::thread worker_;
  std::atomic<bool> stopping_{false};
};

// Where a scan's pictures come from. Used by the scan thread alone. Failures
// are std::runtime_error carrying the sentence the user sees.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Finds and starts the camera. May return early, or throw, once `stopping`
  // is set; must not wait long otherwise.
  virtual void open(const std::atomic<bool>& stopping) = 0;
  // The newest picture since the last call, waiting at most `limit` for
  // one; nothing when none came. Older pictures are dropped, not queued.
  virtual std::optional<BarcodeScan::Frame> next_frame(std::chrono::milliseconds limit) = 0;
  // Stops the camera; also called after a failed open. Never throws.
  virtual void close() noexcept = 0;
};

// The first V4L2 capture device among /dev/video*, converted by libv4l2.
std::unique_ptr<FrameSource> make_camera_source();

}  // namespace tc
