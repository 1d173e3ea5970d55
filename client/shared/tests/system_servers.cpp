// The servers file under real concurrency, and the copied SSH command read back
// by the real OpenSSH client.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/ssh_command.hpp"
#include "tc/test/process.hpp"

namespace {

// Password login is on by default here. A caller that wants key login must switch it off and set
// the key path itself, as the SSH command test does.
tc::Server server(const std::string& id, const std::string& name, const std::string& host, const std::string& user,
                  int port) {
  tc::Server s;
  s.id = id;
  s.name = name;
  s.host = host;
  s.user = user;
  s.port = port;
  s.password = true;
  return s;
}

// Each child repeats lock, load, append and save. If two rounds ever overlapped, the later save
// would drop the other's server and the final count would fall below 4 * 15 = 60.
TEST(ServersFileConcurrency, ProcessesSavingAtOnceLoseNothing) {
  tc::test::TempDir dir;
  constexpr int processes = 4, each = 15;
  std::vector<std::unique_ptr<tc::test::Child>> children;
  // All children start before the first wait, because waiting inside this loop would run them one
  // after another and test no concurrency.
  for (int i = 0; i < processes; ++i)
    children.push_back(std::make_unique<tc::test::Child>(
        std::vector<std::string>{TC_TEST_CHILD, "add-servers", dir.path().string(), std::to_string(each)}));
  // The child exits with 1 on an exception, so this tells a failed save apart from one that was
  // silently overwritten.
  for (auto& child : children) EXPECT_EQ(child->wait_exit_code(std::chrono::seconds(120)), 0);
  EXPECT_EQ(tc::load_servers(dir / "servers.txt").size(), static_cast<std::size_t>(processes * each));
}

TEST(ServersFileConcurrency, LockWaitsForAnotherProcess) {
  tc::test::TempDir dir;
  tc::test::ChildOptions options;
  // Both pipes carry the handshake: stdout reports that the lock is taken, and stdin keeps the
  // child holding it until the test closes the pipe.
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  tc::test::Child holder({TC_TEST_CHILD, "hold-lock", dir.path().string()}, options);
  std::string line;
  // Without this wait the thread below could take the lock before the child does, and the test
  // would prove nothing.
  ASSERT_TRUE(holder.read_line(line));
  ASSERT_EQ(line, "locked");
  EXPECT_TRUE(std::filesystem::exists(dir / "servers.lock"));

  std::atomic<bool> locked{false};
  // The lock call blocks, so it needs its own thread. The lock is dropped when the lambda returns.
  std::thread waiter([&] {
    const auto lock = tc::lock_server_settings(dir.path());
    locked = true;
  });
  // Still waiting while the other process holds the lock.
  EXPECT_FALSE(tc::test::wait_until([&] { return locked.load(); }, std::chrono::milliseconds(300)));
  // End of input ends the child's read loop, and leaving that scope releases its lock.
  holder.close_stdin();
  EXPECT_TRUE(tc::test::wait_until([&] { return locked.load(); }));
  // A failed EXPECT above still gets here, which matters because destroying a thread that was not
  // joined terminates the whole program.
  waiter.join();
  EXPECT_EQ(holder.wait_exit_code(), 0);
}

// True once some process waits for a lock on the file (a blocked request shows
// in /proc/locks with "->").
bool someone_waits_for(const std::filesystem::path& file) {
  struct stat st{};
  // While the lock file does not exist nobody can wait for it, so a polling caller just tries
  // again.
  if (::stat(file.c_str(), &st) != 0) return false;
  // A row in /proc/locks gives the file as major:minor:inode and then a space. The colon and the
  // space make the match whole: inode 12 matches neither 112 nor 123.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string row; std::getline(locks, row);)
    if (row.find("->") != std::string::npos && row.find(inode) != std::string::npos) return true;
  return false;
}

// The loader finds an old file with one server and has to wait for the lock to upgrade it.
// Meanwhile the test saves two servers. The loader must work from what is on disk once it has the
// lock, not from what it may have read before.
TEST(ServersFileConcurrency, UpgradeNeverOverwritesAConcurrentSave) {
  tc::test::TempDir dir;
  const auto path = dir / "servers.txt";
  const std::string a = "{11111111-1111-4111-8111-111111111111}";
  const std::string b = "{22222222-2222-4222-8222-222222222222}";
  std::ofstream(path) << "Tovel Cove servers 1\n\"" + a + "\" \"A\" \"h\" 22 \"u\" 1 \"\"\n";

  // This thread stands for another program in the middle of a save.
  auto lock = tc::lock_server_settings(dir.path());
  tc::test::ChildOptions options;
  options.pipe_stdout = true;
  tc::test::Child loader({TC_TEST_CHILD, "load", path.string()}, options);
  ASSERT_TRUE(tc::test::wait_until([&] { return someone_waits_for(dir / "servers.lock"); }))
      << "the upgrading load did not wait for the settings lock";
  // This happens while the loader is known to be waiting, so the file changes under an upgrade
  // already in progress.
  tc::write_servers(path, {server(a, "A", "h", "u", 22), server(b, "B", "h2", "u", 22)});
  // Assigning an empty lock releases the held one, and only then can the loader go on.
  lock = tc::ServerSettingsLock();

  std::string count;
  ASSERT_TRUE(loader.read_line(count));
  // A loader that kept its earlier reading would print 1.
  EXPECT_EQ(count, "2");
  EXPECT_EQ(loader.wait_exit_code(), 0);
  EXPECT_EQ(tc::load_servers(path).size(), 2u);
}

// `ssh -G` prints the options it would use and exits without connecting, so the hosts need not
// exist.
TEST(SshCommand, OpenSshReadsBackHostPortUserAndJumps) {
  tc::test::TempDir dir;
  // The apostrophe and the space check the quoting, since the command passes through a real shell.
  const auto key = dir / "it's key";
  std::ofstream(key) << "not a real key\n";
  ::chmod(key.c_str(), 0600);

  tc::Server target = server("{44444444-4444-4444-8444-444444444444}", "T", "target.example", "deploy", 2222);
  target.password = false;
  target.key_path = key.string();
  tc::Server inner = server("{11111111-1111-4111-8111-111111111111}", "I", "fe80::1", "first", 22);
  tc::Server outer = server("{22222222-2222-4222-8222-222222222222}", "O", "jump.example", "", 2022);
  // The gateways are nested: the target is reached through outer, and outer through inner.
  // ProxyJump lists hops in connection order, so inner comes first.
  outer.gateways = {inner};
  target.gateways = {outer};

  std::string command = tc::ssh_command(target);
  ASSERT_EQ(command.rfind("ssh ", 0), 0u);
  // `-F /dev/null` keeps the configuration of the user and the machine from changing the result.
  // The four characters replaced are the prefix asserted above.
  command.replace(0, 4, "ssh -G -F /dev/null ");
  const auto result = tc::test::run_command({"/bin/sh", "-c", command});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::map<std::string, std::vector<std::string>> options;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // Only the first space separates name and value, so the space in the key path survives.
    const auto space = line.find(' ');
    if (space != std::string::npos) options[line.substr(0, space)].push_back(line.substr(space + 1));
  }
  EXPECT_EQ(options["hostname"], std::vector<std::string>{"target.example"});
  EXPECT_EQ(options["port"], std::vector<std::string>{"2222"});
  EXPECT_EQ(options["user"], std::vector<std::string>{"deploy"});
  // Port 22 and the empty user are left out, and the IPv6 address gets brackets so that its colons
  // are not read as a port.
  EXPECT_EQ(options["proxyjump"], std::vector<std::string>{"first@[fe80::1],jump.example:2022"});
  EXPECT_EQ(options["identityfile"].at(0), key.string());
}

}  // namespace
