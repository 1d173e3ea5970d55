// The home application's files, fetched over HTTPS on this computer with
// our one HTTPS GET (certificates always checked, every file bounded in size
// and time); redirects are followed here, and only within the download host.
#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tc/home_release.hpp"
#include "tc/platform/https_get.hpp"

namespace tc {

namespace {

constexpr int redirect_limit = 5;

// Scheme, lower-cased host and port of an absolute URL; empty when unreadable.
std::string authority_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::string result;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string lower = host;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    result = std::string(scheme) + "://" + lower + ":" + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return result;
}

}  // namespace

std::string download_home_file(const HomeInstallSettings& settings, const std::string& file, std::uint64_t limit) {
  platform::HttpsGetRequest request;
  request.url = "https://" + settings.host + ":" + std::to_string(settings.port) + "/tovel-dunes/latest/" + file;
  request.max_bytes = limit;
  request.ca_file = settings.ca_file;
  const std::string home = authority_of(request.url);
  if (home.empty()) throw std::runtime_error("Could not request Tovel Dunes.");

  for (int redirects = 0;; ++redirects) {
    std::string body;
    const platform::HttpsGetResult result = platform::https_get(request, body);
    using Outcome = platform::HttpsGetOutcome;
    switch (result.outcome) {
      case Outcome::bad_url:
        throw std::runtime_error("Could not request Tovel Dunes.");
      case Outcome::too_large:
        throw std::runtime_error("Tovel Dunes download is too large.");
      case Outcome::connect_failed:
        throw std::runtime_error("Could not connect to " + settings.host + ".");
      case Outcome::tls_failed:
      case Outcome::timed_out:
      case Outcome::interrupted:
      case Outcome::cancelled:
      case Outcome::sink_failed:
        if (result.status == 0)
          throw std::runtime_error("Could not download Tovel Dunes. Check your internet connection and try again.");
        throw std::runtime_error("Tovel Dunes download was interrupted.");
      case Outcome::complete:
        break;
    }
    // A redirect within the download host is followed; anything else would
    // let another host choose what is installed.
    if (result.status >= 300 && result.status < 400 && !result.location.empty() &&
        authority_of(result.location) == home && redirects < redirect_limit) {
      request.url = result.location;
      continue;
    }
    if (result.status != 200)
      throw std::runtime_error("Tovel Dunes download failed (HTTP " + std::to_string(result.status) + ").");
    if (body.empty()) throw std::runtime_error("Tovel Dunes download is empty.");
    return body;
  }
}

}  // namespace tc
