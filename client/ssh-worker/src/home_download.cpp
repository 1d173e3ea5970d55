// The home application's files, fetched over HTTPS on this computer. Only
// HTTPS, certificates always checked, redirects followed only within the
// download host, and every file bounded in size and time.
#include <stdexcept>
#include <string>

#include "tc/home_install.hpp"
#include "tc/platform/https_get.hpp"

namespace tc {

namespace {

constexpr int redirect_limit = 5;

}  // namespace

std::string download_home_file(const HomeInstallSettings& settings, const std::string& file, std::uint64_t limit) {
  std::string url = "https://" + settings.host + ":" + std::to_string(settings.port) + "/tovel-dunes/latest/" + file;
  const std::string home = platform::url_origin(url);
  if (home.empty()) throw std::runtime_error("Could not request Tovel Dunes.");

  for (int redirects = 0;; ++redirects) {
    platform::HttpsGetRequest request;
    request.url = url;
    request.max_bytes = limit;
    request.ca_file = settings.ca_file;
    std::string body;
    const platform::HttpsGetResult result = platform::https_get(request, body);
    using Outcome = platform::HttpsGetOutcome;
    if (result.outcome == Outcome::bad_url) throw std::runtime_error("Could not request Tovel Dunes.");
    if (result.outcome == Outcome::too_large) throw std::runtime_error("Tovel Dunes download is too large.");
    if (result.status == 0) {
      if (result.outcome == Outcome::connect_failed)
        throw std::runtime_error("Could not connect to " + settings.host + ".");
      throw std::runtime_error("Could not download Tovel Dunes. Check your internet connection and try again.");
    }
    if (result.status >= 300 && result.status < 400) {
      // A redirect within the download host is followed; anything else
      // would let another host choose what is installed.
      if (!result.location.empty() && platform::url_origin(result.location) == home && redirects < redirect_limit) {
        url = result.location;
        continue;
      }
      throw std::runtime_error("Tovel Dunes download failed (HTTP " + std::to_string(result.status) + ").");
    }
    if (result.status != 200)
      throw std::runtime_error("Tovel Dunes download failed (HTTP " + std::to_string(result.status) + ").");
    if (!result.ok()) throw std::runtime_error("Tovel Dunes download was interrupted.");
    if (body.empty()) throw std::runtime_error("Tovel Dunes download is empty.");
    return body;
  }
}

}  // namespace tc
