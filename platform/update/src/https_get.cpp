// One GET over libcurl's multi interface, so that a cancel from another
// thread wakes the transfer at once (curl_multi_wakeup) instead of waiting
// for the next byte or time limit.
#include "tc/platform/https_get.hpp"

#include <curl/curl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

namespace tc::platform {

// Publishes the running transfer to its cancel object for as long as it runs.
class HttpsTransferScope {
 public:
  // Publishing under the mutex pairs with the order in https_get: the scope exists before the loop
  // first tests cancelled(). A cancel that comes before this point is found through the flag, and
  // a later one finds running_ and wakes the transfer. A null cancel makes the scope do nothing.
  HttpsTransferScope(HttpsCancel* cancel, CURLM* multi) : cancel_(cancel) {
    if (!cancel_) return;
    std::lock_guard guard(cancel_->mutex_);
    cancel_->running_ = multi;
  }
  // Taking the mutex waits for a cancel() that is using the multi handle. The scope must therefore
  // end before the handle is cleaned up, which the inner block in https_get ensures.
  ~HttpsTransferScope() {
    if (!cancel_) return;
    std::lock_guard guard(cancel_->mutex_);
    cancel_->running_ = nullptr;
  }
  HttpsTransferScope(const HttpsTransferScope&) = delete;
  HttpsTransferScope& operator=(const HttpsTransferScope&) = delete;

 private:
  HttpsCancel* cancel_;
};

// If eventfd fails, event_ is -1 and is skipped by cancel() and the destructor; the flag and the
// wake-up of a running transfer still work.
HttpsCancel::HttpsCancel() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HttpsCancel::~HttpsCancel() {
  if (event_ >= 0) ::close(event_);
}

void HttpsCancel::cancel() {
  std::lock_guard guard(mutex_);
  // Set before the wake-up so that the woken loop finds the flag. The lock is held throughout, so
  // the transfer cannot withdraw its handle between the test of running_ and its use.
  cancelled_ = true;
  if (running_) curl_multi_wakeup(static_cast<CURLM*>(running_));
  if (event_ >= 0) {
    const std::uint64_t one = 1;
    // The result may be ignored: nothing here reads the counter back, so after the first write the
    // descriptor stays readable even if a later write fails.
    [[maybe_unused]] const ssize_t written = ::write(event_, &one, sizeof one);
  }
}

bool HttpsCancel::cancelled() const {
  std::lock_guard guard(mutex_);
  return cancelled_;
}

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

bool global_init() {
  // The static runs the initialisation once, even with several threads arriving together. A
  // failure is remembered too, so every later transfer returns early.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result == CURLE_OK;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// Scheme, host (both lower-case) and port of an absolute address.
bool url_parts(const std::string& url, UrlParts& parts) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  // With no flags, libcurl refuses an address without a scheme instead of guessing one, so
  // "example.org/x" fails here.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  const bool read = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                    curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (read) parts = {lower(scheme), lower(host), port};
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return read;
}

// A Location value made absolute against the address it answered.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.empty()) return {};
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return location;
  char* absolute = nullptr;
  std::string result = location;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &absolute, 0) == CURLUE_OK) result = absolute;
  curl_free(absolute);
  return result;
}

// "https", "http" (loopback only, when allowed) or empty for a refused address.
std::string allowed_scheme(const std::string& url, bool allow_loopback_http) {
  UrlParts parts;
  if (!url_parts(url, parts)) return {};
  if (parts.scheme == "https") return parts.scheme;
  const bool loopback = parts.host == "127.0.0.1" || parts.host == "localhost" || parts.host == "[::1]";
  if (parts.scheme == "http" && allow_loopback_http && loopback) return parts.scheme;
  return {};
}

struct Transfer {
  // Borrowed from the caller of https_get, which outlasts the transfer.
  const HttpsSink* sink = nullptr;
  std::uint64_t limit = 0;
  long status = 0;  // of the answer whose headers came last
  std::string location;
  std::uint64_t bytes = 0;
  bool too_large = false;
  bool sink_failed = false;
  bool not_ok = false;  // a body of a status other than 200 began
};

// libcurl calls this once per header line, and the data is not null-terminated. Returning anything
// but the full length would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a 1xx): what an earlier one said no longer holds.
    transfer->location.clear();
    // The code is the three characters after the first space: in "HTTP/1.1 200 OK" the space is at
    // 8, so characters 9 to 11 give 200. "HTTP/2 404" works the same way.
    const auto space = line.find(' ');
    transfer->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && lower(std::string(line.substr(0, colon))) == "location") {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    transfer->location = std::string(value);
  }
  return length;
}

// Returning less than the given length makes libcurl stop with a write error. That code alone
// cannot tell why, so a flag is set first for https_get to read.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const std::size_t length = size * count;
  if (transfer->status != 200) {
    // Only a 200 has a body worth reading; the status says the rest.
    transfer->not_ok = true;
    return 0;
  }
  // Subtracting avoids the overflow that adding to bytes could cause, and bytes never exceeds
  // limit, so it cannot wrap. With a limit of 1000 and 900 received, a chunk of 100 passes; one of
  // 101 is refused whole, before the sink sees it.
  if (length > transfer->limit - transfer->bytes) {
    transfer->too_large = true;
    return 0;
  }
  if (!(*transfer->sink)(std::string_view(data, length))) {
    transfer->sink_failed = true;
    return 0;
  }
  // Counted only after the sink accepted the chunk, so a refused one is not in the total.
  transfer->bytes += length;
  return length;
}

// Includes CURLE_SSL_CACERT_BADFILE, so an unreadable ca_file is reported as tls_failed too.
bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

HttpsGetResult https_get(const HttpsGetRequest& request, const HttpsSink& sink, HttpsCancel* cancel) {
  HttpsGetResult result;
  const std::string scheme = allowed_scheme(request.url, request.allow_loopback_http);
  if (scheme.empty()) {
    result.outcome = HttpsGetOutcome::bad_url;
    return result;
  }
  // Here and at the other set-up failures below, the result keeps its defaults: interrupted, with
  // status 0.
  if (!global_init()) return result;
  if (cancel && cancel->cancelled()) {
    result.outcome = HttpsGetOutcome::cancelled;
    return result;
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return result;
  Transfer transfer;
  transfer.sink = &sink;
  // on_body enforces this for every length. CURLOPT_MAXFILESIZE_LARGE below only adds an early
  // stop when the size is announced, and libcurl takes 0 there as no limit, while on_body then
  // refuses the first byte.
  transfer.limit = request.max_bytes;
  CURL* e = easy.get();
  // The first refused option ends the set-up, so no transfer runs with a check or limit missing.
  // The low-speed pair means under 1 byte per second for stall_timeout; CURLOPT_NOSIGNAL keeps
  // libcurl from using signals, which matters with several threads.
  bool set = curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, scheme.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count())) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count())) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count())) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes)) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  if (set && !request.ca_file.empty()) set = curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file.c_str()) == CURLE_OK;
  if (!set || curl_multi_add_handle(multi.get(), e) != CURLM_OK) return result;

  CURLcode code = CURLE_OK;
  bool cancelled = false;
  {
    HttpsTransferScope scope(cancel, multi.get());
    for (bool done = false; !done;) {
      // Tested on every round. A cancel arriving between this test and the poll is not lost,
      // because curl_multi_wakeup makes the next poll return at once.
      if (cancel && cancel->cancelled()) {
        cancelled = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        // Stands for any failure of the multi interface; with no status or a 200 it ends as
        // interrupted below.
        code = CURLE_RECV_ERROR;
        break;
      }
      int left = 0;
      while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE) {
          code = message->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      // Woken at once by a cancel; the timeout only paces libcurl's own timers.
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        code = CURLE_RECV_ERROR;
        break;
      }
    }
  }
  // The handle must leave the multi handle before either is cleaned up. Its response code can
  // still be read afterwards.
  curl_multi_remove_handle(multi.get(), e);

  result.status = transfer.status;
  result.location = resolve_location(request.url, transfer.location);
  result.bytes = transfer.bytes;
  long answered = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answered);
  if (answered != 0) result.status = answered;

  // The first match wins, so the order matters. For a 404 with a body, on_body returns 0 and code
  // is a write error, yet the status test makes it complete. The size and sink flags come before
  // the tests of code because they too arrive as write errors.
  if (cancelled) {
    result.outcome = HttpsGetOutcome::cancelled;
  } else if (result.status != 0 && result.status != 200) {
    // A refusal or a redirect is an answer: the caller decides what it means.
    result.outcome = HttpsGetOutcome::complete;
  } else if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    result.outcome = HttpsGetOutcome::too_large;
  } else if (transfer.sink_failed) {
    result.outcome = HttpsGetOutcome::sink_failed;
  } else if (code == CURLE_OK && result.status == 200) {
    result.outcome = HttpsGetOutcome::complete;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    // The connection, stall and total limits all end in this one code.
    result.outcome = HttpsGetOutcome::timed_out;
  } else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY) {
    result.outcome = HttpsGetOutcome::connect_failed;
  } else if (is_tls_failure(code)) {
    result.outcome = HttpsGetOutcome::tls_failed;
  } else {
    // Also reached when a 200 breaks off mid-body: status is then 200, but ok() is false.
    result.outcome = HttpsGetOutcome::interrupted;
  }
  return result;
}

std::string url_origin(const std::string& url) {
  UrlParts parts;
  if (!url_parts(url, parts)) return {};
  return parts.scheme + "://" + parts.host + ":" + parts.port;
}

HttpsGetResult https_get(const HttpsGetRequest& request, std::string& body, HttpsCancel* cancel) {
  body.clear();
  const HttpsSink sink = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  HttpsGetResult result = https_get(request, sink, cancel);
  // Drops a partly received body, so the caller never sees a truncated one; result.bytes still
  // tells how much had arrived.
  if (!result.ok()) body.clear();
  return result;
}

// The descriptor stays the caller's and is not closed here. After a failure it may hold part of
// the body, so ok() must be checked before the content is used.
HttpsGetResult https_get_to_fd(const HttpsGetRequest& request, int fd, HttpsCancel* cancel) {
  const HttpsSink sink = [fd](std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      // The chunk is not empty here, so a write of 0 means no progress and would otherwise loop
      // forever.
      if (n <= 0) return false;
      // A write may take only part of the chunk; the loop goes on with the rest.
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  return https_get(request, sink, cancel);
}

}  // namespace tc::platform
