// Folders whose listing fails. readdir ends a listing and reports a failure
// the same way (NULL), so a reader that does not look at errno takes a folder
// it cannot list for an empty one. The C library's readdir is stood in for
// here (the link wraps it) so that a listing fails on demand, as a 32-bit
// C library's does with EOVERFLOW on file systems with 64-bit offsets.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tc/test/process.hpp"

extern "C" {
#include "helper.h"
#include "tovelssh/endpoint_records.h"

struct dirent* __real_readdir(DIR* listing);
struct dirent64* __real_readdir64(DIR* listing);
struct dirent* __wrap_readdir(DIR* listing);
struct dirent64* __wrap_readdir64(DIR* listing);
}

namespace {

// Entries handed out before the listing fails; negative: it never fails.
int entries_before_failure = -1;

bool listing_fails_now() {
  if (entries_before_failure < 0) return false;
  if (entries_before_failure == 0) {
    errno = EOVERFLOW;
    return true;
  }
  --entries_before_failure;
  return false;
}

}  // namespace

extern "C" struct dirent* __wrap_readdir(DIR* listing) {
  return listing_fails_now() ? nullptr : __real_readdir(listing);
}

extern "C" struct dirent64* __wrap_readdir64(DIR* listing) {
  return listing_fails_now() ? nullptr : __real_readdir64(listing);
}

namespace {

// A 1x1 PNG.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
    0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
    0x0d, 0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// HOME and XDG_CONFIG_HOME point into a private folder for one test.
class HelperListing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::filesystem::exists("/etc/tovelssh/endpoints.d"))
      GTEST_SKIP() << "this machine has system registrations";
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* value = ::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    std::filesystem::create_directories(config() / "tovelssh");
  }
  void TearDown() override {
    entries_before_failure = -1;
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  std::filesystem::path config() const { return dir_.path() / "config"; }

  tc::test::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HelperListing, RegistrationsThatCannotBeListedAreUnavailable) {
  const auto folder = config() / "tovelssh" / "endpoints.d";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  for (const char* name : {"a", "b"}) {
    std::ofstream(folder / name) << "tovelssh-endpoints-v2\nunix /srv/" << name << ".sock\nApp\nServes the app\n";
    ::chmod((folder / name).c_str(), 0600);
  }
  uint8_t* bytes = nullptr;
  size_t length = 0;
  ASSERT_TRUE(tovelsshpriv_endpoint_names_read_snapshot(&bytes, &length));
  EXPECT_GT(length, 0u);
  std::free(bytes);

  // Failing at once, and after a few entries: never an empty or shorter snapshot.
  for (const int before : {0, 1, 3}) {
    entries_before_failure = before;
    bytes = nullptr;
    EXPECT_FALSE(tovelsshpriv_endpoint_names_read_snapshot(&bytes, &length)) << before;
    EXPECT_EQ(bytes, nullptr);
    std::free(bytes);
    entries_before_failure = -1;
  }
}

TEST_F(HelperListing, IconCacheThatCannotBeListedStoresNothing) {
  ASSERT_TRUE(tovelssh_endpoint_icon_is_valid(kPng, sizeof kPng));
  const std::string address = "/srv/app.sock";
  char message[HELPER_MESSAGE_SIZE] = "";

  // Eviction has to count the cache before a new icon goes in.
  entries_before_failure = 0;
  EXPECT_FALSE(tovelssh_endpoint_icon_store_local("unix", address.c_str(), address.size(), 0, kPng,
                                                  sizeof kPng, message));
  entries_before_failure = -1;
  EXPECT_STREQ(message, "Could not evict old endpoint icons.");
  // Nothing stored, and no temporary file left behind.
  EXPECT_TRUE(std::filesystem::is_empty(config() / "tovelssh" / "endpoint-icons"));

  ASSERT_TRUE(tovelssh_endpoint_icon_store_local("unix", address.c_str(), address.size(), 0, kPng,
                                                 sizeof kPng, message))
      << message;
  uint8_t* icon = nullptr;
  size_t length = 0;
  ASSERT_TRUE(tovelssh_endpoint_icon_read_local("unix", address.c_str(), address.size(), 0, &icon, &length,
                                                message));
  EXPECT_EQ(length, sizeof kPng);
  std::free(icon);
}

}  // namespace
