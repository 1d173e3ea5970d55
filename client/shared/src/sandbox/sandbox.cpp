#include "tc/unique_fd.hpp"
#include "tc/sandbox.hpp"
#include "tc/platform/path_walk.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "browser_account.hpp"
#include "desktop_display.hpp"
#include "tc/secret.hpp"
#include "tc/settings.hpp"
#include "tc/text.hpp"
#include "tovelssh/step_times.h"

namespace tc {

void add_entry(std::vector<std::string>& out, const char* name, const std::string& value) {
  out.push_back(std::string(name) + "=" + value);
}

// Copies a variable of the parent when it has a value of 1 to 32767 bytes.
void copy_entry(std::vector<std::string>& out, const char* name) {
  const char* value = std::getenv(name);
  if (!value) return;
  const std::size_t length = std::strlen(value);
  if (length >= 1 && length <= 32767) add_entry(out, name, value);
}

namespace {

using platform::Confinement;
using platform::FileAccess;
using platform::FileRule;
using platform::SpawnError;
using platform::SpawnStage;


// A security identifier text from a SHA-256 of the name, in the form of
// `prefix` followed by `words` 32-bit parts of the digest.
std::string derived_sid(const std::string& prefix, const std::string& name, int words) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 32)
    throw std::runtime_error("Could not create server identifier.");
  std::string sid = prefix;
  for (int i = 0; i < words; ++i) {
    const unsigned char* p = digest + 4 * i;
    const std::uint32_t word = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    sid += "-" + std::to_string(word);
  }
  return sid;
}

// The run's container identity (the browser's), as create_sandbox_identity makes it.
constexpr char container_sid_prefix[] = "S-1-15-2";

bool granted_to_browser(const std::string& sid) { return sid.rfind(std::string(container_sid_prefix) + "-", 0) == 0; }

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  return text;
}

[[noreturn]] void throw_spawn(const SpawnError& error, const char* message) {
  throw_system_error(message, error.error());
}

// Everything below / that is the system rather than anyone's files: read
// only. /run (the users' runtime folders, the system's sockets) stays closed
// but for the resolver's file where /etc/resolv.conf leads there. Of /dev
// only the nodes that carry no one's data.
std::vector<FileRule> system_rules() {
  std::vector<FileRule> rules;
  for (const char* path : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt",
                           "/var/cache/fontconfig", "/var/lib/dbus", "/sys", "/proc"})
    rules.push_back({path, FileAccess::read});
  for (const char* node : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"})
    rules.push_back({node, FileAccess::device});
  std::error_code error;
  const auto resolver = std::filesystem::canonical("/etc/resolv.conf", error);
  if (!error && resolver.string().rfind("/run/", 0) == 0) rules.push_back({resolver, FileAccess::read});
  return rules;
}

// Never run a child unconfined because the system refuses the sandbox.
void require_namespace_sandbox() {
  if (::access(platform::namespace_sandbox_program, X_OK) != 0)
    throw std::runtime_error("The sandbox needs bubblewrap, which is not installed; the program was not started.");
  if (!platform::user_namespaces_available())
    throw std::runtime_error(
        "This system does not allow unprivileged user namespaces, which the sandbox needs; the program was not "
        "started.");
}

// What in /etc only its owner or group may read (secrets such as the
// password hashes and the host's keys). A sandbox started by root runs as
// root to the files it sees, so these are hidden from it.
std::vector<std::filesystem::path> owner_only_system_files() {
  std::vector<std::filesystem::path> hidden;
  if (::geteuid() != 0) return hidden;
  std::error_code error;
  std::filesystem::recursive_directory_iterator it("/etc", std::filesystem::directory_options::skip_permission_denied,
                                                   error);
  for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const auto status_of = it->symlink_status(error);
    if (error || std::filesystem::is_symlink(status_of)) continue;
    if ((status_of.permissions() & std::filesystem::perms::others_read) == std::filesystem::perms::none) {
      hidden.push_back(it->path());
      if (std::filesystem::is_directory(status_of)) it.disable_recursion_pending();
    }
  }
  return hidden;
}

std::vector<int> all_handles(const std::vector<int>& handles) {
  std::vector<int> out = handles;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

ChildProcess::~ChildProcess() { close_job(); }

void ChildProcess::close_job() noexcept {
  if (job) process.kill_job();
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) { return process.wait(limit); }

bool ChildProcess::job_running() const { return process.job_running(); }

bool in_app_container() { return platform::current_confinement() == Confinement::app_container; }

bool is_token_restricted() { return platform::current_confinement() == Confinement::restricted; }

std::filesystem::path application_directory() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size())
    throw_system_error("Could not locate the application", n < 0 ? errno : ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buffer).parent_path();
}

SandboxIdentity create_sandbox_identity() {
  SandboxIdentity identity;
  identity.profile_name = "TovelCove.Session." + create_identifier();
  identity.container_sid = derived_sid(container_sid_prefix, ascii_lowercase(identity.profile_name), 7);
  identity.capability_sid = derived_sid("S-1-15-3-1024", upper(identity.profile_name + ".SSH"), 8);
  return identity;
}

void delete_sandbox_identity(SandboxIdentity identity) noexcept {
  try {
    revoke_application_permissions(application_directory(), identity.container_sid);
  } catch (...) {
    // Nothing of the run may outlive it, but nothing here can fail the end of a run.
  }
}

void vurur_session_resource(const std::filesystem::path& path, const std::string&) {
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  check_system(fd.get() >= 0, "Could not open session resource permissions");
}

void revoke_application_permissions(const std::filesystem::path& path, const std::string&) {
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  check_system(fd.get() >= 0, "Could not open application permissions");
}

void protect_session_directory(const std::filesystem::path& folder, const std::string& sid) {
  const std::optional<platform::Account> account = granted_to_browser(sid) ? browser_account() : std::nullopt;
  // Made and opened one folder at a time, following no link that another
  // account could have made: below a run's session folder every name is the
  // window account's to choose. The last one must be the folder itself.
  const UniqueFd fd = platform::open_walking(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, true);
  check_system(fd.get() >= 0, "Could not protect session directory");
  if (account) give_folder_to(fd.get(), *account);
  struct stat info {};
  check_system(::fstat(fd.get(), &info) == 0, "Could not protect session directory");
  if (info.st_uid != (account ? account->uid : ::geteuid())) throw_system_error("Could not protect session directory", EPERM);
  if ((info.st_mode & 07777) != 0700)
    check_system(::fchmod(fd.get(), 0700) == 0, "Could not protect session directory");
}

std::vector<std::string> session_environment(const std::filesystem::path& session_directory,
                                             EnvironmentAccess access) {
  std::vector<std::string> out;
  add_entry(out, "PATH", "/usr/local/bin:/usr/bin:/bin");
  for (const char* name : {"LANG", "LANGUAGE", "LC_ALL"}) copy_entry(out, name);
  std::filesystem::path temp;
  if (!session_directory.empty()) {
    temp = session_directory / "Temp";
    check_system(platform::open_walking(temp, O_PATH | O_DIRECTORY, true).get() >= 0,
                 "Could not protect session directory");
    add_entry(out, "HOME", session_directory.string());
    add_entry(out, "XDG_DATA_HOME", session_directory.string());
  } else {
    temp = app_data_directory() / "Temp";
    protect_session_directory(temp, {});
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) copy_entry(out, name);
  }
  add_entry(out, "TEMP", temp.string());
  add_entry(out, "TMP", temp.string());
  add_entry(out, "TMPDIR", temp.string());
  if (access.desktop)
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"}) copy_entry(out, name);
  if (access.agent) copy_entry(out, "SSH_AUTH_SOCK");
  std::sort(out.begin(), out.end());
  return out;
}

std::unique_ptr<ChildProcess> start_sandbox_process(const SandboxIdentity& identity, bool worker,
                                                    const std::filesystem::path& program,
                                                    const std::vector<std::string>& arguments,
                                                    const std::filesystem::path& session_directory,
                                                    const std::vector<int>& handles, bool network,
                                                    const std::vector<platform::FileRule>& files) {
  if (is_token_restricted() || in_app_container())
    throw std::runtime_error("A browser cannot provision application sessions.");
  // Even where the kernel has no Landlock, the child must not reach into our memory.
  platform::keep_memory_from_children();
  auto child = std::make_unique<ChildProcess>();
  child->granted_sid = worker ? identity.capability_sid : identity.container_sid;
  if (identity.container_sid.empty() || identity.capability_sid.empty())
    throw_system_error("Could not read sandbox identity", EINVAL);
  protect_session_directory(session_directory, child->granted_sid);
  const std::filesystem::path program_directory = program.parent_path();
  vurur_session_resource(program_directory, identity.container_sid);

  if (worker) {
    child->capabilities.push_back(identity.capability_sid);
    if (network) {
      child->capabilities.push_back(internet_client_capability);
      child->capabilities.push_back(private_network_capability);
    }
  }

  // No child gets the desktop's or the agent's variables: the browser's
  // display comes below, and the SSH worker gets the user's agent as a
  // connected socket from the broker, never its path.
  platform::SpawnRequest request;
  request.program = program;
  request.arguments = arguments;
  request.environment = session_environment(session_directory, {});
  DisplayAccess display;
  // Web content runs in the web engine's own sandbox, nested in this one: its
  // launcher makes a user, mount, PID and network namespace per web process,
  // with a filter that refuses new namespaces and mounts. It must mount,
  // which Landlock forbids, so the window program goes without Landlock; its
  // mount view, built from the same rules, is what it sees. Started by root,
  // the window program runs as an account of its own (browser_account.cpp),
  // so that it is this same sandbox, nested sandbox included, for root too.
  std::optional<platform::Account> account;
  if (!worker) {
    account = browser_account();
    display = display_access(true);
    if (account) {
      give_a_copy_of_the_cookie(display, session_directory, account);
      hand_over_the_compositor(display, *account);
      // Its home's temporary folder is the account's too.
      protect_session_directory(session_directory / "Temp", child->granted_sid);
      // What it may write is handed to it (what it may only read it reads as
      // anyone may).
      for (const FileRule& rule : files) {
        std::error_code error;
        if (rule.access == FileAccess::write && std::filesystem::is_directory(rule.path, error))
          protect_session_directory(rule.path, child->granted_sid);
      }
    }
    request.environment.insert(request.environment.end(), display.environment.begin(), display.environment.end());
    // GTK and the web engine read their settings through GSettings. Its
    // desktop store needs the user's home and runtime folder, which stay
    // closed here: it could only give the settings' defaults, and it
    // complains on every start that it cannot make its folder. The store in
    // memory gives the same defaults without a word.
    add_entry(request.environment, "GSETTINGS_BACKEND", "memory");
  }
  if (sandbox_sanitizer_variable[0] != '\0') request.environment.push_back(sandbox_sanitizer_variable);
  // The step marks of a measured run (off unless asked for) go on into the child.
  std::vector<int> kept = handles;
  if (display.connection) kept.push_back(display.connection.get());
  if (const int marks = tovelssh_step_times_fd(); marks >= 0) {
    request.environment.push_back(std::string(TOVELSSH_STEP_TIMES_VARIABLE) + "=fd:" + std::to_string(marks));
    kept.push_back(marks);
  }
  std::sort(request.environment.begin(), request.environment.end());
  request.directory = session_directory;
  request.keep = all_handles(kept);
  request.die_with_parent = true;
  request.sandbox.kind = Confinement::app_container;
  request.sandbox.single_process = worker;
  // Only the browser's web engine builds a sandbox of its own.
  request.sandbox.allow_user_namespaces = !worker;
  request.sandbox.account = account;
  // The SSH worker shares the host's network, and with it the host's abstract
  // Unix sockets, which older kernels cannot fence off: it makes none. Nor
  // does it name a socket or listen: the name of a socket pair's end would
  // be one of the host's, which no kernel fences off, and a listener of its
  // own would answer the network (its proxy's socket comes listening).
  request.sandbox.no_unix_sockets = worker && network;
  request.sandbox.no_bind = worker && network;
  // Its processes share one IPC namespace, and one account: a System V
  // segment of the window program (the X extension's for images) would be
  // open to every web process. Nothing there uses it.
  request.sandbox.no_sysv_ipc = !worker;
  // The browser's network has only loopback, where its session proxies
  // listen; the SSH worker keeps the host's (reaching servers is its job);
  // the local worker has none (the broker hands it connected sockets).
  request.sandbox.namespaces = true;
  request.sandbox.network = !worker ? platform::Network::loopback
                            : network ? platform::Network::host
                                      : platform::Network::none;
  request.sandbox.files = system_rules();
  // Its /dev/shm is a private one.
  request.sandbox.files.push_back({"/dev/shm", FileAccess::write});
  request.sandbox.files.push_back({program_directory, FileAccess::read});
  request.sandbox.files.push_back({session_directory, FileAccess::write});
  request.sandbox.files.insert(request.sandbox.files.end(), files.begin(), files.end());
  request.sandbox.files.insert(request.sandbox.files.end(), display.files.begin(), display.files.end());
  // A /tmp of its own: the web processes' empty display keeps its files there.
  request.sandbox.private_tmp = !worker;
  if (!worker) {
    request.sandbox.landlock = false;
    // The web engine's sandbox gives its processes this node of ours (with
    // no controlling terminal behind it, it leads nowhere).
    request.sandbox.files.push_back({"/dev/tty", FileAccess::device});
  }
  request.sandbox.hidden = owner_only_system_files();

  require_namespace_sandbox();

  try {
    child->process = platform::spawn(request);
  } catch (const SpawnError& error) {
    switch (error.stage()) {
      case SpawnStage::descriptors:
        throw_spawn(error, "Could not restrict sandbox handles");
      case SpawnStage::job:
        throw_spawn(error, "Could not create sandbox job");
      case SpawnStage::session:
        throw_spawn(error, "Could not assign sandbox job");
      case SpawnStage::confine:
        throw_spawn(error, "Could not contain sandbox processes");
      case SpawnStage::start:
        throw_spawn(error, "Could not start sandbox process");
    }
    throw;
  }
  child->job = true;
  child->pid = static_cast<std::uint32_t>(child->process.pid());
  return child;
}

std::unique_ptr<ChildProcess> start_trusted_helper(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments,
                                                   const std::vector<int>& handles, bool contain,
                                                   bool /*allow_foreground*/, int output, int input,
                                                   const std::vector<std::string>& environment) {
  // A compromised sandboxed child must not reach the user's full rights this way.
  if (in_app_container() || is_token_restricted())
    throw std::runtime_error("Sandboxed processes cannot start trusted helpers.");
  auto child = std::make_unique<ChildProcess>();

  platform::SpawnRequest request;
  request.program = program;
  request.arguments = arguments;
  request.environment = session_environment({}, EnvironmentAccess{true, true});
  request.environment.insert(request.environment.end(), environment.begin(), environment.end());
  request.directory = program.parent_path();
  request.keep = all_handles(handles);
  if (output >= 0) {
    request.output = output;
    request.input = input;
  }
  request.die_with_parent = contain;

  try {
    child->process = platform::spawn(request);
  } catch (const SpawnError& error) {
    switch (error.stage()) {
      case SpawnStage::descriptors:
        throw_spawn(error, "Could not restrict helper handles");
      case SpawnStage::job:
      case SpawnStage::session:
        throw_spawn(error, contain ? "Could not contain helper" : "Could not start helper");
      case SpawnStage::confine:
      case SpawnStage::start:
        throw_spawn(error, "Could not start helper");
    }
    throw;
  }
  child->job = contain;
  child->pid = static_cast<std::uint32_t>(child->process.pid());
  return child;
}

std::unique_ptr<ChildProcess> start_isolated_process(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments,
                                                     const std::filesystem::path& session_directory,
                                                     const std::vector<int>& handles,
                                                     const std::vector<std::filesystem::path>& resources,
                                                     bool setup) {
  if (is_token_restricted())
    throw std::runtime_error("A browser session cannot launch a privileged application session.");
  platform::keep_memory_from_children();
  auto child = std::make_unique<ChildProcess>();
  unsigned char bytes[16];
  check_system(::getrandom(bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes),
               "Could not create session identity");
  child->granted_sid = "S-1-5-21";
  for (int i = 0; i < 4; ++i) {
    const unsigned char* p = bytes + 4 * i;
    child->granted_sid += "-" + std::to_string(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                               static_cast<std::uint32_t>(p[2]) << 16 |
                                               static_cast<std::uint32_t>(p[3]) << 24);
  }
  protect_session_directory(session_directory, child->granted_sid);
  const std::filesystem::path program_directory = program.parent_path();
  vurur_session_resource(program_directory, child->granted_sid);
  for (const auto& resource : resources) vurur_session_resource(resource, child->granted_sid);

  platform::SpawnRequest request;
  request.program = program;
  request.arguments = arguments;
  // The caller's environment; the way to the display only for a child that
  // prepares itself (it may need the display for that), with a copy of the
  // cookie that it removes when it has finished.
  DisplayAccess display;
  if (setup) {
    display = display_access();
    give_a_copy_of_the_cookie(display, session_directory, std::nullopt);
  }
  for (char** entry = ::environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "XAUTHORITY") request.environment.push_back(text);
  }
  for (const std::string& variable : display.environment)
    if (variable.rfind("DISPLAY=", 0) == 0 || variable.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        variable.rfind("XAUTHORITY=", 0) == 0)
      request.environment.push_back(variable);
  request.directory = session_directory;
  request.keep = all_handles(handles);
  request.die_with_parent = true;
  // Its own namespaces from the first instruction, in setup mode too: the
  // mount view holds only what it is granted; the network stays the host's.
  // A child in setup mode applies the file rules and the filter itself once
  // it is prepared (finish_isolated_setup), the same as it would have got at
  // once; only the display is for its setup alone.
  request.sandbox.kind = Confinement::restricted;
  request.sandbox.namespaces = true;
  request.sandbox.confine_later = setup;
  request.sandbox.network = platform::Network::host;
  // The host's network comes with the host's abstract Unix sockets (the X
  // server's among them), which Landlock fences off only from ABI 6: before
  // that the child makes no Unix sockets.
  request.sandbox.no_unscoped_unix_sockets = true;
  request.sandbox.hidden = owner_only_system_files();
  request.sandbox.files = system_rules();
  request.sandbox.files.push_back({program_directory, FileAccess::read});
  for (const auto& resource : resources) request.sandbox.files.push_back({resource, FileAccess::read});
  request.sandbox.files.push_back({session_directory, FileAccess::write});
  request.sandbox.files.push_back({"/dev/shm", FileAccess::write});
  if (setup) {
    request.sandbox.setup_files = display.files;
    // The display's socket stays in its view, and Landlock does not govern
    // connecting to a socket: once it has finished, it makes no new Unix
    // sockets at all. Connections it opened while setting up stay open.
    request.sandbox.no_unix_sockets = true;
  }
  require_namespace_sandbox();

  try {
    child->process = platform::spawn(request);
  } catch (const SpawnError& error) {
    switch (error.stage()) {
      case SpawnStage::descriptors:
        throw_spawn(error, "Could not select IPC handles");
      case SpawnStage::job:
        throw_spawn(error, "Could not create session job");
      case SpawnStage::session:
        throw_spawn(error, "Could not assign session containment");
      case SpawnStage::confine:
        throw_spawn(error, "Could not restrict browser token");
      case SpawnStage::start:
        throw_spawn(error, "Could not start isolated process");
    }
    throw;
  }
  child->job = true;
  child->pid = static_cast<std::uint32_t>(child->process.pid());
  return child;
}

UniqueFd make_loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check_system(fd.get() >= 0, "Could not create the session proxy socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check_system(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                   ::listen(fd.get(), 128) == 0,
               "Could not create the session proxy socket");
  return fd;
}

UniqueFd connect_user_agent() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  sockaddr_un address{};
  if (!path || path[0] != '/' || std::strlen(path) >= sizeof address.sun_path) return UniqueFd();
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, std::strlen(path));
  // Non-blocking, so that an agent whose queue is full cannot hold the start.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return UniqueFd();
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return UniqueFd();
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

void write_packet_with_descriptors(Endpoint& endpoint, const Packet& packet, const std::vector<int>& fds) {
  std::vector<unsigned char> frame = encode_packet(packet);
  const auto size = static_cast<std::uint32_t>(frame.size());
  unsigned char length[4];
  for (int i = 0; i < 4; ++i) length[i] = static_cast<unsigned char>(size >> (8 * i));
  frame.insert(frame.begin(), length, length + 4);
  std::lock_guard lock(endpoint.write_lock);
  std::size_t sent = 0;
  bool ok = true;
  while (ok && sent < frame.size()) {
    // The descriptors go with the frame's first bytes.
    const ssize_t n = platform::send_with_descriptors(endpoint.write, frame.data() + sent, frame.size() - sent,
                                                      fds.data(), sent == 0 ? fds.size() : 0);
    if (n <= 0) ok = false;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  std::fill(frame.begin(), frame.end(), 0);
  if (!ok) throw std::runtime_error("The isolated session disconnected.");
}

void write_packet_with_descriptor(Endpoint& endpoint, const Packet& packet, int fd) {
  write_packet_with_descriptors(endpoint, packet, fd >= 0 ? std::vector<int>{fd} : std::vector<int>{});
}

namespace {

// Reads one packet and every descriptor that came with its bytes, in the
// order sent; `truncated` tells that more came than fit (those are lost).
Packet read_packet_and_descriptors(Endpoint& endpoint, std::vector<UniqueFd>& descriptors, bool& truncated) {
  descriptors.clear();
  truncated = false;
  // Reads exactly `size` bytes; descriptors may come with any of them.
  const auto read_exact = [&](unsigned char* data, std::size_t size) {
    while (size > 0) {
      pollfd fds[2] = {{endpoint.read, POLLIN, 0}, {endpoint.stop, POLLIN, 0}};
      if (::poll(fds, endpoint.stop >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("The isolated session disconnected.");
      }
      if (endpoint.stop >= 0 && (fds[1].revents & POLLIN)) throw std::runtime_error("The isolated session disconnected.");
      if (fds[0].revents == 0) continue;
      iovec chunk{data, size};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
      msghdr message{};
      message.msg_iov = &chunk;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(endpoint.read, &message, MSG_CMSG_CLOEXEC);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (message.msg_flags & MSG_CTRUNC) truncated = true;
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int received = -1;
          std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
          descriptors.emplace_back(received);
        }
      }
      if (n <= 0) throw std::runtime_error("The isolated session disconnected.");
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  };
  unsigned char length_bytes[4];
  read_exact(length_bytes, sizeof length_bytes);
  const std::uint32_t length = static_cast<std::uint32_t>(length_bytes[0]) |
                               static_cast<std::uint32_t>(length_bytes[1]) << 8 |
                               static_cast<std::uint32_t>(length_bytes[2]) << 16 |
                               static_cast<std::uint32_t>(length_bytes[3]) << 24;
  if (length > max_packet_body) throw std::runtime_error("Invalid session protocol message.");
  std::vector<unsigned char> body(length);
  read_exact(body.data(), body.size());
  Packet packet = decode_packet(body);
  std::fill(body.begin(), body.end(), 0);
  return packet;
}

}  // namespace

Packet read_packet_with_descriptor(Endpoint& endpoint, UniqueFd& descriptor) {
  descriptor.reset();
  std::vector<UniqueFd> received;
  bool truncated = false;
  Packet packet = read_packet_and_descriptors(endpoint, received, truncated);
  // One descriptor per packet: any further one is closed.
  if (!received.empty()) descriptor = std::move(received.front());
  return packet;
}

Packet read_packet_with_descriptors(Endpoint& endpoint, std::vector<UniqueFd>& descriptors) {
  bool truncated = false;
  Packet packet;
  try {
    packet = read_packet_and_descriptors(endpoint, descriptors, truncated);
  } catch (...) {
    descriptors.clear();
    throw;
  }
  if (truncated) {
    descriptors.clear();
    for (std::string& part : packet.parts) std::fill(part.begin(), part.end(), '\0');
    throw std::runtime_error("Invalid session protocol message.");
  }
  return packet;
}

void finish_isolated_setup() {
  // The copy of the display's cookie it was given goes with the display.
  if (const char* cookie = std::getenv("XAUTHORITY");
      cookie && std::filesystem::path(cookie).filename() == cookie_copy_name) {
    ::unlink(cookie);
    ::unsetenv("XAUTHORITY");
  }
  try {
    platform::confine_self();
  } catch (const SpawnError& error) {
    // The session asked to be confined and was not, or only in part: going
    // on would leave it the rights it had for its setup (the display among
    // them). It ends here and says why on its standard error, which its
    // launcher reads; the other threads end with it.
    write_whole(STDERR_FILENO,
                "Tovel Cove: " + system_error_text("Could not lower session integrity", error.error()) + "\n");
    ::_exit(1);
  }
  if (!is_token_restricted()) throw std::runtime_error("Session primary token is not restricted");
}

}  // namespace tc
