// The HTTP relay between one browser connection and a web app on a named
// pipe of this PC (a Unix socket in the user's pipe folder), or the HTTP
// inside a CONNECT tunnel to a loopback app. Neither has an origin boundary
// of its own, so every request head that goes to the app is read strictly,
// its body framing followed to find the next head, and a request from a page
// that may only link to the app is refused with "Request Blocked". Bytes from
// the app go back to the browser unchanged on a second thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tc/secret.hpp"

namespace tc {

// Whether a page of this origin ("http://host[:port]", as sent or as taken
// from the start of a Referer) may use the app.
using OriginCheck = std::function<bool(std::string_view origin)>;

// One request head as a whole-request rule reads it: the method, every
// header field (name and value, blanks around the value removed) and whether
// it asks to switch protocols (an Upgrade field).
using HeaderFields = std::vector<std::pair<std::string_view, std::string_view>>;
using RequestCheck = std::function<bool(std::string_view method, const HeaderFields& fields, bool upgrade)>;

// The filter state of one connection.
struct PipeHttpFilter {
  enum State : std::int32_t {
    head = 0,
    body = 1,
    chunk_size = 2,
    chunk_data = 3,
    chunk_end = 4,
    trailer = 5,
    raw = 6,
    // An upgrade was asked for and its request is whole: the stream turns
    // raw once the app has switched protocols (101), and reads heads again if
    // it answered otherwise.
    upgrade_pending = 7,
  };

  // A refusal that closes the connection without an answer.
  static constexpr int unanswered = 1;

  // A proxy's own reading of each request head, after the framing checks and
  // before the rules: 0 with `out` set to the head the app gets (its lines
  // without the empty one that ends them), or the status of a refusal with
  // `out` set to the whole answer to send (empty: the refusal's usual page,
  // or none for `unanswered`).
  using HeadRewrite = std::function<int(std::string_view head, std::string& out)>;

  PipeHttpFilter() = default;
  PipeHttpFilter(const PipeHttpFilter&) = delete;
  PipeHttpFilter& operator=(const PipeHttpFilter&) = delete;
  ~PipeHttpFilter() { wipe(buffer); }

  std::int32_t state = head;
  std::uint64_t remaining = 0;  // body bytes (body) or chunk bytes (chunk_data) still to come
  // The request whose body is under way asked for an upgrade: its end leads
  // to upgrade_pending instead of the next head.
  bool upgrade_after_body = false;
  // Bytes not yet released to the pipe. Heads carry the proxy's credentials:
  // no copy of them is left behind when it grows, and it is wiped at the end.
  std::string buffer;
  std::size_t consumed = 0;     // checked bytes at the front, written by the previous call
  OriginCheck origin_check;     // null: no origin is allowed by name
  bool sniffed = false;
  bool sniff = false;       // a stream that does not start like HTTP passes raw
  bool permissive = false;  // a request with no usable origin and no Sec-Fetch-Site counts as allowed
  // When set, it alone decides whether a request passes (the origin check,
  // permissive and the pipe's rules are not used); a refusal is 403 with
  // blocked_page as its body (the pipe's page when null).
  RequestCheck request_check;
  const char* blocked_page = nullptr;
  // The page's host, when the app is addressed as localhost (pipe_app_host.hpp):
  // request heads and the app's answer heads are translated. Empty: unchanged.
  std::string page_host;
  HeadRewrite rewrite_head;  // null: heads go on as they came (translated for page_host)
  std::string refusal;       // the answer the rewrite gave with its refusal

  // Where accepted bytes go, and the relay's cancellation (an eventfd, or -1).
  int pipe = -1;
  int cancel = -1;
  // The status of the app's answer to an upgrade request, which the relay
  // reads from the app's stream: -1 none awaited, 0 awaited, else the status.
  // Null: no answer is ever seen, so nothing follows an upgrade request.
  std::atomic<int>* upgrade_answer = nullptr;

  // Checks the next block of browser bytes and writes every byte it accepts
  // to the pipe before it returns. 0 to go on, or the HTTP status of the
  // refusal (400, 403, 431, 500, a rewrite's own, or `unanswered`). Throws
  // the pipe's failures.
  int feed(const char* bytes, std::size_t length);

 private:
  // The state after a request's last byte.
  std::int32_t request_end() noexcept {
    if (!upgrade_after_body) return head;
    upgrade_after_body = false;
    return upgrade_pending;
  }
};

// The response that refuses a request with this status (a 403 with this
// page, or the pipe's when null); empty for `unanswered`.
std::string pipe_refusal_response(int status, const char* blocked_page = nullptr);

// Reads the app's side of a connection for the status of the answer to an
// upgrade request: the first final answer's status (a 1xx other than 101 is
// interim and skipped), or 0 while its head is not whole yet.
class UpgradeAnswerWatch {
 public:
  int feed(const char* bytes, std::size_t length);
  void reset() { held_.clear(); }

 private:
  std::string held_;
};

// Serves one browser connection to a pipe app: delivers `first` (the
// request head and any body bytes already read) through the filter, then
// relays both ways until either side ends. After an upgrade request the
// stream turns raw only once the app has answered 101. Silence ends it only where it
// means a stall: no byte either way for the browser socket's receive
// time-out (30 s when it has none) while the browser is within a request,
// or for 300 s on an upgraded connection; an answer that is awaited or
// still coming is bounded by the pipe's read limit alone, so a download, a
// long poll or an event stream is never cut for its length. A null filter
// passes every byte (as an upgraded connection).
// Closes neither descriptor. Throws a sentence when delivering `first` fails.
void relay_pipe_http(int browser, int pipe, const std::string& first, PipeHttpFilter* filter);

// One transfer on the pipe: waits at most 30 s for a write and 300 s for a
// read, or until `cancel` (an eventfd, or -1) is signalled. Returns the bytes
// moved; 0 is the end of the stream on a read. Throws "Named pipe I/O timed
// out.", "Named pipe I/O failed." or "Named pipe disconnected.".
std::uint32_t pipe_io(int pipe, void* buffer, std::uint32_t count, bool write, int cancel);

// Header helpers of the filter: a name equals a lower-case literal (ASCII
// letters without case); the elements of a comma-separated list, with `any`
// set when one equals `token` (without case) and `all` when every one does.
bool header_name_is(std::string_view name, std::string_view lower_literal) noexcept;
std::size_t list_has_token(std::string_view value, std::string_view token, bool& any, bool& all) noexcept;

}  // namespace tc
