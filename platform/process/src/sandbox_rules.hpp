// The two halves of a sandbox: the seccomp filter and the Landlock ruleset.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tc/platform/process.hpp"

namespace tc::platform::detail {

// The reserved call: prctl with an option number that no kernel defines.
// Outside a sandbox it fails with EINVAL; the filter answers it with one of
// the two errno values below, which no kernel returns for prctl.
inline constexpr unsigned long probe_option = 0x54435342;  // "TCSB"
inline constexpr int app_container_answer = 3901;
inline constexpr int restricted_answer = 3902;

// What the filter closes beyond what every sandbox loses.
struct FilterOptions {
  // No new processes (threads only), and no execve but the launcher's own.
  bool single_process = false;
  // With single_process: execve is handed to a user-space listener (the
  // spawner), which lets the launcher's own execve through once and then
  // closes the listener, so that every later execve fails; without it
  // execve fails at once.
  bool first_exec_by_launcher = false;
  // No Internet sockets (a sandbox without network).
  bool no_inet = false;
  // No new namespaces of any kind (unshare, setns, clone with a namespace
  // flag; clone3, whose flags the filter cannot read, looks absent).
  bool no_namespaces = false;
  // No new Unix sockets (socket with AF_UNIX), and of socket pairs only
  // those that stay connected to each other (stream and seqpacket).
  bool no_unix_sockets = false;
  // No socket of the child's gets a name or an address, in any way: bind,
  // listen (which binds a socket never bound to a port of the kernel's
  // choice) and SO_PASSCRED or SO_PASSPIDFD (with which connect or send
  // give a Unix socket end a name of the kernel's choice) are refused. A
  // child with the host's network that names a socket of its own (a Unix
  // socket pair's end, say) takes that name from the host's abstract Unix
  // namespace, which Landlock does not scope, and a listener of its own
  // answers the network. It gets its listening sockets made for it.
  bool no_bind = false;
  // No System V shared memory, semaphores or message queues.
  bool no_sysv_ipc = false;
};

std::vector<sock_filter> build_filter(Confinement kind, const FilterOptions& options);

// Whether Landlock of this ABI (0: none applied) keeps a sandbox from the
// abstract Unix sockets of processes outside it.
constexpr bool scopes_abstract_sockets(int abi) { return abi >= 6; }

// Whether the filter refuses Unix sockets to a sandbox that asks for none
// (`never`) or for none where Landlock of this ABI leaves them unscoped.
constexpr bool refuses_unix_sockets(bool never, bool unless_scoped, int abi) {
  return never || (unless_scoped && !scopes_abstract_sockets(abi));
}

// What a child that confines itself later applies: planned by the entry
// program from the rules of its view, when the child starts, and handed to
// it in the environment variable below.
struct ConfinementPlan {
  Confinement kind = Confinement::restricted;
  FilterOptions filter;  // single_process and first_exec_by_launcher stay off
  int landlock_abi = 0;  // the rights and scopes of the ruleset; 0: no Landlock
  std::vector<FileRule> rules;
};

inline constexpr char confinement_plan_variable[] = "TOVELCOVE_CONFINEMENT";

std::string encode_plan(const ConfinementPlan& plan);
// False for text that is not a plan as encode_plan writes it.
bool decode_plan(std::string_view text, ConfinementPlan& plan);

// Installs the filter in the calling thread; returns the listener descriptor
// when asked for one, else 0; -1 with errno on failure. Async-signal-safe.
int install_filter(const std::vector<sock_filter>& program, bool want_listener) noexcept;

// A rule's access as the entry program's arguments and the plan write it:
// "r", "d" or "w".
const char* access_tag(FileAccess access);
bool access_from_tag(std::string_view tag, FileAccess& access);

// Builds a Landlock ruleset for the rules with the rights and scopes of the
// given ABI (at most the kernel's). Returns -1 when that is 0 (nothing to
// apply). Throws SpawnError(confine) on failure.
int create_ruleset(const std::vector<FileRule>& rules, int abi);

// The number of threads of this process; -1 when it cannot be read.
int thread_count();

// landlock_restrict_self on the calling thread. Async-signal-safe.
int restrict_self(int ruleset) noexcept;

// Drops every capability, now and after execve; with keep_setfcap all but
// CAP_SETFCAP, which root needs to map itself into a user namespace (the
// kernel asks for it before uid 0 may be mapped). Async-signal-safe.
bool drop_capabilities(bool keep_setfcap) noexcept;

// Closes every descriptor from 3 up but the listed ones (sorted, each >= 3).
// Returns 0 or -1. Async-signal-safe.
int close_other_descriptors(const int* keep, std::size_t count) noexcept;

// One report on the status socket: a one-byte tag, with a descriptor when fd
// >= 0. Returns 0 or -1. Async-signal-safe.
int send_report(int status, char tag, int fd) noexcept;

}  // namespace tc::platform::detail
