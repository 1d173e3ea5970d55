// The Windows helpers from their packages, run under wine (x64 under wine64,
// x86 under 32-bit wine): command line and exit codes, the service's frames,
// and bridges to a named-pipe app (a small echo app built for Windows beside
// each). Each test has a wine prefix of its own in its temporary folder;
// making it takes a while and has a limit of its own.
#include <glob.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "frame_harness.hpp"
#include "tc/test/process.hpp"
#include "tovelssh/trb1.h"

namespace helper_test {
namespace {

const std::filesystem::path kWineServer = "/usr/lib/wine/wineserver";
const std::string kUnsupported = "The TovelSSH helper does not support this request.";
const std::string kUsage = "Usage: tovelssh-helper service | bridge --socket PIPE | --version\r\n";

// One Windows architecture: its package, its sub-build and the wine that runs it.
struct WindowsPlatform {
  std::string arch;  // "x64" or "x86"
  std::filesystem::path package() const {
    return std::filesystem::path(TOVELSSH_HELPER_PACKAGE_DIR) / ("tovelcove-helper-windows-" + arch + ".tar.gz");
  }
  // The named-pipe echo app of the same sub-build.
  std::filesystem::path pipe_echo() const {
    return std::filesystem::path(TOVELSSH_HELPER_BUILD_DIR) / ("windows_" + arch) / "tovelssh-pipe-echo.exe";
  }
  std::filesystem::path wine() const { return arch == "x86" ? "/usr/lib/wine/wine" : "/usr/lib/wine/wine64"; }
  // A 32-bit prefix for the x86 helper; wine's default (64-bit) for x64.
  std::string wine_arch() const { return arch == "x86" ? "win32" : "win64"; }
};

// A wine prefix whose wine server, and the system programs wineboot starts
// with it, stay up between the programs a test runs.
//
// Without that, every program starts a whole wine session of its own (a
// server, services, the desktop) and the session ends a moment after the
// program does: the server tells its system programs to end, kills what is
// left two seconds later and exits. A program started in that moment, such
// as the next run of the helper, connects to the ending server and is killed
// with the rest (exit code 1, no output at all). Debian's wineserver ends
// its session at once (-p0) unless told otherwise.
class WinePrefix {
 public:
  explicit WinePrefix(const WindowsPlatform& platform) : wine_(platform.wine()) {
    const auto prefix = dir_.path() / "prefix";
    environment_ = {{"WINEPREFIX", prefix.string()},
                    {"WINEARCH", platform.wine_arch()},
                    {"WINEDEBUG", "-all"},
                    {"WINEDLLOVERRIDES", "mscoree,mshtml=,winemenubuilder.exe=d"},
                    {"HOME", dir_.path().string()},
                    {"USER", "tovel"},
                    {"PATH", "/usr/bin:/bin"},
                    {"LANG", "C.UTF-8"}};
    // The server serves the prefix folder, which must be there before it
    // starts; wineboot fills it. It stays up while the test runs programs
    // and for five minutes after the last one, so that a test that dies
    // leaves no server behind for long.
    std::filesystem::create_directory(prefix);
    const auto server_log = dir_.path() / "wineserver.log";
    const int started = quiet({kWineServer.string(), "-p300"}, std::chrono::minutes(1), server_log);
    if (started != 0)
      fail("the wine server did not start: " + std::to_string(started) + "; it wrote:\n" + last_lines(server_log, 20));
    // Making the prefix takes tens of seconds, more on a busy machine.
    const auto log = dir_.path() / "wineboot.log";
    const int code = quiet({wine_.string(), "wineboot", "-i"}, std::chrono::minutes(5), log);
    if (code != 0) fail("wineboot failed: " + std::to_string(code) + "; it wrote:\n" + last_lines(log, 20));
    glob_t found{};
    const std::string pattern = (dir_.path() / "prefix/drive_c/users/*/AppData/Local").string();
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i)
        if (std::string(found.gl_pathv[i]).find("/Public/") == std::string::npos) local_ = found.gl_pathv[i];
    }
    globfree(&found);
    if (local_.empty()) fail("no user profile in the wine prefix");
  }
  ~WinePrefix() { stop(); }

  const std::map<std::string, std::string>& environment() const { return environment_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  // The user's local application data folder.
  const std::filesystem::path& local_app_data() const { return local_; }
  std::vector<std::string> wine(std::vector<std::string> words) const {
    words.insert(words.begin(), wine_.string());
    return words;
  }

 private:
  // Ends the prefix's wine server and every program of the prefix, and waits
  // until the server is gone. Wine finds a prefix's server by the folder's
  // device and inode: a server still ending when the folder is removed is the
  // one the next test's prefix finds if its folder gets the same inode, and
  // that test's wineboot fails at once.
  void stop() const {
    quiet({kWineServer.string(), "-k"}, std::chrono::minutes(1));
    quiet({kWineServer.string(), "-w"}, std::chrono::minutes(1));
  }
  [[noreturn]] void fail(const std::string& why) const {
    stop();
    throw std::runtime_error(why);
  }

  // Runs a command of the prefix with its output in `log` (or nowhere).
  int quiet(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
            const std::filesystem::path& log = "/dev/null") const {
    std::vector<std::string> all = {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1", "sh",
                                    log.string()};
    all.insert(all.end(), argv.begin(), argv.end());
    tc::test::ChildOptions options;
    options.environment = environment_;
    tc::test::Child child(all, options);
    return child.wait_exit_code(limit).value_or(-2);
  }

  static std::string last_lines(const std::filesystem::path& path, size_t count) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
      if (lines.size() > count) lines.erase(lines.begin());
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text.empty() ? "nothing\n" : text;
  }

  std::filesystem::path wine_;
  tc::test::TempDir dir_;
  std::map<std::string, std::string> environment_;
  std::filesystem::path local_;
};

// Why this machine cannot run the platform's wine, or nothing when it can.
// 32-bit wine needs a kernel that runs 32-bit x86 programs, which some
// kernels and hypervisors do not.
std::optional<std::string> wine_missing(const WindowsPlatform& platform) {
  const std::string debian_package = platform.arch == "x86" ? "wine32 of the i386 architecture" : "wine64";
  if (!std::filesystem::exists(platform.wine()))
    return platform.wine().string() + " is not installed (Debian package " + debian_package + ")";
  if (platform.arch != "x86") return std::nullopt;
  static const std::optional<std::string> refused = [&]() -> std::optional<std::string> {
    const auto probe = tc::test::run_command({platform.wine().string(), "--version"});
    if (probe.exit_code == 0) return std::nullopt;
    return "32-bit wine does not start here (exit " + std::to_string(probe.exit_code) +
           (probe.err.empty() ? "" : ": " + probe.err) + "); it needs a kernel that runs 32-bit x86 programs";
  }();
  return refused;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class WindowsHelper : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    platform_.arch = GetParam();
    if (!std::filesystem::exists(platform_.package()))
      GTEST_SKIP() << "the windows-" << platform_.arch << " helper package was not built: its mingw-w64 compiler "
                   << "is missing (Debian package gcc-mingw-w64-" << (platform_.arch == "x86" ? "i686" : "x86-64")
                   << ")";
    if (const auto missing = wine_missing(platform_)) GTEST_SKIP() << *missing;
    prefix_ = std::make_unique<WinePrefix>(platform_);
    const auto folder = prefix_->root() / "helper";
    std::filesystem::create_directories(folder);
    // Only this member is taken, as the server's installer does.
    const auto unpacked = tc::test::run_command({"/bin/sh", "-c", "tar -xzf \"$1\" -C \"$2\" tovelssh-helper.exe", "sh",
                                                 platform_.package().string(), folder.string()});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    program_ = (folder / "tovelssh-helper.exe").string();
  }

  std::vector<std::string> helper(const std::vector<std::string>& words) const {
    std::vector<std::string> all = {program_};
    all.insert(all.end(), words.begin(), words.end());
    return prefix_->wine(all);
  }
  RunResult run_helper(const std::vector<std::string>& words, const std::string& input = {}) const {
    return run(helper(words), prefix_->environment(), input);
  }
  std::unique_ptr<FrameChannel> start(const std::vector<std::string>& words) const {
    return std::make_unique<FrameChannel>(helper(words), prefix_->environment());
  }
  std::filesystem::path allowlist() const { return prefix_->local_app_data() / "TovelSSH" / "http-pipe.allow"; }
  std::filesystem::path activations() const {
    return prefix_->local_app_data() / "org.tovelssh" / "activations.tsv";
  }

  // The echo app serving a pipe, once it says the pipe is there.
  std::unique_ptr<tc::test::Child> serve_echo(const std::string& pipe) const {
    tc::test::ChildOptions options;
    options.environment = prefix_->environment();
    options.pipe_stdout = true;
    auto echo = std::make_unique<tc::test::Child>(prefix_->wine({platform_.pipe_echo().string(), pipe}), options);
    std::string line;
    EXPECT_TRUE(echo->read_line(line, std::chrono::seconds(120))) << "the echo app did not start";
    EXPECT_EQ(line, "ready\r");  // a Windows program's text line
    return echo;
  }

  WindowsPlatform platform_;
  std::unique_ptr<WinePrefix> prefix_;
  std::string program_;
};

// Collects what a stream sends until the helper closes it.
struct StreamEnd {
  std::string bytes;
  bool eof = false;
  bool closed = false;
  std::string unexpected;
};

StreamEnd read_stream(FrameChannel& bridge, uint32_t id, size_t stop_after = std::string::npos) {
  StreamEnd end;
  while (end.bytes.size() < stop_after) {
    const auto f = bridge.next_for(id, std::chrono::seconds(60));
    if (!f) break;
    if (f->type == TOVELSSH_FRAME_DATA && !end.eof) {
      EXPECT_LE(f->payload.size(), 32768u);
      end.bytes += f->payload;
    } else if (f->type == TOVELSSH_FRAME_EOF) {
      end.eof = true;
    } else if (f->type == TOVELSSH_FRAME_CLOSE) {
      end.closed = true;
      break;
    } else {
      end.unexpected += describe(*f) + "; ";
    }
  }
  return end;
}

TEST_P(WindowsHelper, CommandLineTextsAndExitCodes) {
  write_text(allowlist(), "\\\\.\\pipe\\tovel-listed\n");
  const std::string custom = (prefix_->root() / "custom.allow").string();
  write_text(custom, "\\\\.\\pipe\\tovel-custom\n");
  const std::string hello = encode_frame(TOVELSSH_FRAME_HELLO, 0);
  const struct {
    std::vector<std::string> words;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--version"}, 0, "tovelssh-helper 1 windows\r\n", ""},
      {{}, 1, "", kUsage},
      {{"list"}, 1, "", kUsage},
      {{"bridge", "--socket"}, 1, "", kUsage},
      {{"--socket", "\\\\.\\pipe\\tovel-listed"}, 1, "", kUsage},
      {{"--user-allowlist", custom}, 1, "", kUsage},
      {{"--user-allowlist", std::string(1024, 'a'), "service"}, 1, "", "The allowlist path is too long.\r\n"},
      {{"bridge", "--socket", "\\\\.\\pipe\\tovel-other"}, 1, "", "This named pipe is not in the HTTP allowlist.\r\n"},
      {{"bridge", "--socket", "tovel-listed"}, 1, "",
       "Enter a local named pipe path beginning with \\\\.\\pipe\\.\r\n"},
      {{"bridge", "--socket", "\\\\.\\pipe\\tovel listed"}, 1, "",
       "Pipe names may contain letters, numbers, dots, hyphens, and underscores.\r\n"},
      // The option's file replaces the default allowlist.
      {{"--user-allowlist", custom, "bridge", "--socket", "\\\\.\\pipe\\tovel-listed"}, 1, "",
       "This named pipe is not in the HTTP allowlist.\r\n"},
      // A listed pipe starts the bridge: hello, and a normal end with the input.
      {{"--user-allowlist", custom, "bridge", "--socket", "\\\\.\\PIPE\\TOVEL-CUSTOM"}, 0, hello, ""},
      {{"bridge", "--socket", "\\\\.\\pipe\\tovel-listed"}, 0, hello, ""},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& w : c.words) words += w.substr(0, 40) + " ";
    SCOPED_TRACE(words);
    const auto result = run_helper(c.words);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_P(WindowsHelper, BridgeStreamsAMegabyteEachWayToANamedPipeApp) {
  const std::string pipe = "\\\\.\\pipe\\tovel-echo";
  // Listed in capitals: names compare in canonical form.
  write_text(allowlist(), "# the echo app\r\n\\\\.\\PIPE\\TOVEL-ECHO\r\n");
  auto echo = serve_echo(pipe);
  auto bridge = start({"bridge", "--socket", pipe});
  const auto hello = bridge->next(std::chrono::seconds(60));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, TOVELSSH_FRAME_HELLO);

  bridge->send(TOVELSSH_FRAME_OPEN, 1);
  const auto opened = bridge->next_for(1);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->type, TOVELSSH_FRAME_OPENED) << describe(*opened);

  std::string sent(1 << 20, '\0');
  std::mt19937 random(34);
  for (auto& c : sent) c = static_cast<char>(random());
  for (size_t at = 0; at < sent.size(); at += 65536) bridge->send(TOVELSSH_FRAME_DATA, 1, sent.substr(at, 65536));
  const auto echoed = read_stream(*bridge, 1, sent.size());
  EXPECT_EQ(echoed.bytes.size(), sent.size());
  EXPECT_TRUE(echoed.bytes == sent) << "the echo differs";
  EXPECT_EQ(echoed.unexpected, "");

  // A pipe cannot be half-closed: data after the client's end closes the stream.
  bridge->send(TOVELSSH_FRAME_EOF, 1);
  bridge->send(TOVELSSH_FRAME_DATA, 1, "late");
  const auto after_eof = bridge->next_for(1);
  ASSERT_TRUE(after_eof);
  EXPECT_EQ(after_eof->type, TOVELSSH_FRAME_CLOSE) << describe(*after_eof);

  // The app ends a connection itself: end of stream, then close.
  bridge->send(TOVELSSH_FRAME_OPEN, 2);
  ASSERT_TRUE(bridge->next_of(TOVELSSH_FRAME_OPENED, 2));
  bridge->send(TOVELSSH_FRAME_DATA, 2, "hello quit\n");
  const auto ended = read_stream(*bridge, 2);
  EXPECT_EQ(ended.bytes, "hello quit\n");
  EXPECT_TRUE(ended.eof);
  EXPECT_TRUE(ended.closed);

  // Unknown streams are ignored; a ping on a stream is answered.
  bridge->send(TOVELSSH_FRAME_DATA, 77, "nobody");
  bridge->send(TOVELSSH_FRAME_PING, 78, "p");
  const auto pong = bridge->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, TOVELSSH_FRAME_PONG);
  EXPECT_EQ(pong->id, 78u);
  EXPECT_EQ(pong->payload, "p");

  // An id in use cannot be opened again: the bridge ends.
  bridge->send(TOVELSSH_FRAME_OPEN, 3);
  ASSERT_TRUE(bridge->next_of(TOVELSSH_FRAME_OPENED, 3));
  bridge->send(TOVELSSH_FRAME_OPEN, 3);
  EXPECT_EQ(bridge->exit_code(std::chrono::seconds(60)), 1);
  EXPECT_EQ(bridge->error_text(), "Duplicate stream ID.\r\n");
}

TEST_P(WindowsHelper, BridgeOpenFailuresAndActivationRows) {
  // Listed, but nobody serves it: the open fails after the connect limit.
  const std::string absent = "\\\\.\\pipe\\tovel-absent";
  write_text(allowlist(), absent + "\n");
  auto bridge = start({"bridge", "--socket", absent});
  ASSERT_TRUE(bridge->next(std::chrono::seconds(60)));
  bridge->send(TOVELSSH_FRAME_OPEN, 1);
  auto failed = bridge->next_for(1, std::chrono::seconds(60));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->type, TOVELSSH_FRAME_OPEN_FAILED);
  EXPECT_EQ(failed->payload, "The named pipe app is unavailable (Windows error 2).");

  // activations.tsv is read at every open: a broken row, a duplicate, then a
  // task that the Task Scheduler does not know.
  const struct {
    std::string rows;
    std::string message;
  } cases[] = {
      {absent + " \\Tovel\\App\n", "Invalid row in activations.tsv; expected pipe, tab, task path."},
      {absent + "\tApp\n", "Task activation requires an absolute task path."},
      {absent + "\t\\A\r\n\\\\.\\PIPE\\TOVEL-ABSENT\t\\B\r\n", "Duplicate named pipe in activations.tsv."},
  };
  uint32_t id = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    write_text(activations(), c.rows);
    bridge->send(TOVELSSH_FRAME_OPEN, id);
    failed = bridge->next_for(id, std::chrono::seconds(60));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->type, TOVELSSH_FRAME_OPEN_FAILED);
    EXPECT_EQ(failed->payload, c.message);
    ++id;
  }
  write_text(activations(), absent + "\t\\TovelCove\\Missing task\n");
  bridge->send(TOVELSSH_FRAME_OPEN, id);
  failed = bridge->next_for(id, std::chrono::seconds(60));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->type, TOVELSSH_FRAME_OPEN_FAILED);
  EXPECT_EQ(failed->payload.rfind("Could not activate task \\TovelCove\\Missing task (HRESULT 0x", 0), 0u)
      << failed->payload;

  // Taken off the allowlist: the next open is refused with the allowlist's text.
  write_text(allowlist(), "");
  bridge->send(TOVELSSH_FRAME_OPEN, 9);
  failed = bridge->next_for(9, std::chrono::seconds(60));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload, "This named pipe is not in the HTTP allowlist.");
}

TEST_P(WindowsHelper, ABridgeEndsOnFramesItCannotTake) {
  const std::string pipe = "\\\\.\\pipe\\tovel-strict";
  write_text(allowlist(), pipe + "\n");
  const struct {
    const char* name;
    std::string input;
    int exit_code;
    std::string err;
  } cases[] = {
      {"input ends between frames", encode_frame(TOVELSSH_FRAME_PING, 0), 0, ""},
      {"input ends inside a frame", encode_frame(TOVELSSH_FRAME_PING, 1, "abc").substr(0, 18), 1,
       "Truncated input frame.\r\n"},
      {"stream id 0", encode_frame(TOVELSSH_FRAME_DATA, 0, "x"), 1, "Expected a nonzero stream ID.\r\n"},
      {"open with a payload", encode_frame(TOVELSSH_FRAME_OPEN, 1, "x"), 1, "Invalid forwarding request.\r\n"},
      {"close with a payload", encode_frame(TOVELSSH_FRAME_CLOSE, 1, "x"), 1, "Invalid forwarding request.\r\n"},
      {"a service frame", encode_frame(TOVELSSH_FRAME_WATCH, 1, pipe), 1, "Invalid forwarding request.\r\n"},
      {"wrong magic", "TRB2" + encode_frame(TOVELSSH_FRAME_PING, 1).substr(4), 1, "Invalid bridge frame.\r\n"},
      {"version 2", encode_frame(TOVELSSH_FRAME_PING, 1).replace(4, 1, "\x02"), 1, "Invalid bridge frame.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_helper({"bridge", "--socket", pipe}, c.input);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out.substr(0, 16), encode_frame(TOVELSSH_FRAME_HELLO, 0));
  }
}

TEST_P(WindowsHelper, ServiceAnswersItsFrames) {
  const std::string pipe = "\\\\.\\pipe\\tovel-watched";
  write_text(allowlist(), pipe + "\n\\\\.\\pipe\\tovel-idle\n");
  write_text(prefix_->local_app_data() / "TovelSSH" / "endpoints.d" / "app",
             "tovelssh-endpoints-v2\npipe \\\\.\\pipe\\tovel-watched\nWatched App\nServes the app\n");
  auto service = start({"service"});
  const auto hello = service->next(std::chrono::seconds(60));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, TOVELSSH_FRAME_HELLO);
  const auto snapshot = service->next(std::chrono::seconds(60));
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->type, TOVELSSH_FRAME_SNAPSHOT) << describe(*snapshot) << service->error_text();
  EXPECT_NE(snapshot->payload.find("pipe \\\\.\\pipe\\tovel-watched\nWatched App\nServes the app\n"),
            std::string::npos);

  const auto answer = [&](uint8_t type, uint32_t id, const std::string& payload) {
    service->send(type, id, payload);
    const auto f = service->next_for(id, std::chrono::seconds(60));
    return f ? *f : Frame{};
  };
  const struct {
    const char* name;
    uint8_t type;
    std::string payload;
    uint32_t reply_type;
    std::string reply;
  } cases[] = {
      {"ping", TOVELSSH_FRAME_PING, "abc", TOVELSSH_FRAME_PONG, "abc"},
      {"authorize a listed pipe", TOVELSSH_FRAME_AUTHORIZE, "\\\\.\\PIPE\\tovel-idle", TOVELSSH_FRAME_AUTHORIZATION,
       std::string("\x01", 1)},
      {"authorize another", TOVELSSH_FRAME_AUTHORIZE, "\\\\.\\pipe\\tovel-other", TOVELSSH_FRAME_RESULT,
       "This named pipe is not in the HTTP allowlist."},
      {"authorize a longer name", TOVELSSH_FRAME_AUTHORIZE, "\\\\.\\pipe\\" + std::string(102, 'a'),
       TOVELSSH_FRAME_RESULT, kUnsupported},
      {"watch a bad name", TOVELSSH_FRAME_WATCH, "\\\\.\\pipe\\a b", TOVELSSH_FRAME_RESULT,
       "Pipe names may contain letters, numbers, dots, hyphens, and underscores."},
      {"snapshot request with a payload", TOVELSSH_FRAME_SNAPSHOT_REQUEST, "x", TOVELSSH_FRAME_RESULT, kUnsupported},
      {"icon of no endpoint", TOVELSSH_FRAME_ICON_READ, "tcp", TOVELSSH_FRAME_RESULT, "Invalid endpoint."},
      {"icon not cached", TOVELSSH_FRAME_ICON_READ, "tcp localhost 8080", TOVELSSH_FRAME_ICON_DATA, ""},
      {"a bridge frame", TOVELSSH_FRAME_OPEN, "", TOVELSSH_FRAME_RESULT, kUnsupported},
      {"an unknown app request", TOVELSSH_FRAME_APP_REQUEST, "tovel-dunes-hom", TOVELSSH_FRAME_RESULT,
       "tovelcove-helper does not support this request."},
      // The home app's pipe is not on the allowlist: the app is absent.
      {"home app", TOVELSSH_FRAME_APP_REQUEST, "tovel-dunes-home", TOVELSSH_FRAME_APP_REPLY, ""},
  };
  uint32_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = answer(c.type, ++id, c.payload);
    EXPECT_EQ(f.type, c.reply_type) << describe(f);
    EXPECT_EQ(f.payload, c.reply);
  }

  // An icon stored for 127.0.0.1 is the icon of localhost on Windows servers.
  const std::string png = make_png(16, 16);
  EXPECT_EQ(answer(TOVELSSH_FRAME_ICON_STORE, 200, std::string("tcp 127.0.0.1 8080\0", 19) + png).payload, "");
  const auto icon = answer(TOVELSSH_FRAME_ICON_READ, 201, "tcp LOCALHOST 8080");
  EXPECT_EQ(icon.type, TOVELSSH_FRAME_ICON_DATA);
  EXPECT_TRUE(icon.payload == png);

  // Watches: absent, then present once the app serves the pipe.
  const auto watched = answer(TOVELSSH_FRAME_WATCH, 300, pipe);
  EXPECT_EQ(watched.type, TOVELSSH_FRAME_RESULT);
  EXPECT_EQ(watched.payload, "");
  auto state = service->next_of(TOVELSSH_FRAME_WATCH_STATE, 300, std::chrono::seconds(60));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->payload, std::string("\x00", 1));
  EXPECT_EQ(answer(TOVELSSH_FRAME_WATCH, 300, pipe).payload, "Watch limit or duplicate watch ID.");
  auto echo = serve_echo(pipe);
  state = service->next_of(TOVELSSH_FRAME_WATCH_STATE, 300, std::chrono::seconds(60));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->payload, std::string("\x01", 1));
  // Off the allowlist while it runs: present but not allowed.
  write_text(allowlist(), "\\\\.\\pipe\\tovel-idle\n");
  state = service->next_of(TOVELSSH_FRAME_WATCH_STATE, 300, std::chrono::seconds(60));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->payload, std::string("\x02", 1));

  // A new registration is pushed as a whole snapshot.
  service->discard_backlog();
  write_text(prefix_->local_app_data() / "TovelSSH" / "endpoints.d" / "second",
             "tovelssh-endpoints-v2\ntcp localhost 9090\nSecond\nAnother app\n");
  const auto pushed = service->next_matching(
      [](const Frame& f) {
        return f.type == TOVELSSH_FRAME_SNAPSHOT && f.payload.find("Second") != std::string::npos;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(pushed) << "no snapshot after the change";

  service->close_input();
  EXPECT_EQ(service->exit_code(std::chrono::seconds(60)), 0);
  EXPECT_EQ(service->error_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Architectures, WindowsHelper, ::testing::Values(std::string("x64"), std::string("x86")),
                         package_name);

}  // namespace
}  // namespace helper_test
