/*
 * Checks how per-server data is kept in small text files (accepted host keys, list order, icons)
 * and how a server becomes an ssh command line. The file tests put exact bytes on disk with the
 * helpers below, call the library, then compare the list or the bytes it leaves. The trust calls
 * take no path, so their tests first redirect the settings directory through an environment
 * variable, while the order and icon tests pass a path in a temporary folder. Errors are compared
 * by message text, and an empty string stands for a call that succeeded.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tc/server_files.hpp"
#include "tc/ssh_command.hpp"
#include "tc/test/process.hpp"
#include "tc/test/errors.hpp"

namespace {

// Binary mode keeps line endings as they are, so results compare byte for byte. A file that cannot
// be opened gives an empty string, just like an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  // Opening a stream does not create folders, and the trust file sits one folder below the
  // temporary one. The unnamed stream on the next line closes at the end of its statement, so the
  // text is in the file on return.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using tc::test::error_of;

tc::Server server(const std::string& id, const std::string& host = "h", const std::string& user = "u", int port = 22) {
  tc::Server s;
  s.id = id;
  s.name = "n";
  s.host = host;
  s.user = user;
  s.port = port;
  // Password login lets a record do without a key file; key_path and host_key keep their defaults.
  s.password = true;
  return s;
}

// Points the settings directory at a temporary folder for the test's lifetime.
class SettingsFolder {
 public:
  SettingsFolder() { ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1); }
  // The destructor body runs before dir_ is destroyed, so the variable stops naming the folder
  // first. An earlier value of the variable is not put back.
  ~SettingsFolder() { ::unsetenv("XDG_DATA_HOME"); }
  std::filesystem::path trust() const { return dir_ / "Tovel Cove" / "ssh-config-trust.txt"; }

 private:
  tc::test::TempDir dir_;
};

TEST(SshConfigTrust, LastMatchingRecordWins) {
  SettingsFolder folder;
  tc::Server s = server("{A}", "Host.Example", "Me", 2222);
  // There is no trust file yet, so the key already in the record must survive the call.
  s.host_key = "old";
  tc::apply_ssh_config_trust(s);
  EXPECT_EQ(s.host_key, "old");

  // Adds append, with the host in lower case and the user as given: Host.Example and Me are stored
  // as host.example and Me.
  s.host_key = "SHA256:first";
  tc::add_ssh_config_trust(s);
  s.host_key = "SHA256:second \"quoted\"";
  tc::add_ssh_config_trust(s);
  EXPECT_EQ(read_file(folder.trust()),
            "\"host.example\" 2222 \"Me\" \"SHA256:first\"\n\"host.example\" 2222 \"Me\" \"SHA256:second \\\"quoted\\\"\"\n");
  // Emptied so that the key compared next can come only from the file.
  s.host_key.clear();
  tc::apply_ssh_config_trust(s);
  EXPECT_EQ(s.host_key, "SHA256:second \"quoted\"");

  // User names compare with case; a record stored with capitals never matches.
  tc::Server other = server("{A}", "host.example", "me", 2222);
  tc::apply_ssh_config_trust(other);
  EXPECT_EQ(other.host_key, "");
  write_file(folder.trust(), "\"HOST.example\" 2222 \"Me\" \"x\"\n");
  tc::apply_ssh_config_trust(other);
  EXPECT_EQ(other.host_key, "");

  // A port that is not a number makes the whole read fail; the line is not skipped.
  write_file(folder.trust(), "\"h\" port \"u\" \"k\"\n");
  EXPECT_EQ(error_of([&] { tc::apply_ssh_config_trust(other); }), "Could not read SSH config trust records.");
}

TEST(SshConfigTrust, SizeLimits) {
  SettingsFolder folder;
  tc::Server s = server("{A}");
  s.host_key = "SHA256:key";
  // This is the line an add of s writes, 24 bytes with its line feed. The filler is therefore
  // 1048552 blanks: the first add reaches 1048576 bytes and a second would reach 1048600.
  const std::string record = "\"h\" 22 \"u\" \"SHA256:key\"\n";
  // An add may fill the file to exactly 1 MiB, and not one byte beyond: the
  // file is left as it was.
  const std::string filler(1048576 - record.size(), ' ');
  write_file(folder.trust(), filler);
  EXPECT_EQ(error_of([&] { tc::add_ssh_config_trust(s); }), "");
  EXPECT_EQ(read_file(folder.trust()), filler + record);
  EXPECT_EQ(error_of([&] { tc::add_ssh_config_trust(s); }), "SSH trust records are too large.");
  EXPECT_EQ(read_file(folder.trust()).size(), 1048576u);

  // A file past 1 MiB (earlier versions appended beyond it) still answers.
  write_file(folder.trust(), std::string(1048576, ' ') + record);
  tc::Server t = server("{A}");
  EXPECT_EQ(error_of([&] { tc::apply_ssh_config_trust(t); }), "");
  EXPECT_EQ(t.host_key, "SHA256:key");
  EXPECT_EQ(error_of([&] { tc::add_ssh_config_trust(s); }), "SSH trust records are too large.");

  // One no add could make is not read without bound.
  write_file(folder.trust(), std::string(16 * 1048576 + 1, ' '));
  EXPECT_EQ(error_of([&] { tc::apply_ssh_config_trust(t); }), "Could not read SSH config trust records.");
}

TEST(ServerOrder, SortsListedFirstAndRefusesBadOrders) {
  tc::test::TempDir dir;
  const auto path = dir / "server-order.txt";
  std::vector<tc::Server> servers = {server("a"), server("b"), server("c"), server("d")};
  tc::apply_server_order(path, servers);  // missing file: unchanged
  EXPECT_EQ(servers[0].id, "a");

  // Listed servers come first in file order, and the rest keep their relative order. The id zz
  // matches no server and is ignored, so a, b, c, d becomes c, a, b, d.
  write_file(path, "\"c\"\n\"a\"\n\"zz\"\n");
  tc::apply_server_order(path, servers);
  std::string order;
  for (const auto& s : servers) order += s.id;
  EXPECT_EQ(order, "cabd");

  // Three ids for four servers count as a changed list. The next two orders have the right length,
  // but one repeats a and the other names an unknown x, so they are invalid instead.
  EXPECT_EQ(error_of([&] { tc::save_server_order(path, {"a", "b", "c"}, servers); }),
            "The server list changed. Try reordering it again.");
  EXPECT_EQ(error_of([&] { tc::save_server_order(path, {"a", "a", "b", "c"}, servers); }), "Invalid server order.");
  EXPECT_EQ(error_of([&] { tc::save_server_order(path, {"a", "b", "c", "x"}, servers); }), "Invalid server order.");
  tc::save_server_order(path, {"d", "c", "b", "a"}, servers);
  EXPECT_EQ(read_file(path), "\"d\"\n\"c\"\n\"b\"\n\"a\"\n");
}

TEST(ServerIcons, NamesLoadSaveAndApply) {
  for (const char* good : {"mac:macbook", "proxmox", "windows", "netbsd", "debian"}) EXPECT_TRUE(tc::is_server_icon(good));
  for (const char* bad : {"mac:imac", "Windows", "", "unknown"}) EXPECT_FALSE(tc::is_server_icon(bad));
  EXPECT_FALSE(tc::is_server_icon(std::string(48, 'a')));
  // The explicit length keeps the NUL and the x after it. Without it the string would end at the
  // NUL and test the accepted name debian.
  EXPECT_FALSE(tc::is_server_icon(std::string("debian\0x", 8)));

  tc::test::TempDir dir;
  const auto path = dir / "server-icons.txt";
  // Loading is lenient where saving is strict: the bad name for a is dropped without an error, and
  // the later of the two lines for b wins.
  write_file(path, "\"a\" \"Windows\"\n\"b\" \"linux\"\n\"b\" \"ubuntu\"\n");
  const auto icons = tc::load_server_icons(path);
  EXPECT_EQ(icons, (std::map<std::string, std::string>{{"b", "ubuntu"}}));

  EXPECT_EQ(error_of([&] { tc::save_server_icons(path, {{"a", "Windows"}}, {server("a")}); }), "Invalid server icon.");
  // The id gone is not in the server list passed along, so its entry is not written.
  tc::save_server_icons(path, {{"b", "debian"}, {"gone", "linux"}, {"a", "remote"}}, {server("a"), server("b")});
  EXPECT_EQ(read_file(path), "\"a\" \"remote\"\n\"b\" \"debian\"\n");

  std::vector<tc::Server> servers = {server("a"), server("c")};
  // A server without an entry in the file has its icon cleared, so an old value cannot linger.
  servers[1].icon = "stale";
  tc::apply_server_icons(path, servers);
  EXPECT_EQ(servers[0].icon, "remote");
  EXPECT_EQ(servers[1].icon, "");
}

TEST(SshCommand, Texts) {
  tc::Server s = server("{11111111-1111-4111-8111-111111111111}", "h", "u", 2222);
  s.password = false;
  // A single quote cannot appear inside a single-quoted shell word, so it is written as '\'':
  // close the quote, add an escaped one, open again.
  s.key_path = "/keys/it's";
  EXPECT_EQ(tc::ssh_command(s), "ssh -i '/keys/it'\\''s' -p 2222 -- 'u@h'");

  // With password login the -i option goes although key_path is still set, and port 22 needs no
  // -p.
  s.password = true;
  s.port = 22;
  // IPv6 gateways need brackets to keep their colons apart from the port. The first omits port 22,
  // and the second has no user and so no @ sign.
  tc::Server g1 = server("{22222222-2222-4222-8222-222222222222}", "fe80::1", "g", 22);
  tc::Server g2 = server("{33333333-3333-4333-8333-333333333333}", "2001:db8::2", "", 2022);
  s.gateways = {g1, g2};
  EXPECT_EQ(tc::ssh_command(s), "ssh -J 'g@[fe80::1],[2001:db8::2]:2022' -- 'u@h'");

  tc::Server cfg = server("{44444444-4444-4444-8444-444444444444}", "alias", "", 0);
  cfg.ssh_config = true;
  cfg.key_path = "/ignored";
  EXPECT_EQ(tc::ssh_command(cfg), "ssh -- 'alias'");

  for (auto [host, user] : std::vector<std::pair<std::string, std::string>>{{"-oProxyCommand=x", "u"}, {"h", "-x"}}) {
    tc::Server bad = server("{55555555-5555-4555-8555-555555555555}", host, user);
    EXPECT_EQ(error_of([&] { tc::ssh_command(bad); }), "Host and user names may not begin with \"-\".");
    // The outer server is valid, so the error can come only from its gateway. A leading dash would
    // make ssh read the name as an option.
    tc::Server via = server("{66666666-6666-4666-8666-666666666666}");
    via.gateways = {bad};
    EXPECT_EQ(error_of([&] { tc::ssh_command(via); }), "Host and user names may not begin with \"-\".");
  }
}

}  // namespace
