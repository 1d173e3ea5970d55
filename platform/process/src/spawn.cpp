#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "tc/unique_fd.hpp"
#include "account_view.hpp"
#include "child_output.hpp"
#include "sandbox_rules.hpp"
#include "tc/platform/process.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tc::platform {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// A descriptor that stays out of the way of the child's standard descriptors.
UniqueFd above_standard(int fd) {
  if (fd < 0 || fd >= 3) return UniqueFd(fd);
  UniqueFd original(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return UniqueFd(moved);
}

// The one thread that forks every child and reaps released ones.
class Spawner {
 public:
  Spawner() {
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0) throw SpawnError(SpawnStage::start, errno);
    std::thread([this] { run(); }).detach();
  }

  // Runs the work on the spawner thread and waits for it.
  template <typename Work>
  auto call(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([&task] { task(); });
    }
    poke();
    return result.get();
  }

  // The spawner reaps the process once it ends; the pidfd is taken over.
  void adopt(int pidfd) noexcept {
    {
      std::lock_guard lock(mutex_);
      try {
        orphans_.push_back(pidfd);
      } catch (...) {
        // No room to remember it: the process stays a zombie until we exit.
        ::close(pidfd);
        return;
      }
    }
    poke();
  }

 private:
  void poke() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  [[noreturn]] void run() {
    // Signals for the process are handled by its other threads.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<pollfd> fds;
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
        fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
        for (const int pidfd : orphans_) fds.push_back(pollfd{pidfd, POLLIN, 0});
      }
      for (auto& task : tasks) task();
      if (!tasks.empty()) continue;
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        siginfo_t info{};
        const int result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fds[i].fd), &info,
                                    WEXITED | WNOHANG);
        // Reaped, or not ours to reap any more (ECHILD): forget it.
        if ((result == 0 && info.si_pid != 0) || (result < 0 && errno == ECHILD)) {
          std::lock_guard lock(mutex_);
          orphans_.erase(std::find(orphans_.begin(), orphans_.end(), fds[i].fd));
          ::close(fds[i].fd);
        }
      }
    }
  }

  UniqueFd wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::vector<int> orphans_;
};

Spawner& spawner() {
  // Never destroyed: its thread is the parent of every child for as long as
  // the process lives.
  static Spawner* instance = new Spawner();
  return *instance;
}

// What the child reports through the status socket before it dies.
struct Failure {
  int stage;
  int error;
};

// Everything the child needs, prepared before fork: between fork and execve
// only async-signal-safe calls run.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* directory = nullptr;
  const int* keep = nullptr;  // sorted, with the status descriptor
  std::size_t keep_count = 0;
  const int* keep_open = nullptr;  // the caller's descriptors only
  std::size_t keep_open_count = 0;
  int stdio[3] = {-1, -1, -1};  // source for 0, 1, 2; -1 leaves the descriptor as it is
  int status = -1;
  int ruleset = -1;
  pid_t parent = 0;
  bool die_with_parent = true;
  bool own_job = true;
  bool sandboxed = false;
  bool namespaced = false;    // execs bubblewrap, which confines the program through the entry program
  bool keep_setfcap = false;  // root keeps what it needs to map itself into the sandbox
  detail::AccountView* view = nullptr;  // the view and account of a sandbox run as another account
  Account account;

  bool single_process = false;
  const std::vector<sock_filter>* filter = nullptr;
};

[[noreturn]] void child_fail(const ChildPlan& plan, SpawnStage stage) noexcept {
  const Failure failure{static_cast<int>(stage), errno};
  [[maybe_unused]] const ssize_t n = ::send(plan.status, &failure, sizeof failure, MSG_NOSIGNAL);
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  // A clean signal state: the spawner blocks everything, and ignored
  // signals would stay ignored across execve.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);

  // Its own session and process group: no controlling terminal, and a group
  // that is the child's job.
  if (plan.own_job && ::setsid() < 0) child_fail(plan, SpawnStage::session);
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan, SpawnStage::start);
    // The parent may have ended before the death signal was armed.
    if (::getppid() != plan.parent) ::_exit(127);
  }

  // Standard descriptors: first lift every source out of the way, then place it.
  int lifted[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (plan.stdio[i] < 0) continue;
    lifted[i] = ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) child_fail(plan, SpawnStage::descriptors);
  }
  for (int i = 0; i < 3; ++i)
    if (lifted[i] >= 0 && ::dup2(lifted[i], i) < 0) child_fail(plan, SpawnStage::descriptors);
  for (std::size_t i = 0; i < plan.keep_open_count; ++i)
    if (::fcntl(plan.keep_open[i], F_SETFD, 0) != 0) child_fail(plan, SpawnStage::descriptors);

  if (plan.directory && ::chdir(plan.directory) != 0) child_fail(plan, SpawnStage::start);

  if (plan.view) {
    if (!plan.view->enter(plan.account)) child_fail(plan, SpawnStage::confine);
    // The kernel forgets the death signal when the ids change.
    if (plan.die_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan, SpawnStage::start);
      if (::getppid() != plan.parent) ::_exit(127);
    }
  }

  if (plan.sandboxed) {
    // No capabilities, now or after execve: a sandbox started by root must
    // not keep root's powers over other processes and files.
    if (!detail::drop_capabilities(plan.namespaced && plan.keep_setfcap)) child_fail(plan, SpawnStage::confine);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(plan, SpawnStage::confine);
    if (plan.ruleset >= 0 && detail::restrict_self(plan.ruleset) != 0) child_fail(plan, SpawnStage::confine);
    // The entry program inside the sandbox reports on the status socket.
    if (plan.namespaced && ::fcntl(plan.status, F_SETFD, 0) != 0) child_fail(plan, SpawnStage::descriptors);
  }

  // Nothing but the listed descriptors (and the status socket until execve).
  if (detail::close_other_descriptors(plan.keep, plan.keep_count) != 0) child_fail(plan, SpawnStage::descriptors);

  if (plan.sandboxed && !plan.namespaced) {
    const int listener = detail::install_filter(*plan.filter, plan.single_process);
    if (listener < 0) child_fail(plan, SpawnStage::confine);
    if (plan.single_process) {
      // The spawner lets our own execve through and then drops the listener.
      if (detail::send_report(plan.status, 'L', listener) != 0) child_fail(plan, SpawnStage::confine);
      ::close(listener);
    }
  }

  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan, SpawnStage::start);
}

// Receives one report of the child: a failure, the listener, or the end of
// the socket (execve succeeded, or the child died).
struct Report {
  enum Kind { closed, failure, listener, entered } kind = closed;
  Failure failed{};
  int fd = -1;
};

Report receive_report(int status) {
  for (;;) {
    Failure failed{};
    char* tag = reinterpret_cast<char*>(&failed);
    iovec data{&failed, sizeof failed};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(status, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    Report report;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
        std::memcpy(&report.fd, CMSG_DATA(header), sizeof(int));
    }
    if (report.fd >= 0) {
      report.kind = Report::listener;
      return report;
    }
    if (n == 1 && *tag == 'E') {
      report.kind = Report::entered;
      return report;
    }
    if (static_cast<std::size_t>(n) == sizeof failed) {
      report.kind = Report::failure;
      report.failed = failed;
      return report;
    }
    return {};
  }
}

// Lets the child's own execve pass the filter once. A child of 0 is any
// process: the entry program installs the filter alone, with no children,
// and its pid in this namespace is not known here. Returns false when the
// child died or reported a failure first (the report is then left unread).
bool release_first_exec(int listener, int status, pid_t child) {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {status, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents & (POLLHUP | POLLERR)) return false;
    if (!(fds[0].revents & POLLIN)) continue;
    seccomp_notif request{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return false;
    }
    seccomp_notif_resp response{};
    response.id = request.id;
    if ((child == 0 || static_cast<pid_t>(request.pid) == child) && request.data.nr == SYS_execve) {
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      response.error = -EPERM;
    }
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0 && errno != ENOENT) return false;
    if (response.flags != 0) return true;
  }
}

// The default sandbox entry program: beside the running executable.
std::filesystem::path default_entry() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw SpawnError(SpawnStage::start, error.value());
  return self.parent_path() / "tovel-cove-sandbox";
}

// True for a path the sandbox gets a private one of (so the host's is never bound).
bool private_in_sandbox(const std::filesystem::path& path) {
  const auto below = [&](const char* root) {
    const std::filesystem::path base(root);
    auto mismatch = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return mismatch.first == base.end();
  };
  return below("/proc") || below("/dev/shm") || path == "/dev" || path == "/";
}

// The filter of a child confined by the launcher itself, with Landlock of this ABI.
detail::FilterOptions filter_options(const SandboxPolicy& policy, int abi) {
  detail::FilterOptions options;
  options.single_process = policy.single_process;
  options.first_exec_by_launcher = true;
  options.no_inet = policy.network == Network::none;
  options.no_namespaces = !policy.allow_user_namespaces;
  options.no_unix_sockets =
      detail::refuses_unix_sockets(policy.no_unix_sockets, policy.no_unscoped_unix_sockets, abi);
  options.no_bind = policy.no_bind;
  options.no_sysv_ipc = policy.no_sysv_ipc;
  return options;
}

// The whole command of a namespace sandbox: bubblewrap with the mount view of
// the rules, the entry program with the confinement, then the program.
std::vector<std::string> namespace_command(const SpawnRequest& request, int status, detail::AccountView* view) {
  const SandboxPolicy& policy = request.sandbox;
  const std::filesystem::path entry = policy.entry.empty() ? default_entry() : policy.entry;
  // Run as another account, the launcher binds from the view made for it.
  const auto source = [&](const std::filesystem::path& path) { return view ? view->stage(path) : path.string(); };
  std::vector<std::string> command = {namespace_sandbox_program,
                                      "--unshare-user",
                                      "--unshare-ipc",
                                      "--unshare-pid",
                                      "--unshare-uts",
                                      "--unshare-cgroup-try",
                                      "--die-with-parent",
                                      "--cap-drop",
                                      "ALL"};
  // A child that has no sandbox of its own to build makes no user
  // namespaces, not even its program's own processes before the filter is on.
  if (!policy.allow_user_namespaces) command.push_back("--disable-userns");
  if (policy.network != Network::host) command.push_back("--unshare-net");
  const auto add = [&](std::initializer_list<std::string> parts) { command.insert(command.end(), parts); };
  // A private /proc of the PID namespace and a /dev with only the harmless
  // nodes the rules name, and a /dev/shm of its own.
  add({"--proc", "/proc", "--tmpfs", "/dev", "--tmpfs", "/dev/shm", "--symlink", "/proc/self/fd", "/dev/fd"});
  add({"--symlink", "/proc/self/fd/0", "/dev/stdin", "--symlink", "/proc/self/fd/1", "/dev/stdout"});
  add({"--symlink", "/proc/self/fd/2", "/dev/stderr"});
  // A program that builds namespace sandboxes of its own needs a /tmp:
  // bubblewrap mounts the new sandbox's root there.
  if (!policy.landlock || policy.private_tmp) add({"--tmpfs", "/tmp"});
  // Parents before what lies below them, so that a later bind is not hidden.
  const auto inside = [](const FileRule& rule) -> const std::filesystem::path& {
    return rule.at.empty() ? rule.path : rule.at;
  };
  std::vector<FileRule> rules = policy.files;
  rules.insert(rules.end(), policy.setup_files.begin(), policy.setup_files.end());
  std::stable_sort(rules.begin(), rules.end(),
                   [&](const FileRule& a, const FileRule& b) { return inside(a) < inside(b); });
  for (const FileRule& rule : rules) {
    if (!rule.path.is_absolute() || !inside(rule).is_absolute() || private_in_sandbox(inside(rule))) continue;
    std::error_code error;
    const auto status_of = std::filesystem::symlink_status(rule.path, error);
    if (error) continue;  // missing paths are skipped, as the file rules skip them
    // Top-level links such as /bin -> usr/bin stay links.
    if (std::filesystem::is_symlink(status_of) && rule.at.empty() && rule.path.parent_path() == "/") {
      add({"--symlink", std::filesystem::read_symlink(rule.path, error).string(), rule.path.string()});
      continue;
    }
    const char* bind = rule.access == FileAccess::write    ? "--bind-try"
                       : rule.access == FileAccess::device ? "--dev-bind-try"
                                                           : "--ro-bind-try";
    add({bind, source(rule.path), inside(rule).string()});
  }
  for (const auto& path : policy.hidden) {
    std::error_code error;
    const auto status_of = std::filesystem::symlink_status(path, error);
    if (error || !path.is_absolute()) continue;
    if (std::filesystem::is_directory(status_of)) {
      add({"--tmpfs", path.string()});
    } else if (!std::filesystem::is_symlink(status_of)) {
      add({"--ro-bind", "/dev/null", path.string()});
    }
  }
  add({"--ro-bind", source(entry), entry.string()});
  add({"--remount-ro", "/", "--", entry.string(), "--status", std::to_string(status), "--kind",
       policy.kind == Confinement::restricted ? "restricted" : "app_container"});
  // The entry program changes folder itself: bubblewrap's own change would add PWD to the environment.
  if (!request.directory.empty()) add({"--chdir", request.directory.string()});
  // bubblewrap sets PWD; the program gets exactly the environment asked for.
  if (std::none_of(request.environment.begin(), request.environment.end(),
                   [](const std::string& variable) { return variable.rfind("PWD=", 0) == 0; }))
    command.push_back("--unset-pwd");
  if (policy.single_process) command.push_back("--single");
  if (policy.network == Network::none) command.push_back("--no-inet");
  if (policy.allow_user_namespaces) command.push_back("--user-namespaces");
  if (policy.no_unix_sockets) command.push_back("--no-unix");
  if (policy.no_unscoped_unix_sockets) command.push_back("--no-unscoped-unix");
  if (policy.no_bind) command.push_back("--no-bind");
  if (policy.no_sysv_ipc) command.push_back("--no-sysv-ipc");
  if (policy.confine_later) command.push_back("--confine-later");
  for (const int fd : request.keep) add({"--keep", std::to_string(fd)});
  if (policy.landlock) {
    if (policy.private_tmp) add({"--rule", detail::access_tag(FileAccess::write), "/tmp"});
    for (const FileRule& rule : policy.files) add({"--rule", detail::access_tag(rule.access), inside(rule).string()});
  } else {
    command.push_back("--no-landlock");
  }
  add({"--", request.program.string()});
  command.insert(command.end(), request.arguments.begin(), request.arguments.end());
  return command;
}

Process spawn_on_this_thread(const SpawnRequest& request) {
  const bool sandboxed = request.sandbox.kind != Confinement::none;
  const bool namespaced = sandboxed && request.sandbox.namespaces;

  for (const int fd : request.keep)
    if (fd < 3 || ::fcntl(fd, F_GETFD) < 0) throw SpawnError(SpawnStage::descriptors, EBADF);
  // Only the entry program can leave the confinement to the child, and a
  // single-process child needs its filter before its first instruction.
  if (sandboxed && request.sandbox.confine_later && (!namespaced || request.sandbox.single_process))
    throw SpawnError(SpawnStage::confine, EINVAL);
  // Files for the time before the child confines itself mean nothing otherwise.
  if (!request.sandbox.setup_files.empty() && !(sandboxed && request.sandbox.confine_later))
    throw SpawnError(SpawnStage::confine, EINVAL);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    throw SpawnError(SpawnStage::start, errno);
  UniqueFd status_parent(pair[0]);
  UniqueFd status_child = above_standard(pair[1]);
  if (status_child.get() < 0) throw SpawnError(SpawnStage::start, errno);

  // Another account only for a namespace sandbox, which root starts.
  const bool as_account = request.sandbox.account.has_value();
  if (as_account && (!namespaced || ::geteuid() != 0)) throw SpawnError(SpawnStage::confine, EINVAL);
  detail::AccountView view;

  // argv and envp point into these strings until execve.
  std::vector<std::string> command;
  if (namespaced) {
    command = namespace_command(request, status_child.get(), as_account ? &view : nullptr);
  } else {
    command.push_back(request.program.string());
    command.insert(command.end(), request.arguments.begin(), request.arguments.end());
  }
  const std::string& program = command.front();
  std::vector<char*> argv;
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string directory = request.directory.string();

  UniqueFd null_input;
  // Our end of the child's output is closed once it runs, so that the socket
  // ends with the child.
  UniqueFd output;
  ChildPlan plan;
  if (request.input >= 0) {
    plan.stdio[0] = request.input;
  } else {
    null_input = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_input.get() < 0) throw SpawnError(SpawnStage::descriptors, errno);
    plan.stdio[0] = null_input.get();
  }
  if (request.output >= 0) {
    plan.stdio[1] = plan.stdio[2] = request.output;
  } else if (sandboxed) {
    output = detail::child_output();
    if (!output) throw SpawnError(SpawnStage::descriptors, errno);
    plan.stdio[1] = plan.stdio[2] = output.get();
  }

  UniqueFd ruleset;
  std::vector<sock_filter> filter;
  if (sandboxed && !namespaced) {
    const int abi = landlock_abi();
    ruleset = above_standard(detail::create_ruleset(request.sandbox.files, abi));
    filter = detail::build_filter(request.sandbox.kind, filter_options(request.sandbox, abi));
  }

  std::vector<int> keep = request.keep;
  keep.push_back(status_child.get());
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());

  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.directory = directory.empty() ? nullptr : directory.c_str();
  plan.keep = keep.data();
  plan.keep_count = keep.size();
  plan.keep_open = request.keep.data();
  plan.keep_open_count = request.keep.size();
  plan.status = status_child.get();
  plan.ruleset = ruleset.get();
  plan.parent = ::getpid();
  plan.die_with_parent = request.die_with_parent;
  plan.own_job = request.own_job;
  plan.sandboxed = sandboxed;
  plan.namespaced = namespaced;
  plan.keep_setfcap = ::geteuid() == 0 && !as_account;
  if (as_account) {
    plan.view = &view;
    plan.account = *request.sandbox.account;
  }
  plan.single_process = request.sandbox.single_process;
  plan.filter = &filter;

  const pid_t pid = ::fork();
  if (pid < 0) throw SpawnError(SpawnStage::start, errno);
  if (pid == 0) run_child(plan);
  status_child.reset();

  const auto abandon = [&](SpawnStage stage, int error) -> SpawnError {
    if (namespaced) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return SpawnError(stage, error);
  };

  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) throw abandon(SpawnStage::job, errno);
  Process process(pid, pidfd);

  bool exec_released = !plan.single_process || !sandboxed;
  // A namespace sandbox has started only once the entry program said so:
  // bubblewrap failing on its way closes the socket too.
  bool entered = !namespaced;
  for (;;) {
    Report report = receive_report(status_parent.get());
    if (report.kind == Report::entered) {
      if (entered) throw abandon(SpawnStage::confine, EPROTO);
      entered = true;
      continue;
    }
    if (report.kind == Report::listener) {
      UniqueFd listener(report.fd);
      if (exec_released) throw abandon(SpawnStage::confine, EPROTO);
      entered = true;
      exec_released = release_first_exec(listener.get(), status_parent.get(), namespaced ? 0 : pid);
      if (!exec_released) {
        // A failure report may be waiting; otherwise the child is gone.
        const Report next = receive_report(status_parent.get());
        if (next.kind == Report::failure)
          throw abandon(static_cast<SpawnStage>(next.failed.stage), next.failed.error);
        throw abandon(SpawnStage::confine, ECHILD);
      }
      continue;
    }
    if (report.kind == Report::failure) throw abandon(static_cast<SpawnStage>(report.failed.stage), report.failed.error);
    // The socket closed with execve. A worker that never asked for its execve died on the way.
    if (!exec_released || !entered) throw abandon(SpawnStage::confine, ECHILD);
    return process;
  }
}

}  // namespace


Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = other.status_;
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() noexcept {
  if (pidfd_ >= 0) spawner().adopt(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

void Process::kill_job() noexcept {
  if (pid_ <= 0) return;
  // The group id is the child's pid, reserved while the child is unreaped.
  ::kill(-pid_, SIGKILL);
  pidfd_send_signal(pidfd_, SIGKILL);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pidfd_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{pidfd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    siginfo_t info{};
    // WNOWAIT: the child stays a zombie, so its pid and group id stay reserved.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return std::nullopt;
    if (info.si_pid == 0) continue;
    if (info.si_code == CLD_EXITED) {
      status_ = (info.si_status & 0xFF) << 8;
    } else {
      status_ = info.si_status & 0x7F;
    }
    return status_;
  }
}

bool Process::job_running() const {
  if (pid_ <= 0) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return ::kill(-pid_, 0) == 0;
  bool running = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid pgrp ...": the name may hold anything but ends at the last ')'.
    const auto end = line.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    long parent = 0, group = 0;
    if (std::sscanf(line.c_str() + end + 1, " %c %ld %ld", &state, &parent, &group) != 3) continue;
    if (group == pid_ && state != 'Z' && state != 'X') {
      running = true;
      break;
    }
  }
  ::closedir(proc);
  return running;
}

Process spawn(const SpawnRequest& request) {
  return spawner().call([&request] { return spawn_on_this_thread(request); });
}

bool user_namespaces_available() noexcept {
  // Tried as the sandbox would: without capabilities (root keeping only what
  // mapping itself needs), in a child that ends at once.
  const bool root = ::geteuid() == 0;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!detail::drop_capabilities(root)) ::_exit(1);
    // A grandchild made straight into a new namespace: unshare would also
    // refuse a process with more than one thread, and a sanitizer runtime
    // starts a thread of its own in every forked child, which says nothing
    // of what the kernel allows the sandbox.
    const long inner = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (inner == 0) ::syscall(SYS_exit_group, 0);
    if (inner < 0) ::_exit(1);
    int inner_status = 0;
    while (::waitpid(static_cast<pid_t>(inner), &inner_status, 0) < 0) {
      if (errno != EINTR) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void keep_memory_from_children() noexcept { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

Confinement current_confinement() noexcept {
  errno = 0;
  const int result = ::prctl(static_cast<int>(detail::probe_option), 0, 0, 0, 0);
  if (result == -1 && errno == detail::app_container_answer) return Confinement::app_container;
  if (result == -1 && errno == detail::restricted_answer) return Confinement::restricted;
  return Confinement::none;
}

}  // namespace tc::platform
