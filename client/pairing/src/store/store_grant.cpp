// Storing a received grant: server records from the routes, host-key checks
// against the grant itself and the saved servers, key files, servers.txt.
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tc/pairing/store.hpp"
#include "tc/secret.hpp"
#include "tc/settings.hpp"
#include "tc/text.hpp"
#include "tovelssh/key_validation.h"

namespace tc {

std::optional<std::string> local_name_alias(const std::string& name) {
  std::string host = name;
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.find(':') != std::string::npos) return std::nullopt;
  constexpr std::string_view suffix = ".local";
  if (host.size() > suffix.size() && ascii_lowercase(host.substr(host.size() - suffix.size())) == suffix) {
    std::string label = host.substr(0, host.size() - suffix.size());
    if (label.find('.') != std::string::npos) return std::nullopt;
    return label;
  }
  if (host.find('.') != std::string::npos) return std::nullopt;
  return host + std::string(suffix);
}

}  // namespace tc

namespace tc::pairing {
namespace {

constexpr const char* kNothingReceived = "No server access was received.";
constexpr const char* kGrantConflict = "The shared route has conflicting host keys.";
constexpr const char* kTrustConflict = "A shared SSH host key conflicts with an existing trusted server or gateway.";
constexpr const char* kCannotProtect = "Could not protect the new private key.";
constexpr const char* kCannotSave = "Could not save the new private key.";
constexpr const char* kCannotWrite = "Could not write the new private key.";

std::string display_name(const SharedRoute& route) { return route.name.empty() ? route.host : route.name; }

// A key file still to be written: its name in the key folder and its text.
struct PendingKey {
  std::string name;
  SecretString text;
};

struct BuildContext {
  std::filesystem::path keys;    // the key folder
  std::string device_key_path;   // UTF-8 path of the device key file
  std::vector<PendingKey>* pending;
};

Server server_from_route(const SharedRoute& route, BuildContext& context) {
  Server server;  // a new identifier, port 22, every flag off
  server.name = display_name(route);
  server.host = route.host;
  server.port = route.port;
  server.user = route.user;
  server.host_key = route.host_key;
  if (!route.private_key.empty()) {
    // A name of its own, never the server's identifier.
    std::string name = create_identifier() + ".key";
    server.key_path = (context.keys / name).string();
    context.pending->push_back({std::move(name), route.private_key});
  } else {
    server.key_path = context.device_key_path;
  }
  for (const SharedRoute& gateway : route.gateways) server.gateways.push_back(server_from_route(gateway, context));
  server.validate();
  return server;
}

void check_host_keys(const std::vector<Server>& hops, std::map<std::pair<std::string, std::int32_t>, std::string>& grant_keys,
                     const std::vector<Server>& saved) {
  for (const Server& hop : hops) {
    const auto [entry, inserted] = grant_keys.emplace(std::pair(ascii_lowercase(hop.host), hop.port), hop.host_key);
    if (!inserted && entry->second != hop.host_key) throw std::runtime_error(kGrantConflict);
    const std::string host = ascii_lowercase(hop.host);
    for (const Server& server : saved)
      for (const Server& known : ssh_route(server))
        if (ascii_lowercase(known.host) == host && known.port == hop.port && !known.host_key.empty() &&
            known.host_key != hop.host_key)
          throw std::runtime_error(kTrustConflict);
  }
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  bool close() noexcept {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Creates the key folder (0700 when new) and opens it without following a
// link, so that every key file lands in the folder that was checked.
Descriptor open_key_folder(const std::filesystem::path& keys) {
  std::filesystem::create_directories(keys.parent_path());
  if (::mkdir(keys.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::filesystem::filesystem_error("Could not create the key folder", keys,
                                            std::error_code(errno, std::generic_category()));
  Descriptor folder(::open(keys.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) throw std::runtime_error(kCannotSave);
  return folder;
}

void write_key_file(int folder, PendingKey& key, std::vector<std::string>& created) {
  Descriptor file(::openat(folder, key.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) throw std::runtime_error(kCannotSave);
  created.push_back(key.name);
  // The umask may only take rights away; the mode is made exact all the same.
  if (::fchmod(file.get(), 0600) != 0) throw std::runtime_error(kCannotProtect);
  const bool written = write_all(file.get(), key.text.view()) && ::fsync(file.get()) == 0;
  const bool closed = file.close();
  key.text.clear();
  if (!written || !closed) throw std::runtime_error(kCannotWrite);
}

}  // namespace

void validate_shared_keys(const std::vector<SharedRoute>& routes, std::uint32_t accepted_kinds, bool import_check) {
  for (const SharedRoute& route : routes) {
    if (!route.private_key.empty()) {
      const char* reason = tovelssh_validate_shared_private_key(route.private_key.data(), route.private_key.size(),
                                                                accepted_kinds, import_check);
      if (reason) throw std::runtime_error(display_name(route) + ": " + reason);
    }
    validate_shared_keys(route.gateways, accepted_kinds, import_check);
  }
}

bool host_resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found) ::freeaddrinfo(found);
  return result == 0;
}

std::string fallback_host(const std::string& host, const HostResolves& resolves) {
  const auto alias = local_name_alias(host);
  if (alias && !resolves(host) && resolves(*alias)) return *alias;
  return host;
}

std::vector<Server> store_vurur(const std::filesystem::path& directory, const PairingUpdate& grant,
                                const HostResolves& resolves) {
  if (!grant.identity || grant.servers.empty()) throw std::runtime_error(kNothingReceived);

  // Name lookups may take seconds; they happen before the settings lock, so
  // that no other program waits on this device's resolver.
  std::vector<SharedRoute> routes = grant.servers;
  for (SharedRoute& route : routes) {
    // Only the first hop is resolved here; the gateway before a later hop resolves it.
    std::string& first_host = route.gateways.empty() ? route.host : route.gateways.front().host;
    first_host = fallback_host(first_host, resolves);
  }

  const ServerSettingsLock lock = lock_server_settings(directory);
  const std::filesystem::path servers_file = directory / "servers.txt";
  std::vector<Server> servers = load_servers(servers_file);

  const std::filesystem::path keys = directory / "Keys";
  std::vector<PendingKey> pending;
  pending.push_back({create_identifier() + ".key", grant.identity->private_key});
  BuildContext context{keys, (keys / pending.front().name).string(), &pending};

  std::vector<Server> result;
  std::map<std::pair<std::string, std::int32_t>, std::string> grant_keys;
  for (const SharedRoute& route : routes) {
    Server server = server_from_route(route, context);
    check_host_keys(ssh_route(server), grant_keys, servers);
    servers.push_back(server);
    result.push_back(std::move(server));
  }
  // From here on a failure takes back every key file this call wrote.
  std::vector<std::string> created;
  std::optional<Descriptor> folder;
  try {
    folder.emplace(open_key_folder(keys));
    for (PendingKey& key : pending) write_key_file(folder->get(), key, created);
    ::fsync(folder->get());
    save_servers(servers_file, servers);
  } catch (...) {
    if (folder)
      for (const std::string& name : created) ::unlinkat(folder->get(), name.c_str(), 0);
    for (PendingKey& key : pending) key.text.clear();
    throw;
  }
  return result;
}

}  // namespace tc::pairing
