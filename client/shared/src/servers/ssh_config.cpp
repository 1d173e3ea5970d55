/*
 * Turns a server that refers to an alias in the OpenSSH configuration into one with explicit host,
 * user, port, key and gateways. resolve_ssh_config runs ssh -G on the alias, parse_ssh_config
 * reads the printed settings, and each gateway, saved or taken from ProxyJump, is resolved in
 * turn. Separate functions list the aliases found in a configuration file. The lookup settings are
 * shared between threads under a mutex, and the recursion depth is counted per thread.
 */
#include "tc/ssh_config.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "tc/sandbox.hpp"
#include "tc/server_files.hpp"
#include "tc/settings.hpp"
#include "tc/text.hpp"

namespace tc {
namespace {

constexpr std::size_t output_limit = 1048576;
constexpr auto lookup_deadline = std::chrono::seconds(10);
constexpr int max_nesting = 16;
constexpr std::size_t max_jump_hops = 16;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::mutex lookup_mutex;
SshConfigLookup lookup_settings;

// Returns a copy, so the mutex is not held while ssh runs and a later change leaves a running
// lookup alone.
SshConfigLookup current_lookup() {
  std::lock_guard lock(lookup_mutex);
  return lookup_settings;
}

thread_local int nesting = 0;

struct NestingGuard {
  NestingGuard() {
    // Tested before the increment: depths 0 to 16 pass, a server and 16 gateways, and the next
    // fails. A throwing constructor gets no destructor call, so the count must still be unchanged
    // here.
    if (nesting > max_nesting) fail("SSH configuration contains a cycle or exceeds 16 hops.");
    ++nesting;
  }
  ~NestingGuard() { --nesting; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// "ssh" from PATH, as a shell would find it.
std::filesystem::path find_ssh_program() {
  const char* path = std::getenv("PATH");
  std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::istringstream in(folders);
  for (std::string folder; std::getline(in, folder, ':');) {
    // Empty and relative entries are skipped, so they cannot make the working directory supply the
    // program.
    if (folder.empty() || folder[0] != '/') continue;
    const std::filesystem::path candidate = std::filesystem::path(folder) / "ssh";
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  fail("Install the OpenSSH client (openssh-client) to use SSH config.");
}

class Pipe {
 public:
  Pipe() {
    int fds[2];
    // Close-on-exec keeps both ends out of programs started elsewhere in the process.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("Could not capture SSH configuration.");
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    close_write();
    if (read_ >= 0) ::close(read_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return read_; }
  int write_end() const { return write_; }
  void close_write() {
    if (write_ >= 0) ::close(write_);
    // Marks the end closed so that the destructor does not close the number again after it may
    // have been reused.
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

std::string run_ssh_lookup(const std::string& alias) {
  const SshConfigLookup lookup = current_lookup();
  const std::filesystem::path program = lookup.program.empty() ? find_ssh_program() : lookup.program;
  {
    std::error_code error;
    const auto status = std::filesystem::status(program, error);
    // A missing program falls through to the install message below; other errors are reported as
    // they are.
    if (error && error != std::errc::no_such_file_or_directory)
      throw std::filesystem::filesystem_error("status", program, error);
    if (!std::filesystem::is_regular_file(status))
      fail("Install the OpenSSH client (openssh-client) to use SSH config.");
  }
  std::vector<std::string> arguments;
  if (!lookup.config_file.empty()) arguments.insert(arguments.end(), {"-F", lookup.config_file.string()});
  // "--" ends the options, so that no alias can pass as one.
  arguments.insert(arguments.end(), {"-G", "--", alias});

  Pipe output;
  std::unique_ptr<ChildProcess> child =
      start_trusted_helper(program, arguments, {}, true, false, output.write_end(), -1);
  // While this process holds a write end, read never reports the end of output and the loop would
  // run into the deadline.
  output.close_write();

  std::string collected;
  // One deadline covers the whole output; each poll gets just the time left, so a slow trickle of
  // output cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + lookup_deadline;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("OpenSSH configuration lookup timed out.");
    pollfd watch{output.read_end(), POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("Could not read SSH configuration.");
    }
    // Goes round once more, where the time check reports the timeout.
    if (ready == 0) continue;
    const ssize_t got = ::read(output.read_end(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("Could not read SSH configuration.");
    }
    if (got == 0) break;
    collected.append(buffer, static_cast<std::size_t>(got));
    if (collected.size() > output_limit) fail("SSH configuration output is too large.");
  }

  // Starts as failure, so a child killed by a signal or not done within a second is not taken for
  // success.
  unsigned code = 1;
  if (const auto status = child->wait(std::chrono::milliseconds(1000)); status && WIFEXITED(*status))
    code = static_cast<unsigned>(WEXITSTATUS(*status));
  if (code != 0)
    fail("OpenSSH could not read the configuration (exit " + std::to_string(code) +
         "): " + collected.substr(0, 2048));
  return collected;
}

// Decimal digits only, 1 to 65535; anything else gets the caller's sentence
// rather than the conversion's bare error.
std::int32_t parse_port(const std::string& text, const char* invalid) {
  if (text.empty()) fail(invalid);
  std::int32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') fail(invalid);
    value = value * 10 + (c - '0');
    // Checked per digit, so value stays small enough for the next multiplication: 70000 fails at
    // its fifth digit.
    if (value > 65535) fail(invalid);
  }
  if (value < 1 || value > 65535) fail(invalid);
  return value;
}

}  // namespace

void set_ssh_config_lookup(SshConfigLookup lookup) {
  std::lock_guard lock(lookup_mutex);
  lookup_settings = std::move(lookup);
}

std::filesystem::path profile_directory() {
  // OpenSSH itself reads the password database, not $HOME.
  const passwd* entry = ::getpwuid(::getuid());
  if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/') fail("Could not locate your home folder.");
  return entry->pw_dir;
}

std::filesystem::path ssh_config_path() { return profile_directory() / ".ssh" / "config"; }

std::vector<std::string> ssh_config_host_aliases() {
  const SshConfigLookup lookup = current_lookup();
  if (!lookup.config_file.empty()) return ssh_config_host_aliases(lookup.config_file);
  // Failing to locate the home folder gives an empty list instead of an error.
  try {
    return ssh_config_host_aliases(ssh_config_path());
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> ssh_config_host_aliases(const std::filesystem::path& file) {
  std::vector<std::string> aliases;
  std::ifstream in(file);
  if (!in) return aliases;
  std::string line;
  // The limit is tested between lines, so one long Host line can carry the list past 100.
  while (aliases.size() < 100 && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 32768) continue;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    // Lets "Host=web" read like "Host web".
    for (char& c : line)
      if (c == '=') c = ' ';
    std::istringstream words(line);
    std::string keyword;
    if (!(words >> keyword) || ascii_lowercase(keyword) != "host") continue;
    for (std::string word; words >> word;) {
      // Leaves out patterns, negations, quoted names and words ssh could take for options: "Host
      // web *.lan !db" adds just web.
      if (word.find_first_of("*?!\"'\\/") != std::string::npos || word[0] == '-') continue;
      if (std::find(aliases.begin(), aliases.end(), word) == aliases.end()) aliases.push_back(word);
    }
  }
  return aliases;
}

// Replaces tokens in a single pass, so a percent sign in an inserted value is not expanded again.
// With host db and user ana, "%r@gate-%h" becomes "ana@gate-db".
std::string expand_jump_tokens(const std::string& text, const std::string& host, const std::string& alias,
                               const std::string& user, std::int32_t port) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 1 == text.size()) fail("Incomplete SSH jump token.");
    switch (text[++i]) {
      case '%': out += '%'; break;
      case 'h': out += host; break;
      case 'n': out += alias; break;
      case 'p': out += std::to_string(port); break;
      case 'r': out += user; break;
      default: fail("Unsupported SSH jump token.");
    }
  }
  return out;
}

std::vector<JumpHop> parse_jump_route(std::string text) {
  std::vector<JumpHop> hops;
  while (!text.empty()) {
    std::string element;
    // Remembers that a comma followed, so that "a," is refused at the end of the pass instead of
    // counting as one hop.
    bool by_comma = false;
    if (const auto comma = text.find(','); comma != std::string::npos) {
      element = text.substr(0, comma);
      text.erase(0, comma + 1);
      by_comma = true;
    } else {
      element = std::move(text);
      text.clear();
    }
    if (element.size() > 5 && element.rfind("ssh://", 0) == 0) element.erase(0, 6);
    JumpHop hop;
    bool names_user = false;
    if (const auto at = element.find('@'); at != std::string::npos) {
      hop.user = element.substr(0, at);
      names_user = true;
      element.erase(0, at + 1);
    }
    std::string port_text;
    bool has_port = false;
    // "[::1]:2222" gives host ::1 and port 2222. Without brackets the first colon starts the port,
    // so a bare "::1" is refused.
    if (!element.empty() && element[0] == '[') {
      const auto close = element.find(']');
      if (close == std::string::npos) fail("Invalid IPv6 jump host.");
      hop.host = element.substr(1, close - 1);
      const std::string rest = element.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') fail("Invalid jump host port.");
        port_text = rest.substr(1);
        has_port = true;
      }
    } else if (const auto colon = element.find(':'); colon != std::string::npos) {
      hop.host = element.substr(0, colon);
      port_text = element.substr(colon + 1);
      has_port = true;
    } else {
      hop.host = element;
    }
    if (has_port && port_text.empty()) fail("Empty jump host port.");
    if (names_user && hop.user.empty()) fail("Empty jump host user.");
    if (has_port) hop.port = parse_port(port_text, "Invalid jump host port.");
    // Also catches a second @, since the user ends at the first.
    constexpr std::string_view refused(" /\\\t\r\n%@", 8);
    if (hop.host.empty() || hop.host[0] == '-' || hop.host.find_first_of(refused) != std::string::npos ||
        hop.user.find_first_of(refused) != std::string::npos || hops.size() >= max_jump_hops)
      fail("Invalid SSH jump route.");
    hops.push_back(std::move(hop));
    if (by_comma && text.empty()) fail("Empty SSH jump host.");
  }
  return hops;
}

// Expects the "key value" lines of ssh -G. The host is replaced by the reported one, while user
// and port are filled in only where the saved server left them empty or 0.
Server parse_ssh_config(const Server& server, const std::string& output) {
  Server resolved = server;
  std::string host, user, jump;
  std::int32_t port = 0;
  std::vector<std::filesystem::path> candidates;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const auto gap = line.find_first_of(" \t");
    if (gap == std::string::npos) continue;
    const std::string key = ascii_lowercase(line.substr(0, gap));
    const std::string value = trim(line.substr(gap + 1));
    if (key == "hostname") {
      host = value;
    } else if (key == "user") {
      user = value;
    } else if (key == "port") {
      port = parse_port(value, "SSH config contains an invalid port.");
    } else if (key == "identityfile") {
      if (value == "none") continue;
      std::string path = value;
      if (path.size() > 1 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
      if (path.rfind("~/", 0) == 0)
        candidates.push_back(profile_directory() / path.substr(2));
      else
        candidates.emplace_back(path);
    } else if (key == "proxyjump") {
      if (value != "none") jump = value;
    } else if (key == "proxycommand") {
      if (value != "none") fail("ProxyCommand is not supported. Use ProxyJump or saved gateways.");
    }
  }
  if (host.empty() || user.empty() || port == 0) fail("OpenSSH returned incomplete configuration.");
  resolved.host = host;
  if (resolved.user.empty()) resolved.user = user;
  if (resolved.port == 0) resolved.port = port;
  // The saved key path is dropped; the first listed identity file that exists and is not a
  // directory takes its place.
  resolved.key_path.clear();
  for (const auto& candidate : candidates) {
    std::error_code error;
    const auto status = std::filesystem::status(candidate, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      resolved.key_path = candidate.string();
      break;
    }
  }
  if (resolved.key_path.empty())
    fail("No private key from SSH config exists on this PC. Set IdentityFile in ~/.ssh/config, or choose another "
         "authentication method.");
  // Saved gateways take precedence over ProxyJump.
  if (resolved.gateways.empty() && !jump.empty()) {
    // The %n token needs the alias, still in server.host, whereas resolved.host is already the
    // reported host name.
    const std::string expanded = expand_jump_tokens(jump, resolved.host, server.host, resolved.user, resolved.port);
    for (const JumpHop& hop : parse_jump_route(expanded)) {
      Server gateway;
      gateway.name = gateway.host = hop.host;
      gateway.user = hop.user;
      gateway.port = hop.port;
      // Makes resolve_ssh_config look the hop up too, which finds its key and a user the route
      // left out.
      gateway.ssh_config = true;
      resolved.gateways.push_back(std::move(gateway));
    }
  }
  // With both flags cleared, validate() applies the key-file rules: a user, a key path and a port
  // from 1.
  resolved.password = false;
  resolved.ssh_config = false;
  resolved.validate();
  return resolved;
}

Server resolve_ssh_config(const Server& server) {
  // Gateways taken from ProxyJump get fresh ids, so two aliases that jump through each other look
  // distinct to the id check in ssh_route; the depth limit ends that recursion.
  const NestingGuard guard;
  if (!server.ssh_config) {
    Server copy = server;
    for (Server& gateway : copy.gateways) gateway = resolve_ssh_config(gateway);
    // Called for its cycle and length checks; the hops are discarded.
    ssh_route(copy);
    return copy;
  }
  if (is_token_restricted() || in_app_container()) fail("Browser processes cannot resolve SSH configuration.");
  // Rejects a bad server before a program is started for it.
  server.validate();
  if (!server.host.empty() && server.host[0] == '-') fail("An SSH host alias cannot start with '-'.");
  Server resolved = parse_ssh_config(server, run_ssh_lookup(server.host));
  apply_ssh_config_trust(resolved);
  // Has to follow the lookup, which may just have created these gateways.
  for (Server& gateway : resolved.gateways) gateway = resolve_ssh_config(gateway);
  ssh_route(resolved);
  return resolved;
}

}  // namespace tc
