// Pairing identities and key lines against OpenSSH's own ssh-keygen, and link
// texts under a locale whose decimal mark is a comma.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tc/pairing/identity.hpp"
#include "tc/pairing/links.hpp"
#include "tc/test/environment.hpp"
#include "tc/test/errors.hpp"
#include "tc/test/process.hpp"

namespace {

using tc::test::error_of;
using tc::test::run_command;

// A file that cannot be opened reads as an empty string rather than an error, so callers notice it
// through their own checks, such as the test for a closing line feed below.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_private(const std::filesystem::path& path, const std::string& text) {
  // The unnamed stream closes at the end of this statement, so the whole text is on disk before
  // the mode changes and ssh-keygen opens the file.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);  // ssh-keygen refuses readable private keys
}

// The field of ssh-keygen -l output that holds the fingerprint.
std::string keygen_fingerprint(const std::filesystem::path& file) {
  const tc::test::CommandResult listed = run_command({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", file.string()});
  // ASSERT macros need a void function, so a failure is only recorded here and the function goes
  // on to return whatever it could read.
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::istringstream fields(listed.out);
  std::string bits, fingerprint;
  // The listing puts the key size first, as in "256 SHA256:...", so the second word is the
  // fingerprint. With no output it stays empty.
  fields >> bits >> fingerprint;
  return fingerprint;
}

class PairingKeygen : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so machines without the tool report
    // a skip instead of a failure.
    if (!std::filesystem::exists("/usr/bin/ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
  }
  tc::test::TempDir dir;
};

TEST_F(PairingKeygen, OpenSshReadsTheIdentityAsWritten) {
  const tc::pairing::Identity identity = tc::pairing::create_identity();
  const auto key = dir / "identity";
  write_private(key, identity.private_key.str());

  // The public line ssh-keygen derives from the private key file is ours.
  const tc::test::CommandResult derived = run_command({"/usr/bin/ssh-keygen", "-y", "-f", key.string()});
  ASSERT_EQ(derived.exit_code, 0) << derived.err;
  // Whole lines are compared, so key type, key data and any comment must all agree. Only the line
  // feed that ssh-keygen prints has to be added.
  EXPECT_EQ(derived.out, identity.public_key + "\n");
  EXPECT_EQ(keygen_fingerprint(key), identity.fingerprint);
}

TEST_F(PairingKeygen, KeyLinesMadeByOpenSsh) {
  const struct {
    std::vector<std::string> type;
    bool accepted;
  } kinds[] = {
      {{"-t", "ecdsa", "-b", "256"}, true},
      {{"-t", "ed25519"}, true},
      {{"-t", "ecdsa", "-b", "384"}, false},
      {{"-t", "rsa", "-b", "2048"}, false},
  };
  int n = 0;
  for (const auto& kind : kinds) {
    // The counter gives each key a path of its own, key0 to key3, because ssh-keygen asks before
    // it overwrites an existing file.
    const auto key = dir / ("key" + std::to_string(n++));
    // Giving the passphrase with -N keeps ssh-keygen from prompting. The -C comment puts a third
    // field on the line, which the fingerprint code has to accept.
    std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-N", "", "-C", "ann@desk", "-f", key.string()};
    argv.insert(argv.end(), kind.type.begin(), kind.type.end());
    const tc::test::CommandResult made = run_command(argv);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::string line = read_file(key.string() + ".pub");
    // This guards the pop_back: it must remove a line feed, and the line must not be empty.
    ASSERT_TRUE(line.ends_with("\n"));
    line.pop_back();
    if (kind.accepted) {
      EXPECT_EQ(tc::pairing::public_key_fingerprint(line), keygen_fingerprint(key.string() + ".pub")) << line;
    } else {
      EXPECT_EQ(error_of([&] { tc::pairing::public_key_fingerprint(line); }), "The pairing message is invalid.")
          << line;
    }
  }
}

// A comma-decimal locale, compiled into the test's own folder.
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto folder = dir / "locales";
    std::filesystem::create_directories(folder);
    const tc::test::CommandResult made =
        run_command({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", (folder / "de_DE.UTF-8").string()});
    if (made.exit_code != 0) GTEST_SKIP() << "cannot build the de_DE locale (package locales): " << made.err;
    // setlocale looks in LOCPATH when it loads a locale, so the variable has to be set first.
    environment.set("LOCPATH", folder.string());
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "the de_DE locale does not load";
  }
  // The locale belongs to the whole process, so it is put back for later tests. TearDown also runs
  // after a skip in SetUp.
  void TearDown() override { std::setlocale(LC_ALL, "C"); }

  tc::test::TempDir dir;
  // Declared after dir and therefore destroyed before it, so the folder named by LOCPATH outlives
  // the override.
  tc::test::EnvironmentOverride environment;
};

TEST_F(CommaLocale, LinksRoundTrip) {
  char printed[32];
  std::snprintf(printed, sizeof printed, "%.1f", 1.5);
  ASSERT_STREQ(printed, "1,5") << "the locale is not in force";

  tc::pairing::Link link;
  link.id = "AbCdEfGhIjKlMnOpQrStUv-_";
  link.relay = "https://relay.example:8443/";
  link.token = std::string(40, 't');
  // Milliseconds here, but the link prints seconds with six decimals: 1700000000123 becomes
  // 1700000000.123000.
  link.expires = 1700000000123;
  link.key = tc::pairing::random_bytes(32);
  const std::string text = tc::pairing::format_link(link);
  EXPECT_NE(text.find("&expires=1700000000.123000#"), std::string::npos) << text;
  // The second argument is the current time, 123 ms before the expiry, so the link still counts as
  // valid.
  const tc::pairing::Link back = tc::pairing::parse_link(text, 1700000000000);
  EXPECT_EQ(back.expires, link.expires);
  EXPECT_EQ(back.relay, link.relay);
  EXPECT_EQ(back.key, link.key);
  // The comma form is no number in a link, whatever the locale says.
  std::string comma = text;
  // Swaps eight characters for eight, from the last digit of the seconds onward. If the text were
  // not found, replace would throw on the npos position.
  comma.replace(comma.find("0.123000"), 8, "0,123000");
  EXPECT_EQ(error_of([&] { tc::pairing::parse_link(comma, 1700000000000); }), "The pairing message is invalid.");
}

}  // namespace
