// The run's sandbox identity and the three ways this system starts a child:
// sandboxed (the browser and the workers), as a trusted helper (ordinary
// programs with the user's own rights) and in an isolated session.
//
// On this platform a sandboxed child runs in a job of its own (its process
// group, held by a pidfd; closing the job kills every process in it), in its
// own session, with exactly the listed descriptors besides 0 to 2, a minimal
// environment, no-new-privileges, Landlock file rules where the kernel has
// Landlock (its session folder and the folders its caller adds, the program
// folder and the system folders readable, everything else closed) and a
// seccomp filter; workers also may not create processes. It runs in
// namespaces of its own (bubblewrap): it sees only the system folders, its
// program folder, its session folder and its grants; its processes live in a
// PID namespace that dies with the job and with the caller; the browser's
// network has only loopback, the local worker has no network, and the SSH
// worker keeps the host's.
//
// The session proxies of the browser listen in the browser's own network:
// the browser makes each listening socket (make_loopback_listener) and sends
// it beside a packet (write_packet_with_descriptor); the broker receives it
// (read_packet_with_descriptor) and hands it to the SSH worker beside the
// worker's start-up packet (write_packet_with_descriptors), so that a worker
// started before the session was asked for can serve it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tc/channel.hpp"
#include "tc/platform/process.hpp"
#include "tc/unique_fd.hpp"

namespace tc {

// One per broker run.
struct SandboxIdentity {
  std::string profile_name;    // "TovelCove.Session." and a new identifier
  std::string container_sid;   // derived from profile_name; grants to it reach every sandboxed child
  std::string capability_sid;  // derived from profile_name + ".SSH"; held by the workers only
};

// The network capabilities of the SSH worker. They are recorded only: the
// sandbox does not cut children off from the network.
inline constexpr char internet_client_capability[] = "S-1-15-3-1";
inline constexpr char private_network_capability[] = "S-1-15-3-3";

// A started child. Releasing it closes its job, which ends every process
// still in it; a child without a job keeps running and is reaped when it ends.
struct ChildProcess {
  platform::Process process;
  bool job = false;  // whether the child runs in a job that ends with this record
  std::uint32_t pid = 0;
  std::string granted_sid;                // the identity granted the session folder; empty for helpers
  std::vector<std::string> capabilities;  // in the order they were granted

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Ends every process of the job now (as closing the job does); nothing for
  // a child without a job.
  void close_job() noexcept;
  // The child's wait status once it has ended, or nothing after the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // True while a process of the job has not ended.
  bool job_running() const;
};

// True inside the sandbox of start_sandbox_process (never in its parent).
bool in_app_container();
// True inside an isolated session (start_isolated_process).
bool is_token_restricted();

// The folder of the running executable. Throws "Could not locate the application" (system error form).
std::filesystem::path application_directory();

// Throws "Could not create server identifier." when no identifier can be made.
SandboxIdentity create_sandbox_identity();
// Nothing to undo on this platform beyond what the launchers own; never fails.
void delete_sandbox_identity(SandboxIdentity identity) noexcept;

// File rules are fixed when a child starts, so these only check that the
// path can be opened: "Could not open session resource permissions" and
// "Could not open application permissions" (system error form).
void vurur_session_resource(const std::filesystem::path& path, const std::string& sid);
void revoke_application_permissions(const std::filesystem::path& path, const std::string& sid);

// Creates the folder with its parents and makes it the user's alone (0700).
// A sandboxed child reaches a folder through its file rules; granted to the
// browser (the run's container sid) in a run started by root, the folder
// becomes the browser's account's, with what root made in it (an earlier
// run's). Throws "Could not protect session directory" (system error form)
// when the folder cannot be made private, is not a folder or belongs to
// someone else; "Tovel Cove was started as root, and runs its window as the
// system account …" where that account is missing.
void protect_session_directory(const std::filesystem::path& folder, const std::string& sid);

// The system account the window program (the browser) runs as when root
// starts it: page code never runs as root, and the web engine's own sandbox
// is then built for it as for an ordinary user. scripts/bootstrap makes it.
inline constexpr char browser_account_name[] = "_tovelcove";

// A run started by root whose window's account is missing or unfit: the
// sentence says what to do, and the title (of the box that shows it) what
// is wrong.
class BrowserAccountError : public std::runtime_error {
 public:
  BrowserAccountError(const char* title, const std::string& sentence) : std::runtime_error(sentence), title_(title) {}
  const char* title() const noexcept { return title_; }

 private:
  const char* title_;
};

// Set for every sandboxed child of a build with the leak checker: it stops
// the process's threads with ptrace, which the sandbox forbids, and would end
// every sandboxed program in a checker failure instead of its own exit code.
// Empty in other builds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr char sandbox_sanitizer_variable[] = "ASAN_OPTIONS=detect_leaks=0";
#else
inline constexpr char sandbox_sanitizer_variable[] = "";
#endif

// Which of the parent's session variables a child gets.
struct EnvironmentAccess {
  bool desktop = false;  // DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR
  bool agent = false;    // SSH_AUTH_SOCK
};

// The minimal environment, sorted: PATH, TEMP, TMP and TMPDIR, the locale
// variables the parent has, then with a session folder HOME and
// XDG_DATA_HOME pointing to it, or without one the parent's HOME and XDG
// folder variables (so that a helper finds the same settings folder), and
// the session variables that `access` allows. TEMP is the session folder's
// "Temp", or without a session folder the "Temp" folder of the settings folder.
std::vector<std::string> session_environment(const std::filesystem::path& session_directory,
                                             EnvironmentAccess access = {});

// Starts a sandboxed child of the run: the browser (worker false) or a worker
// (one process at most). `handles` are the descriptors it keeps (its channel
// end), `files` further file rules besides those of its session folder, its
// program folder and the system (the browser's profile folders writable:
// rules cannot be added once a child runs).
// Refused inside a sandbox: "A browser cannot provision application sessions.".
std::unique_ptr<ChildProcess> start_sandbox_process(const SandboxIdentity& identity, bool worker,
                                                    const std::filesystem::path& program,
                                                    const std::vector<std::string>& arguments,
                                                    const std::filesystem::path& session_directory,
                                                    const std::vector<int>& handles, bool network,
                                                    const std::vector<platform::FileRule>& files = {});

// Starts an ordinary program with the caller's rights in its own session,
// in the program's folder. With `contain` it runs in a job that ends with the
// record or with the caller; without it outlives the caller. With an output
// descriptor, standard output and error go there and standard input comes
// from `input` (-1: /dev/null). `environment` adds "NAME=value" entries to
// the minimal environment. Refused inside a sandbox: "Sandboxed processes
// cannot start trusted helpers.".
std::unique_ptr<ChildProcess> start_trusted_helper(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments,
                                                   const std::vector<int>& handles, bool contain,
                                                   bool allow_foreground, int output = -1, int input = -1,
                                                   const std::vector<std::string>& environment = {});

// Starts a child confined to its session folder, the program folder, the
// listed resources (read only), its own /dev/shm and the system folders,
// with a new session identity in granted_sid, in a job: a namespace sandbox
// whose mount view holds only those. The host's network stays; the host's
// abstract Unix sockets are closed to the child once the file rules and the
// filter apply, from its start without setup mode and from
// finish_isolated_setup in it (where Landlock cannot fence them off, before
// Linux 6.12, the child then makes no Unix sockets). Without setup mode it has
// no display. In setup mode it starts in the same namespaces, with the display,
// but without the file rules and the filter, which it applies itself with
// finish_isolated_setup. Refused inside an isolated session: "A browser
// session cannot launch a privileged application session.".
std::unique_ptr<ChildProcess> start_isolated_process(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments,
                                                     const std::filesystem::path& session_directory,
                                                     const std::vector<int>& handles,
                                                     const std::vector<std::filesystem::path>& resources,
                                                     bool setup);

// A TCP socket listening on 127.0.0.1, on a free port, of the caller's own
// network: inside the browser's sandbox, the one address its pages can
// reach. Throws "Could not create the session proxy socket" (system error form).
UniqueFd make_loopback_listener();

// Writes the packet with a descriptor beside it (SCM_RIGHTS on its first
// byte); the caller keeps its descriptor. Throws as write_packet does.
void write_packet_with_descriptor(Endpoint& endpoint, const Packet& packet, int fd);

// Reads one packet and the descriptor that came beside it (empty when none;
// close-on-exec). Throws as read_packet does.
Packet read_packet_with_descriptor(Endpoint& endpoint, UniqueFd& descriptor);

// The same for up to four descriptors at once, in the order given / sent.
// Reading throws "Invalid session protocol message." when more came than
// fit (none is kept then).
void write_packet_with_descriptors(Endpoint& endpoint, const Packet& packet, const std::vector<int>& fds);
Packet read_packet_with_descriptors(Endpoint& endpoint, std::vector<UniqueFd>& descriptors);

// A connection to the user's SSH agent ($SSH_AUTH_SOCK, an absolute path),
// for a sandboxed child that may not connect to it itself; empty when the
// variable is unset or no agent answers there. Close-on-exec.
UniqueFd connect_user_agent();

// Inside a child started in setup mode: confines the process as a child
// started without setup mode is (its session folder, program folder,
// resources, /dev/shm and the system folders), and takes the display away:
// from then on it makes no new Unix sockets (nor socket pairs that can
// reach outside: datagram ones), and reads neither the display's cookie nor
// the GPU. What it opened or read while setting up stays with it, and so do
// processes it started meanwhile. Landlock binds only the thread that
// applies it, so call it while the process has a single thread. Where the
// confinement is refused (a second thread runs: "Could not lower session
// integrity (system error 16).", EBUSY) or cannot be applied, the session
// does not go on unconfined: the sentence goes to standard error and the
// process ends with exit code 1. Throws "Session primary token is not
// restricted" in a process that is in no isolated session. Once confined,
// calling it again changes nothing.
void finish_isolated_setup();

}  // namespace tc
