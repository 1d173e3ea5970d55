#pragma once
// Turning a received grant into saved servers: the shared private keys are
// checked before anything is accepted, the routes become server records, the
// first hop's host is adapted to the local network (".local" names), host keys
// that contradict what this device already trusts are refused, and the
// device's pairing key and every copied key are written into key files before
// the servers are added to "servers.txt". A failure leaves nothing behind.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tc/pairing/messages.hpp"
#include "tc/pairing/runs.hpp"
#include "tc/servers.hpp"

namespace tc {

// The ".local" alias of a single-label host name ("nas" <-> "nas.local"), or
// nothing: IPv6 literals, host:port forms and names of several labels have none.
std::optional<std::string> local_name_alias(const std::string& host);

}  // namespace tc

namespace tc::pairing {

using HostResolves = std::function<bool(const std::string& host)>;
// The addresses a name resolves to, as numeric text; none when it does not.
using HostAddresses = std::function<std::vector<std::string>(const std::string& host)>;

// Throws "<display name>: <reason>" for the first shared private key (routes
// in order, each before its gateways) that a device accepting these key kinds
// cannot use; import_check also imports, matches and test-signs each key.
void validate_shared_keys(const std::vector<SharedRoute>& routes, std::uint32_t accepted_kinds, bool import_check);

// True when the system resolver finds an address for the host.
bool host_resolves(const std::string& host);

// The addresses the system resolver finds for the host.
std::vector<std::string> host_addresses(const std::string& host);

// One spelling per host for host-key checks: lower case, no trailing dots or
// brackets, IPv4 addresses in dotted-quad form whatever their spelling
// ("127.1", "0x7f.0.0.1"), IPv6 addresses in canonical form (IPv4-mapped ones
// as IPv4).
std::string host_identity(const std::string& host);

// The host to store: its ".local" alias when the host does not resolve but
// the alias does; otherwise the host unchanged (no lookup without an alias).
std::string fallback_host(const std::string& host, const HostResolves& resolves);

// Stores a granted update (its identity and routes) into "servers.txt" of the
// data directory, with the device key and every copied key in files under
// "Keys" (created exclusively, 0600, never through a link). Returns the new
// records in grant order, gateways inline. A received hop conflicts with a
// saved hop of the same port pinned to another key when both name the same
// host, however written (host_identity), or when one is an address that the
// other, a name, resolves to (`addresses`). The hosts are looked up before the
// settings lock is taken, so a slow resolver never holds up other writers.
// Throws "No server access was received.", "The shared route has conflicting
// host keys.", "A shared SSH host key conflicts with an existing trusted
// server or gateway.", "Could not protect the new private key.", "Could not
// save the new private key.", "Could not write the new private key.", or the
// sentences of the servers file; on any failure no key file stays and
// "servers.txt" keeps its content. Blocks: never call it on a UI thread.
std::vector<Server> store_vurur(const std::filesystem::path& directory, const PairingUpdate& grant,
                                const HostResolves& resolves = host_resolves,
                                const HostAddresses& addresses = host_addresses);

}  // namespace tc::pairing
