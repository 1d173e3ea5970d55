#pragma once
// One HTTPS GET with the limits every download of ours needs: HTTPS only,
// certificates always checked, no redirect followed (a 3xx is a status the
// caller sees, with its Location), a byte cap that holds with or without a
// Content-Length, time limits per phase, and a cancel that works from any
// thread. The body of a 200 answer goes to a sink; any other status ends the
// transfer once its headers are in.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tc::platform {

struct HttpsGetRequest {
  std::string url;
  // More body bytes than this end the transfer as too_large.
  std::uint64_t max_bytes = 0;
  // Certificate authorities to trust; empty: the system's.
  std::string ca_file;
  // Name resolution, connection and TLS handshake together.
  std::chrono::milliseconds connect_timeout{30000};
  // The longest time without a byte once connected.
  std::chrono::seconds stall_timeout{60};
  // The whole transfer; zero: no limit beyond the two above.
  std::chrono::milliseconds total_timeout{0};
  std::string user_agent = "Tovel Cove";
  // Plain http to 127.0.0.1 or localhost (test servers only).
  bool allow_loopback_http = false;
};

enum class HttpsGetOutcome {
  complete,        // an answer arrived; see status
  bad_url,         // not an https address (or refused plain http)
  connect_failed,  // name resolution or connection failed
  tls_failed,      // handshake or certificate check failed
  timed_out,
  too_large,
  cancelled,
  interrupted,     // the connection broke off mid-answer
  sink_failed,     // the sink refused a chunk
};

struct HttpsGetResult {
  HttpsGetOutcome outcome = HttpsGetOutcome::interrupted;
  long status = 0;            // 0 when no answer arrived
  std::string location;       // the answer's Location, made absolute; empty when none
  std::uint64_t bytes = 0;    // body bytes handed to the sink
  bool ok() const noexcept { return outcome == HttpsGetOutcome::complete && status == 200; }
};

// Lets another thread end a transfer. One object may serve several
// transfers one after another; once cancelled it stays cancelled.
class HttpsCancel {
 public:
  HttpsCancel();
  ~HttpsCancel();
  HttpsCancel(const HttpsCancel&) = delete;
  HttpsCancel& operator=(const HttpsCancel&) = delete;

  void cancel();
  bool cancelled() const;
  // Turns readable once cancelled, so that other waits (a package run's,
  // say) end with the transfers; -1 when none could be made.
  int descriptor() const noexcept { return event_; }

 private:
  friend class HttpsTransferScope;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  void* running_ = nullptr;  // the transfer to wake, while one runs
  int event_ = -1;
};

// Receives the body in order; returning false ends the transfer (sink_failed).
using HttpsSink = std::function<bool(std::string_view chunk)>;

HttpsGetResult https_get(const HttpsGetRequest& request, const HttpsSink& sink, HttpsCancel* cancel = nullptr);
// The body into a string (cleared first; left empty unless the answer is a 200).
HttpsGetResult https_get(const HttpsGetRequest& request, std::string& body, HttpsCancel* cancel = nullptr);
// The body written to a descriptor at its current offset, every byte or fail.
HttpsGetResult https_get_to_fd(const HttpsGetRequest& request, int fd, HttpsCancel* cancel = nullptr);

// "scheme://host:port" of an absolute address (lower-case scheme and host,
// the scheme's port when none is given); empty when it cannot be read. Two
// addresses with the same origin are on the same server.
std::string url_origin(const std::string& url);

}  // namespace tc::platform
