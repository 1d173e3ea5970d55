// The relay exchange over libcurl. Each call makes its own easy and multi
// handles and drives them itself, so that cancel() can wake a blocked
// exchange at once (curl_multi_wakeup) and the time limits can follow the
// phase the exchange is in.
#include "tc/pairing/relay.hpp"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

#include "tc/url.hpp"

namespace tc::pairing {
namespace {

constexpr const char* kCannotStart = "Could not contact the pairing relay. Check your internet connection.";
constexpr const char* kExchangeFailed =
    "Could not contact the pairing relay. Check your internet connection and try again.";
constexpr const char* kTooLarge = "The pairing relay response is too large.";
constexpr const char* kExpired = "This request has expired. Create a new request to try again.";
constexpr const char* kCancelled = "Pairing cancelled.";
constexpr const char* kInvalidRelayUrl = "Invalid pairing relay URL.";

// Guards the origin and the path below, which are written together and read together, so a request
// on another thread never combines one relay's origin with another relay's file.
std::mutex ca_file_mutex;
std::string ca_file_origin;  // the one relay the file vouches for
std::filesystem::path ca_file_override;

// The CA file for a relay: the configured one for its own relay only; none
// (the system's trust store) for every other.
std::filesystem::path relay_ca_file(const Url& relay) {
  std::lock_guard guard(ca_file_mutex);
  // An empty origin means that no file is configured; without that test, the comparison alone
  // would decide.
  return !ca_file_origin.empty() && relay.origin == ca_file_origin ? ca_file_override : std::filesystem::path();
}

// The outcome of the single initialisation is kept in a static, so if it failed, later calls throw
// the same sentence instead of trying again.
void global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw std::runtime_error(kCannotStart);
}

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// Filled by collect() over as many calls as libcurl needs. The flag lets request() tell an
// oversized reply from other failed writes.
struct Reply {
  RelayBytes body;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* reply = static_cast<Reply*>(user);
  const std::size_t length = size * count;
  // Comparing with the room left avoids a sum that could wrap, and the body never grows past the
  // limit, so the subtraction cannot wrap either. With 10 bytes of room, a chunk of 10 is kept and
  // one of 11 is refused.
  if (length > kMaxRelayReply - reply->body.size()) {
    reply->too_large = true;
    return 0;  // aborts the transfer
  }
  reply->body.insert(reply->body.end(), data, data + length);
  return length;
}

// A token goes into a header line: anything that could end or bend the line
// is refused before it reaches the wire.
bool header_safe(std::string_view text) noexcept {
  // Refuses space, control characters, 0x7F and all bytes above it. Empty text passes, which lets
  // request() go ahead without a token.
  for (const unsigned char c : text)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

std::string url_host(const Url& url) {
  // An IPv6 address needs brackets, or its colons would run into the port: "::1" with port 443
  // becomes "[::1]:443" in the target.
  return url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
}

curl_off_t info_off(CURL* easy, CURLINFO what) {
  curl_off_t value = 0;
  // A value that cannot be read counts as 0, which Limits takes to mean that the phase has not
  // been reached.
  if (curl_easy_getinfo(easy, what, &value) != CURLE_OK) return 0;
  return value;
}

// Which limit applies now, from what the exchange has done so far: name
// resolution, then the connection (and its TLS handshake), then sending the
// request, then waiting for the reply, where the relay may hold a fetch open.
class Limits {
 public:
  Limits(bool tls, std::size_t body_size) : tls_(tls), body_size_(body_size) {}

  // Called on each turn of the transfer loop. libcurl reports when each phase ended as a time
  // since the start, and 0 until then, so the latest finished phase is looked for first and its
  // time is subtracted from the elapsed time. If the connection stood after 2 s and 5 s have
  // passed, the handshake has used 3 s.
  bool exceeded(CURL* easy) {
    using std::chrono::microseconds;
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - start_;
    const microseconds resolved{info_off(easy, CURLINFO_NAMELOOKUP_TIME_T)};
    const microseconds connected{info_off(easy, CURLINFO_CONNECT_TIME_T)};
    // Plain HTTP has no handshake, so the connection time stands in and the handshake phase is
    // skipped.
    const microseconds secured{tls_ ? info_off(easy, CURLINFO_APPCONNECT_TIME_T) : connected.count()};
    if (secured.count() == 0) {
      if (connected.count() > 0) return elapsed - connected > kSendLimit;  // TLS handshake
      if (resolved.count() > 0) return elapsed - resolved > kConnectLimit;
      return elapsed > kResolveLimit;
    }
    const curl_off_t progress = info_off(easy, CURLINFO_SIZE_UPLOAD_T) + info_off(easy, CURLINFO_SIZE_DOWNLOAD_T);
    long header_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
    const curl_off_t seen = progress + header_bytes;
    // The first turn after the connection is ready starts the idle clock, and any newly counted
    // byte restarts it. The limit therefore bounds silence, not the length of the whole exchange.
    if (!active_ || seen != seen_) {
      active_ = true;
      seen_ = seen;
      last_progress_ = now;
    }
    // With an empty body 0 < 0 is false, so a GET falls under kReceiveLimit at once. A 100-byte
    // POST stays under kSendLimit until all 100 bytes are counted as uploaded.
    const bool sending = info_off(easy, CURLINFO_SIZE_UPLOAD_T) < static_cast<curl_off_t>(body_size_);
    return now - last_progress_ > (sending ? kSendLimit : kReceiveLimit);
  }

 private:
  bool tls_;
  std::size_t body_size_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Has no meaning until active_ is set.
  std::chrono::steady_clock::time_point last_progress_{};
  curl_off_t seen_ = 0;
  bool active_ = false;
};

}  // namespace

void set_relay_ca_file(const std::string& relay_url, std::filesystem::path ca_file) {
  std::string origin;
  // Parsed before the lock and before any change, so a URL that throws leaves the earlier setting
  // in place. An empty file clears the setting without looking at the URL.
  if (!ca_file.empty()) origin = parse_url(relay_url).origin;
  std::lock_guard guard(ca_file_mutex);
  ca_file_origin = std::move(origin);
  ca_file_override = std::move(ca_file);
}

RelayClient::RelayClient(std::string relay_url) : relay_url_(std::move(relay_url)) {
  const Url url = parse_url(relay_url_);
  if (url.scheme == "http") {
    // Unencrypted HTTP is accepted for these two loopback spellings only.
    if (url.host != "127.0.0.1" && url.host != "localhost") throw std::runtime_error(kInvalidRelayUrl);
  } else if (url.scheme != "https") {
    throw std::runtime_error(kInvalidRelayUrl);
  }
  // request() builds its target from scheme, host, port and its own path, so a path given here
  // would be silently lost.
  if (url.path != "/") throw std::runtime_error(kInvalidRelayUrl);
}

RelayClient::~RelayClient() {
  // Cancelling comes first, or the join could wait out a long poll. The join must finish before
  // the members go, since the worker's body may still use them. The client must not be destroyed
  // on its own worker, because a thread cannot join itself.
  cancel();
  if (worker_.joinable()) worker_.join();
}

void RelayClient::start_worker(std::function<void()> body) {
  // A worker that has finished stays joinable until it is joined, so this also refuses a second
  // start after the first body has returned. Assigning over a joinable std::thread would end the
  // program.
  if (worker_.joinable()) throw std::logic_error("the relay client already has a worker");
  worker_ = std::thread(std::move(body));
}

void RelayClient::cancel() noexcept {
  // The flag is set before the mutex is taken. A request about to publish its handle either sees
  // the flag under that mutex or has its handle woken here, and a pause() that has just read false
  // is already waiting when the notification comes.
  cancelled_.store(true);
  std::lock_guard guard(mutex_);
  if (request_handle_) curl_multi_wakeup(static_cast<CURLM*>(request_handle_));
  woken_.notify_all();
}

bool RelayClient::pause(std::chrono::milliseconds duration) {
  std::unique_lock guard(mutex_);
  // True when the whole duration passed, false once cancelled, even if that happened before the
  // call. wait_for_message() ends its polling on false.
  return !woken_.wait_for(guard, duration, [this] { return cancelled_.load(); });
}

void RelayClient::release_request(void* handle) noexcept {
  std::lock_guard guard(mutex_);
  // Clears only the caller's own handle, so that one published by another request stays reachable
  // for cancel().
  if (request_handle_ == handle) request_handle_ = nullptr;
}

// Blocks until the exchange ends and throws for everything but a 2xx reply. status is written only
// on success; wait_for_message() uses it to tell 204, nothing there yet, from a message.
RelayBytes RelayClient::request(std::string_view method, const std::string& path, const std::string& token,
                                const RelayBytes& body, std::uint32_t& status) {
  if (cancelled_.load()) throw std::runtime_error(kCancelled);
  if (method != "GET" && method != "POST" && method != "DELETE")
    throw std::invalid_argument("unsupported relay method");
  if (path.empty() || path[0] != '/' || !header_safe(path) || !header_safe(token))
    throw std::runtime_error("The pairing message is invalid.");
  if (!body.empty() && method != "POST") throw std::invalid_argument("only a POST carries a body");

  const Url url = parse_url(relay_url_);
  const bool tls = url.scheme == "https";
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw std::runtime_error(kCannotStart);

  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (!longer) throw std::runtime_error(kExchangeFailed);
    // curl_slist_append returns the head of the list, which is the same pointer once the list has
    // an entry. Resetting without releasing first would free the list just extended. If appending
    // fails, headers still owns the old list.
    static_cast<void>(headers.release());
    headers.reset(longer);
  };
  add_header("Accept: application/octet-stream");
  add_header("Content-Type: application/octet-stream");
  if (!token.empty()) add_header("Authorization: Bearer " + token);
  add_header("Expect:");  // no 100-continue round trip for a posted message

  Reply reply;
  const std::string target = url.scheme + "://" + url_host(url) + ":" + std::to_string(url.port) + path;
  const std::filesystem::path ca_file = relay_ca_file(url);
  const std::string method_text(method);
  CURL* e = easy.get();
  // The chain stops at the first option libcurl refuses, and nothing is sent then. libcurl does
  // not copy the header list or the posted body, so both must outlive the transfer.
  bool options_ok =
      curl_easy_setopt(e, CURLOPT_URL, target.c_str()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&  // a 3xx is a status like any other
      curl_easy_setopt(e, CURLOPT_USERAGENT, "Tovel Cove/1.0") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      // A backstop for the phase limits below.
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>((kResolveLimit + kConnectLimit + kSendLimit).count())) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxRelayReply)) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply) == CURLE_OK;
  if (options_ok && !ca_file.empty()) options_ok = curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK;
  if (options_ok && method == "GET") options_ok = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  if (options_ok && method == "POST") {
    static const char empty[] = "";
    // The size is given because the body is binary and may hold zero bytes, at which libcurl would
    // otherwise stop counting. An empty body, as in create_pairing(), still needs a non-null
    // pointer, or libcurl would ask its read callback for the data.
    options_ok = curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                                  body.empty() ? empty : reinterpret_cast<const char*>(body.data())) == CURLE_OK;
  }
  if (options_ok && method == "DELETE")
    options_ok = curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_text.c_str()) == CURLE_OK;
  if (!options_ok) throw std::runtime_error(kExchangeFailed);

  {
    std::lock_guard guard(mutex_);
    // Checked again under the mutex, because cancel() may have run since the first check and found
    // no handle to wake.
    if (cancelled_.load()) throw std::runtime_error(kCancelled);
    request_handle_ = multi.get();
  }
  // From here the handle is known to cancel(); it is forgotten before it is freed.
  struct Release {
    RelayClient* client;
    void* handle;
    // Locals are destroyed in reverse order, so this runs before multi is freed, on exceptions
    // too. cancel() wakes the handle while holding the same mutex and so cannot touch a freed one.
    ~Release() { client->release_request(handle); }
  } release{this, multi.get()};

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) throw std::runtime_error(kExchangeFailed);
  Limits limits(tls, body.size());
  bool aborted = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      aborted = true;
      break;
    }
    // Tested before cancellation and the limits, so an exchange that has just finished keeps its
    // result.
    if (running == 0) break;
    if (cancelled_.load() || limits.exceeded(e)) {
      aborted = true;
      break;
    }
    // The wait ends early on traffic or a wakeup. The 200 ms cap makes sure the limits are tested
    // about five times a second even when nothing arrives.
    if (curl_multi_poll(multi.get(), nullptr, 0, 200, nullptr) != CURLM_OK) {
      aborted = true;
      break;
    }
  }
  // Starts as an error, so that a transfer without a completion message is not taken for a
  // success.
  CURLcode result = CURLE_RECV_ERROR;
  if (!aborted) {
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == e) result = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);

  // Tested first, because the abort from collect() also arrives as a failed transfer and would get
  // the general sentence. The second condition covers a size libcurl itself found to be over the
  // limit.
  if (reply.too_large || result == CURLE_FILESIZE_EXCEEDED) throw std::runtime_error(kTooLarge);
  if (aborted || result != CURLE_OK) throw std::runtime_error(kExchangeFailed);
  long code = 0;
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code <= 0)
    throw std::runtime_error(kExchangeFailed);
  if (code >= 200 && code <= 299) {
    status = static_cast<std::uint32_t>(code);
    return std::move(reply.body);
  }
  // Both codes are reported in the same words wait_for_message() uses when the link's own expiry
  // has passed.
  if (code == 404 || code == 410) throw std::runtime_error(kExpired);
  throw std::runtime_error("The pairing relay rejected the request (HTTP " + std::to_string(code) + ").");
}

}  // namespace tc::pairing
