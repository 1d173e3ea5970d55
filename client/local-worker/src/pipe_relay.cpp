/*
 * Relays HTTP between a browser socket and an app's pipe and checks requests on the way.
 * relay_pipe_http reads the browser on the caller's thread, where PipeHttpFilter::feed follows the
 * framing as a state machine and has check_head judge each head; a second thread carries answers
 * back. The threads share an eventfd that ends waits on the pipe, the time of last activity, and
 * upgrade_answer, which tells the filter whether a protocol switch was accepted. A refusal is sent
 * only when no pump thread is running, so the two never write to the browser at once.
 */
#include "tc/pipe_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tc/pipe_app_host.hpp"
#include "tc/secret.hpp"
#include "tc/unique_fd.hpp"

namespace tc {
namespace {

// Counts the closing blank line too, so a request head of exactly 65536 bytes with it still
// passes.
constexpr std::size_t head_limit = 65536;
constexpr std::size_t line_limit = 8192;
constexpr std::size_t block_size = 32768;
// This and the next limit apply to a single wait in pipe_io, not to a whole transfer.
constexpr int write_limit_ms = 30000;
constexpr int read_limit_ms = 300000;
// A browser that stops within a request it is sending.
constexpr int request_silence_limit_ms = 30000;
// An upgraded connection (WebSocket) may stay quiet far longer than a request.
constexpr int upgraded_silence_limit_s = 300;

// Must fit, together with its response head, in the 1024-byte buffer of pipe_refusal_response.
constexpr char blocked_page[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Request Blocked</title></head><body>"
    "<h1>Request Blocked</h1><p>This request came from a page that may only open this app as a link. Only "
    "pages served from apps with the same owner, or from root or administrator apps, can load resources from it "
    "or send it other requests.</p></body></html>";

// Printable ASCII without the separators, so that scanning a method stops at its space and
// scanning a field name at its colon.
bool is_token_char(unsigned char c) noexcept {
  if (c < 0x21 || c > 0x7E) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// "http[s]://host[:port]" at the start of a Referer, lower-cased, or empty.
std::string referer_origin(std::string_view referer) {
  if (referer.size() < 7) return {};
  std::size_t scheme = 0;
  if (equals_ignoring_case(referer.substr(0, 5), "http:"))
    scheme = 5;
  else if (referer.size() >= 6 && equals_ignoring_case(referer.substr(0, 6), "https:"))
    scheme = 6;
  else
    return {};
  if (referer.substr(scheme, 2) != "//") return {};
  const std::size_t authority = scheme + 2;
  std::size_t end = referer.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = referer.size();
  if (end > 511) return {};
  std::string origin(referer.substr(0, end));
  for (char& c : origin) c = lower(c);
  std::string_view rest = std::string_view(origin).substr(authority);
  std::string_view host;
  // An IPv6 literal keeps its brackets, since the colons inside them must not be taken for the
  // start of a port. An empty "[]" has close == 1 and is refused.
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return {};
    for (const char c : rest.substr(1, close - 1))
      if (!is_digit(c) && !(c >= 'a' && c <= 'f') && c != '.' && c != ':') return {};
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    for (const char c : host) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x21 || u > 0x7E || std::string_view("/@[]?#\\").find(c) != std::string_view::npos) return {};
    }
  }
  if (host.empty() || host.size() > 255) return {};
  if (!rest.empty()) {
    // The size includes the colon, so there are one to five digits. The value stays at or below
    // 99999 and cannot overflow before the range check.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return {};
    unsigned value = 0;
    for (const char c : rest.substr(1)) {
      if (!is_digit(c)) return {};
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return {};
  }
  return origin;
}

// What one request head says, as far as the filter cares.
struct HeadFacts {
  // The views here and below point into the head being checked, so the facts must not outlive it.
  std::string_view method;
  // Each count goes with the first value of its field; check_head refuses a head in which one of
  // these fields is repeated.
  int origins = 0, referers = 0, fetch_sites = 0, fetch_modes = 0, fetch_dests = 0;
  std::string_view origin, referer, fetch_site, fetch_mode, fetch_dest;
  bool has_length = false;
  std::string_view length;
  std::size_t encodings = 0;
  // Starts true and is narrowed by each Transfer-Encoding field; it means something only when
  // encodings is above zero.
  bool all_chunked = true;
  bool connection_upgrade = false;
  bool upgrade = false;
  HeaderFields fields;  // every field, for a whole-request rule
};

void count_first(int& count, std::string_view& first, std::string_view value) {
  if (count++ == 0) first = value;
}

// 0 when the head passes (next state and remaining set as its framing says,
// `upgrade` when it asks to switch protocols, and with a rewrite the head for
// the app), else the status.
int check_head(std::string_view head, PipeHttpFilter& filter, std::int32_t& next, std::uint64_t& remaining,
               bool& upgrade, std::string& rewritten) {
  // A lone CR or LF is refused before the head is split, because an app that takes one for a line
  // end would see other fields than those checked here.
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\0') return 400;
    if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return 400;
    if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return 400;
  }
  HeadFacts facts;
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  {
    std::size_t i = 0;
    while (i < line.size() && is_token_char(static_cast<unsigned char>(line[i]))) ++i;
    // Exactly one space separates the parts. In "GET /a b HTTP/1.1" the version becomes "b
    // HTTP/1.1" and fails the comparison below.
    if (i == 0 || i >= line.size() || line[i] != ' ') return 400;
    facts.method = line.substr(0, i);
    const std::size_t target_end = line.find(' ', i + 1);
    if (target_end == std::string_view::npos || target_end == i + 1) return 400;
    const std::string_view version = line.substr(target_end + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return 400;
    // CONNECT opens a tunnel, whose bytes the framing below could not follow.
    if (facts.method == "CONNECT") return 400;
  }
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t i = 0;
    while (i < line.size() && is_token_char(static_cast<unsigned char>(line[i]))) ++i;
    // This also refuses a blank before the colon and a continuation line, which starts with a
    // blank and so has no name.
    if (i == 0 || i >= line.size() || line[i] != ':') return 400;
    const std::string_view name = line.substr(0, i);
    const std::string_view value = trim_blanks(line.substr(i + 1));
    if (filter.request_check) facts.fields.emplace_back(name, value);
    if (header_name_is(name, "origin")) {
      count_first(facts.origins, facts.origin, value);
    } else if (header_name_is(name, "referer")) {
      count_first(facts.referers, facts.referer, value);
    } else if (header_name_is(name, "sec-fetch-site")) {
      count_first(facts.fetch_sites, facts.fetch_site, value);
    } else if (header_name_is(name, "sec-fetch-mode")) {
      count_first(facts.fetch_modes, facts.fetch_mode, value);
    } else if (header_name_is(name, "sec-fetch-dest")) {
      count_first(facts.fetch_dests, facts.fetch_dest, value);
    } else if (header_name_is(name, "content-length")) {
      // Repeats pass only when they are spelled alike: "5" and "5" are accepted, "5" and "05" are
      // not.
      if (facts.has_length && facts.length != value) return 400;
      facts.has_length = true;
      facts.length = value;
    } else if (header_name_is(name, "transfer-encoding")) {
      bool any = false, all = true;
      // Codings add up over all such fields, so "gzip, chunked" counts two and is refused below.
      facts.encodings += list_has_token(value, "chunked", any, all);
      facts.all_chunked = facts.all_chunked && all;
    } else if (header_name_is(name, "connection")) {
      bool any = false, all = true;
      list_has_token(value, "upgrade", any, all);
      facts.connection_upgrade = facts.connection_upgrade || any;
    } else if (header_name_is(name, "upgrade")) {
      facts.upgrade = true;
    }
  }

  // Framing: where the next request head starts.
  remaining = 0;
  // A length beside a transfer coding is refused: the app might follow the other one and find the
  // next head in a different place.
  if (facts.encodings > 0) {
    if (facts.has_length || facts.encodings != 1 || !facts.all_chunked) return 400;
    next = PipeHttpFilter::chunk_size;
  } else if (facts.has_length) {
    // At most 18 digits keep the value below 10^18, which fits 64 bits without overflow.
    if (facts.length.empty() || facts.length.size() > 18) return 400;
    for (const char c : facts.length) {
      if (!is_digit(c)) return 400;
      remaining = remaining * 10 + static_cast<std::uint64_t>(c - '0');
    }
    next = remaining > 0 ? PipeHttpFilter::body : PipeHttpFilter::head;
  } else {
    next = PipeHttpFilter::head;
  }

  // Runs before the origin rules, which still judge the original head. On a nonzero status the
  // string holds the reply for the browser instead of a head, and send_refusal sends it from
  // filter.refusal.
  if (filter.rewrite_head) {
    const int status = filter.rewrite_head(head, rewritten);
    if (status != 0) {
      filter.refusal = std::move(rewritten);
      return status;
    }
  }

  if (facts.origins > 1 || facts.referers > 1 || facts.fetch_sites > 1 || facts.fetch_modes > 1 ||
      facts.fetch_dests > 1)
    return 403;

  // A whole-request rule takes the place of the origin and fetch rules below; none of them is
  // consulted after it.
  if (filter.request_check) {
    if (!filter.request_check(facts.method, facts.fields, facts.upgrade)) return 403;
    upgrade = facts.upgrade && facts.connection_upgrade;
    return 0;
  }

  bool allowed = false;
  // Origin decides when it is present, and Referer is read only without it. A permissive filter
  // also lets through a request with neither a usable origin nor Sec-Fetch-Site.
  if (facts.origins > 0) {
    allowed = filter.origin_check && filter.origin_check(facts.origin);
  } else {
    const std::string origin = facts.referers > 0 ? referer_origin(facts.referer) : std::string();
    if (!origin.empty() && filter.origin_check) allowed = filter.origin_check(origin);
    if (!allowed) allowed = filter.permissive && facts.fetch_sites == 0;
  }

  // A switch of protocols needs both the Upgrade field and the "upgrade" token in Connection; with
  // only one of them the request is framed as an ordinary one.
  if (allowed || (facts.fetch_sites > 0 && facts.fetch_site == "same-origin")) {
    upgrade = facts.upgrade && facts.connection_upgrade;
    return 0;
  }
  // From here on no rule vouches for the sender, so only plain reads can still pass.
  if ((facts.method != "GET" && facts.method != "HEAD") || facts.upgrade) return 403;
  if (facts.fetch_modes > 0 && facts.fetch_mode == "navigate" && facts.fetch_dests > 0 &&
      facts.fetch_dest == "document")
    return 0;  // a link the user opened
  // With Sec-Fetch-Site "cross-site", an image GET ends here with 403, while a document navigation
  // already passed above. "none" is what a browser sends for a request the user started, such as a
  // typed address.
  if (facts.origins > 0 || facts.fetch_sites > 0) return facts.fetch_sites > 0 && facts.fetch_site == "none" ? 0 : 403;
  return 0;  // a client that sends no fetch metadata
}

// A chunk-size line: 1 to 15 hexadecimal digits, optionally ";" and an extension.
bool chunk_size_of(std::string_view line, std::uint64_t& size) noexcept {
  // Fifteen digits are 60 bits, so size cannot overflow. "1A;x" gives 1 * 16 + 10 = 26 and stops
  // at the semicolon; an empty line or one that starts with ";" fails.
  size = 0;
  std::size_t digits = 0;
  for (const char c : line) {
    if (c == ';' && digits > 0) return true;
    int value = -1;
    if (is_digit(c)) value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    if (value < 0 || ++digits > 15) return false;
    size = size * 16 + static_cast<std::uint64_t>(value);
  }
  return digits > 0;
}

void send_whole(int socket, const char* data, std::size_t length) {
  while (length > 0) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error instead of a SIGPIPE that would end the process.
    const ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throw std::runtime_error("Browser disconnected.");
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
}

void send_refusal(int browser, int status, const PipeHttpFilter& filter) {
  // A reply left by rewrite_head goes before the built-in one. An empty response sends nothing,
  // and the connection is just shut down.
  const std::string response =
      filter.refusal.empty() ? pipe_refusal_response(status, filter.blocked_page) : filter.refusal;
  try {
    if (!response.empty()) send_whole(browser, response.data(), response.size());
  } catch (const std::exception&) {
  }
  ::shutdown(browser, SHUT_RDWR);
}

// The event is not read back anywhere in the relay, so it stays set and later waits in pipe_io see
// it too.
void signal_event(int event) noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(event, &one, sizeof one);
}

// The time of the last byte that went either way, for the relay's silence limits.
class Activity {
 public:
  using Clock = std::chrono::steady_clock;
  // Silence is counted from the start of the relay; a zero would mean the clock's epoch and could
  // look like a very long pause.
  Activity() { touch(); }
  void touch() noexcept { last_.store(Clock::now().time_since_epoch().count()); }
  Clock::duration quiet() const noexcept { return Clock::now() - Clock::time_point(Clock::duration(last_.load())); }

 private:
  std::atomic<Clock::rep> last_{0};
};

// Runs on its own thread until the pipe ends, fails, stays silent too long or is cancelled, or the
// browser is gone. Exceptions stop here, since one that left the thread would end the process.
void pump_pipe_to_browser(int pipe, int cancel, int browser, const std::atomic<bool>& reply_pending,
                          Activity& activity, const std::string& page_host, std::atomic<int>& upgrade_answer) {
  try {
    std::optional<PipeAnswerHeads> heads;
    if (!page_host.empty()) heads.emplace(page_host);
    UpgradeAnswerWatch watch;
    char block[block_size];
    for (;;) {
      const std::uint32_t got = pipe_io(pipe, block, sizeof block, false, cancel);
      if (got == 0) break;
      activity.touch();
      // The answer's status is known before its head reaches the browser, so
      // whatever the browser sends after reading it is read in that light.
      if (upgrade_answer.load() == 0) {
        // Zero in upgrade_answer means an upgrade awaits its answer. Storing the status ends the
        // watching until feed sets zero again for a later upgrade.
        const int status = watch.feed(block, got);
        if (status != 0) {
          watch.reset();
          upgrade_answer.store(status);
        }
      }
      if (heads) {
        const std::string out = heads->feed(block, got);
        send_whole(browser, out.data(), out.size());
      } else {
        send_whole(browser, block, got);
      }
      // Touched again after sending, so that time spent on a slow browser does not count as
      // silence.
      activity.touch();
    }
    if (heads) {
      const std::string rest = heads->finish();
      send_whole(browser, rest.data(), rest.size());
    }
  } catch (const std::exception&) {
  }
  // The event frees a browser-side write that waits on the pipe, and the shutdown wakes the poll
  // on the browser. With a refusal pending the socket must stay open for it.
  signal_event(cancel);
  if (!reply_pending) ::shutdown(browser, SHUT_RDWR);
}

// The browser's silence limit: the receive time-out its socket was given
// (30 s by the proxy), or 30 s when it has none.
std::chrono::milliseconds browser_silence_limit(int browser) {
  // The relay polls and reads with MSG_DONTWAIT, so the kernel would not apply this time-out; it
  // is read here and enforced by hand.
  timeval limit{};
  socklen_t size = sizeof limit;
  if (::getsockopt(browser, SOL_SOCKET, SO_RCVTIMEO, &limit, &size) != 0 || (limit.tv_sec == 0 && limit.tv_usec == 0))
    return std::chrono::milliseconds(request_silence_limit_ms);
  return std::chrono::seconds(limit.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::microseconds(limit.tv_usec));
}

// Whether the browser still owes bytes of a request: part of a head, a body
// or chunks. Only then is its silence a stall; once a request is whole (an
// upgrade's too), the browser waits for the answer, however long the app
// takes to give it.
bool request_unfinished(const PipeHttpFilter& filter) {
  // Unconsumed bytes are part of a head or a line. A body of 10 bytes with 4 received has nothing
  // left over, but its state is still body and the request counts as unfinished.
  if (filter.buffer.size() > filter.consumed) return true;
  return filter.state != PipeHttpFilter::head && filter.state != PipeHttpFilter::upgrade_pending;
}

// Appends browser bytes to the filter's buffer. A buffer that must grow is
// moved to a larger one by hand, so that the old one is wiped, not just
// released: it may hold a head with the proxy's credentials.
void hold(std::string& buffer, const char* bytes, std::size_t length) {
  if (buffer.capacity() - buffer.size() < length) {
    std::string grown;
    // Reserving comes before the wipe: if memory runs out, the old buffer is still whole, and feed
    // answers 500. Doubling keeps many small appends cheap.
    grown.reserve(std::max(buffer.size() + length, 2 * buffer.capacity()));
    grown.append(buffer);
    wipe(buffer);
    buffer.swap(grown);
  }
  buffer.append(bytes, length);
}

}  // namespace

bool header_name_is(std::string_view name, std::string_view lower_literal) noexcept {
  return equals_ignoring_case(name, lower_literal);
}

// Empty elements are skipped: "chunked, , gzip" gives 2 with any true and all false. An empty list
// gives 0 with all still true, so all must be read together with the count.
std::size_t list_has_token(std::string_view value, std::string_view token, bool& any, bool& all) noexcept {
  any = false;
  all = true;
  std::size_t count = 0;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trim_blanks(value.substr(0, comma));
    if (!element.empty()) {
      ++count;
      if (equals_ignoring_case(element, token))
        any = true;
      else
        all = false;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return count;
}

std::string pipe_refusal_response(int status, const char* page) {
  if (status == PipeHttpFilter::unanswered) return {};
  const char* reason = "Bad Request";
  const char* body = "";
  if (status == 403) {
    reason = "Forbidden";
    body = page != nullptr ? page : blocked_page;
  } else if (status == 431) {
    reason = "Request Header Fields Too Large";
  } else if (status == 500) {
    reason = "Internal Server Error";
  }
  char text[1024];
  const int length = std::snprintf(text, sizeof text,
                                   "HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                                   "%zu\r\nConnection: close\r\n\r\n%s",
                                   status, reason, std::char_traits<char>::length(body), body);
  // snprintf returns the length it wanted to write. A page too long for the buffer yields an empty
  // string, not a cut-off response.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) return {};
  return std::string(text, static_cast<std::size_t>(length));
}

// Returns 0 to go on or the status to refuse with, and throws when the pipe fails. An incomplete
// head or line stays in the buffer for the next call.
int PipeHttpFilter::feed(const char* bytes, std::size_t length) {
  // Heads carry the proxy's credentials: what was checked leaves no copy.
  const std::size_t held = buffer.size();
  // Erasing moves the unread rest to the front and leaves old bytes behind it. With 100 held and
  // 80 consumed, 20 are kept, and the append writes zeros over the other 80 before the size is cut
  // back. The size never exceeds what was held, so nothing is reallocated.
  buffer.erase(0, consumed);
  const std::size_t kept = buffer.size();
  buffer.append(held - kept, '\0');
  buffer.resize(kept);
  consumed = 0;
  try {
    hold(buffer, bytes, length);
  } catch (const std::bad_alloc&) {
    return 500;
  }

  // Decides once whether the stream is HTTP: a first word of 1 to 64 token characters followed by
  // a blank keeps the head state. A stream that starts with a control byte such as 0x16, or with a
  // longer word, becomes raw and is not checked.
  if (sniff && !sniffed && state == head) {
    std::size_t run = 0;
    while (run < buffer.size() && run < 65 && is_token_char(static_cast<unsigned char>(buffer[run]))) ++run;
    if (run == 65) {
      sniffed = true;
      state = raw;
    } else if (run == buffer.size()) {
      return 0;  // still inside the first word
    } else {
      const char after = buffer[run];
      sniffed = true;
      if (run == 0) {
        if (after != '\r' && after != '\n') state = raw;
      } else if (after != ' ' && after != '\t') {
        state = raw;
      }
    }
  }

  // Checked bytes go to the app as they are, but for request heads that
  // are translated for it: what lies before such a head is sent first.
  std::size_t position = 0, written = 0;
  auto send_to_pipe = [this](const char* from, std::size_t count) {
    for (std::size_t moved_total = 0; moved_total < count;) {
      // pipe_io counts in 32 bits, so larger amounts go in pieces.
      const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(count - moved_total, 1u << 30));
      const std::uint32_t moved = pipe_io(pipe, const_cast<char*>(from) + moved_total, chunk, true, cancel);
      if (moved == 0) throw std::runtime_error("Pipe disconnected.");
      moved_total += moved;
    }
  };
  int status = 0;
  while (status == 0 && position < buffer.size()) {
    const std::string_view rest = std::string_view(buffer).substr(position);
    if (state == head) {
      const std::size_t end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        // One byte over the limit without a blank line is enough to refuse, which bounds what a
        // browser can make the buffer hold.
        if (rest.size() >= head_limit + 1) status = 431;
        break;
      }
      if (end + 4 > head_limit) {
        status = 431;
        break;
      }
      std::int32_t next = head;
      std::uint64_t count = 0;
      bool upgrade = false;
      std::string rewritten;
      status = check_head(rest.substr(0, end), *this, next, count, upgrade, rewritten);
      if (status != 0) break;
      if (upgrade) {
        // The app may answer as soon as it has the head; what it answers is
        // read from then on. A body the request carries comes first.
        if (upgrade_answer != nullptr) upgrade_answer->store(0);
        // Without a body the filter waits for the app's answer at once. Otherwise the body is
        // framed first, and the flag keeps the pending upgrade in mind.
        if (next == head)
          next = upgrade_pending;
        else
          upgrade_after_body = true;
      }
      // Earlier checked bytes go first so that the app receives everything in order. Moving
      // written past the original head then keeps it from being sent a second time.
      if (rewrite_head || !page_host.empty()) {
        send_to_pipe(buffer.data() + written, position - written);
        const std::string_view app_head = rewrite_head ? std::string_view(rewritten) : rest.substr(0, end);
        std::string translated = page_host.empty() ? std::string(app_head) : head_for_pipe_app(app_head, page_host);
        translated += "\r\n\r\n";
        send_to_pipe(translated.data(), translated.size());
        written = position + end + 4;
      }
      position += end + 4;
      state = next;
      remaining = count;
    } else if (state == upgrade_pending) {
      // A client waits for the answer to its upgrade before it sends more.
      const int answer = upgrade_answer != nullptr ? upgrade_answer->load() : 0;
      if (answer == 0) {
        status = 400;
        break;
      }
      // No bytes are taken here. The same ones are read again in the new state, as raw data after
      // 101 or as the next request head after any other answer.
      state = answer == 101 ? raw : head;
    } else if (state == body || state == chunk_data) {
      // With 10 bytes remaining and 4 at hand, position moves by 4, remaining drops to 6 and the
      // state stays.
      const std::uint64_t take = std::min<std::uint64_t>(remaining, rest.size());
      position += static_cast<std::size_t>(take);
      remaining -= take;
      if (remaining == 0) state = state == body ? request_end() : chunk_end;
    } else if (state == chunk_end) {
      // The CR may arrive without its LF, so both are awaited before judging.
      if (rest.size() < 2) break;
      if (rest[0] != '\r' || rest[1] != '\n') {
        status = 400;
        break;
      }
      position += 2;
      state = chunk_size;
    } else if (state == chunk_size || state == trailer) {
      const std::size_t end = rest.find("\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() >= line_limit + 1) status = 400;
        break;
      }
      const std::string_view line = rest.substr(0, end);
      // A lone CR or LF within the line is refused for the same reason as in a head: the app might
      // end the line there.
      if (end > line_limit || line.find_first_of("\r\n") != std::string_view::npos) {
        status = 400;
        break;
      }
      if (state == chunk_size) {
        std::uint64_t size = 0;
        if (!chunk_size_of(line, size)) {
          status = 400;
          break;
        }
        // "5", "hello", "0" and an empty line run through chunk_data with 5 remaining, chunk_end,
        // chunk_size and trailer; the empty line then ends the request.
        state = size == 0 ? trailer : chunk_data;
        remaining = size;
      } else if (line.empty()) {
        state = request_end();
      }
      position += end + 2;
    } else {
      position = buffer.size();
    }
  }

  // Everything checked so far goes to the app, also before a refusal.
  send_to_pipe(buffer.data() + written, position - written);
  consumed = position;
  return status;
}

std::uint32_t pipe_io(int pipe, void* buffer, std::uint32_t count, bool write, int cancel) {
  for (;;) {
    // The transfer is tried before waiting, so cancel matters only when the pipe is not ready, and
    // answer bytes that have already arrived are still read.
    const ssize_t moved = write ? ::send(pipe, buffer, count, MSG_NOSIGNAL | MSG_DONTWAIT)
                                : ::recv(pipe, buffer, count, MSG_DONTWAIT);
    if (moved >= 0) return static_cast<std::uint32_t>(moved);
    const int failure = errno;
    if (failure == EINTR) continue;
    // For a read, a reset pipe counts as the end of the answer; for a write it is an error, as
    // request bytes would be lost.
    if (!write && (failure == ECONNRESET || failure == EPIPE || failure == ENOTCONN)) return 0;
    if (failure != EAGAIN && failure != EWOULDBLOCK)
      throw std::runtime_error(failure == EPIPE || failure == ECONNRESET ? "Named pipe disconnected."
                                                                          : "Named pipe I/O failed.");
    pollfd watch[2] = {{pipe, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {cancel, POLLIN, 0}};
    // A negative cancel leaves only the pipe to watch. Cancellation, a time-out and a failed poll
    // all end in the same exception.
    const int ready = ::poll(watch, cancel >= 0 ? 2 : 1, write ? write_limit_ms : read_limit_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (cancel >= 0 && watch[1].revents != 0)) throw std::runtime_error("Named pipe I/O timed out.");
  }
}

int UpgradeAnswerWatch::feed(const char* bytes, std::size_t length) {
  // Holds at most one byte more than the limit, just enough for the check below to notice. With
  // 65530 held, 7 more are taken.
  held_.append(bytes, std::min(length, head_limit + 1 - std::min(held_.size(), head_limit + 1)));
  for (;;) {
    const std::size_t end = held_.find("\r\n\r\n");
    if (end == std::string::npos) return held_.size() > head_limit ? 502 : 0;
    // "HTTP/1.x NNN": anything else is no switch.
    int status = 502;
    if (end >= 12 && held_.compare(0, 7, "HTTP/1.") == 0 && held_[8] == ' ' && is_digit(held_[9]) &&
        is_digit(held_[10]) && is_digit(held_[11]))
      status = (held_[9] - '0') * 100 + (held_[10] - '0') * 10 + (held_[11] - '0');
    // Interim answers such as 100 are dropped and the next head is read. 101 and every final
    // status are returned, while 0 means undecided.
    if (status < 100 || status >= 200 || status == 101) return status;
    held_.erase(0, end + 4);
  }
}

void relay_pipe_http(int browser, int pipe, const std::string& first, PipeHttpFilter* filter) {
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel) throw std::runtime_error("Could not create pipe cancellation event.");
  PipeHttpFilter pass;  // no filtering: every byte passes
  pass.state = PipeHttpFilter::raw;
  PipeHttpFilter& active = filter ? *filter : pass;
  active.pipe = pipe;
  active.cancel = cancel.get();
  // -1 means that no upgrade has been asked for; feed sets 0 when one passes, and the pump stores
  // the answer's status.
  std::atomic<int> upgrade_answer{-1};
  active.upgrade_answer = &upgrade_answer;
  std::atomic<bool> reply_pending{false};

  // The bytes the caller already read are checked before the pump starts, so a refusal here has
  // the browser to itself.
  const int refused = active.feed(first.data(), first.size());
  if (refused != 0) {
    send_refusal(browser, refused, active);
    return;
  }

  Activity activity;
  const std::chrono::milliseconds request_limit = browser_silence_limit(browser);
  std::thread pump([&] {
    pump_pipe_to_browser(pipe, cancel.get(), browser, reply_pending, activity, active.page_host, upgrade_answer);
  });
  int status = 0;
  try {
    char block[block_size];
    for (;;) {
      // A relay ends on silence both ways, never on the length of an answer
      // that keeps coming (a download, an event stream). An upgraded
      // connection (WebSocket) is a conversation that may rest far longer.
      const bool upgraded = active.state == PipeHttpFilter::raw;
      int wait_ms = -1;  // a whole request: the answer's own limit is the pipe's
      if (upgraded || request_unfinished(active)) {
        const std::chrono::milliseconds limit =
            upgraded ? std::chrono::milliseconds(std::chrono::seconds(upgraded_silence_limit_s)) : request_limit;
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(activity.quiet());
        if (quiet >= limit) break;
        // With a limit of 30000 and 12000 quiet the wait is 18001 ms; the extra millisecond lets
        // the limit pass before poll returns. The cap keeps the value within an int.
        wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>((limit - quiet).count() + 1, 1 << 30));
      }
      pollfd watch{browser, POLLIN, 0};
      const int ready = ::poll(&watch, 1, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      // Nothing came from the browser, but the pump may have moved bytes meanwhile, so the silence
      // is measured anew before giving up.
      if (ready == 0) continue;
      const ssize_t got = ::recv(browser, block, sizeof block, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) break;
      activity.touch();
      status = active.feed(block, static_cast<std::size_t>(got));
      wipe(block, static_cast<std::size_t>(got));
      if (status != 0) break;
    }
  } catch (const std::exception&) {
    // The pipe failed, perhaps in the middle of an answer, so the connection closes without a
    // refusal.
    status = 0;
  }
  wipe(active.buffer);
  active.consumed = 0;
  // Set before the signal, so that a pump woken by it leaves the browser socket open for the
  // refusal.
  reply_pending = status != 0;
  signal_event(cancel.get());
  // Also frees a pump that is blocked sending to the browser, which the event alone would not
  // wake.
  if (!reply_pending) ::shutdown(browser, SHUT_RDWR);
  // The pump uses locals of this function by reference and may still be writing, so it must end
  // before the refusal is sent or the function returns.
  pump.join();
  if (reply_pending) send_refusal(browser, status, active);
}

}  // namespace tc
