// Drives the real tovelssh-helper through TRB1 frames on its standard input
// and output, the way the engine does, and prepares what the helper looks at:
// an account to run as, a private home with allowlists, Unix-socket web apps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tc/test/process.hpp"
#include "tc/test/run_folder.hpp"

namespace helper_test {

using namespace std::chrono_literals;

// The packaged helpers the build made, unpacked once per test run: the
// x86-64 ones ("glibc", "musl") and the ARM ones ("aarch64-glibc",
// "armv7-musl", ...), which run under qemu-user.
struct HelperBinary {
  std::string name;
  std::filesystem::path program;
  std::string emulator;  // the qemu-user program that runs it, or empty
};
std::vector<HelperBinary> packaged_helpers();
std::filesystem::path package_path(const std::string& name);
// The qemu-user program for a package name ("" for x86-64 packages).
std::string emulator_for(const std::string& name);
// The helper built with launchd service addresses and a stand-in launchctl on PATH.
std::filesystem::path launchd_helper();

// Who runs the helper.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};
Account current_account();
// A plain account: the current user when not root, else the first test user.
std::optional<Account> plain_account();
// The command line that runs argv as the account (no wrapper for the current user).
std::vector<std::string> as_account(const Account& account, std::vector<std::string> argv);

struct Frame {
  uint32_t type = 0;
  uint32_t id = 0;
  std::string payload;
};
std::string encode_frame(uint8_t type, uint32_t id, std::string_view payload = {});
std::string describe(const Frame& frame);

// A helper (or an ssh client running one) that speaks frames on stdin and stdout.
class FrameChannel {
 public:
  FrameChannel(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment);
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  void send(uint8_t type, uint32_t id, std::string_view payload = {});
  void send_raw(std::string_view bytes);
  // The next frame, or nothing when output ended or the limit passed.
  std::optional<Frame> next(std::chrono::milliseconds limit = 30s);
  // The first frame of this type and id; other frames stay queued for next().
  std::optional<Frame> next_of(uint32_t type, uint32_t id, std::chrono::milliseconds limit = 30s);
  // The first frame of this stream or request id, in order.
  std::optional<Frame> next_for(uint32_t id, std::chrono::milliseconds limit = 30s);
  std::optional<Frame> next_matching(const std::function<bool(const Frame&)>& wanted,
                                     std::chrono::milliseconds limit = 30s);
  // Drops the frames that next_of and the like have read past.
  void discard_backlog() { backlog_.clear(); }
  // True when no frame arrives within the time (for "no answer" checks).
  bool quiet_for(std::chrono::milliseconds time);
  void close_input();
  // Every byte of output up to its end, unparsed.
  std::string raw_output(std::chrono::milliseconds limit = 30s);
  // Exit code after the output ends (-1 when killed), nothing on time-out.
  std::optional<int> exit_code(std::chrono::milliseconds limit = 30s);
  std::string error_text();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  tc::test::Child child_;
  std::string buffer_;
  std::deque<Frame> backlog_;
  std::string errors_;
  bool output_ended_ = false;
};

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs a command to its end with this environment.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
              const std::string& input = {});

// A private folder for one test, owned by the account the helper runs as:
// home, configuration, runtime folder and a place for sockets.
class Sandbox {
 public:
  explicit Sandbox(const Account& account);
  const Account& account() const { return account_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config() const { return root() / "config"; }
  std::filesystem::path runtime() const { return root() / "run"; }
  std::filesystem::path sockets() const { return root() / "s"; }
  std::filesystem::path user_allowlist() const { return config() / "tovelssh" / "http-unix.allow"; }
  std::filesystem::path user_endpoints() const { return config() / "tovelssh" / "endpoints.d"; }
  std::filesystem::path icon_cache() const { return config() / "tovelssh" / "endpoint-icons"; }

  std::map<std::string, std::string> environment() const;

  // Writes a file (parents made as needed, owned by the account) with this mode and owner.
  void write(const std::filesystem::path& path, const std::string& content, mode_t mode, uid_t owner) const;
  void write_user_allowlist(const std::string& content, mode_t mode = 0600) const;
  // A root-owned allowlist for --system-allowlist.
  std::filesystem::path write_system_allowlist(const std::string& content) const;
  void make_directory(const std::filesystem::path& path, mode_t mode = 0700) const;

 private:
  Account account_;
  tc::test::TempDir dir_;
};

// A listening Unix socket owned by the test process (root in CI); nothing accepts.
class ListeningSocket {
 public:
  // Owned by the test process, or by the given user.
  explicit ListeningSocket(const std::filesystem::path& path, std::optional<uid_t> owner = std::nullopt);
  ~ListeningSocket();
  int fd() const { return fd_; }
  // Renames the socket file (over whatever has the new name).
  void move_to(const std::filesystem::path& path);
  // Leaves the socket file in place when this object goes.
  void keep_file() { path_.clear(); }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// A real HTTP server (Python's http.server) on a Unix socket, run as the account.
// GET answers "hello from <path>", or n bytes "x" for /bytes/<n>; POST answers
// "received <n>" with the length of the body it read.
class WebApp {
 public:
  WebApp(const Account& account, const std::filesystem::path& socket);
  ~WebApp();
  void stop();  // kills it and leaves the socket file behind (nothing listens)

 private:
  std::unique_ptr<tc::test::Child> child_;
};
bool python_available();

// "GET <path>" over HTTP/1.1 with Connection: close.
std::string http_get(const std::string& path);
// The body of a whole HTTP response, or empty when it is not one yet.
std::string http_body(const std::string& response);

std::string read_file(const std::filesystem::path& path);

// A valid PNG of the given size (solid colour), as the icon checks want.
std::string make_png(uint32_t width, uint32_t height);

// The base of helper tests: a plain account, a sandbox for it, and the helper
// package named by the test parameter.
class HelperTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  Sandbox& sandbox() { return *sandbox_; }
  const Account& account() const { return *account_; }
  std::vector<std::string> argv(const std::vector<std::string>& words) const;
  RunResult run_helper(const std::vector<std::string>& words, const std::string& input = {}) const;
  std::unique_ptr<FrameChannel> start(const std::vector<std::string>& words) const;

  // The words that start the helper: the emulator first for ARM packages.
  std::vector<std::string> command() const;

  std::filesystem::path program_;
  std::string emulator_;
  std::optional<Account> account_;
  std::unique_ptr<Sandbox> sandbox_;
};

// Names parameterised tests by their package.
std::string package_name(const ::testing::TestParamInfo<std::string>& info);
// Every Linux package the build makes: x86-64 ("glibc", "musl") and the ARM
// ones ("aarch64-glibc", "armv7-musl", ...), which run under qemu-user. Each
// suite runs whole on each of them.
const std::vector<std::string>& linux_package_names();
#define HELPER_PACKAGES ::testing::ValuesIn(::helper_test::linux_package_names())
// The packages that run here without an emulator (for tests that start the
// helper on an SSH server).
#define HELPER_HOST_PACKAGES ::testing::Values(std::string("glibc"), std::string("musl"))

}  // namespace helper_test
