// Starting child processes on Linux.
//
// Every child is forked by one long-lived spawner thread: the kernel sends a
// child's death signal when the thread that forked it ends, so no short-lived
// request thread may do it. The same thread reaps children that their owners
// released. Each child leads a process group of its own; that group is its
// job: killing the job kills the child and everything it started that stayed
// in the group (a sandboxed child cannot leave it).
//
// A sandboxed child additionally runs with no-new-privileges, Landlock file
// rules where the kernel has Landlock, and a seccomp filter that, among other
// things, answers one reserved call so that the child can tell it is
// sandboxed (current_confinement).
//
// A child with a namespace sandbox is started through bubblewrap: new user,
// mount, PID, IPC and UTS namespaces (and a network namespace unless it keeps
// the host's network). It sees only the folders and files of its rules,
// bound at their own paths, over an empty read-only root with a private /dev
// (null, zero, full, random, urandom and an empty shm) and its own /proc.
// Inside, the sandbox entry program (built beside the programs) applies the
// Landlock rules and the filter and then starts the program. Everything in
// the PID namespace dies with the job and with this process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tc::platform {

// What a sandboxed child may do below one folder or with one file.
enum class FileAccess {
  read,    // read files, list folders, run programs
  device,  // read and write existing files (device nodes) and use their ioctls
  write,   // everything: create, change, rename and remove
};

struct FileRule {
  std::filesystem::path path;
  FileAccess access = FileAccess::read;
  // Namespace sandboxes only: where the sandbox sees it; empty, at its own path.
  std::filesystem::path at = {};
};

enum class Confinement {
  none,
  app_container,  // the sandbox of the browser and the workers
  restricted,     // the isolated session
};

// What a namespace sandbox leaves of the network.
enum class Network {
  host,      // the host's network (and its abstract Unix sockets)
  loopback,  // a network of its own with only a loopback interface
  none,      // a network of its own, and no Internet sockets at all
};

// An account of the system, by its numbers.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct SandboxPolicy {
  Confinement kind = Confinement::none;
  // Run in a namespace sandbox. Without it the child
  // runs in the caller's namespaces with the Landlock rules and the filter.
  bool namespaces = false;
  Network network = Network::host;
  // Files and folders inside the granted ones that the sandbox sees empty
  // (namespace sandboxes only).
  std::vector<std::filesystem::path> hidden;
  // The sandbox entry program; empty: "tovel-cove-sandbox" beside the
  // running executable.
  std::filesystem::path entry;
  // The child may not create processes (fork, vfork, clone of a process) and
  // may not replace its program after the launcher's own execve.
  bool single_process = false;
  // Namespace sandboxes only: an empty /tmp of its own that it may write
  // (rules below /tmp bind into it). A sandbox without Landlock always has one.
  bool private_tmp = false;
  // Landlock rules; everything else is closed. Paths that do not exist are skipped.
  std::vector<FileRule> files;
  // A namespace sandbox also applies its rules with Landlock. Off only for a
  // program that builds namespace sandboxes of its own (Landlock forbids the
  // mounts they need); its mount view, made from the same rules, still holds.
  bool landlock = true;
  // The child may make user namespaces (and others inside them). Only a
  // program that builds a sandbox of its own needs it (the web engine of the
  // browser); everybody else is kept from the kernel interfaces that a user
  // namespace's capabilities open.
  bool allow_user_namespaces = false;
  // The child cannot make Unix sockets, nor socket pairs of a type that can
  // reach outside the pair (datagram ones; stream and seqpacket pairs still
  // work): on kernels whose Landlock cannot scope them, a child with the
  // host's network could otherwise reach the abstract sockets of every
  // program of the host.
  bool no_unix_sockets = false;
  // The same only where Landlock cannot keep the child from the abstract
  // sockets of processes outside its sandbox (before Landlock ABI 6, or
  // without Landlock rules); where it can, the child keeps Unix sockets.
  bool no_unscoped_unix_sockets = false;
  // The child binds no socket, nor lets the kernel bind one for it: bind
  // and listen are refused, and so are SO_PASSCRED and SO_PASSPIDFD, with
  // which a Unix socket end without a name gets one of the kernel's choice
  // on connect or send. On the host's network a name it gave a Unix socket,
  // even an end of a socket pair, would take that name from every program
  // of the host (Landlock keeps a sandbox from connecting to abstract
  // sockets outside it, not from binding them), and listen on a socket
  // never bound opens a port on every address. Its listening sockets are
  // made, and listen, before they are handed in.
  bool no_bind = false;
  // The child and what it starts make and attach no System V shared memory,
  // semaphores or message queues: the processes of a sandbox share one IPC
  // namespace, where such an object of one is open to all the others of
  // the same account (the web engine's web processes and the window
  // program among them).
  bool no_sysv_ipc = false;
  // Namespace sandboxes only: the child starts in its namespaces, without
  // capabilities and with no-new-privileges, but applies the Landlock rules
  // and the filter itself later (confine_self); kind tells what it becomes.
  bool confine_later = false;
  // With confine_later: files and folders the child has only until it
  // confines itself. They are in its view from the start and left out of the
  // rules it applies then (what it opened meanwhile stays open).
  std::vector<FileRule> setup_files;
  // Namespace sandboxes only, for a caller with root's rights: the child
  // runs as this account (its user and group, no supplementary groups)
  // instead of the caller's, so that it owns none of root's files and can
  // signal none of root's processes. The folders and files of the rules are
  // put in its view all the same, also where only root may enter the
  // folders above them (a home that is root's alone); what the account may
  // do with each is what its owner and mode allow it.
  std::optional<Account> account;
};

struct SpawnRequest {
  std::filesystem::path program;         // absolute path
  std::vector<std::string> arguments;    // argv[1] onwards; argv[0] is the program path
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
  std::filesystem::path directory;       // working folder; empty keeps the spawner's
  std::vector<int> keep;                 // descriptors the child keeps at the same numbers (each >= 3)
  int input = -1;                        // standard input; -1 gives /dev/null
  // Standard output and error. -1 keeps the parent's, except for a sandboxed
  // child: it writes into a socket, shut for reading, that this process
  // copies to its own standard error (see flush_child_output), so that it
  // never holds the terminal we may have been started from and cannot read
  // back what it or its siblings wrote.
  int output = -1;
  bool die_with_parent = true;           // SIGKILL to the child when this process ends
  // The child leads a session and process group of its own, its job. Off,
  // it stays in the caller's, as a sandboxed caller's children must: its
  // job is then the child alone (kill_job ends the child, not the caller's
  // group).
  bool own_job = true;
  SandboxPolicy sandbox;
};

// The step of a start that failed, so that callers can word the failure.
enum class SpawnStage {
  descriptors,  // a descriptor to keep is not open or not allowed
  job,          // the child's pidfd could not be opened
  session,      // the child could not start its own session
  confine,      // the file rules or the filter could not be built or applied
  start,        // fork, working folder or execve failed
};

class SpawnError : public std::runtime_error {
 public:
  SpawnError(SpawnStage stage, int error);
  SpawnStage stage() const noexcept { return stage_; }
  int error() const noexcept { return error_; }

 private:
  SpawnStage stage_;
  int error_;
};

// A started child: its pid and a pidfd. Destroying the object does not end
// the child; the spawner reaps it whenever it ends.
class Process {
 public:
  Process() noexcept = default;
  Process(pid_t pid, int pidfd) noexcept : pid_(pid), pidfd_(pidfd) {}
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  explicit operator bool() const noexcept { return pid_ > 0; }
  pid_t pid() const noexcept { return pid_; }
  int pidfd() const noexcept { return pidfd_; }

  // SIGKILL to every process of the child's job and to the child itself.
  // The child is not reaped before the object is released, so its pid (and
  // with it the group id) cannot be reused meanwhile.
  void kill_job() noexcept;
  // The child's wait status once it has ended (WIFEXITED and the like apply),
  // or nothing when it still runs after the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // True while a process that has not ended remains in the child's job.
  bool job_running() const;

 private:
  void release() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// Starts the program on the spawner thread and returns once execve has
// succeeded. Throws SpawnError.
Process spawn(const SpawnRequest& request);

// Waits until every sandboxed child's output has been copied to our standard
// error (each socket's last holder has ended), at most `limit`; then passes on
// what the others wrote so far. Call it before the process ends, after its
// children were ended, so that their last lines are not lost.
void flush_child_output(std::chrono::milliseconds limit) noexcept;

// Runs `on_request` once, on a thread of its own, when the program is asked
// to end from outside (SIGTERM, SIGINT or SIGHUP); a second request ends it
// at once. Call it once, early; `on_request` hands the work to where it
// belongs. A request that waited, blocked, for the program to take it comes
// before this returns.
void watch_termination_requests(std::function<void()> on_request);

// Whether such a request has come: true from the moment its signal is
// taken, before `on_request` runs.
bool termination_requested() noexcept;

// The confinement the calling process runs in, from the filter's answer to
// the reserved call (no filter answers: none).
Confinement current_confinement() noexcept;

// The Landlock ABI version of the running kernel, 0 without Landlock.
int landlock_abi() noexcept;

// Whether a process without capabilities may create a user namespace here
// (a namespace sandbox needs it), found by trying it in a short-lived child.
bool user_namespaces_available() noexcept;

// Sends the bytes on a Unix socket with a descriptor beside them (none for
// fd < 0); the caller keeps its descriptor. Returns what sendmsg returns.
// Async-signal-safe.
ssize_t send_with_descriptor(int socket, const void* data, std::size_t size, int fd) noexcept;
// The same with up to four descriptors (`count` of `fds`) in one message.
ssize_t send_with_descriptors(int socket, const void* data, std::size_t size, const int* fds,
                              std::size_t count) noexcept;

// The bubblewrap program namespace sandboxes are built with.
inline constexpr char namespace_sandbox_program[] = "/usr/bin/bwrap";

// The main function of the sandbox entry program: confines itself as its
// arguments say (written by spawn) and replaces itself with the program.
int sandbox_entry_main(int argc, char** argv) noexcept;

// Makes the calling process undumpable: processes of the same user without
// capabilities (sandboxed children above all) can then neither read nor
// write its memory, and it leaves no core file with its secrets.
void keep_memory_from_children() noexcept;

// In a child started with confine_later: applies the confinement its entry
// program planned when the child started (no-new-privileges, the Landlock
// rules of its policy's files, the filter, decided for the kernel as at
// once), and forgets the plan. Without a plan it does nothing. Landlock
// restricts only the calling thread, so while the process has another
// thread nothing is applied and it throws SpawnError(confine, EBUSY); other
// failures throw SpawnError with stage confine too. Processes it started
// before keep what they had.
void confine_self();

}  // namespace tc::platform
