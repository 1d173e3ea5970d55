// Storing a received grant: server records from the routes, host-key checks
// against the grant itself and the saved servers, key files, servers.txt.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tc/pairing/store.hpp"
#include "tc/secret.hpp"
#include "tc/settings.hpp"
#include "tc/text.hpp"
#include "tc/url.hpp"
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

// Names looked up for the host-key checks: their addresses in host_identity
// form; a name missing here is one whose addresses are not known.
using KnownAddresses = std::map<std::string, std::set<std::string>>;

bool is_ip_literal(const std::string& identity) {
  in6_addr v6;
  return ipv4_host_address(identity).has_value() || inet_pton(AF_INET6, identity.c_str(), &v6) == 1;
}

// Two spellings of one host: the same identity, or a name and an address
// that the name is known to have.
bool same_host(const std::string& a, const std::string& b, const KnownAddresses& known) {
  const std::string first = host_identity(a), second = host_identity(b);
  if (first == second) return true;
  const bool first_literal = is_ip_literal(first);
  if (first_literal == is_ip_literal(second)) return false;
  const auto found = known.find(first_literal ? second : first);
  return found != known.end() && found->second.count(first_literal ? first : second) != 0;
}

// Saved hops that could contradict a received hop: the same port with
// another pinned key. Calls `each` with the received and the saved host.
template <typename Each>
void for_each_rival(const std::vector<Server>& received, const std::vector<Server>& saved, Each each) {
  for (const Server& hop : received)
    for (const Server& server : saved)
      for (const Server& known : ssh_route(server))
        if (known.port == hop.port && !known.host_key.empty() && known.host_key != hop.host_key) each(hop, known);
}

void check_host_keys(const std::vector<Server>& hops, std::map<std::pair<std::string, std::int32_t>, std::string>& grant_keys,
                     const std::vector<Server>& saved, const KnownAddresses& known) {
  for (const Server& hop : hops) {
    const auto [entry, inserted] = grant_keys.emplace(std::pair(host_identity(hop.host), hop.port), hop.host_key);
    if (!inserted && entry->second != hop.host_key) throw std::runtime_error(kGrantConflict);
  }
  for_each_rival(hops, saved, [&](const Server& hop, const Server& rival) {
    if (same_host(hop.host, rival.host, known)) throw std::runtime_error(kTrustConflict);
  });
}

// Looks up the names that the checks compare with an address: for each
// received hop and saved hop that could conflict, where one is written as an
// address and the other as a name.
KnownAddresses look_up_rivals(const std::vector<Server>& received, const std::vector<Server>& saved,
                              const HostAddresses& addresses) {
  KnownAddresses known;
  for_each_rival(received, saved, [&](const Server& hop, const Server& rival) {
    const std::string a = host_identity(hop.host), b = host_identity(rival.host);
    const bool a_literal = is_ip_literal(a);
    if (a_literal == is_ip_literal(b)) return;
    const std::string& name = a_literal ? b : a;
    if (known.count(name)) return;
    std::set<std::string>& found = known[name];
    for (const std::string& address : addresses(name)) found.insert(host_identity(address));
  });
  return known;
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

std::string host_identity(const std::string& host) {
  std::string identity = ascii_lowercase(host);
  if (identity.size() >= 2 && identity.front() == '[' && identity.back() == ']')
    identity = identity.substr(1, identity.size() - 2);
  while (!identity.empty() && identity.back() == '.') identity.pop_back();
  if (const auto v4 = ipv4_host_address(identity)) {
    const in_addr address{htonl(*v4)};
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof text)) return text;
  }
  in6_addr v6;
  if (identity.find(':') != std::string::npos && inet_pton(AF_INET6, identity.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text)) return text;
    }
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &v6, text, sizeof text)) return text;
  }
  return identity;
}

std::vector<std::string> host_addresses(const std::string& host) {
  std::vector<std::string> found;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return found;
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
      found.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return found;
}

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
                                const HostResolves& resolves, const HostAddresses& addresses) {
  if (!grant.identity || grant.servers.empty()) throw std::runtime_error(kNothingReceived);

  // Name lookups may take seconds; they happen before the settings lock, so
  // that no other program waits on this device's resolver.
  std::vector<SharedRoute> routes = grant.servers;
  for (SharedRoute& route : routes) {
    // Only the first hop is resolved here; the gateway before a later hop resolves it.
    std::string& first_host = route.gateways.empty() ? route.host : route.gateways.front().host;
    first_host = fallback_host(first_host, resolves);
  }
  // A received address and a saved name (or the other way round) may be one
  // host: the names are looked up now, against the servers as they are; a
  // server saved meanwhile is compared by its spelling alone.
  KnownAddresses known;
  try {
    std::vector<Server> received;
    for (const SharedRoute& route : routes) {
      SharedRoute hops_only = route;
      std::vector<PendingKey> ignored;
      BuildContext scratch{directory / "Keys", (directory / "Keys" / "device.key").string(), &ignored};
      for (const Server& hop : ssh_route(server_from_route(hops_only, scratch))) received.push_back(hop);
    }
    known = look_up_rivals(received, load_servers(directory / "servers.txt"), addresses);
  } catch (const std::exception&) {
    // The checks below meet the same failure with its sentence.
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
    check_host_keys(ssh_route(server), grant_keys, servers, known);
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
