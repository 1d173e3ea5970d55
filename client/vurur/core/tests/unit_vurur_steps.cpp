// The plain steps of the grant window: what an authorisation result means,
// which key files may be offered for copying, and the texts built from records.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "tc/test/process.hpp"
#include "tc/vurur_window.hpp"
#include "vurur_steps.hpp"

namespace {

using tc::vurur::authorization_error;

constexpr char kNotAuthorized[] =
    "The server could not authorize the key. Check your account's SSH configuration and permissions.";

TEST(AuthorizationResult, MarkerExitStatusAndErrorOutput) {
  struct Case {
    const char* what;
    tc::CommandResult result;
    std::string error;
    std::string expected;
  };
  const std::string long_error(9000, 'e');
  const Case cases[] = {
      {"marker among other output", {"added\ntovelcove-key-authorized\nbye\n", "", 0}, "", ""},
      {"exit 0 without the marker", {"added\n", "", 0}, "", "The server did not confirm key authorization."},
      {"exit 1 with error output", {"", "mkdir: denied\n", 1}, "", std::string(kNotAuthorized) + "\n\nmkdir: denied\n"},
      {"exit 1 with long error output cut", {"", long_error, 1}, "",
       std::string(kNotAuthorized) + "\n\n" + long_error.substr(0, 8192)},
      {"exit 1 without error output", {"tovelcove-key-authorized\n", "", 1}, "", kNotAuthorized},
      {"a transport failure passes unchanged", {"tovelcove-key-authorized", "", 0}, "The connection was lost.",
       "The connection was lost."},
  };
  for (const Case& c : cases) EXPECT_EQ(authorization_error(c.result, c.error), c.expected) << c.what;
}

TEST(ShareableKey, SizeBoundsAndArmour) {
  tc::test::TempDir folder;
  const std::string armour_end = "-----END OPENSSH PRIVATE KEY-----\n";
  const auto key_of_size = [&](std::size_t size) {
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(size - 36 - armour_end.size(), 'A') + armour_end;
  };
  struct Case {
    const char* what;
    std::string content;
    bool accepted;
  };
  const Case cases[] = {
      {"exactly 32768 bytes", key_of_size(32768), true},
      {"32769 bytes", key_of_size(32769), false},
      {"a PEM key", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n", true},
      {"no armour line", std::string(200, 'A'), false},
      {"an armour word without its hyphens", "-----BEGIN OPENSSH PRIVATE KEY\nAAAA\nEND PRIVATE KEY\n", false},
      {"shorter than 16 bytes", "PRIVATE KEY-----", true},
      {"15 bytes", "RIVATE KEY-----", false},
  };
  for (const Case& c : cases) {
    const auto path = folder / "key";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    if (c.accepted) {
      EXPECT_EQ(tc::vurur::read_shareable_key(path).str(), c.content) << c.what;
    } else {
      try {
        tc::vurur::read_shareable_key(path);
        ADD_FAILURE() << c.what << ": accepted";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "This private key cannot be shared.") << c.what;
      }
    }
  }
  EXPECT_THROW(tc::vurur::read_shareable_key(folder / "missing"), std::runtime_error);
}

TEST(RecordTexts, AddressesAndListItems) {
  EXPECT_EQ(tc::vurur::address_text("ann", "build.example", 22), "ann@build.example:22");
  EXPECT_EQ(tc::vurur::address_text("ann", "fd00::1", 2222), "ann@[fd00::1]:2222");
  tc::Server named;
  named.name = "Build box";
  named.host = "build.example";
  named.user = "ann";
  EXPECT_EQ(tc::vurur::server_item_text(named), "Build box \u2014 ann@build.example");
  named.name.clear();
  EXPECT_EQ(tc::vurur::server_item_text(named), "build.example \u2014 ann@build.example");
}

// Which saved server an offer reads like, if any.
TEST(RecordTexts, OfferThatReadsLikeASavedServer) {
  const auto server = [](std::string name, std::string host, std::string user) {
    tc::Server record;
    record.name = std::move(name);
    record.host = std::move(host);
    record.user = std::move(user);
    return record;
  };
  const std::vector<tc::Server> saved = {server("Build box", "build.example", "ann"),
                                         server("", "nas.lan", "root"), server("Media", "old.lan", "pi"),
                                         server("Media", "media.lan", "pi")};
  const auto warning = [](const std::string& label, const std::string& address, const std::string& what) {
    return "Warning: your saved server \u201c" + label + "\u201d (" + address + ") has the same " + what +
           ". Adding this one keeps both; it does not replace yours.";
  };
  const struct {
    const char* what;
    std::string name, host;
    std::string expected;
  } cases[] = {
      {"a new name and host", "Lab", "lab.example", ""},
      {"the name in another letter case", "BUILD BOX", "evil.example", warning("Build box", "ann@build.example:22", "name")},
      {"the host with a final dot", "Backup", "Build.Example.", warning("Build box", "ann@build.example:22", "host")},
      {"both", "Build box", "build.example", warning("Build box", "ann@build.example:22", "name and host")},
      {"an unnamed saved server's host as the name", "nas.lan", "x.example", warning("nas.lan", "root@nas.lan:22", "name")},
      {"unnamed offer, shown by its host", "", "nas.lan", warning("nas.lan", "root@nas.lan:22", "name and host")},
      {"the first of two on one count", "media", "new.lan", warning("Media", "pi@old.lan:22", "name")},
      {"one on both counts before one on one", "media", "media.lan", warning("Media", "pi@media.lan:22", "name and host")},
  };
  for (const auto& c : cases) EXPECT_EQ(tc::vurur::saved_server_warning(c.name, c.host, saved), c.expected) << c.what;
}

// An offer that only looks like a saved server: invisible characters, other
// spaces, compatibility forms and letters of other scripts do not hide it.
TEST(RecordTexts, OfferThatOnlyLooksLikeASavedServer) {
  tc::Server prod;
  prod.name = "Prod DB";
  prod.host = "db.example.com";
  prod.user = "ops";
  tc::Server modem;
  modem.name = "Modem";
  modem.host = "modem.lan";
  modem.user = "admin";
  const std::vector<tc::Server> saved = {prod, modem};
  const auto looks = [](const std::string& what, const char* verb = "looks") {
    return "Warning: your saved server \u201cProd DB\u201d (ops@db.example.com:22) has a " + what + " that " + verb +
           " the same. Adding this one keeps both; it does not replace yours.";
  };
  const struct {
    const char* what;
    std::string name, host;
    std::string expected;
  } cases[] = {
      {"a zero-width space", "Prod\u200b DB", "other.example", looks("name")},
      {"a no-break space", "Prod\u00a0DB", "other.example", looks("name")},
      {"a Cyrillic o", "Pr\u043ed DB", "other.example", looks("name")},
      {"a Cyrillic e in the host", "Backup", "db.\u0435xample.com", looks("host")},
      {"both", "Pr\u043ed DB", "db.\u0435xample.com", looks("name and host", "look")},
      {"a run of spaces", "Prod   DB", "other.example", looks("name")},
      {"a tab", "Prod\tDB", "other.example", looks("name")},
      {"full-width letters", "\uff30\uff52\uff4f\uff44 DB", "other.example", looks("name")},
      {"a soft hyphen in the host", "Backup", "db.ex\u00adample.com", looks("host")},
      {"a Greek capital rho", "\u03a1rod DB", "other.example", looks("name")},
      // Plain ASCII names that differ are told apart, whatever they resemble.
      {"another ASCII name", "Prod DB2", "other.example", ""},
      {"a digit for a letter", "Pr0d DB", "other.example", ""},
      {"without the space", "ProdDB", "other.example", ""},
      {"rn for m", "Modern", "modern.lan", ""},
      {"another ASCII host", "Backup", "db.examp1e.com", ""},
      // Other scripts as such are no warning.
      {"a Cyrillic name", "\u041f\u0440\u043e\u0434 DB", "other.example", ""},
      {"an accented letter", "Pr\u00f6d DB", "other.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tc::vurur::saved_server_warning(c.name, c.host, saved), c.expected) << c.what;
}

TEST(ShareQrCode, MediumCorrectionOfTheLinkText) {
  // 45 bytes fit version 3 (29 modules) at level L, but need version 4 at level M.
  const auto code = tc::vurur::make_qr(std::string(45, 'a'));
  EXPECT_EQ(code.size, 33);
  ASSERT_EQ(code.dark.size(), 33u * 33u);
  EXPECT_TRUE(code.at(0, 0));  // the finder pattern's corner
  EXPECT_FALSE(code.at(7, 7));  // its separator
}

}  // namespace
