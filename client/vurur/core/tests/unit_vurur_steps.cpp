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

TEST(ShareQrCode, MediumCorrectionOfTheLinkText) {
  // 45 bytes fit version 3 (29 modules) at level L, but need version 4 at level M.
  const auto code = tc::vurur::make_qr(std::string(45, 'a'));
  EXPECT_EQ(code.size, 33);
  ASSERT_EQ(code.dark.size(), 33u * 33u);
  EXPECT_TRUE(code.at(0, 0));  // the finder pattern's corner
  EXPECT_FALSE(code.at(7, 7));  // its separator
}

}  // namespace
