// Camera QR scanning, driven by pictures made here: QR codes drawn by
// qrcodegen are read back by the scan's own zbar decoding.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qrcodegen.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "scan_internal.hpp"
#include "scan_sentences.hpp"
#include "tc/barcode_scan.hpp"
#include "tc/test/process.hpp"

namespace {

using namespace std::chrono_literals;
using tc::BarcodeScan;
using Frame = BarcodeScan::Frame;
namespace sentences = tc::scan_sentences;

// A camera picture of the given size, light grey, with the QR code drawn
// dark in its middle (4 pixels a module).
Frame picture_with(const std::optional<qrcodegen::QrCode>& code, std::uint32_t width = 320,
                   std::uint32_t height = 240) {
  // Four bytes a pixel, all 0xe0, the fourth included; without a code the picture stays this even
  // grey and holds nothing to decode.
  Frame frame{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0xe0)};
  if (!code) return frame;
  constexpr int scale = 4;
  const int size = code->getSize();
  // The scaled code must fit the picture, or the offsets turn negative and the writes below leave
  // the buffer. At 240 rows a 57-module code takes 228 pixels and starts at row 6, while a
  // 61-module code would need 244.
  const int left = (static_cast<int>(width) - size * scale) / 2;
  const int top = (static_cast<int>(height) - size * scale) / 2;
  for (int y = 0; y < size * scale; ++y)
    for (int x = 0; x < size * scale; ++x)
      if (code->getModule(x / scale, y / scale)) {
        // Dividing x and y by scale makes 4 x 4 pixels share one module; the index is row times
        // width plus column, times four bytes.
        std::uint8_t* pixel = &frame.pixels[(std::size_t(top + y) * width + std::size_t(left + x)) * 4];
        pixel[0] = 0x30;  // a little blue, as cameras see black
        pixel[1] = pixel[2] = 0x20;
      }
  return frame;
}

// The text goes in as a C string, so it would end at an embedded NUL; picture_of_bytes has no such
// limit.
Frame picture_of_text(const std::string& text) {
  return picture_with(qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM));
}

// Takes the bytes as they are, which lets a test put malformed UTF-8 or an empty payload into a
// code.
Frame picture_of_bytes(const std::vector<std::uint8_t>& bytes) {
  return picture_with(qrcodegen::QrCode::encodeBinary(bytes, qrcodegen::QrCode::Ecc::MEDIUM));
}

// What a test source was asked to do, seen from the test's thread.
struct SourceLog {
  // Guards the other fields, which the source changes on the scan's thread while the test reads
  // them.
  std::mutex mutex;
  bool opened = false;
  int closed = 0;
  int frames_given = 0;
};

// Hands out its pictures in turn, repeating the last one; or fails where told.
class FakeSource final : public tc::FrameSource {
 public:
  struct Script {
    std::deque<Frame> pictures;          // empty: the camera never sends one
    std::string open_error;              // thrown by open
    bool open_waits_for_stop = false;    // open blocks until the scan stops
    std::string error_after_pictures;    // thrown once the pictures ran out
  };

  static Script showing(std::deque<Frame> pictures, std::string error_after_pictures = {}) {
    Script script;
    script.pictures = std::move(pictures);
    script.error_after_pictures = std::move(error_after_pictures);
    return script;
  }
  static Script failing_open(std::string error) {
    Script script;
    script.open_error = std::move(error);
    return script;
  }
  static Script open_until_stopped() {
    Script script;
    script.open_waits_for_stop = true;
    return script;
  }

  FakeSource(Script script, std::shared_ptr<SourceLog> log) : script_(std::move(script)), log_(std::move(log)) {}

  void open(const std::atomic<bool>& stopping) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->opened = true;
    }
    // The log's lock is released before this wait. Held any longer, it would block a test that
    // polls opened before it stops the scan, and neither side would go on.
    if (script_.open_waits_for_stop)
      while (!stopping) std::this_thread::sleep_for(1ms);
    if (!script_.open_error.empty()) throw std::runtime_error(script_.open_error);
  }

  std::optional<Frame> next_frame(std::chrono::milliseconds limit) override {
    if (script_.pictures.empty()) {
      // Uses up the whole limit, as a silent camera would, so that the caller's loop does not
      // spin.
      std::this_thread::sleep_for(limit);
      return std::nullopt;
    }
    Frame frame = script_.pictures.front();
    // While more than one picture is left, the front one is used up. A last picture with no
    // scripted error stays in the queue, so each later call returns it again and the camera seems
    // to run on.
    if (script_.pictures.size() > 1) {
      script_.pictures.pop_front();
    } else if (!script_.error_after_pictures.empty()) {
      script_.pictures.clear();
      throw std::runtime_error(script_.error_after_pictures);
    }
    std::lock_guard lock(log_->mutex);
    ++log_->frames_given;
    return frame;
  }

  // Counts the calls instead of setting a flag, so that ScanRun can tell a second close from a
  // single one.
  void close() noexcept override {
    std::lock_guard lock(log_->mutex);
    ++log_->closed;
  }

 private:
  Script script_;
  std::shared_ptr<SourceLog> log_;
};

// Collects the result function's calls.
class Results {
 public:
  // The returned function holds a plain pointer to this object, so the Results must outlive the
  // scan that calls it.
  BarcodeScan::ResultFunction function() {
    return [this](std::string code, std::string error) {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(std::move(code), std::move(error));
      // Notifying under the lock keeps a waiter from returning, and the test from destroying
      // changed_, before this call is over.
      changed_.notify_all();
    };
  }

  // The one outcome, once it came (fails the test when it does not).
  std::pair<std::string, std::string> wait() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so a result that came before wait() was called is
    // not missed.
    EXPECT_TRUE(changed_.wait_for(lock, 60s * tc::test::patience_scale, [&] { return !calls_.empty(); }))
        << "no result";
    // After a timeout there is no front element to read; the placeholder pair also differs from
    // every expected outcome.
    return calls_.empty() ? std::pair<std::string, std::string>{"<none>", "<none>"} : calls_.front();
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// Runs one scan on a FakeSource and checks on destruction the rules that hold for each ending: one
// result and one close. Log and results are built before the scan starts, since its thread may use
// them at once.
struct ScanRun {
  std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>();
  Results results;
  std::shared_ptr<BarcodeScan> scan;

  explicit ScanRun(FakeSource::Script script, BarcodeScan::Limits limits = {}) {
    // The source shares the log with this struct, so the close count can still be read after the
    // scan has destroyed the source.
    scan = BarcodeScan::start(std::make_unique<FakeSource>(std::move(script), log), results.function(), limits);
  }
  ~ScanRun() {
    // This must come before the checks: only when the thread has ended are the counts final. A
    // test that has already dropped the scan makes it a no-op.
    scan.reset();  // joins the scan thread
    EXPECT_EQ(results.count(), 1u) << "the result function runs exactly once";
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->closed, 1) << "the source is closed once";
  }
};

// A failure is an empty code with a sentence. With an empty sentence, both strings are empty,
// which is the outcome of a stopped scan.
std::pair<std::string, std::string> failure(const std::string& sentence) { return {"", sentence}; }

TEST(BarcodeScan, ReadsTheQrCodeOfAPictureToItsExactText) {
  // Mixed case, punctuation and a two-byte UTF-8 character show that decoding changes no byte of
  // the payload.
  const std::string link = "tovelcove://pair?v=1&id=AbCdEfGhIjKlMnOpQrStUv-_&k=x#caf\xc3\xa9";
  // A few pictures without a code come first, as when the camera is still
  // pointed elsewhere.
  ScanRun run(FakeSource::showing({picture_with(std::nullopt), picture_with(std::nullopt), picture_of_text(link)}));
  EXPECT_EQ(run.results.wait(), std::make_pair(link, std::string()));
  EXPECT_EQ(run.scan->latest_frame(), nullptr) << "no picture is kept after the end";
}

TEST(BarcodeScan, PublishesEveryPictureUntilStoppedAndThenReportsTheStop) {
  ScanRun run(FakeSource::showing({picture_with(std::nullopt, 64, 48)}));
  std::shared_ptr<const Frame> frame;
  // The lambda keeps the very frame that ended the wait; asking latest_frame() again could return
  // a newer one or none.
  ASSERT_TRUE(tc::test::wait_until([&] { return (frame = run.scan->latest_frame()) != nullptr; }));
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->height, 48u);
  EXPECT_EQ(frame->pixels, picture_with(std::nullopt, 64, 48).pixels);
  run.scan->cancel();
  // A second cancel must change nothing; ScanRun's destructor still expects exactly one result.
  run.scan->cancel();
  EXPECT_EQ(run.results.wait(), failure(""));
  // The window may still draw the picture it holds.
  EXPECT_EQ(frame->pixels.size(), 64u * 48u * 4u);
}

TEST(BarcodeScan, DroppingTheScanStopsItEvenWhileTheCameraOpens) {
  ScanRun run(FakeSource::open_until_stopped());
  // Waiting for opened makes sure the drop below meets a source that is inside open(), not one
  // that has yet to start.
  ASSERT_TRUE(tc::test::wait_until([&] {
    std::lock_guard lock(run.log->mutex);
    return run.log->opened;
  }));
  // Dropping the last reference sets the stop flag that open() polls and joins the thread, so the
  // result is already there when wait() is called.
  run.scan.reset();
  EXPECT_EQ(run.results.wait(), failure(""));
}

TEST(BarcodeScan, TheResultFunctionMayDropTheLastReference) {
  auto log = std::make_shared<SourceLog>();
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<BarcodeScan> scan;
  std::string error;
  bool done = false;
  {
    // open() fails at once, so the result function may run before start() has returned. It takes
    // this same mutex and therefore waits until scan is assigned; without the lock it could reset
    // an empty pointer and the assignment would then bring the scan back.
    std::lock_guard lock(mutex);
    scan = BarcodeScan::start(std::make_unique<FakeSource>(FakeSource::failing_open("Broken."), log),
                              [&](std::string, std::string e) {
                                std::lock_guard inner(mutex);
                                scan.reset();  // the destructor runs on the scan thread
                                error = std::move(e);
                                done = true;
                                changed.notify_all();
                              });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return done; }));
  EXPECT_EQ(error, "Broken.");
  EXPECT_EQ(scan, nullptr);
}

TEST(BarcodeScan, FailuresEndTheScanWithTheirSentence) {
  // Where one limit is under test it is 300 ms and the other 60 s, so only the tested one can end
  // the scan. The 4097-wide picture has all its bytes, so its width alone is refused, while the 2
  // x 2 picture lacks one of its 16 bytes.
  const struct {
    const char* name;
    FakeSource::Script script;
    BarcodeScan::Limits limits;
    std::string error;
  } cases[] = {
      {"open fails", FakeSource::failing_open(sentences::kInUse), {}, sentences::kInUse},
      {"camera sends nothing", FakeSource::Script(), {.no_response = 300ms, .no_code = 60s}, sentences::kNoResponse},
      {"pictures without a code",
       FakeSource::showing({picture_with(std::nullopt, 32, 32)}),
       {.no_response = 60s, .no_code = 300ms},
       sentences::kNoCode},
      {"empty picture", FakeSource::showing({Frame{}}), {}, sentences::kBadDimensions},
      {"too wide", FakeSource::showing({Frame{4097, 1, std::vector<std::uint8_t>(4097 * 4)}}), {},
       sentences::kBadDimensions},
      {"pixels missing", FakeSource::showing({Frame{2, 2, std::vector<std::uint8_t>(15)}}), {}, sentences::kBadDimensions},
      {"camera unplugged",
       FakeSource::showing({picture_with(std::nullopt, 32, 32)}, sentences::kClosed),
       {},
       sentences::kClosed},
      {"not UTF-8", FakeSource::showing({picture_of_bytes({'a', 0xff, 0xfe, 'b'})}), {}, sentences::kNotUtf8},
      {"empty code", FakeSource::showing({picture_of_bytes({})}), {}, sentences::kNotALink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ScanRun for each case also runs the destructor's checks for each case, inside the
    // trace that names it.
    ScanRun run(c.script, c.limits);
    EXPECT_EQ(run.results.wait(), failure(c.error));
  }
}

TEST(BarcodeScan, PayloadsAreTextOfOneTo8192BytesOfUtf8) {
  const std::string not_a_link = sentences::kNotALink;
  const std::string not_utf8 = sentences::kNotUtf8;
  // The payloads go straight to check_payload because a QR code holds at most 2953 bytes in byte
  // mode and could not reach the 8192 limit. The malformed ones are a slash spread over two bytes,
  // the surrogate U+D800 and a three-byte character without its last byte.
  const struct {
    std::string payload;
    std::string error;
  } cases[] = {
      {"", not_a_link},
      {std::string(8192, 'a'), ""},
      {std::string(8193, 'a'), not_a_link},
      {"any text at all", ""},
      {"\xe2\x82\xac 5", ""},
      {"\xff", not_utf8},
      {"\xc0\xaf", not_utf8},          // overlong
      {"\xed\xa0\x80", not_utf8},      // a surrogate
      {"link\xe2\x82", not_utf8},      // cut short
  };
  for (const auto& c : cases) {
    const tc::scan_internal::Outcome outcome = tc::scan_internal::check_payload(c.payload);
    EXPECT_EQ(outcome.error, c.error) << c.payload.size();
    // A refused payload is not handed on: the code is empty whenever there is an error.
    EXPECT_EQ(outcome.code, c.error.empty() ? c.payload : "");
  }
}

// The real camera scan: where there is no camera it says so; where there is
// one, its pictures come until the scan is stopped.
TEST(BarcodeScan, TheCameraScanShowsTheCameraOrSaysThereIsNone) {
  // Declared before the scan, so it is destroyed after it and the result function never meets a
  // dead object.
  Results results;
  auto scan = BarcodeScan::start(results.function());
  ASSERT_TRUE(tc::test::wait_until([&] { return results.count() > 0 || scan->latest_frame() != nullptr; }));
  // The wait ended without a result, so a picture must have come; the test then stops the scan
  // itself and expects the empty outcome.
  if (results.count() == 0) {
    scan->cancel();
    EXPECT_EQ(results.wait(), failure(""));
    return;
  }
  EXPECT_EQ(results.wait(), failure(sentences::kNoCamera));
}

TEST(BarcodeScan, DevicesThatCannotCaptureAreNotCameras) {
  tc::test::TempDir folder;
  // A device that opens but answers no video request must be passed over, just like the plain file
  // below, and must not end the search with another error.
  std::filesystem::create_symlink("/dev/null", folder / "video0");  // no video controls
  std::ofstream(folder / "video1") << "not a device";
  std::filesystem::create_symlink("/dev/zero", folder / "videoX");  // not a video node name
  auto log = std::make_shared<SourceLog>();
  Results results;
  auto scan = BarcodeScan::start(tc::scan_internal::make_camera_source(folder.path()), results.function());
  EXPECT_EQ(results.wait(), failure(sentences::kNoCamera));
}

TEST(BarcodeScan, ADeviceTheAccountMayNotOpenIsReportedAsNoAccess) {
  // Root ignores permission bits, so the mode 0 set below would not keep it out.
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every device";
  tc::test::TempDir folder;
  // The file has to exist before its mode is cleared; mode 0 then refuses even its owner, which
  // tells "no access" apart from "no camera".
  std::ofstream(folder / "video0") << "";
  ::chmod((folder / "video0").c_str(), 0);
  Results results;
  auto scan = BarcodeScan::start(tc::scan_internal::make_camera_source(folder.path()), results.function());
  EXPECT_EQ(results.wait(), failure(sentences::kAccessDenied));
}

}  // namespace
