// The home application's files, fetched over HTTPS on this computer. Only
// HTTPS, certificates always checked, redirects followed only within the
// download host, and every file bounded in size and time.
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tc/home_release.hpp"

namespace tc {

namespace {

constexpr int redirect_limit = 5;

struct Transfer {
  std::string body;
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  CURL* handle = nullptr;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  // Only a 200 answer has a body worth keeping. A redirect's body is read
  // past (its target is known only once the answer is complete); any other
  // status ends the transfer and decides the message.
  const bool redirect = status >= 300 && status < 400;
  if (!redirect && status != 200) return 0;
  // Either way no more than the limit is read.
  if (length > transfer->limit - transfer->received) {
    transfer->too_large = true;
    return 0;
  }
  transfer->received += length;
  if (!redirect) transfer->body.append(data, length);
  return length;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Host and port of an absolute URL, lower-cased host; empty when unreadable.
std::string authority_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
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
  global_init();
  std::string url = "https://" + settings.host + ":" + std::to_string(settings.port) + "/tovel-dunes/latest/" + file;
  const std::string home = authority_of(url);
  if (home.empty()) throw std::runtime_error("Could not request Tovel Dunes.");

  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("Could not download Tovel Dunes.");
    Transfer transfer;
    transfer.limit = limit;
    transfer.handle = curl.get();
    CURL* handle = curl.get();
    bool set = curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_USERAGENT, "Tovel Cove") == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               // Name resolution and connection, then no more than a minute
               // without a byte either way.
               curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 30000L) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit)) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (set && !settings.ca_file.empty()) set = curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_file.c_str()) == CURLE_OK;
    if (!set) throw std::runtime_error("Could not request Tovel Dunes.");

    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED) throw std::runtime_error("Tovel Dunes download is too large.");
    if (status == 0) {
      if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_CONNECT)
        throw std::runtime_error("Could not connect to " + settings.host + ".");
      throw std::runtime_error("Could not download Tovel Dunes. Check your internet connection and try again.");
    }
    if (status >= 300 && status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
      // A redirect within the download host is followed; anything else
      // would let another host choose what is installed.
      if (location != nullptr && authority_of(location) == home && redirects < redirect_limit) {
        url = location;
        continue;
      }
      throw std::runtime_error("Tovel Dunes download failed (HTTP " + std::to_string(status) + ").");
    }
    if (status != 200) throw std::runtime_error("Tovel Dunes download failed (HTTP " + std::to_string(status) + ").");
    if (result != CURLE_OK) throw std::runtime_error("Tovel Dunes download was interrupted.");
    if (transfer.body.empty()) throw std::runtime_error("Tovel Dunes download is empty.");
    return std::move(transfer.body);
  }
}

}  // namespace tc
