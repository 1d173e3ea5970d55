// Which pairing relay this device talks to.
#include <fstream>

#include "tc/pairing/relay.hpp"
#include "tc/text.hpp"
#include "tc/url.hpp"

namespace tc::pairing {

std::string configured_relay_url(const std::filesystem::path& settings_folder) {
  std::ifstream file(settings_folder / "pairing-relay.txt");
  std::string url, ca_file;
  if (!file || !std::getline(file, url)) return kDefaultRelayUrl;
  url = trim(url);
  if (url.empty()) return kDefaultRelayUrl;
  // The CA vouches for the relay named beside it, never for the maker's.
  if (std::getline(file, ca_file) && !trim(ca_file).empty()) {
    try {
      if (parse_url(url).origin != parse_url(kDefaultRelayUrl).origin) set_relay_ca_file(url, trim(ca_file));
    } catch (const std::exception&) {
      // An unusable URL fails with its own sentence when the client is made.
    }
  }
  return url;
}

}  // namespace tc::pairing
