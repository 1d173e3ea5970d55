// The shell form of the key authorization command, run by sh on a
// temporary home folder as the server's account would run it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tc/key_authorization.hpp"
#include "tc/test/process.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kKeyText = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAClrk9mmc8I5+ODrdJI3r9pK0yjQP6tgyRk7Ml0k21f";
const std::string kMarkerLine = "tovelcove-key-authorized\n";

// The key is passed with a comment, yet the tests expect the bare kKeyText in the file: the
// command drops the comment before it compares or writes.
tc::test::CommandResult run_as_account(const fs::path& home) {
  const std::string command = tc::key_authorization_command(kKeyText + " alice@laptop", false).command;
  // env sets HOME for the child alone, so the command works on the temporary folder and the test's
  // own environment stays as it was.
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
  // lstat does not follow links, so a link would report its own mode. The mask drops the file type
  // bits, and a missing path gives 0, which matches none of the expected modes.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

TEST(KeyAuthorizationShell, AppendsTheKeyOnceWithPrivateModes) {
  tc::test::TempDir home;
  const fs::path ssh = home / ".ssh";
  const fs::path keys = ssh / "authorized_keys";

  const tc::test::CommandResult first = run_as_account(home.path());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, kMarkerLine);
  // The command writes a line feed before the key even into a new file, so the key can never be
  // joined to an unfinished last line.
  EXPECT_EQ(read_file(keys), "\n" + kKeyText + "\n");
  EXPECT_EQ(mode_of(ssh), 0700u);
  EXPECT_EQ(mode_of(keys), 0600u);

  const tc::test::CommandResult second = run_as_account(home.path());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // The marker is printed although nothing was added, so it means that the key is present, not
  // that it was just written.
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
  // The leading line feed ends "ssh-rsa AAAAlast" here, and every earlier byte is kept.
  EXPECT_EQ(read_file(keys), before + "\n" + kKeyText + "\n");
  EXPECT_EQ(mode_of(ssh), 0700u);
  EXPECT_EQ(mode_of(keys), 0600u);
}

TEST(KeyAuthorizationShell, RefusesALinkedFolderOrFileAndChangesNothing) {
  for (const bool link_folder : {true, false}) {
    SCOPED_TRACE(link_folder ? "~/.ssh linked" : "~/.ssh/authorized_keys linked");
    tc::test::TempDir home;
    // The link's target lies outside the home folder, so a change made through the link would show
    // up here.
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
    // The marker must be absent from the whole output, since a caller takes it as success.
    EXPECT_EQ(result.out.find("tovelcove-key-authorized"), std::string::npos) << result.out;

    EXPECT_TRUE(fs::is_symlink(link_folder ? ssh : ssh / "authorized_keys"));
    if (link_folder) {
      EXPECT_TRUE(fs::is_empty(target));
      // chmod follows links, so 0700 here would mean that the command had changed the folder
      // behind the link.
      EXPECT_EQ(mode_of(target), 0755u);
    } else {
      EXPECT_EQ(read_file(target), "ssh-ed25519 AAAAother bob\n");
      EXPECT_EQ(mode_of(target), 0644u);
      // The real .ssh folder keeps its loose mode too, which shows that the file is tested for a
      // link before any mode is tightened.
      EXPECT_EQ(mode_of(ssh), 0755u);
    }
  }
}

}  // namespace
