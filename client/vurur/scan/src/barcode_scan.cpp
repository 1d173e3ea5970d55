// The scan thread: start the source, publish its pictures, decode each with
// zbar until a QR code is read, the owner stops the scan or a limit passes.
#include "tc/barcode_scan.hpp"

#include <zbar.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "scan_internal.hpp"
#include "scan_sentences.hpp"
#include "tc/text.hpp"

namespace tc {
namespace {

using Clock = std::chrono::steady_clock;
using namespace scan_sentences;

constexpr std::size_t kMaxPayload = 8192;
constexpr std::uint32_t kMaxSide = 4096;
// One picture per turn at most (about 30 a second); the wait for a picture
// is cut into steps this long so that a stop is seen promptly.
constexpr auto kTurn = std::chrono::milliseconds(33);
constexpr auto kWaitStep = std::chrono::milliseconds(50);

// QR codes only, their bytes as they are: zbar would otherwise guess a
// character set and re-encode text that is not UTF-8.
class QrDecoder {
 public:
  QrDecoder() : scanner_(zbar::zbar_image_scanner_create()) {
    if (!scanner_) throw std::runtime_error(kReadError);
    zbar::zbar_image_scanner_set_config(scanner_, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner_, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::zbar_image_scanner_set_config(scanner_, zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
  }
  QrDecoder(const QrDecoder&) = delete;
  QrDecoder& operator=(const QrDecoder&) = delete;
  ~QrDecoder() { zbar::zbar_image_scanner_destroy(scanner_); }

  // The payload of the first QR code the picture shows.
  std::optional<std::string> decode(const BarcodeScan::Frame& frame) {
    const std::size_t count = static_cast<std::size_t>(frame.width) * frame.height;
    grey_.resize(count);
    const std::uint8_t* bgra = frame.pixels.data();
    for (std::size_t i = 0; i < count; ++i, bgra += 4)  // luma, ITU-R BT.601 weights
      grey_[i] = static_cast<std::uint8_t>((29u * bgra[0] + 150u * bgra[1] + 77u * bgra[2]) >> 8);

    zbar::zbar_image_t* image = zbar::zbar_image_create();
    if (!image) throw std::runtime_error(kReadError);
    zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image, frame.width, frame.height);
    zbar::zbar_image_set_data(image, grey_.data(), grey_.size(), nullptr);
    std::optional<std::string> payload;
    if (zbar::zbar_scan_image(scanner_, image) > 0) {
      for (const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(image); symbol; symbol = zbar::zbar_symbol_next(symbol)) {
        if (zbar::zbar_symbol_get_type(symbol) != zbar::ZBAR_QRCODE) continue;
        payload.emplace(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol));
        break;
      }
    }
    zbar::zbar_image_destroy(image);
    return payload;
  }

 private:
  zbar::zbar_image_scanner_t* scanner_;
  std::vector<std::uint8_t> grey_;
};

bool valid_frame(const BarcodeScan::Frame& frame) {
  return frame.width >= 1 && frame.width <= kMaxSide && frame.height >= 1 && frame.height <= kMaxSide &&
         frame.pixels.size() == static_cast<std::size_t>(frame.width) * frame.height * 4;
}

}  // namespace

namespace scan_internal {

Outcome check_payload(std::string payload) {
  if (payload.empty() || payload.size() > kMaxPayload) return {{}, kNotALink};
  if (!tc::is_valid_utf8(payload)) return {{}, kNotUtf8};
  return {std::move(payload), {}};
}

}  // namespace scan_internal

std::shared_ptr<BarcodeScan> BarcodeScan::start(ResultFunction done) {
  return start(make_camera_source(), std::move(done), Limits{});
}

std::shared_ptr<BarcodeScan> BarcodeScan::start(std::unique_ptr<FrameSource> source, ResultFunction done) {
  return start(std::move(source), std::move(done), Limits{});
}

std::shared_ptr<BarcodeScan> BarcodeScan::start(std::unique_ptr<FrameSource> source, ResultFunction done,
                                                Limits limits) {
  if (!source) throw std::invalid_argument("A scan needs a frame source.");
  std::shared_ptr<BarcodeScan> scan(new BarcodeScan());
  // The thread gets a plain pointer: the owner's last reference going away
  // is what stops the scan, and the destructor waits for the thread.
  scan->worker_ = std::thread([self = scan.get(), source = std::move(source), done = std::move(done), limits] {
    self->run(*source, done, limits);
  });
  return scan;
}

BarcodeScan::~BarcodeScan() {
  stopping_ = true;
  if (!worker_.joinable()) return;
  // Dropped by the result function on the scan thread itself: the thread
  // touches nothing of the scan after that call, so it is let go.
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else
    worker_.join();
}

void BarcodeScan::cancel() { stopping_ = true; }

std::shared_ptr<const BarcodeScan::Frame> BarcodeScan::latest_frame() const {
  std::lock_guard lock(mutex_);
  return frame_;
}

void BarcodeScan::publish(std::shared_ptr<const Frame> frame) {
  std::lock_guard lock(mutex_);
  frame_ = std::move(frame);
}

void BarcodeScan::run(FrameSource& source, const ResultFunction& done, Limits limits) {
  scan_internal::Outcome outcome;
  try {
    QrDecoder decoder;
    source.open(stopping_);
    const Clock::time_point started = Clock::now();
    Clock::time_point last_frame = started;
    while (!stopping_) {
      const Clock::time_point turn = Clock::now();
      if (turn - started >= limits.no_code) {
        outcome.error = kNoCode;
        break;
      }
      std::optional<Frame> frame = source.next_frame(std::min(kWaitStep, limits.no_response));
      if (stopping_) break;
      if (!frame) {
        if (Clock::now() - last_frame >= limits.no_response) {
          outcome.error = kNoResponse;
          break;
        }
        continue;
      }
      last_frame = Clock::now();
      if (!valid_frame(*frame)) {
        outcome.error = kBadDimensions;
        break;
      }
      auto published = std::make_shared<const Frame>(std::move(*frame));
      publish(published);
      if (std::optional<std::string> payload = decoder.decode(*published)) {
        outcome = scan_internal::check_payload(std::move(*payload));
        break;
      }
      const Clock::duration spent = Clock::now() - turn;
      if (spent < kTurn && !stopping_) std::this_thread::sleep_for(kTurn - spent);
    }
  } catch (const std::exception& e) {
    outcome = {{}, e.what()};
  } catch (...) {
    outcome = {{}, kReadError};
  }
  source.close();
  publish(nullptr);
  if (stopping_) outcome = {};
  // The last use of the scan object: the result function may drop it.
  done(std::move(outcome.code), std::move(outcome.error));
}

std::unique_ptr<FrameSource> make_camera_source() { return scan_internal::make_camera_source("/dev"); }

}  // namespace tc
