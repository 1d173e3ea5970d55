// Temporary folders and child processes for tests. Everything a test starts
// is stopped and removed when the owning object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tc::test {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole of a file, or nothing when it cannot be read.
std::string read_text(const std::filesystem::path& path);

struct ChildOptions {
  // Descriptors the child keeps, at the same numbers (their close-on-exec flag is cleared).
  std::vector<int> keep_fds;
  // Pipes to the child's standard input and output (else /dev/null and inherited stdout).
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // Replaces the environment when set.
  std::optional<std::map<std::string, std::string>> environment;
  // Signals that wait for the program from its first instruction on: blocked
  // and sent before it starts, they come when it unblocks them.
  std::vector<int> pending_signals;
};

class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps the child if still running

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_; }
  int stdout_fd() const { return stdout_; }
  int stderr_fd() const { return stderr_; }
  void close_stdin();
  // Reads one line from the child's stdout (without the line feed); false at
  // end of output or when the limit passed.
  bool read_line(std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads everything up to end of output.
  std::string read_all_stdout();
  // Waits for the exit; the raw wait status, or nothing when the limit passed.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Exit code when it exited normally, else -1 (killed by a signal).
  std::optional<int> wait_exit_code(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void kill(int signal = 9);

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

struct CommandResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs a command to its end, feeding `input` to its standard input.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// Sanitizer builds run several times slower, and the helpers and workers a
// test starts are instrumented too: the waits for a condition stretch by
// this factor there (limits a test sets to see something NOT happen stay).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int patience_scale = 4;
#else
inline constexpr int patience_scale = 1;
#endif

// Polls the condition until it holds or the limit passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30) * patience_scale,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Every process below the given one, read from /proc (children of
// children too), so that a test finds what it started and not what tests
// beside it started.
std::vector<pid_t> descendants_of(pid_t root);
// The same, each with its command name (/proc/<pid>/comm).
std::map<pid_t, std::string> named_descendants_of(pid_t root);

// What /proc says of a process (empty when it is gone): its command name,
// the value of a "Name:\tvalue" line of its status, the environment it
// started with, and whether a path exists in its view of the file system.
std::string command_name(pid_t pid);
std::string process_status_field(pid_t pid, const std::string& name);
std::map<std::string, std::string> process_environment(pid_t pid);
bool exists_in_root_of(pid_t pid, const std::string& path);

}  // namespace tc::test
