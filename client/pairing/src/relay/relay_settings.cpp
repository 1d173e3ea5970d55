// Which pairing relay this device talks to.
#include <fstream>

#include "tc/pairing/relay.hpp"
#include "tc/text.hpp"

namespace tc::pairing {

std::string configured_relay_url(const std::filesystem::path& settings_folder) {
  std::ifstream file(settings_folder / "pairing-relay.txt");
  std::string url, ca_file;
  if (!file || !std::getline(file, url)) return kDefaultRelayUrl;
  if (std::getline(file, ca_file) && !trim(ca_file).empty()) set_relay_ca_file(trim(ca_file));
  url = trim(url);
  return url.empty() ? std::string(kDefaultRelayUrl) : url;
}

}  // namespace tc::pairing
