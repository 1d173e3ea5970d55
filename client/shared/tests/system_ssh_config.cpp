// Aliases resolved through the real `ssh -G` of the OpenSSH client.
#include <gtest/gtest.h>

#include <fstream>

#include "tc/settings.hpp"
#include "tc/ssh_config.hpp"
#include "tc/test/errors.hpp"
#include "tc/test/process.hpp"

namespace {

// Port 0 and the empty user hold no usable value, so the port and user a test sees afterwards must
// come from the SSH configuration.
tc::Server alias_record(const std::string& alias) {
  tc::Server server;
  server.name = alias;
  server.host = alias;
  server.port = 0;
  server.user = "";
  server.ssh_config = true;
  return server;
}

// Gives each test its own key and configuration file and points the lookup at them, so the user's
// own SSH configuration plays no part. The lookup setting outlives a test object, so it is set
// before each test and reset after it.
class SshConfigLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp and the test body does not run, but TearDown still does.
    if (!std::filesystem::exists("/usr/bin/ssh")) GTEST_SKIP() << "the OpenSSH client is not installed";
    std::ofstream(key_) << "key";
    // web jumps through a and then b, while loop1 and loop2 name each other. The stream is a
    // temporary, so the file is closed and complete at the end of this statement.
    std::ofstream(config_) << "Host web\n"
                              "  HostName 127.0.0.1\n"
                              "  User alice\n"
                              "  Port 2222\n"
                              "  IdentityFile " << key_.string() << "\n"
                              "  ProxyJump a,b\n"
                              "Host a\n"
                              "  HostName 10.0.0.1\n"
                              "  User bob\n"
                              "  IdentityFile " << key_.string() << "\n"
                              "Host b\n"
                              "  HostName 10.0.0.2\n"
                              "  User carol\n"
                              "  Port 2200\n"
                              "  IdentityFile " << key_.string() << "\n"
                              "Host loop1\n"
                              "  User u\n"
                              "  IdentityFile " << key_.string() << "\n"
                              "  ProxyJump loop2\n"
                              "Host loop2\n"
                              "  User u\n"
                              "  IdentityFile " << key_.string() << "\n"
                              "  ProxyJump loop1\n";
    tc::set_ssh_config_lookup({{}, config_});
  }
  // Without the reset, later tests in the same process would look for a configuration in a folder
  // that is gone.
  void TearDown() override { tc::set_ssh_config_lookup({}); }

  // Members are initialized in the order of declaration, and both paths below are built from this
  // folder, so it must stay first.
  tc::test::TempDir folder_;
  std::filesystem::path key_ = folder_ / "id_test";
  std::filesystem::path config_ = folder_ / "config";
};

// The gateways are aliases too: each is resolved to its own host, user and port, and they keep the
// order of the ProxyJump line.
TEST_F(SshConfigLookup, AliasWithTwoGateways) {
  const tc::Server resolved = tc::resolve_ssh_config(alias_record("web"));
  EXPECT_EQ(resolved.host, "127.0.0.1");
  EXPECT_EQ(resolved.port, 2222);
  EXPECT_EQ(resolved.user, "alice");
  EXPECT_EQ(resolved.key_path, key_.string());
  ASSERT_EQ(resolved.gateways.size(), 2u);
  EXPECT_EQ(resolved.gateways[0].host, "10.0.0.1");
  EXPECT_EQ(resolved.gateways[0].user, "bob");
  // The block for a has no Port line, so this is the SSH default.
  EXPECT_EQ(resolved.gateways[0].port, 22);
  EXPECT_EQ(resolved.gateways[1].host, "10.0.0.2");
  EXPECT_EQ(resolved.gateways[1].user, "carol");
  EXPECT_EQ(resolved.gateways[1].port, 2200);
  EXPECT_EQ(tc::ssh_config_host_aliases(), (std::vector<std::string>{"web", "a", "b", "loop1", "loop2"}));
}

TEST_F(SshConfigLookup, RefusedAliasesAndLoops) {
  // A hyphen is refused before anything runs: a program that cannot run would say otherwise.
  tc::set_ssh_config_lookup({folder_ / "no-such-ssh", config_});
  EXPECT_EQ(tc::test::error_of([] { tc::resolve_ssh_config(alias_record("-oProxyCommand=touch")); }),
            "An SSH host alias cannot start with '-'.");
  EXPECT_EQ(tc::test::error_of([] { tc::resolve_ssh_config(alias_record("web")); }),
            "Install the OpenSSH client (openssh-client) to use SSH config.");
  // The missing program has to be replaced first, or the loop check would get the installation
  // message instead.
  tc::set_ssh_config_lookup({{}, config_});
  // loop1 leads to loop2 and back to loop1, so following the jumps without a limit would never
  // end.
  EXPECT_EQ(tc::test::error_of([] { tc::resolve_ssh_config(alias_record("loop1")); }),
            "SSH configuration contains a cycle or exceeds 16 hops.");
  // A record without "Use SSH config" comes back as it is.
  tc::Server plain = alias_record("plain");
  plain.ssh_config = false;
  plain.user = "root";
  plain.port = 22;
  plain.password = true;
  const tc::Server same = tc::resolve_ssh_config(plain);
  EXPECT_EQ(same.host, "plain");
  EXPECT_EQ(same.id, plain.id);
}

TEST_F(SshConfigLookup, UnreadableConfigurationNamesTheExitCode) {
  // Opening the file again truncates what SetUp wrote, leaving just this broken block.
  std::ofstream(config_) << "Host web\n  NoSuchOption yes\n";
  const std::string error = tc::test::error_of([] { tc::resolve_ssh_config(alias_record("web")); });
  // 255 is the exit code ssh uses for its own errors. Only the start of the message is compared,
  // so the detail after the colon may differ between OpenSSH releases.
  EXPECT_EQ(error.rfind("OpenSSH could not read the configuration (exit 255): ", 0), 0u) << error;
}

}  // namespace
