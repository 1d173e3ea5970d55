// The POSIX setup command run for real by sh on a private home folder, and
// the key it authorised logging in to a private sshd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tc/key_commands.hpp"
#include "tc/pairing/identity.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"

namespace {

using tc::test::CommandResult;
using tc::test::TempDir;

// Builds the setup command for a freshly made key and runs it with sh in temporary home folders.
// The fixture makes the key pair and the command once per test; each test then prepares a home,
// runs the command there and compares the output, exit code and resulting files. The cases cover a
// first and a repeated run, files that already have content, and symbolic links. One test goes on
// to log in through a private sshd with the matching private key.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat, so a link is reported as itself and not as its target. The result keeps the
// permission and special bits only, or is -1 when the path cannot be read.
int mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class PosixSetupCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // A real key, made as ssh-keygen makes it, with our comment.
    const CommandResult made = tc::test::run_command(
        {"/usr/bin/ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-C", std::string(tc::pairing::kIdentityComment),
         "-f", (keys_ / "id_ecdsa").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // ssh-keygen ends the file with a line feed. It has to go, because the accepted line has a
    // fixed length and the command adds its own line ending.
    line_ = read_file(keys_ / "id_ecdsa.pub");
    while (!line_.empty() && line_.back() == '\n') line_.pop_back();
    ASSERT_TRUE(tc::is_accepted_public_key_line(line_)) << line_;
    command_ = tc::key_setup_command_posix(line_);
  }
  // Replacing HOME for this one process keeps the command away from the real home folder.
  CommandResult run_in(const std::filesystem::path& home) {
    return tc::test::run_command({"/usr/bin/env", "HOME=" + home.string(), "sh", "-c", command_});
  }
  std::filesystem::path authorized(const std::filesystem::path& home) { return home / ".ssh" / "authorized_keys"; }

  TempDir keys_;
  std::string line_;
  std::string command_;
};

TEST_F(PosixSetupCommand, AddsOnceThenFindsItAndTheKeyLogsIn) {
  TempDir home;
  const CommandResult first = run_in(home.path());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "added\n");
  const CommandResult second = run_in(home.path());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "already-present\n");
  // Comparing the whole file shows that the second run added neither a copy nor a blank line.
  EXPECT_EQ(read_file(authorized(home.path())), line_ + "\n");
  EXPECT_EQ(mode_of(home / ".ssh"), 0700);
  EXPECT_EQ(mode_of(authorized(home.path())), 0600);

  TC_REQUIRE_SSHD();
  tc::test::SshServerOptions options;
  // Points sshd at the very file the command wrote, so the login proves that its content works.
  options.config = {"AuthorizedKeysFile " + authorized(home.path()).string()};
  tc::test::SshServer server(options);
  auto argv = server.ssh_argv("root", "echo signed-in");
  // Index 4 is the place of the identity file in the arguments ssh_argv returns; a change in their
  // order must be followed here.
  argv.at(4) = (keys_ / "id_ecdsa").string();
  const CommandResult login = tc::test::run_command(argv);
  EXPECT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(login.out, "signed-in\n");
}

TEST_F(PosixSetupCommand, ExistingFilesKeepTheirLinesWithoutBlankLinesOrCopies) {
  // Takes the line apart without its comment, so the cases can pair the same key with other
  // comments or options. A match must therefore rest on the type and data alone.
  std::istringstream fields(line_);
  std::string type, data;
  fields >> type >> data;
  struct Case {
    const char* what;
    std::string before;
    std::string out;
    // Empty means the file must stay byte for byte as it was before.
    std::string after;
  };
  const std::string other = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyOtherKeyOtherKeyOtherKeyOther0 bob";
  // With a last line lacking its line feed, the command must end that line first: "other" becomes
  // "other\nline\n", not two keys run together. An empty file gets no leading blank line.
  const Case cases[] = {
      {"the key with another comment", other + "\n" + type + " " + data + " ann@laptop\n", "already-present\n", ""},
      {"the key with options and a CR LF ending", "from=\"10.0.0.0/8\" " + type + " " + data + "\r\n",
       "already-present\n", ""},
      {"a last line without its line feed", other, "added\n", other + "\n" + line_ + "\n"},
      {"an empty file", "", "added\n", line_ + "\n"},
  };
  for (const Case& c : cases) {
    TempDir home;
    std::filesystem::create_directory(home / ".ssh");
    write_file(authorized(home.path()), c.before);
    const CommandResult result = run_in(home.path());
    EXPECT_EQ(result.exit_code, 0) << c.what << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.what;
    EXPECT_EQ(read_file(authorized(home.path())), c.after.empty() ? c.before : c.after) << c.what;
  }
}

// Covers a link at either level, the folder and the file. The checks on the target matter as much
// as the error: nothing may have been written through the link before the refusal.
TEST_F(PosixSetupCommand, LinkedFolderOrFileIsRefusedAndLeftAlone) {
  {
    TempDir home, elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), home / ".ssh");
    const CommandResult result = run_in(home.path());
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find("Refusing to change a linked path"), std::string::npos) << result.err;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  }
  {
    TempDir home, elsewhere;
    std::filesystem::create_directory(home / ".ssh");
    write_file(elsewhere / "keys", "kept\n");
    std::filesystem::create_symlink(elsewhere / "keys", authorized(home.path()));
    const CommandResult result = run_in(home.path());
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find("Refusing to change a linked path"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(elsewhere / "keys"), "kept\n");
  }
}

}  // namespace
