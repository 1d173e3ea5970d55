#include "tc/test/sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tc::test {
namespace {

constexpr const char* sshd_program = "/usr/sbin/sshd";

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

void keygen(const std::filesystem::path& path, const std::string& type, const std::string& bits) {
  std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-f", path.string()};
  if (!bits.empty()) argv.insert(argv.end(), {"-b", bits});
  const auto result = run_command(argv);
  if (result.exit_code != 0) throw std::runtime_error("ssh-keygen failed: " + result.err);
}

}  // namespace

TestUser test_user(int number) {
  static const TestUser users[] = {{"tovelcove-t1", "tovel-test-pw-1"},
                                   {"tovelcove-t2", ""},
                                   {"tovelcove-t3", "tovel-test-pw-3"},
                                   {"tovelcove-t4", "tovel-test-pw-4"}};
  if (number < 1 || number > 4) throw std::out_of_range("no such test user");
  return users[number - 1];
}

bool have_test_users() {
  for (int i = 1; i <= 4; ++i)
    if (!::getpwnam(test_user(i).name.c_str())) return false;
  return true;
}

int free_port() { return ClosedPort().port(); }

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("no free port");
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::filesystem::path newer_openssh() {
  // The test run's setup writes the folder's path into a file beside the test programs.
  std::error_code error;
  const auto programs = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  std::string folder = read_text(programs / "newer-openssh.txt");
  while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
  if (folder.empty() || ::access((std::filesystem::path(folder) / "sbin/sshd").c_str(), X_OK) != 0) return {};
  return folder;
}

std::string newer_openssh_unavailable() {
  if (newer_openssh().empty())
    return "no newer OpenSSH was built for this run (its sources are kept in ../shared/peers beside the "
           "source tree; a plain clone has none)";
  return {};
}

std::string SshServer::unavailable() {
  if (::geteuid() != 0) return "sshd needs root for its privilege separation";
  if (::access(sshd_program, X_OK) != 0) return "sshd is not installed (scripts/bootstrap installs it)";
  return {};
}

SshServer::SshServer(const SshServerOptions& options) {
  // sshd reads authorized keys as the logged-in user, so the folder must be
  // readable by the test users.
  ::chmod(dir_.path().c_str(), 0755);
  std::filesystem::create_directories("/run/sshd");
  std::vector<std::pair<std::string, std::string>> kinds = {{"ecdsa", "256"}, {"rsa", "2048"}, {"ed25519", ""}};
  std::vector<std::string> host_keys = {"ecdsa", "rsa", "ed25519"};
  for (const auto& more : options.more_host_keys) {
    const auto dash = more.find('-');
    kinds.emplace_back(more.substr(0, dash), dash == std::string::npos ? "" : more.substr(dash + 1));
    host_keys.push_back(more);
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) keygen(dir_ / ("host_" + host_keys[i]), kinds[i].first, kinds[i].second);
  if (options.host_certificates) {
    keygen(dir_ / "host_ca", "ed25519", "");
    for (const auto& key : host_keys) {
      const auto result = run_command({"/usr/bin/ssh-keygen", "-q", "-s", (dir_ / "host_ca").string(), "-h", "-I",
                                       "tovelcove-test-host", "-n", "127.0.0.1",
                                       (dir_ / ("host_" + key + ".pub")).string()});
      if (result.exit_code != 0) throw std::runtime_error("ssh-keygen could not sign a host key: " + result.err);
    }
  }
  keygen(client_key(), "ecdsa", "256");
  std::filesystem::create_directories(dir_ / "authorized_keys");
  ::chmod((dir_ / "authorized_keys").c_str(), 0755);
  authorize("root", client_public_key());
  if (have_test_users())
    for (int i = 1; i <= 4; ++i) authorize(test_user(i).name, client_public_key());

  // A port found free can be taken by another test before sshd binds it: try again.
  for (int attempt = 0;; ++attempt) {
    try {
      start(options, host_keys);
      return;
    } catch (const std::exception&) {
      if (attempt == 4) throw;
    }
  }
}

void SshServer::start(const SshServerOptions& options, const std::vector<std::string>& host_keys) {
  stop_reader_ = true;
  if (log_reader_.joinable()) log_reader_.join();
  child_.reset();
  port_ = free_port();
  // Commands from sshd make bash read the account's ~/.bashrc unless bash
  // runs nested (SHLVL): on a developer's machine root's may take seconds,
  // which every command, helper start and limit of a test would pay for.
  // The test server's sessions read none, as a server of the tests' own.
  // Only the first SetEnv line counts, so the setting joins a test's own.
  std::string config;
  bool shell_level_set = false;
  for (const auto& line : options.config) {
    if (!shell_level_set && line.rfind("SetEnv ", 0) == 0) {
      config += line + " SHLVL=1\n";
      shell_level_set = true;
    } else {
      config += line + "\n";
    }
  }
  if (!shell_level_set) config += "SetEnv SHLVL=1\n";
  const auto d = dir_.path().string();
  for (const auto& key : host_keys) {
    config += "HostKey " + d + "/host_" + key + "\n";
    if (options.host_certificates) config += "HostCertificate " + d + "/host_" + key + "-cert.pub\n";
  }
  const bool system_sshd = options.sshd.empty();
  config += "Port " + std::to_string(port_) + "\n" +
            "ListenAddress 127.0.0.1\n"
            "PidFile " + d + "/sshd.pid\n" +
            "AuthorizedKeysFile " + d + "/authorized_keys/%u\n" +
            "StrictModes no\n" +
            // A build of our own has no PAM: passwords are checked against the shadow file.
            // Newer sshd turns away a source that keeps leaving before it logs in, as
            // tests of the handshake alone do.
            (system_sshd ? "UsePAM yes\n" : "PerSourcePenalties no\n") +
            "PasswordAuthentication yes\n"
            "KbdInteractiveAuthentication yes\n"
            "PubkeyAuthentication yes\n"
            "PermitRootLogin yes\n"
            "AllowTcpForwarding yes\n"
            "AllowStreamLocalForwarding yes\n"
            "MaxStartups 100:30:200\n"
            "MaxSessions 100\n"
            "LogLevel VERBOSE\n"
            "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  write_text(dir_ / "sshd_config", config);

  ChildOptions child_options;
  child_options.pipe_stderr = true;
  const std::string program = system_sshd ? std::string(sshd_program) : options.sshd.string();
  child_ = std::make_unique<Child>(
      std::vector<std::string>{program, "-D", "-e", "-f", (dir_ / "sshd_config").string()}, child_options);
  {
    std::lock_guard lock(log_lock_);
    log_.clear();
  }
  stop_reader_ = false;
  log_reader_ = std::thread([this, fd = child_->stderr_fd()] {
    char buffer[4096];
    // Session processes of sshd share its stderr and may outlive it: poll, so
    // that the fixture can stop reading without waiting for them.
    while (!stop_reader_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(log_lock_);
      log_.append(buffer, static_cast<std::size_t>(n));
    }
  });
  // The port was free when it was picked, but a test beside this one may
  // have taken it since, and then something else answers there: only sshd's
  // own word that it listens counts.
  const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
  bool exited = false;
  const bool ready = wait_until([&] {
    if (log().find(listening) != std::string::npos) return true;
    exited = child_->wait(std::chrono::milliseconds(0)).has_value();
    return exited;
  });
  if (!ready || exited) {
    child_->kill();
    child_->wait();
    throw std::runtime_error("sshd did not start: " + log());
  }
}

SshServer::~SshServer() {
  stop_reader_ = true;
  if (log_reader_.joinable()) log_reader_.join();
  if (child_) {
    ::kill(-child_->pid(), SIGTERM);
    if (!child_->wait(std::chrono::seconds(5))) child_->kill(9);
    child_.reset();  // kills what is left of its process group
  }
}

std::string SshServer::client_public_key() const {
  std::string line = read_text(dir_ / "client_ecdsa.pub");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

void SshServer::authorize(const std::string& user, const std::string& public_key_line) {
  const auto path = dir_ / "authorized_keys" / user;
  std::ofstream(path, std::ios::app) << public_key_line << "\n";
  ::chmod(path.c_str(), 0644);
}

std::filesystem::path SshServer::host_key_public(const std::string& type) const {
  return dir_ / ("host_" + type + ".pub");
}

std::string SshServer::host_key_fingerprint(const std::string& type) const {
  const auto result = run_command({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", host_key_public(type).string()});
  std::istringstream words(result.out);
  std::string bits, fingerprint;
  words >> bits >> fingerprint;
  return fingerprint;
}

std::vector<std::string> SshServer::ssh_argv(const std::string& user, const std::string& command) const {
  return {"/usr/bin/ssh", "-F", "/dev/null", "-i", client_key().string(), "-p", std::to_string(port_),
          "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
          "-o", "LogLevel=ERROR", "-l", user, host(), command};
}

CommandResult SshServer::ssh(const std::string& user, const std::string& command, const std::string& input) const {
  return run_command(ssh_argv(user, command), input);
}

std::string SshServer::log() const {
  std::lock_guard lock(log_lock_);
  return log_;
}

bool SshServer::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
}

}  // namespace tc::test
