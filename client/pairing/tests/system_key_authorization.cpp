// The shell form of the key authorization command, run by sh on a
// temporary home folder as the server's account would run it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tc/key_authorization.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kKeyText = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAClrk9mmc8I5+ODrdJI3r9pK0yjQP6tgyRk7Ml0k21f";
const std::string kMarkerLine = "tovelcove-key-authorized\n";

tc::test::CommandResult run_as_account(const fs::path& home) {
  const std::string command = tc::key_authorization_command(kKeyText + " alice@laptop", false).command;
  return tc::test::run_command({"/usr/bin/env", "HOME=" + home.string(), "/bin/sh", "-c", command});
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

TEST(KeyAuthorizationShell, AppendsTheKeyOnceWithPrivateModes) {
  tc::test::TempDir home;
  const fs::path ssh = home / ".ssh";
  const fs::path keys = ssh / "authorized_keys";

  const tc::test::CommandResult first = run_as_account(home.path());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, kMarkerLine);
  EXPECT_EQ(read_file(keys), "\n" + kKeyText + "\n");
  EXPECT_EQ(mode_of(ssh), 0700u);
  EXPECT_EQ(mode_of(keys), 0600u);

  const tc::test::CommandResult second = run_as_account(home.path());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, kMarkerLine);
  EXPECT_EQ(read_file(keys), "\n" + kKeyText + "\n");
}

TEST(KeyAuthorizationShell, KeepsOtherKeysAndTightensLooseModes) {
  tc::test::TempDir home;
  const fs::path ssh = home / ".ssh";
  const fs::path keys = ssh / "authorized_keys";
  fs::create_directory(ssh);
  // Another key, this key with a comment (not an exact line, so it is added),
  // and a last line without its line feed.
  const std::string before = "ssh-ed25519 AAAAother bob\n" + kKeyText + " alice@laptop\nssh-rsa AAAAlast";
  write_file(keys, before);
  ::chmod(ssh.c_str(), 0755);
  ::chmod(keys.c_str(), 0644);

  const tc::test::CommandResult result = run_as_account(home.path());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, kMarkerLine);
  EXPECT_EQ(read_file(keys), before + "\n" + kKeyText + "\n");
  EXPECT_EQ(mode_of(ssh), 0700u);
  EXPECT_EQ(mode_of(keys), 0600u);
}

TEST(KeyAuthorizationShell, RefusesALinkedFolderOrFileAndChangesNothing) {
  for (const bool link_folder : {true, false}) {
    SCOPED_TRACE(link_folder ? "~/.ssh linked" : "~/.ssh/authorized_keys linked");
    tc::test::TempDir home;
    tc::test::TempDir elsewhere;
    const fs::path ssh = home / ".ssh";
    const fs::path target = elsewhere / "target";
    if (link_folder) {
      fs::create_directory(target);
      ::chmod(target.c_str(), 0755);
      fs::create_directory_symlink(target, ssh);
    } else {
      fs::create_directory(ssh);
      ::chmod(ssh.c_str(), 0755);
      write_file(target, "ssh-ed25519 AAAAother bob\n");
      ::chmod(target.c_str(), 0644);
      fs::create_symlink(target, ssh / "authorized_keys");
    }

    const tc::test::CommandResult result = run_as_account(home.path());
    EXPECT_EQ(result.exit_code, 1) << result.err;  // the failed link test, not a missing shell
    EXPECT_EQ(result.out.find("tovelcove-key-authorized"), std::string::npos) << result.out;

    EXPECT_TRUE(fs::is_symlink(link_folder ? ssh : ssh / "authorized_keys"));
    if (link_folder) {
      EXPECT_TRUE(fs::is_empty(target));
      EXPECT_EQ(mode_of(target), 0755u);
    } else {
      EXPECT_EQ(read_file(target), "ssh-ed25519 AAAAother bob\n");
      EXPECT_EQ(mode_of(target), 0644u);
      EXPECT_EQ(mode_of(ssh), 0755u);
    }
  }
}

// Through sshd and the account's own login shell; the key it adds then logs in.
TEST(KeyAuthorizationShell, AddsAKeyThatLogsInThroughARealServer) {
  TC_REQUIRE_SSHD();
  if (!tc::test::have_test_users()) GTEST_SKIP() << "no test users";
  const std::string user = tc::test::test_user(2).name;
  const passwd* account = ::getpwnam(user.c_str());
  ASSERT_NE(account, nullptr);

  // The account's keys are read from a home folder of the test's (sshd takes
  // the first file that lets the key in), beside the fixture's own key.
  tc::test::TempDir base;
  const fs::path home = base / "home";
  fs::create_directories(base / "keys");
  fs::create_directory(home);
  ::chmod(base.path().c_str(), 0755);
  ASSERT_EQ(::chown(home.c_str(), account->pw_uid, account->pw_gid), 0);
  tc::test::SshServerOptions options;
  options.config = {"AuthorizedKeysFile " + (base / "keys").string() + "/%u " + home.string() +
                    "/.ssh/authorized_keys"};
  tc::test::SshServer server(options);
  write_file(base / "keys" / user, server.client_public_key() + "\n");

  const fs::path new_key = base / "new_key";
  ASSERT_EQ(tc::test::run_command({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "other device",
                                   "-f", new_key.string()})
                .exit_code,
            0);
  std::string key_line = read_file(new_key.string() + ".pub");
  key_line.erase(key_line.find_last_not_of('\n') + 1);
  const std::string command = tc::key_authorization_command(key_line, false).command;
  const std::string key_text = key_line.substr(0, key_line.rfind(" other device"));

  std::vector<std::string> login = server.ssh_argv(user, "echo signed in");
  *std::find(login.begin(), login.end(), server.client_key().string()) = new_key.string();
  login.insert(login.end() - 2, {"-o", "IdentitiesOnly=yes"});
  ASSERT_NE(tc::test::run_command(login).exit_code, 0) << "the new key is not let in yet";

  for (int run = 0; run < 2; ++run) {
    const tc::test::CommandResult result = server.ssh(user, "HOME='" + home.string() + "' " + command);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, kMarkerLine);
  }
  EXPECT_EQ(read_file(home / ".ssh" / "authorized_keys"), "\n" + key_text + "\n");
  const tc::test::CommandResult signed_in = tc::test::run_command(login);
  EXPECT_EQ(signed_in.exit_code, 0) << signed_in.err;
  EXPECT_EQ(signed_in.out, "signed in\n");
}

}  // namespace
