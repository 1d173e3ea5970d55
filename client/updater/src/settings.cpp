// The update settings the program uses: the build's. Only the updater built
// for the tests (TC_UPDATER_TEST_SEAM) lets its environment name a test
// feed, key and certificate authority; the installed program has no such
// door, and no file a user's program can write steers it either.
#include <cstdlib>

#include "updater.hpp"

namespace tc::updater {

UpdateSettings load_update_settings() {
  UpdateSettings settings = default_update_settings();
#if defined(TC_UPDATER_TEST_SEAM)
  const auto take = [](const char* name, std::string& value) {
    if (const char* given = std::getenv(name); given && *given) value = given;
  };
  take("TC_TEST_UPDATE_FEED", settings.feed_address);
  take("TC_TEST_UPDATE_KEY", settings.public_key);
  take("TC_TEST_UPDATE_CA", settings.ca_file);
#endif
  return settings;
}

}  // namespace tc::updater
