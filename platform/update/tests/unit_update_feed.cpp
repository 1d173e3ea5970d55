// The update feed, version order and the signature check of a download.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tc/platform/update_feed.hpp"
#include "signing_key.hpp"

namespace {

namespace update = tc::platform::update;

using tc::test::SigningKey;

// Checks the steps of an update decision one by one, without a server or dialog: reading the feed,
// ordering versions, choosing an item and verifying the signature of the bytes received. The tests
// share no state, and each passes its values straight to the function it checks.
TEST(UpdateFeed, ItemsAreReadAndIncompleteOnesLeftOut) {
  // One complete item and three faulty ones: no length, a length of "12x" that is not all digits,
  // and no version. Each is dropped alone without failing the feed, and the unknown element is
  // passed over.
  const auto items = update::parse_feed(R"(<?xml version="1.0"?>
<updates>
  <update version="0.1.11" os="linux" arch="x86_64" url="https://u.example/a.tar.gz" length="123" signature="c2ln">
    <notes>Faster &amp; safer.</notes>
  </update>
  <update version="0.1.12" os="linux" arch="x86_64" url="https://u.example/b.tar.gz" signature="c2ln"/>
  <update version="0.1.13" os="linux" arch="x86_64" url="https://u.example/c.tar.gz" length="12x" signature="c2ln"/>
  <update os="linux" arch="x86_64" url="https://u.example/d.tar.gz" length="5" signature="c2ln"/>
  <other/>
</updates>)");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].version, "0.1.11");
  EXPECT_EQ(items[0].url, "https://u.example/a.tar.gz");
  EXPECT_EQ(items[0].length, 123u);
  EXPECT_EQ(items[0].signature, "c2ln");
  EXPECT_EQ(items[0].notes, "Faster & safer.");

  // A document that is broken or has another root throws instead of giving an empty list, so a
  // damaged feed cannot pass for "no update".
  for (const char* bad : {"", "<updates>", "<feed></feed>", "not xml", "<updates><update></updates>"}) {
    try {
      update::parse_feed(bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "The update feed could not be read.") << bad;
    }
  }
}

TEST(UpdateFeed, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Parts compare as numbers, so 0.1.10 is above 0.1.9. A missing part counts as zero, making 1.2
  // equal to 1.2.0, and a suffix such as -beta1 sorts before the plain release.
  const Case cases[] = {
      {"0.1.10", "0.1.9", 1}, {"0.1.10", "0.1.10", 0}, {"1.2", "1.2.0", 0},      {"1.2.1", "1.2", 1},
      {"2.0-beta1", "2.0", -1}, {"2.0-beta2", "2.0-beta1", 1}, {"10.0", "9.99", 1}, {"0.1.9", "0.1.10", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // The swapped pair has to give the opposite sign, and equal versions 0 both ways.
    EXPECT_EQ(update::compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(UpdateFeed, NewestUpdateForThisSystem) {
  std::vector<update::FeedItem> items = {
      {"0.1.12", "linux", "x86_64", "u12", 1, "s", ""},
      {"0.1.14", "linux", "aarch64", "u14", 1, "s", ""},
      {"0.1.13", "linux", "x86_64", "u13", 1, "s", ""},
      {"0.1.9", "linux", "x86_64", "u9", 1, "s", ""},
      {"0.2.0", "windows", "x86_64", "w", 1, "s", ""},
  };
  // 0.1.14 and 0.2.0 are higher but for other systems. Of the matching items 0.1.13 beats 0.1.12,
  // wherever it stands in the list.
  EXPECT_EQ(update::newest_update(items, "0.1.10", "linux", "x86_64")->url, "u13");
  // The running version equals the newest match, and an equal version is no update.
  EXPECT_FALSE(update::newest_update(items, "0.1.13", "linux", "x86_64").has_value());
  EXPECT_EQ(update::newest_update(items, "0.1.10", "linux", "aarch64")->url, "u14");
}

TEST(UpdateFeed, OnlyTheKeysSignatureOfTheseBytesIsTrusted) {
  const SigningKey publisher;
  const SigningKey other;
  const std::string download = "#!/bin/sh\necho installing\n";
  const auto key = update::decode_public_key(publisher.public_base64);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(update::verify_signature(*key, publisher.sign(download), download));
  EXPECT_FALSE(update::verify_signature(*key, other.sign(download), download));
  // One added space is enough to make the signature fail.
  EXPECT_FALSE(update::verify_signature(*key, publisher.sign(download), download + " "));
  // A missing or malformed signature gives false, not an exception.
  EXPECT_FALSE(update::verify_signature(*key, "", download));
  EXPECT_FALSE(update::verify_signature(*key, "c2ln", download));

  // The third key keeps the right length but is shifted by one, so its padding is no longer at the
  // end. The last has the right length but no base64 characters.
  for (const std::string& bad : {std::string(), std::string("short"), publisher.public_base64.substr(1) + "A",
                                std::string(44, '*')})
    EXPECT_FALSE(update::decode_public_key(bad).has_value()) << bad;
}

}  // namespace
