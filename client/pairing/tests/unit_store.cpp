// Storing a received grant: records, key files, host-key checks, the local
// name fallback and the rollback of a failed save.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tc/pairing/store.hpp"
#include "tc/settings.hpp"
#include "tc/test/errors.hpp"
#include "tc/test/process.hpp"

namespace tc::pairing {
namespace {

namespace fs = std::filesystem;
using tc::test::error_of;
using tc::test::TempDir;

const std::string kDeviceKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nZGV2aWNlIGtleQ==\n-----END OPENSSH PRIVATE KEY-----\n";

std::string fingerprint(char fill) { return "SHA256:" + std::string(43, fill); }

SharedRoute hop(std::string host, std::string key, std::uint16_t port = 22) {
  SharedRoute route;
  route.host = std::move(host);
  route.user = "ann";
  route.port = port;
  route.host_key = std::move(key);
  return route;
}

PairingUpdate grant_of(std::vector<SharedRoute> routes) {
  PairingUpdate grant;
  grant.identity = std::make_shared<Identity>();
  grant.identity->private_key = SecretString(kDeviceKey);
  grant.servers = std::move(routes);
  return grant;
}

// Resolves nothing, so no host is ever replaced, and asks no real resolver.
bool resolves_nothing(const std::string&) { return false; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::is_directory(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(StoreGrant, OneRouteWithoutACopiedKeyUsesTheDeviceKeyFile) {
  TempDir dir;
  SharedRoute route = hop("build.example", fingerprint('A'), 2222);
  const auto stored = store_vurur(dir.path(), grant_of({route}), resolves_nothing);

  ASSERT_EQ(stored.size(), 1u);
  const Server& server = stored[0];
  EXPECT_EQ(server.name, "build.example");  // no name: the host stands in
  EXPECT_EQ(server.port, 2222);
  EXPECT_EQ(server.user, "ann");
  EXPECT_EQ(server.host_key, fingerprint('A'));
  EXPECT_FALSE(server.password || server.ssh_config || server.gateway);

  const auto keys = files_in(dir / "Keys");
  ASSERT_EQ(keys.size(), 1u);
  const fs::path key_file = dir / "Keys" / *keys.begin();
  EXPECT_EQ(server.key_path, key_file.string());
  EXPECT_EQ(key_file.filename().string().size(), 38u + 4u);  // "{GUID}.key"
  EXPECT_EQ(read_file(key_file), kDeviceKey);                // exactly as held, nothing added
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(dir / "Keys"), 0700u);

  const auto saved = load_servers(dir / "servers.txt");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, server.id);
  EXPECT_EQ(saved[0].key_path, server.key_path);
}

TEST(StoreGrant, CopiedKeysAndGatewaysAreWrittenInGrantOrder) {
  TempDir dir;
  SharedRoute first = hop("app", fingerprint('S'));
  first.name = "App";
  first.private_key = SecretString(std::string_view("-----BEGIN RSA PRIVATE KEY-----\nserver key\n"));
  first.gateways = {hop("gw1", fingerprint('G')), hop("gw2.example", fingerprint('H'))};
  first.gateways[0].private_key = SecretString(std::string_view("-----BEGIN EC PRIVATE KEY-----\ngateway key\n"));
  SharedRoute second = hop("db.example", fingerprint('D'));

  std::vector<std::string> asked;
  const auto stored = store_vurur(dir.path(), grant_of({first, second}), [&](const std::string& host) {
    asked.push_back(host);
    // Lookups come before the settings lock, so that a slow resolver holds up no writer.
    EXPECT_FALSE(holds_server_settings_lock(dir.path()));
    return false;
  });
  // Only the first hop of each route is looked up (and only names with an
  // alias): the first gateway, then its alias, since it did not resolve.
  EXPECT_EQ(asked, (std::vector<std::string>{"gw1", "gw1.local"}));

  ASSERT_EQ(stored.size(), 2u);
  const Server& app = stored[0];
  ASSERT_EQ(app.gateways.size(), 2u);
  EXPECT_EQ(app.name, "App");
  EXPECT_EQ(stored[1].host, "db.example");
  // Three key files: the device's, the server's copied key, the first gateway's.
  EXPECT_EQ(files_in(dir / "Keys").size(), 3u);
  EXPECT_EQ(read_file(app.key_path), "-----BEGIN RSA PRIVATE KEY-----\nserver key\n");
  EXPECT_EQ(read_file(app.gateways[0].key_path), "-----BEGIN EC PRIVATE KEY-----\ngateway key\n");
  EXPECT_EQ(read_file(app.gateways[1].key_path), kDeviceKey);
  EXPECT_EQ(stored[1].key_path, app.gateways[1].key_path);
  EXPECT_EQ(fs::path(app.key_path).filename().string().find(app.id), std::string::npos);

  // The gateways became records of their own, marked as gateways.
  const auto saved = load_servers(dir / "servers.txt");
  ASSERT_EQ(saved.size(), 4u);
  int gateways = 0;
  for (const Server& server : saved) gateways += server.gateway ? 1 : 0;
  EXPECT_EQ(gateways, 2);
  const auto route = ssh_route(saved[0]);
  ASSERT_EQ(route.size(), 3u);
  EXPECT_EQ(route[0].host, "gw1");
  EXPECT_EQ(route[1].host, "gw2.example");
  EXPECT_EQ(route[2].host, "app");
}

TEST(StoreGrant, LocalNameFallbackOfTheFirstHop) {
  const struct {
    const char* host;
    std::set<std::string> resolvable;
    const char* stored;
    std::vector<std::string> lookups;
  } cases[] = {
      {"nas", {"nas.local"}, "nas.local", {"nas", "nas.local"}},
      {"nas.local", {"nas"}, "nas", {"nas.local", "nas"}},
      {"NAS.LOCAL", {"NAS"}, "NAS", {"NAS.LOCAL", "NAS"}},  // the label keeps its case
      {"Nas.Local.", {"Nas"}, "Nas", {"Nas.Local.", "Nas"}},
      {"nas", {"nas", "nas.local"}, "nas", {"nas"}},
      {"nas", {}, "nas", {"nas", "nas.local"}},
      {"nas.", {"nas.local"}, "nas.local", {"nas.", "nas.local"}},
      {"nas.", {}, "nas.", {"nas.", "nas.local"}},  // the dot stays when no alias is taken
      {"box.lan.local", {"box.lan"}, "box.lan.local", {}},
      {"build.example", {}, "build.example", {}},
      {"fe80::1", {}, "fe80::1", {}},
      {"nas:22", {}, "nas:22", {}},
      {".local", {}, ".local", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lookups;
    const std::string stored = fallback_host(c.host, [&](const std::string& name) {
      lookups.push_back(name);
      return c.resolvable.count(name) != 0;
    });
    EXPECT_EQ(stored, c.stored) << c.host;
    EXPECT_EQ(lookups, c.lookups) << c.host;
  }
}

TEST(StoreGrant, TheFallbackAppliesToTheFirstGatewayOnly) {
  TempDir dir;
  SharedRoute route = hop("nas", fingerprint('S'));
  route.gateways = {hop("jump", fingerprint('J')), hop("inner", fingerprint('I'))};
  const auto stored = store_vurur(dir.path(), grant_of({route}), [](const std::string& host) {
    return host.ends_with(".local");
  });
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].gateways[0].host, "jump.local");
  EXPECT_EQ(stored[0].gateways[1].host, "inner");
  EXPECT_EQ(stored[0].host, "nas");
}

Server saved_server(std::string name, std::string host, std::string host_key) {
  Server server;
  server.name = std::move(name);
  server.host = std::move(host);
  server.user = "ann";
  server.key_path = "/keys/id";
  server.host_key = std::move(host_key);
  return server;
}

// A saved list: one server pinned at conflict.example:22 through a gateway
// pinned at jump.example:22, and one server without a pinned key.
void save_existing(const fs::path& dir) {
  Server pinned = saved_server("Pinned", "conflict.example", fingerprint('P'));
  pinned.gateways = {saved_server("Jump", "jump.example", fingerprint('J'))};
  const Server unpinned = saved_server("Unpinned", "open.example", "");
  const auto lock = lock_server_settings(dir);
  save_servers(dir / "servers.txt", {pinned, unpinned});
}

TEST(StoreGrant, HostKeysMustAgreeWithinTheGrantAndWithTrustedServers) {
  const std::string grant_conflict = "The shared route has conflicting host keys.";
  const std::string trust_conflict = "A shared SSH host key conflicts with an existing trusted server or gateway.";
  auto through = [](const char* gateway_host, char gateway_key, const char* host) {
    SharedRoute route = hop(host, fingerprint('X'));
    route.gateways = {hop(gateway_host, fingerprint(gateway_key))};
    return route;
  };
  const struct {
    const char* what;
    std::vector<SharedRoute> routes;
    std::string error;
  } cases[] = {
      {"one gateway, two keys", {through("hop.example", 'A', "a.example"), through("HOP.example", 'B', "b.example")},
       grant_conflict},
      {"one gateway, one key", {through("hop.example", 'A', "a.example"), through("HOP.example", 'A', "b.example")}, ""},
      {"same host, other port", {hop("a.example", fingerprint('A')), hop("a.example", fingerprint('B'), 2222)}, ""},
      {"a saved server's pinned key", {hop("Conflict.Example", fingerprint('Q'))}, trust_conflict},
      {"a saved gateway's pinned key", {hop("jump.example", fingerprint('Q'))}, trust_conflict},
      {"a received gateway at a saved host", {through("conflict.example", 'Q', "c.example")}, trust_conflict},
      {"the same key as saved", {hop("conflict.example", fingerprint('P'))}, ""},
      {"a saved server without a pin", {hop("open.example", fingerprint('Q'))}, ""},
      {"a saved host on another port", {hop("conflict.example", fingerprint('Q'), 2200)}, ""},
      // The same host written another way.
      {"a trailing dot", {hop("conflict.example.", fingerprint('Q'))}, trust_conflict},
      {"an address of a saved name", {hop("192.0.2.7", fingerprint('Q'))}, trust_conflict},
      {"that address spelt short", {hop("192.0.519", fingerprint('Q'))}, trust_conflict},
      {"an IPv6 address of a saved gateway", {hop("2001:DB8:0:0::7", fingerprint('Q'))}, trust_conflict},
      {"an address the saved name lacks", {hop("192.0.2.8", fingerprint('Q'))}, ""},
      {"one gateway, two spellings", {through("hop.example.", 'A', "a.example"), through("HOP.example", 'B', "b.example")},
       grant_conflict},
      {"one address, two spellings", {hop("127.1", fingerprint('A')), hop("127.0.0.1", fingerprint('B'))},
       grant_conflict},
  };
  // What the saved names resolve to here.
  const auto addresses = [](const std::string& host) -> std::vector<std::string> {
    if (host == "conflict.example") return {"192.0.2.7"};
    if (host == "jump.example") return {"2001:db8::7"};
    return {};
  };
  for (const auto& c : cases) {
    TempDir dir;
    save_existing(dir.path());
    const std::string before = read_file(dir / "servers.txt");
    std::vector<Server> stored;
    EXPECT_EQ(error_of([&] { stored = store_vurur(dir.path(), grant_of(c.routes), resolves_nothing, addresses); }),
              c.error)
        << c.what;
    if (!c.error.empty()) {
      // Refused before any file was written.
      EXPECT_EQ(read_file(dir / "servers.txt"), before) << c.what;
      EXPECT_TRUE(files_in(dir / "Keys").empty()) << c.what;
    } else {
      EXPECT_EQ(stored.size(), c.routes.size()) << c.what;
      // Every hop is a record of its own: gateways shared by host are not merged.
      std::size_t records = 3;
      for (const SharedRoute& route : c.routes) records += 1 + route.gateways.size();
      EXPECT_EQ(load_servers(dir / "servers.txt").size(), records)
          << c.what;
    }
  }
}

TEST(StoreGrant, HostIdentity) {
  const std::pair<const char*, const char*> cases[] = {
      {"Nas.Example.", "nas.example"}, {"nas.example..", "nas.example"}, {"0x7f.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},     {"[::1]", "::1"},                 {"0:0::FFFF:10.0.0.1", "10.0.0.1"},
      {"2001:DB8::0:1", "2001:db8::1"}, {"1.2.3.09", "1.2.3.09"},
  };
  for (const auto& [host, identity] : cases) EXPECT_EQ(host_identity(host), identity) << host;
}

TEST(StoreGrant, NothingIsTouchedForAnEmptyGrant) {
  TempDir dir;
  PairingUpdate no_identity = grant_of({hop("a.example", fingerprint('A'))});
  no_identity.identity.reset();
  for (const PairingUpdate& grant : {no_identity, grant_of({})}) {
    EXPECT_EQ(error_of([&] { store_vurur(dir.path(), grant, resolves_nothing); }), "No server access was received.");
  }
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(StoreGrant, AFailedSaveLeavesNoKeyFileAndTheOldList) {
  TempDir dir;
  save_existing(dir.path());
  const std::string before = read_file(dir / "servers.txt");
  // Writes past the size of the present list fail, so the key files (small)
  // are written and the new, longer list is not: the save fails last.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old_limit;
  limit.rlim_cur = before.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  SharedRoute route = hop("new.example", fingerprint('N'));
  route.private_key = SecretString(std::string_view("-----BEGIN OPENSSH PRIVATE KEY-----\ncopied\n"));
  const std::string error = error_of([&] { store_vurur(dir.path(), grant_of({route}), resolves_nothing); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(error, "Could not replace server settings.");
  EXPECT_TRUE(files_in(dir / "Keys").empty());
  EXPECT_EQ(read_file(dir / "servers.txt"), before);
}

TEST(StoreGrant, KeyFilesAreNeverWrittenThroughALink) {
  for (const bool as_link : {true, false}) {
    TempDir dir;
    TempDir elsewhere;
    if (as_link)
      fs::create_directory_symlink(elsewhere.path(), dir / "Keys");
    else
      std::ofstream(dir / "Keys") << "not a folder";
    EXPECT_EQ(error_of([&] { store_vurur(dir.path(), grant_of({hop("a.example", fingerprint('A'))}), resolves_nothing); }),
              "Could not save the new private key.");
    EXPECT_TRUE(files_in(elsewhere.path()).empty());
    EXPECT_FALSE(fs::exists(dir / "servers.txt"));
  }
}

}  // namespace
}  // namespace tc::pairing
