// The seccomp filter of a sandboxed child, written as classic BPF.
//
// Everything not named here is allowed: the filter is no system-call
// allowlist (the browser runs a whole web engine) but closes what would let a
// child leave its job, reach other processes of the user, or, for workers,
// start processes.
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "sandbox_rules.hpp"

namespace tc::platform::detail {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_AARCH64;
#else
#error "the sandbox filter knows only x86-64 and AArch64"
#endif

constexpr std::uint32_t nr_offset = offsetof(seccomp_data, nr);
constexpr std::uint32_t arch_offset = offsetof(seccomp_data, arch);

constexpr std::uint32_t arg_low(unsigned index) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "argument words assume little endian");
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
}
constexpr std::uint32_t arg_high(unsigned index) { return arg_low(index) + 4; }

// The kernel's SOCK_TYPE_MASK: the socket type below the creation flags.
constexpr std::uint32_t socket_type_mask = 0xF;

// SO_PASSPIDFD (Linux 6.5), which older C library headers lack.
constexpr std::uint32_t so_passpidfd = 76;

constexpr std::uint32_t deny(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

// A tiny assembler: straight-line code with short forward skips only.
class Program {
 public:
  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  void and_mask(std::uint32_t mask) { code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask)); }
  void jump(std::uint16_t op, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
    code_.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, k, if_true, if_false));
  }

  // Returns the action when the loaded system call number is nr.
  void on_call(long nr, std::uint32_t action) {
    jump(BPF_JEQ, static_cast<std::uint32_t>(nr), 0, 1);
    ret(action);
  }

  // Opens a block that runs only for system call nr; close_block reloads the
  // number, so the code after it sees the number again.
  std::size_t open_block(long nr) {
    jump(BPF_JEQ, static_cast<std::uint32_t>(nr), 0, 0);
    return code_.size() - 1;
  }
  void close_block(std::size_t start) {
    load(nr_offset);
    const std::size_t skip = code_.size() - 1 - (start + 1);
    if (skip > 255) throw std::logic_error("sandbox filter block too long");
    code_[start].jf = static_cast<std::uint8_t>(skip);
  }

  // Returns the action for system call nr when the low word of its first
  // argument has any bit of mask (when_set), or none of them.
  void on_flags(long nr, std::uint32_t mask, bool when_set, std::uint32_t action) {
    const std::size_t block = open_block(nr);
    load(arg_low(0));
    jump(BPF_JSET, mask, when_set ? 0 : 1, when_set ? 1 : 0);
    ret(action);
    close_block(block);
  }

  std::vector<sock_filter> take() { return std::move(code_); }

 private:
  std::vector<sock_filter> code_;
};

}  // namespace

std::vector<sock_filter> build_filter(Confinement kind, const FilterOptions& options) {
  const bool single_process = options.single_process;
  Program p;
  // Only the native system-call table: a second table (32-bit or x32 entry
  // points) would carry other numbers past every check below.
  p.load(arch_offset);
  p.jump(BPF_JEQ, audit_arch, 1, 0);
  p.ret(SECCOMP_RET_KILL_PROCESS);
  p.load(nr_offset);
#if defined(__x86_64__)
  p.jump(BPF_JGE, 0x40000000, 0, 1);  // x32 numbers
  p.ret(SECCOMP_RET_KILL_PROCESS);
#endif

  // The reserved call that tells the process it is sandboxed.
  {
    const std::size_t block = p.open_block(SYS_prctl);
    p.load(arg_low(0));
    p.jump(BPF_JEQ, static_cast<std::uint32_t>(probe_option), 0, 3);
    p.load(arg_high(0));
    p.jump(BPF_JEQ, 0, 0, 1);
    p.ret(deny(kind == Confinement::restricted ? restricted_answer : app_container_answer));
    p.close_block(block);
  }

  // Other processes of the user stay out of reach.
  for (const long nr : {SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_pidfd_getfd, SYS_kcmp})
    p.on_call(nr, deny(EPERM));
  // The job is the child's process group: nobody inside may leave it.
  for (const long nr : {SYS_setsid, SYS_setpgid}) p.on_call(nr, deny(EPERM));
  // The user's kernel keyrings, and kernel interfaces a sandbox has no use for.
  for (const long nr : {SYS_keyctl, SYS_add_key, SYS_request_key, SYS_bpf, SYS_perf_event_open, SYS_userfaultfd,
                        SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register})
    p.on_call(nr, deny(EPERM));
  // No typing into, or rewriting, the terminal a descriptor may lead to.
  {
    const std::size_t block = p.open_block(SYS_ioctl);
    p.load(arg_low(1));
    p.jump(BPF_JEQ, TIOCSTI, 1, 0);
    p.jump(BPF_JEQ, TIOCLINUX, 0, 1);
    p.ret(deny(EPERM));
    p.close_block(block);
  }

  if (options.no_inet || options.no_unix_sockets) {
    // The family is an int: only the low word counts.
    const std::size_t block = p.open_block(SYS_socket);
    p.load(arg_low(0));
    if (options.no_inet) {
      p.jump(BPF_JEQ, AF_INET, 1, 0);
      p.jump(BPF_JEQ, AF_INET6, 0, 1);
      p.ret(deny(EAFNOSUPPORT));
    }
    if (options.no_unix_sockets) {
      p.jump(BPF_JEQ, AF_UNIX, 0, 1);
      p.ret(deny(EPERM));
    }
    p.close_block(block);
  }

  if (options.no_unix_sockets) {
    // A pair of Unix sockets is connected from the start. A stream or
    // seqpacket end stays bound to its peer: connect answers EISCONN, and a
    // seqpacket send ignores any address. A datagram end does not: sendto
    // reaches any named socket, and connect points it elsewhere (SOCK_RAW
    // makes a datagram pair too). So only the first two are left, which is
    // what the programs' own channels use.
    const std::size_t block = p.open_block(SYS_socketpair);
    p.load(arg_low(0));
    p.jump(BPF_JEQ, AF_UNIX, 0, 5);
    p.load(arg_low(1));
    p.and_mask(socket_type_mask);  // the type without SOCK_CLOEXEC and SOCK_NONBLOCK
    p.jump(BPF_JEQ, SOCK_STREAM, 2, 0);
    p.jump(BPF_JEQ, SOCK_SEQPACKET, 1, 0);
    p.ret(deny(EPERM));
    p.close_block(block);
  }

  if (options.no_bind) {
    p.on_call(SYS_bind, deny(EPERM));
    // listen on a socket that was never bound binds it first: a TCP socket
    // to a port of the kernel's choice on every address.
    p.on_call(SYS_listen, deny(EPERM));
    // With either option set, connect or send gives a Unix socket end that
    // has no name one of the kernel's choice, in the host's abstract
    // namespace. Level and option are ints: only the low words count.
    const std::size_t block = p.open_block(SYS_setsockopt);
    p.load(arg_low(1));
    p.jump(BPF_JEQ, SOL_SOCKET, 0, 4);
    p.load(arg_low(2));
    p.jump(BPF_JEQ, SO_PASSCRED, 1, 0);
    p.jump(BPF_JEQ, so_passpidfd, 0, 1);
    p.ret(deny(EPERM));
    p.close_block(block);
  }

  // As on a kernel without System V IPC: libraries that would use its shared
  // memory (the X extension for images) go without.
  if (options.no_sysv_ipc)
    for (const long nr : {SYS_shmget, SYS_shmat, SYS_shmctl, SYS_shmdt, SYS_semget, SYS_semctl, SYS_semop,
                          SYS_semtimedop, SYS_msgget, SYS_msgctl, SYS_msgsnd, SYS_msgrcv})
      p.on_call(nr, deny(ENOSYS));

  if (options.no_namespaces) {
    // A new user namespace comes with every capability inside it, and with
    // them the kernel's less travelled interfaces (network configuration,
    // mounts): the usual first step of an attack on the kernel.
    constexpr std::uint32_t clone_namespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                               CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
    // For clone the lowest byte is the exit signal; unshare also knows the time namespace there.
    constexpr std::uint32_t unshare_namespaces = clone_namespaces | CLONE_NEWTIME;
    p.on_call(SYS_setns, deny(EPERM));
    p.on_call(SYS_clone3, deny(ENOSYS));
    p.on_flags(SYS_unshare, unshare_namespaces, true, deny(EPERM));
    p.on_flags(SYS_clone, clone_namespaces, true, deny(EPERM));
  }

  if (single_process) {
#ifdef SYS_fork
    p.on_call(SYS_fork, deny(EPERM));
#endif
#ifdef SYS_vfork
    p.on_call(SYS_vfork, deny(EPERM));
#endif
    // Threads are clone with CLONE_THREAD; the C library falls back to clone
    // when clone3 is missing, and clone3 keeps its flags in memory the filter
    // cannot read.
    p.on_call(SYS_clone3, deny(ENOSYS));
    p.on_flags(SYS_clone, CLONE_THREAD, false, deny(EPERM));
    p.on_call(SYS_execveat, deny(EPERM));
    p.on_call(SYS_execve, options.first_exec_by_launcher ? SECCOMP_RET_USER_NOTIF : deny(EPERM));
    for (const long nr : {SYS_unshare, SYS_setns}) p.on_call(nr, deny(EPERM));
    // A listener of the child's own would outrank ours for execve.
    {
      const std::size_t block = p.open_block(SYS_seccomp);
      p.load(arg_low(1));
      p.jump(BPF_JSET, static_cast<std::uint32_t>(SECCOMP_FILTER_FLAG_NEW_LISTENER), 0, 1);
      p.ret(deny(EPERM));
      p.close_block(block);
    }
  }
  p.ret(SECCOMP_RET_ALLOW);
  return p.take();
}

int install_filter(const std::vector<sock_filter>& program, bool want_listener) noexcept {
  sock_fprog fprog{};
  fprog.len = static_cast<unsigned short>(program.size());
  fprog.filter = const_cast<sock_filter*>(program.data());
  const unsigned long flags = want_listener ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
  const long result = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog);
  return static_cast<int>(result);
}

}  // namespace tc::platform::detail
