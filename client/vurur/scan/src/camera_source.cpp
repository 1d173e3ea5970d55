// Pictures from a V4L2 camera. libv4l2 converts whatever the camera sends
// (MJPEG, YUYV, Bayer...) to BGR24; the scan wants BGRA, so a fourth byte
// is added here.
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "scan_internal.hpp"
#include "scan_sentences.hpp"

namespace tc::scan_internal {
namespace {

using namespace scan_sentences;

constexpr unsigned kBufferCount = 4;
// Asked for; the driver picks the nearest size it has.
constexpr std::uint32_t kWantedWidth = 1280;
constexpr std::uint32_t kWantedHeight = 720;
constexpr std::uint32_t kMaxSide = 4096;

// v4l2_ioctl, retried when a signal interrupts it.
int control(int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = v4l2_ioctl(fd, request, argument);
  } while (result == -1 && errno == EINTR);
  return result;
}

[[noreturn]] void fail(const char* sentence) { throw std::runtime_error(sentence); }

[[noreturn]] void fail_start(int error) {
  std::string message = std::generic_category().message(error);
  if (!message.empty() && message.back() != '.') message += '.';
  throw std::runtime_error(kStartFailed + message + kStartFailedEnd);
}

bool device_gone(int error) { return error == ENODEV || error == ENXIO; }

// The N of an entry named "video<N>", or -1.
int video_number(const std::string& name) {
  constexpr std::string_view prefix = "video";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
  int number = -1;
  const char* first = name.data() + prefix.size();
  const char* last = name.data() + name.size();
  const auto [end, error] = std::from_chars(first, last, number);
  return error == std::errc() && end == last && number >= 0 ? number : -1;
}

class CameraSource final : public FrameSource {
 public:
  explicit CameraSource(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~CameraSource() override { close(); }

  void open(const std::atomic<bool>& stopping) override {
    find_device(stopping);
    if (stopping) return;
    negotiate_format();
    map_buffers();
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (control(fd_, VIDIOC_STREAMON, &type) == -1) fail(errno == EBUSY ? kInUse : kPreviewFailed);
    streaming_ = true;
  }

  std::optional<BarcodeScan::Frame> next_frame(std::chrono::milliseconds limit) override {
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(limit.count()));
    if (polled == -1) {
      if (errno == EINTR) return std::nullopt;
      fail(kReadError);
    }
    if (polled == 0) return std::nullopt;
    if (ready.revents & (POLLHUP | POLLNVAL)) fail(kClosed);
    // Take every picture that is ready and keep only the newest.
    std::optional<v4l2_buffer> newest;
    for (;;) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      if (control(fd_, VIDIOC_DQBUF, &buffer) == -1) {
        const int error = errno;
        // EIO: a picture the camera or the conversion spoiled; the newest
        // good one (if any) stands.
        if (error == EAGAIN || error == EIO) break;
        fail(device_gone(error) ? kClosed : kReadError);
      }
      if (newest) requeue(*newest);
      if (buffer.flags & V4L2_BUF_FLAG_ERROR) {
        requeue(buffer);
        continue;
      }
      newest = buffer;
    }
    if (!newest) {
      if (ready.revents & POLLERR) fail(kClosed);
      return std::nullopt;
    }
    std::optional<BarcodeScan::Frame> frame = convert(*newest);
    requeue(*newest);
    return frame;
  }

  void close() noexcept override {
    if (fd_ == -1) return;
    if (streaming_) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      control(fd_, VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    for (const Mapping& mapping : mappings_) v4l2_munmap(mapping.start, mapping.length);
    mappings_.clear();
    v4l2_close(fd_);
    fd_ = -1;
  }

 private:
  struct Mapping {
    void* start = nullptr;
    std::size_t length = 0;
  };

  // The first device that captures video as a stream. Only that one is
  // tried: a busy camera is reported, not passed over for another.
  void find_device(const std::atomic<bool>& stopping) {
    std::vector<std::pair<int, std::filesystem::path>> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
      const int number = video_number(it->path().filename().string());
      if (number >= 0) entries.emplace_back(number, it->path());
    }
    std::sort(entries.begin(), entries.end());
    bool denied = false;
    for (const auto& [number, path] : entries) {
      if (stopping) return;
      // Probed without libv4l2, which complains aloud about nodes that are
      // not video devices; it takes over the one that is chosen.
      const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd == -1) {
        if (errno == EBUSY) fail(kInUse);  // a driver that lets one program at a time in
        if (errno == EACCES || errno == EPERM) denied = true;
        continue;
      }
      v4l2_capability capability{};
      int probed;
      do {
        probed = ::ioctl(fd, VIDIOC_QUERYCAP, &capability);
      } while (probed == -1 && errno == EINTR);
      const std::uint32_t caps =
          (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
      if (probed == 0 && (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
        if (v4l2_fd_open(fd, 0) == -1) {
          const int failure = errno;
          ::close(fd);
          fail_start(failure);
        }
        fd_ = fd;
        return;
      }
      ::close(fd);
    }
    fail(denied ? kAccessDenied : kNoCamera);
  }

  // BGR24 in whatever size the camera offers near the wanted one; libv4l2
  // converts when the camera itself sends something else.
  void negotiate_format() {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = kWantedWidth;
    format.fmt.pix.height = kWantedHeight;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (control(fd_, VIDIOC_S_FMT, &format) == -1) fail(errno == EBUSY ? kInUse : kNoPreview);
    if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_BGR24) fail(kNoPreview);
    width_ = format.fmt.pix.width;
    height_ = format.fmt.pix.height;
    if (width_ < 1 || width_ > kMaxSide || height_ < 1 || height_ > kMaxSide) fail(kBadDimensions);
    stride_ = std::max<std::uint32_t>(format.fmt.pix.bytesperline, width_ * 3);
  }

  void map_buffers() {
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (control(fd_, VIDIOC_REQBUFS, &request) == -1) {
      if (errno == EBUSY) fail(kInUse);
      fail_start(errno);
    }
    if (request.count == 0) fail(kPreviewFailed);
    for (unsigned index = 0; index < request.count; ++index) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = index;
      if (control(fd_, VIDIOC_QUERYBUF, &buffer) == -1) fail_start(errno);
      void* start = v4l2_mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
      if (start == MAP_FAILED) fail_start(errno);
      mappings_.push_back({start, buffer.length});
      if (control(fd_, VIDIOC_QBUF, &buffer) == -1) fail_start(errno);
    }
  }

  // A buffer that cannot go back would leave the camera without room for
  // pictures, so that is the end of the scan.
  void requeue(v4l2_buffer buffer) {
    if (control(fd_, VIDIOC_QBUF, &buffer) == -1) fail(device_gone(errno) ? kClosed : kReadError);
  }

  // A short picture (the camera sent less than a whole one) is skipped.
  std::optional<BarcodeScan::Frame> convert(const v4l2_buffer& buffer) const {
    if (buffer.index >= mappings_.size()) return std::nullopt;
    const Mapping& mapping = mappings_[buffer.index];
    const std::size_t needed = static_cast<std::size_t>(stride_) * (height_ - 1) + std::size_t{width_} * 3;
    if (buffer.bytesused < needed || mapping.length < needed) return std::nullopt;
    BarcodeScan::Frame frame{width_, height_, {}};
    frame.pixels.resize(static_cast<std::size_t>(width_) * height_ * 4);
    const auto* source = static_cast<const std::uint8_t*>(mapping.start);
    std::uint8_t* target = frame.pixels.data();
    for (std::uint32_t y = 0; y < height_; ++y) {
      const std::uint8_t* row = source + static_cast<std::size_t>(y) * stride_;
      for (std::uint32_t x = 0; x < width_; ++x, row += 3, target += 4) {
        target[0] = row[0];
        target[1] = row[1];
        target[2] = row[2];
        target[3] = 0xff;
      }
    }
    return frame;
  }

  std::filesystem::path folder_;
  int fd_ = -1;
  bool streaming_ = false;
  std::vector<Mapping> mappings_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t stride_ = 0;
};

}  // namespace

std::unique_ptr<FrameSource> make_camera_source(const std::filesystem::path& folder) {
  return std::make_unique<CameraSource>(folder);
}

}  // namespace tc::scan_internal
