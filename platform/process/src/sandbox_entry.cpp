// The sandbox entry program: the first program bubblewrap starts inside a
// namespace sandbox. Landlock forbids changing the mount view, so the rules
// can only be applied once bubblewrap has built it; and a ruleset must be
// built from the paths as the sandbox sees them (its /proc and /dev are not
// the host's). So this program applies the rules and the filter and then
// replaces itself with the sandboxed program.
//
// Arguments (written by spawn):
//   --status <fd> --kind app_container|restricted [--single] [--no-inet] [--user-namespaces] [--no-unix]
//   [--no-unscoped-unix] [--no-bind] [--no-sysv-ipc] [--confine-later] [--chdir <folder>] [--unset-pwd]
//   [--keep <fd>]... [--rule r|d|w <path>]... [--no-landlock] -- <program> <argument>...
// It reports to the spawner over the status socket as the launcher's own
// child does: a failure, the filter's listener (single process), or that it
// has entered (otherwise); the socket closes with the program's execve.
// With --confine-later it applies nothing but leaves the program the plan of
// what it would have applied (confine_later.cpp).
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox_rules.hpp"
#include "tc/platform/process.hpp"
#include "tc/unique_fd.hpp"

namespace tc::platform {

ssize_t send_with_descriptor(int socket, const void* data, std::size_t size, int fd) noexcept {
  return send_with_descriptors(socket, data, size, &fd, fd >= 0 ? 1 : 0);
}

ssize_t send_with_descriptors(int socket, const void* data, std::size_t size, const int* fds,
                              std::size_t count) noexcept {
  constexpr std::size_t most = 4;
  if (count > most) {
    errno = EINVAL;
    return -1;
  }
  iovec chunk{const_cast<void*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * most)] = {};
  msghdr message{};
  message.msg_iov = &chunk;
  message.msg_iovlen = 1;
  if (count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

namespace detail {

bool drop_capabilities(bool keep_setfcap) noexcept {
  constexpr int setfcap = 31;  // CAP_SETFCAP
  for (int capability = 0; capability <= 63; ++capability)
    if (!(keep_setfcap && capability == setfcap)) ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[2] = {};
  if (keep_setfcap) held[0].effective = held[0].permitted = 1U << setfcap;
  return ::syscall(SYS_capset, &header, held) == 0;
}

int send_report(int status, char tag, int fd) noexcept {
  return send_with_descriptor(status, &tag, 1, fd) == 1 ? 0 : -1;
}

int close_other_descriptors(const int* keep, std::size_t count) noexcept {
  unsigned int next = 3;
  for (std::size_t i = 0; i < count; ++i) {
    const auto fd = static_cast<unsigned int>(keep[i]);
    if (fd > next && ::syscall(SYS_close_range, next, fd - 1, 0) != 0) return -1;
    next = fd + 1;
  }
  return ::syscall(SYS_close_range, next, ~0U, 0) == 0 ? 0 : -1;
}

}  // namespace detail

namespace {

const char* stage_text(SpawnStage stage) {
  switch (stage) {
    case SpawnStage::descriptors:
      return "could not pass descriptors to the child";
    case SpawnStage::job:
      return "could not hold the child";
    case SpawnStage::session:
      return "could not give the child its own session";
    case SpawnStage::confine:
      return "could not confine the child";
    case SpawnStage::start:
      return "could not start the child";
  }
  return "could not start the child";
}

struct EntryPlan {
  int status = -1;
  Confinement kind = Confinement::app_container;
  bool single_process = false;
  bool no_inet = false;
  bool landlock = true;
  bool user_namespaces = false;
  bool no_unix_sockets = false;
  bool no_unscoped_unix_sockets = false;
  bool no_bind = false;
  bool no_sysv_ipc = false;
  bool confine_later = false;
  std::vector<int> keep;
  std::vector<FileRule> rules;
  std::string directory;
  bool unset_pwd = false;
  std::vector<char*> argv;  // the program and its arguments
};

bool parse(int argc, char** argv, EntryPlan& plan) {
  int i = 1;
  const auto number = [&](int& out) {
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(argv[i + 1], &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > 1 << 20) return false;
    out = static_cast<int>(value);
    i += 2;
    return true;
  };
  for (; i < argc;) {
    const std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (option == "--status") {
      if (!number(plan.status)) return false;
    } else if (option == "--keep") {
      int fd = -1;
      if (!number(fd) || fd < 3) return false;
      plan.keep.push_back(fd);
    } else if (option == "--kind" && i + 1 < argc) {
      const std::string kind = argv[i + 1];
      if (kind == "app_container") {
        plan.kind = Confinement::app_container;
      } else if (kind == "restricted") {
        plan.kind = Confinement::restricted;
      } else {
        return false;
      }
      i += 2;
    } else if (option == "--chdir" && i + 1 < argc) {
      plan.directory = argv[i + 1];
      i += 2;
    } else if (bool* flag = option == "--unset-pwd"         ? &plan.unset_pwd
                            : option == "--single"          ? &plan.single_process
                            : option == "--no-inet"         ? &plan.no_inet
                            : option == "--user-namespaces" ? &plan.user_namespaces
                            : option == "--no-unix"          ? &plan.no_unix_sockets
                            : option == "--no-unscoped-unix" ? &plan.no_unscoped_unix_sockets
                            : option == "--no-bind"          ? &plan.no_bind
                            : option == "--no-sysv-ipc"      ? &plan.no_sysv_ipc
                            : option == "--confine-later"    ? &plan.confine_later
                                                             : nullptr) {
      *flag = true;
      ++i;
    } else if (option == "--no-landlock") {
      plan.landlock = false;
      ++i;
    } else if (option == "--rule" && i + 2 < argc) {
      FileRule rule{argv[i + 2], FileAccess::read};
      if (!detail::access_from_tag(argv[i + 1], rule.access)) return false;
      plan.rules.push_back(std::move(rule));
      i += 3;
    } else {
      return false;
    }
  }
  // Rules without Landlock would be a request that nothing enforces.
  if (plan.status < 3 || i >= argc || (!plan.landlock && !plan.rules.empty())) return false;
  for (; i < argc; ++i) plan.argv.push_back(argv[i]);
  plan.argv.push_back(nullptr);
  return true;
}

[[noreturn]] void fail(int status, SpawnStage stage, int error) noexcept {
  struct {
    int stage;
    int error;
  } failure{static_cast<int>(stage), error};
  [[maybe_unused]] const ssize_t n = ::send(status, &failure, sizeof failure, MSG_NOSIGNAL);
  ::_exit(127);
}

}  // namespace

SpawnError::SpawnError(SpawnStage stage, int error)
    : std::runtime_error(std::string(stage_text(stage)) + ": " + std::strerror(error)), stage_(stage), error_(error) {}

int sandbox_entry_main(int argc, char** argv) noexcept {
  EntryPlan plan;
  try {
    if (!parse(argc, argv, plan)) {
      if (plan.status >= 3) fail(plan.status, SpawnStage::start, EINVAL);
      return 2;
    }
  } catch (...) {
    return 2;
  }
  const int status = plan.status;
  if (::fcntl(status, F_SETFD, FD_CLOEXEC) != 0) fail(status, SpawnStage::descriptors, errno);

  // The program starts with a clean signal state, as the launcher's own children do.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);

  if (!plan.directory.empty() && ::chdir(plan.directory.c_str()) != 0) fail(status, SpawnStage::start, errno);
  if (plan.unset_pwd) ::unsetenv("PWD");

  // No capabilities in the sandbox's own user namespace either.
  if (!detail::drop_capabilities(false)) fail(status, SpawnStage::confine, errno);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(status, SpawnStage::confine, errno);

  std::vector<sock_filter> filter;
  try {
    const int abi = plan.landlock ? landlock_abi() : 0;
    detail::FilterOptions options;
    options.no_inet = plan.no_inet;
    options.no_namespaces = !plan.user_namespaces;
    options.no_unix_sockets = detail::refuses_unix_sockets(plan.no_unix_sockets, plan.no_unscoped_unix_sockets, abi);
    options.no_bind = plan.no_bind;
    options.no_sysv_ipc = plan.no_sysv_ipc;
    if (plan.confine_later) {
      // The rules as this view shows them, decided for this kernel.
      const detail::ConfinementPlan later{plan.kind, options, abi, plan.rules};
      if (::setenv(detail::confinement_plan_variable, detail::encode_plan(later).c_str(), 1) != 0)
        fail(status, SpawnStage::confine, errno);
    } else {
      options.single_process = plan.single_process;
      options.first_exec_by_launcher = true;
      UniqueFd ruleset(detail::create_ruleset(plan.rules, abi));
      if (ruleset.get() >= 0 && detail::restrict_self(ruleset.get()) != 0) fail(status, SpawnStage::confine, errno);
      filter = detail::build_filter(plan.kind, options);
    }
  } catch (const SpawnError& error) {
    fail(status, error.stage(), error.error());
  } catch (...) {
    fail(status, SpawnStage::confine, ENOMEM);
  }

  // Nothing but the listed descriptors and the status socket (closed by execve).
  std::vector<int> keep = plan.keep;
  keep.push_back(status);
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  if (detail::close_other_descriptors(keep.data(), keep.size()) != 0) fail(status, SpawnStage::descriptors, errno);
  for (const int fd : plan.keep)
    if (::fcntl(fd, F_GETFD) < 0) fail(status, SpawnStage::descriptors, EBADF);

  // A child that confines itself later starts with the namespaces alone.
  const int listener = plan.confine_later ? 0 : detail::install_filter(filter, plan.single_process);
  if (listener < 0) fail(status, SpawnStage::confine, errno);
  if (plan.single_process && !plan.confine_later) {
    // The spawner lets this execve through and then drops the listener.
    if (detail::send_report(status, 'L', listener) != 0) fail(status, SpawnStage::confine, errno);
    ::close(listener);
  } else if (detail::send_report(status, 'E', -1) != 0) {
    fail(status, SpawnStage::confine, errno);
  }
  ::execve(plan.argv[0], plan.argv.data(), environ);
  fail(status, SpawnStage::start, errno);
}

}  // namespace tc::platform
