/*
 * Starts programs for tests, exchanges text with them over pipes within time limits, and reads
 * facts about running processes from /proc. A Child forks and execs in its constructor and keeps
 * the pid and the parent's pipe ends; its destructor kills and reaps a program that wait has not
 * reaped yet. run_command drives a Child through one poll loop and then waits for its end. The
 * /proc readers need no Child and give empty results for a process that is gone.
 */
#include "tc/test/process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tc::test {
namespace {

// Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of a write
// end would hold back end of file from the reader.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// The -1 makes a second close harmless, as when the destructor follows close_stdin.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so the pattern has to be writable and holds the real name
  // afterwards.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tovelcove-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The parent does not learn here whether exec worked: a failure shows up later as exit code 127.
// execve searches no PATH, so argv must begin with the program's path.
Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (options.pipe_stdin) make_pipe(in);
  if (options.pipe_stdout) make_pipe(out);
  if (options.pipe_stderr) make_pipe(err);

  // Everything the child needs is prepared before fork: only async-signal-safe
  // calls happen between fork and exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> env;
  if (options.environment) {
    // All strings are stored before any pointer is taken, because growth of env_storage moves them
    // and would leave earlier pointers dangling.
    for (const auto& [k, v] : *options.environment) env_storage.push_back(k + "=" + v);
    for (auto& e : env_storage) env.push_back(e.data());
    env.push_back(nullptr);
  }

  sigset_t pending;
  ::sigemptyset(&pending);
  for (const int signal : options.pending_signals) ::sigaddset(&pending, signal);

  // A test process that ends without its destructors (a timeout's kill)
  // takes the programs it started along: left behind, a window would stay
  // on the display for the next test to find. The kernel ties this to the
  // thread that forks, so only children of the main thread get it.
  const pid_t parent = ::getpid();
  const bool from_main_thread = ::gettid() == parent;

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child leads a process group numbered like its pid, which lets the destructor kill its
  // offspring in that group too.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (from_main_thread) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no death signal would come, so the child
      // checks and leaves by itself.
      if (::getppid() != parent) ::_exit(127);
    }
    // Blocked first and sent second, the signals stay pending; mask and pending signals both
    // survive execve, so the program starts with them waiting.
    if (!options.pending_signals.empty()) {
      ::sigprocmask(SIG_BLOCK, &pending, nullptr);
      for (const int signal : options.pending_signals) ::kill(::getpid(), signal);
    }
    // Without a pipe, stdin gives end of file at once, while stdout and stderr stay those of the
    // test process.
    if (in[0] >= 0) {
      ::dup2(in[0], 0);
    } else {
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
    }
    // The copies made by dup2 lack close-on-exec, so they survive exec while the original pipe
    // ends close.
    if (out[1] >= 0) ::dup2(out[1], 1);
    if (err[1] >= 0) ::dup2(err[1], 2);
    // This changes the child's descriptor table only; the parent's descriptors keep their flag.
    for (const int fd : options.keep_fds) {
      const int flags = ::fcntl(fd, F_GETFD);
      ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    ::execve(args[0], args.data(), options.environment ? env.data() : environ);
    ::_exit(127);
  }
  // The child's ends must go: a write end still open here would keep reads from ever seeing end of
  // file.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
}

// A reaped pid may belong to another process by now, so signals go out only before reaping. The
// second kill covers a child that has not reached setpgid, when its group does not exist yet.
Child::~Child() {
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
}

void Child::close_stdin() { close_fd(stdin_); }

// Bytes past the newline wait in pending_ for the next call: after reading "a\nb", line is "a" and
// "b" stays. Timeout, end of file and errors give false and leave a partial line in pending_.
bool Child::read_line(std::string& line, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdout_ < 0) return false;
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Begins with what read_line left over, then blocks without a limit until every holder of the
// pipe's write end has closed it.
std::string Child::read_all_stdout() {
  std::string all = std::move(pending_);
  pending_.clear();
  char buffer[65536];
  ssize_t n;
  while (stdout_ >= 0 && ((n = ::read(stdout_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0) all.append(buffer, static_cast<std::size_t>(n));
  return all;
}

// Gives the raw wait status, and only once: after reaping, waitpid fails and a further call
// returns nullopt, just as a timeout does.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// nullopt means no status was obtained; -1 means a signal ended the program.
std::optional<int> Child::wait_exit_code(std::chrono::milliseconds limit) {
  const auto status = wait(limit);
  if (!status) return std::nullopt;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

void Child::kill(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds limit) {
  ChildOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  Child child(argv, options);
  // Feed input and drain both outputs together so that no pipe fills up.
  std::size_t written = 0;
  CommandResult result;
  int in = child.stdin_fd(), out = child.stdout_fd(), err = child.stderr_fd();
  if (input.empty()) child.close_stdin(), in = -1;
  // A blocking write larger than the pipe's free room would stall here while the program itself
  // waits for its output to be drained.
  if (in >= 0) ::fcntl(in, F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out >= 0 || err >= 0) {
    if (std::chrono::steady_clock::now() > deadline) break;
    // poll skips negative descriptors, so setting one to -1 takes that stream out of the loop. The
    // 100 ms timeout brings the deadline check round even when nothing happens.
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
    if (::poll(fds, 3, 100) < 0 && errno != EINTR) break;
    char buffer[65536];
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        (k == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (k == 0 ? out : err) = -1;
      }
    }
    if (in >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // When writing fails for good, the rest of the input counts as written, so that the next
      // line closes stdin.
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written == input.size()) child.close_stdin(), in = -1;
    }
  }
  // The program gets at least a second to end: with 200 ms left it waits 1000, with 4000 left it
  // waits 4000. One still running after that is killed by Child's destructor.
  const auto status = child.wait(std::chrono::milliseconds(std::max<long>(
      1000, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count())));
  if (status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  return result;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the last sleep.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

std::vector<pid_t> descendants_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      // A command name may itself hold spaces and parentheses, so the last ")" ends it: "42 (a) b)
      // S 7" leaves "S 7", and the parent is 7.
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      if (rest >> state >> ppid) parent[pid] = ppid;
    }
    ::closedir(proc);
  }
  std::vector<pid_t> found;
  // Climbs from each process towards init: with root 10, 20 under 10 and 30 under 20, pid 30 goes
  // 20, then 10, and is found. root itself is not listed, since the climb starts at the parent.
  for (const auto& [pid, ppid] : parent) {
    for (pid_t up = ppid; up > 1; up = parent.count(up) != 0 ? parent[up] : 0) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

std::map<pid_t, std::string> named_descendants_of(pid_t root) {
  std::map<pid_t, std::string> named;
  for (const pid_t pid : descendants_of(root)) named[pid] = command_name(pid);
  return named;
}

std::string command_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The colon is part of the match, so "Vm" does not find "VmRSS:". A missing field and an empty one
// both give "".
std::string process_status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) {
      const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  return {};
}

std::map<std::string, std::string> process_environment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> variables;
  // Entries end in a zero byte and split at the first "=", so "A=b=c" gives A the value "b=c".
  for (std::string entry; std::getline(in, entry, '\0');) {
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return variables;
}

// The /proc root link resolves path as the process itself sees the file system; path must start
// with a slash, and errors count as absent.
bool exists_in_root_of(pid_t pid, const std::string& path) {
  std::error_code error;
  return std::filesystem::exists("/proc/" + std::to_string(pid) + "/root" + path, error);
}

}  // namespace tc::test
