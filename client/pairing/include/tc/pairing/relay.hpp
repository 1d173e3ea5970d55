#pragma once
// The client side of the pairing relay: an HTTPS service that keeps and
// forwards the sealed messages of one pairing between its two holders and
// never sees the link key. One synchronous exchange per call, with fixed
// headers, time limits and a reply cap, and a cancel that works from another
// thread.
//
// Relay API as the client uses it (id: the pairing's id):
//   POST   /v1/pairings                 no token   -> 2xx, the unsealed Created reply
//   POST   /v1/pairings/<id>/messages   own token  -> 2xx, body dropped
//   GET    /v1/pairings/<id>/messages   own token  -> 204 nothing yet, 2xx one envelope
//   DELETE /v1/pairings/<id>            own token  -> any reply
// A pairing that expired or was deleted answers 404 or 410.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tc::pairing {

using RelayBytes = std::vector<unsigned char>;

// Replies longer than this are refused: "The pairing relay response is too large."
inline constexpr std::size_t kMaxRelayReply = 65536;
// How long a device waits before it asks the relay again after a 204.
inline constexpr std::chrono::milliseconds kPollInterval{250};

// Time limits of one exchange.
inline constexpr std::chrono::milliseconds kResolveLimit{5000};
inline constexpr std::chrono::milliseconds kConnectLimit{5000};
inline constexpr std::chrono::milliseconds kSendLimit{5000};
// The relay may hold a fetch open while it waits for the other device.
inline constexpr std::chrono::milliseconds kReceiveLimit{70000};

// Certificates of relays are checked against the system's trust store. A test
// relay, or a private relay with its own CA, is trusted by naming that CA's
// PEM file here for that relay (process-wide); it applies to that relay's
// scheme, host and port only, and every other relay, the maker's included,
// keeps the system store. An empty file forgets it. Certificate and host
// checks stay on either way. Throws the URL parser's sentences.
void set_relay_ca_file(const std::string& relay_url, std::filesystem::path ca_file);

// The maker's pairing relay.
inline constexpr char kDefaultRelayUrl[] = "https://relay.tovelworks.com";

// The relay this device uses: kDefaultRelayUrl, unless a file
// "pairing-relay.txt" in the settings folder names another one (a private
// relay): its URL on the first line and, optionally, the PEM file of the CA
// that signed its certificate on the second, which is then trusted for that
// relay alone (set_relay_ca_file).
std::string configured_relay_url(const std::filesystem::path& settings_folder);

class RelayClient {
 public:
  // Accepts "https://" + host (and port), or "http://" for 127.0.0.1 and
  // localhost only (a local test relay), with no path beyond one "/".
  // Throws the URL parser's sentences or "Invalid pairing relay URL.".
  explicit RelayClient(std::string relay_url);
  // Cancels, then waits for the worker thread (if any). Must not run on the
  // worker thread itself.
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // One exchange: method "GET", "POST" or "DELETE"; path beginning with "/";
  // an empty token sends no Authorization header; an empty body sends none.
  // Returns the reply body and sets status for 200 to 299; otherwise throws
  // one of: "Pairing cancelled.",
  // "Could not contact the pairing relay. Check your internet connection.",
  // "Could not contact the pairing relay. Check your internet connection and try again.",
  // "The pairing relay response is too large.",
  // "This request has expired. Create a new request to try again." (404, 410),
  // "The pairing relay rejected the request (HTTP <status>).".
  // Blocks: never call it on a UI thread.
  RelayBytes request(std::string_view method, const std::string& path, const std::string& token,
                     const RelayBytes& body, std::uint32_t& status);

  // Aborts the exchange in flight and makes every later request throw
  // "Pairing cancelled.". Any thread, any number of times.
  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(); }

  // Waits for the given time, or less when the client is cancelled meanwhile;
  // false when cancelled.
  bool pause(std::chrono::milliseconds duration);

  const std::string& relay_url() const noexcept { return relay_url_; }

  // Runs the body on the client's own worker thread, which the destructor
  // joins after cancelling. At most one worker per client.
  void start_worker(std::function<void()> body);

 private:
  void release_request(void* handle) noexcept;

  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // guards request_handle_; pause() waits on it
  std::condition_variable woken_;
  void* request_handle_ = nullptr;  // the exchange in flight, null when none
  std::thread worker_;
  std::string relay_url_;
};

}  // namespace tc::pairing
