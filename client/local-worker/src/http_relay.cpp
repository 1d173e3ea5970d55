#include "tc/http_relay.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tc/pipe_rules.hpp"
#include "tc/secret.hpp"

namespace tc {
namespace {

constexpr std::size_t block_size = 32768;
constexpr int write_limit_ms = 30000;
constexpr int read_limit_ms = 300000;
// A browser that stops within a request, or stays silent between them.
constexpr int browser_silence_limit_ms = 30000;
// An upgraded connection (WebSocket) may stay quiet far longer than a request.
constexpr int upgraded_silence_limit_ms = 300000;

constexpr char disconnected[] = "Local proxy disconnected.";
constexpr char unreadable_answer[] = "The local app sent an answer that is not valid HTTP.";

struct ReaderFree {
  void operator()(TovelSSHHTTPReader* reader) const { tovelssh_http_reader_free(reader); }
};
using Reader = std::unique_ptr<TovelSSHHTTPReader, ReaderFree>;

void send_whole(int socket, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throw std::runtime_error("Browser disconnected.");
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
}

void signal_event(int event) noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(event, &one, sizeof one);
}

bool append_to_string(void* context, const char* bytes, std::size_t length) {
  try {
    static_cast<std::string*>(context)->append(bytes, length);
    return true;
  } catch (...) {
    return false;
  }
}

// The chunk framing is the message layer's; the relay's sends throw on
// failure, which the layer hands back as a failed append.
template <typename Send>
struct ChunkSink {
  const Send& send;
  std::exception_ptr failed;

  static bool append(void* context, const char* bytes, std::size_t length) {
    auto* sink = static_cast<ChunkSink*>(context);
    try {
      sink->send(bytes, length);
      return true;
    } catch (...) {
      sink->failed = std::current_exception();
      return false;
    }
  }
  void check(bool written) const {
    if (failed) std::rethrow_exception(failed);
    if (!written) throw std::runtime_error("Could not frame a chunk.");
  }
};

// A piece of a body as it goes on: as it came, or as one chunk.
template <typename Send>
void send_body(const char* bytes, std::size_t length, bool chunked, const Send& send) {
  if (!chunked) return send(bytes, length);
  ChunkSink<Send> sink{send, nullptr};
  sink.check(tovelssh_http_write_chunk(bytes, length, ChunkSink<Send>::append, &sink));
}

// The end of a chunked body.
template <typename Send>
void send_last_chunk(const Send& send) {
  ChunkSink<Send> sink{send, nullptr};
  sink.check(tovelssh_http_write_last_chunk(ChunkSink<Send>::append, &sink));
}

// The browser's silence limit: the receive time-out its socket was given
// (30 s by the proxy), or 30 s when it has none.
std::chrono::milliseconds browser_silence_limit(int browser) {
  timeval limit{};
  socklen_t size = sizeof limit;
  if (::getsockopt(browser, SOL_SOCKET, SO_RCVTIMEO, &limit, &size) != 0 || (limit.tv_sec == 0 && limit.tv_usec == 0))
    return std::chrono::milliseconds(browser_silence_limit_ms);
  return std::chrono::seconds(limit.tv_sec) +
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(limit.tv_usec));
}

// The time of the last byte that went either way, for the silence limits.
class Activity {
 public:
  using Clock = std::chrono::steady_clock;
  Activity() { touch(); }
  void touch() noexcept { last_.store(Clock::now().time_since_epoch().count()); }
  std::chrono::milliseconds quiet() const noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                 Clock::time_point(Clock::duration(last_.load())));
  }

 private:
  std::atomic<Clock::rep> last_{0};
};

class Relay {
 public:
  Relay(int browser, const RequestJudge& judge, const AppConnector& connect, const RelayOptions& options, int app)
      : browser_(browser), app_(app), judge_(judge), connect_(connect), options_(options) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    end();
    if (pump_.joinable()) pump_.join();
    wipe(input_);
    wipe(refusal_);
  }

  RelayEnd run(std::string first);

 private:
  // The browser's side, on the caller's thread.
  static int request_head(void* context, const TovelSSHHTTPHeadInfo* head);
  static int request_body(void* context, const char* bytes, std::size_t length);
  static int request_end(void* context, const TovelSSHHTTPField*, std::size_t);
  int judge_head(const TovelSSHHTTPHeadInfo& head);
  bool receive();
  void take(std::size_t count);
  bool wait_for_answer();
  std::string unreadable_answer_for(int failure) const;
  void browser_to_app_raw();
  void send_to_app(const char* bytes, std::size_t length);

  // The app's side, on the pump thread.
  static int answer_head(void* context, const TovelSSHHTTPHeadInfo* head);
  static int answer_body(void* context, const char* bytes, std::size_t length);
  static int answer_end(void* context, const TovelSSHHTTPField*, std::size_t);
  void pump();
  void read_answers(std::string& held);
  void app_ended();
  void send_to_browser(const char* bytes, std::size_t length);

  // Ends the relay: the other thread stops at its next step (the browser's
  // connection itself is shut by the caller's thread once the pump is gone).
  // Either thread, any number of times.
  void end() noexcept;
  bool over() {
    std::lock_guard lock(mutex_);
    return over_;
  }

  const int browser_;
  int app_;
  UniqueFd owned_app_;
  const RequestJudge& judge_;
  const AppConnector& connect_;
  const RelayOptions options_;
  UniqueFd cancel_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  Activity activity_;
  std::chrono::milliseconds browser_limit_{browser_silence_limit_ms};
  std::thread pump_;

  // The caller's thread alone.
  Reader requests_;
  std::string input_;  // browser bytes not yet taken by the reader (they carry credentials)
  bool first_ = true;
  bool passed_ = false;  // a request went to the app
  bool request_chunked_ = false;
  bool app_failed_ = false;  // a write to the app failed within a request
  RequestVerdict::Kind stop_ = RequestVerdict::pass;
  std::string refusal_;
  bool tunnel_ = false;
  std::string tunnel_target_;
  AppDestination destination_;  // set by the first pass, read by both threads after

  // The pump thread alone.
  Reader answers_;
  unsigned answer_status_ = 0;
  bool answer_chunked_ = false;
  bool answer_sent_ = false;  // bytes of the current exchange's answer went to the browser
  bool raw_ = false;

  // Shared.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool over_ = false;
  bool awaiting_ = false;  // a request went to the app and its answer is not whole yet
  bool request_whole_ = false;
  bool upgrade_requested_ = false;
  bool head_request_ = false;
  bool request_keep_alive_ = true;
  bool close_after_ = false;
  bool switched_ = false;
};

void Relay::end() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (over_) return;
    over_ = true;
  }
  changed_.notify_all();
  if (cancel_) signal_event(cancel_.get());
}

// Browser side --------------------------------------------------------------

int Relay::request_head(void* context, const TovelSSHHTTPHeadInfo* head) {
  try {
    return static_cast<Relay*>(context)->judge_head(*head);
  } catch (const std::exception&) {
    static_cast<Relay*>(context)->app_failed_ = true;
    return TOVELSSH_HTTP_REFUSE;
  }
}

int Relay::judge_head(const TovelSSHHTTPHeadInfo& head) {
  const bool first = first_;
  first_ = false;
  RequestVerdict verdict = judge_(head, first);
  if (verdict.kind == RequestVerdict::tunnel && (!first || !head.connect)) {
    verdict.kind = RequestVerdict::refuse;
    verdict.answer = pipe_refusal_response(400);
  }
  switch (verdict.kind) {
    case RequestVerdict::refuse:
      refusal_ = std::move(verdict.answer);
      stop_ = RequestVerdict::refuse;
      return TOVELSSH_HTTP_STOP;
    case RequestVerdict::drop:
      stop_ = RequestVerdict::drop;
      return TOVELSSH_HTTP_STOP;
    case RequestVerdict::tunnel:
      tunnel_ = true;
      tunnel_target_.assign(head.target, head.target_length);
      return TOVELSSH_HTTP_GO_ON;
    case RequestVerdict::pass:
      break;
  }
  if (!passed_) destination_ = verdict.destination;
  if (app_ < 0) {
    try {
      owned_app_ = connect_();
    } catch (const std::exception& e) {
      refusal_ = bad_gateway(e);
      stop_ = RequestVerdict::refuse;
      return TOVELSSH_HTTP_STOP;
    }
    app_ = owned_app_.get();
  }
  std::string text;
  const WipeOnExit wipe_text(text);
  const TovelSSHHTTPDestination to{destination_.host.c_str(), destination_.host.size(), destination_.port,
                                   destination_.socket_app};
  if (!tovelssh_http_write_request_head(&head, verdict.path.data(), verdict.path.size(), &to, append_to_string,
                                        &text)) {
    refusal_ = pipe_refusal_response(400);
    stop_ = RequestVerdict::refuse;
    return TOVELSSH_HTTP_STOP;
  }
  {
    std::lock_guard lock(mutex_);
    awaiting_ = true;
    // A request without a body is whole with its head: the app may answer
    // before the reader reaches the request's end.
    request_whole_ = !head.chunked && head.length == 0;
    upgrade_requested_ = head.upgrade;
    head_request_ = std::strcmp(head.method, "HEAD") == 0;
    request_keep_alive_ = head.keep_alive;
    close_after_ = false;
  }
  passed_ = true;
  request_chunked_ = head.chunked;
  if (!pump_.joinable()) pump_ = std::thread([this] { pump(); });
  send_to_app(text.data(), text.size());
  return TOVELSSH_HTTP_GO_ON;
}

int Relay::request_body(void* context, const char* bytes, std::size_t length) {
  auto* relay = static_cast<Relay*>(context);
  try {
    send_body(bytes, length, relay->request_chunked_,
              [relay](const char* piece, std::size_t size) { relay->send_to_app(piece, size); });
    return TOVELSSH_HTTP_GO_ON;
  } catch (const std::exception&) {
    relay->app_failed_ = true;
    return TOVELSSH_HTTP_REFUSE;
  }
}

// Trailers were read and checked by the reader; none goes on.
int Relay::request_end(void* context, const TovelSSHHTTPField*, std::size_t) {
  auto* relay = static_cast<Relay*>(context);
  if (relay->tunnel_) return TOVELSSH_HTTP_GO_ON;
  try {
    if (relay->request_chunked_)
      send_last_chunk([relay](const char* piece, std::size_t size) { relay->send_to_app(piece, size); });
  } catch (const std::exception&) {
    relay->app_failed_ = true;
    return TOVELSSH_HTTP_REFUSE;
  }
  {
    std::lock_guard lock(relay->mutex_);
    relay->request_whole_ = true;
  }
  return TOVELSSH_HTTP_GO_ON;
}

void Relay::send_to_app(const char* bytes, std::size_t length) {
  activity_.touch();
  for (std::size_t moved_total = 0; moved_total < length;) {
    const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(length - moved_total, 1u << 30));
    const std::uint32_t moved = pipe_io(app_, const_cast<char*>(bytes) + moved_total, chunk, true, cancel_.get());
    if (moved == 0) throw std::runtime_error("Pipe disconnected.");
    moved_total += moved;
  }
}

// Removes what the reader took from the front of the input, leaving no copy.
void Relay::take(std::size_t count) {
  if (count == 0) return;
  const std::size_t held = input_.size();
  input_.erase(0, count);
  const std::size_t kept = input_.size();
  input_.append(held - kept, '\0');
  input_.resize(kept);
}

// More browser bytes; false when the browser left, stayed silent too long
// or the connection ended.
bool Relay::receive() {
  const int limit = static_cast<int>(browser_limit_.count());
  for (;;) {
    if (over()) return false;
    const auto quiet = activity_.quiet().count();
    if (quiet >= limit) return false;
    pollfd watch[2] = {{browser_, POLLIN, 0}, {cancel_.get(), POLLIN, 0}};
    const int ready = ::poll(watch, 2, static_cast<int>(limit - quiet + 1));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || watch[1].revents != 0) return false;
    if (ready == 0) continue;
    char block[block_size];
    const ssize_t got = ::recv(browser_, block, sizeof block, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) return false;
    activity_.touch();
    // Room for it without leaving a smaller copy behind.
    const auto length = static_cast<std::size_t>(got);
    if (input_.capacity() - input_.size() < length) {
      std::string grown;
      grown.reserve(std::max(input_.size() + length, 2 * input_.capacity()));
      grown.append(input_);
      wipe(input_);
      input_.swap(grown);
    }
    input_.append(block, length);
    wipe(block, length);
    return true;
  }
}

// Waits until the answer to the last request is whole; false when the
// connection ended instead.
bool Relay::wait_for_answer() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return over_ || !awaiting_ || switched_; });
  return !over_;
}

// The answer to a request the reader cannot read: the first one of the
// proxy's own connection gets the page with a sentence, a later one the
// plain answer.
std::string Relay::unreadable_answer_for(int failure) const {
  if (app_failed_) return bad_gateway(disconnected);
  const bool too_large = failure == TOVELSSH_HTTP_FAILED_TOO_LARGE;
  if (options_.proxy_connection && !passed_)
    return bad_gateway(too_large ? "Request headers too large." : "Invalid HTTP request.");
  return pipe_refusal_response(too_large ? 431 : 400);
}

void Relay::browser_to_app_raw() {
  browser_limit_ = std::chrono::milliseconds(upgraded_silence_limit_ms);
  try {
    if (!input_.empty()) send_to_app(input_.data(), input_.size());
    wipe(input_);
    while (receive()) {
      send_to_app(input_.data(), input_.size());
      wipe(input_);
    }
  } catch (const std::exception&) {
  }
}

RelayEnd Relay::run(std::string first) {
  RelayEnd result;
  if (!cancel_) throw std::runtime_error("Could not create pipe cancellation event.");
  browser_limit_ = browser_silence_limit(browser_);
  const TovelSSHHTTPReadHandler requests{request_head, request_body, request_end};
  const TovelSSHHTTPReadHandler answers{answer_head, answer_body, answer_end};
  requests_.reset(tovelssh_http_reader_create(true, &requests, this));
  answers_.reset(tovelssh_http_reader_create(false, &answers, this));
  if (!requests_ || !answers_) throw std::bad_alloc();
  input_ = std::move(first);

  std::string reply;  // what the browser gets at the end, unless an answer is under way
  const WipeOnExit wipe_reply(reply);
  for (;;) {
    if (input_.empty() && !receive()) break;
    std::size_t taken = 0;
    const int read = tovelssh_http_read(requests_.get(), input_.data(), input_.size(), &taken);
    take(taken);
    if (read == TOVELSSH_HTTP_READ_MORE) {
      if (!receive()) break;
      continue;
    }
    if (read == TOVELSSH_HTTP_READ_STOPPED) {
      if (stop_ == RequestVerdict::refuse) reply = std::move(refusal_);
      break;
    }
    if (read == TOVELSSH_HTTP_READ_FAILED) {
      reply = unreadable_answer_for(tovelssh_http_reader_failure(requests_.get()));
      break;
    }
    if (read == TOVELSSH_HTTP_READ_SWITCHED && tunnel_) {
      result.tunnel = true;
      result.target = tunnel_target_;
      result.rest = std::move(input_);
      end();
      return result;
    }
    // A request is whole: the next one is read once its answer is.
    if (!wait_for_answer()) break;
    if (read == TOVELSSH_HTTP_READ_SWITCHED) {
      bool switched = false;
      {
        std::lock_guard lock(mutex_);
        switched = switched_;
      }
      if (switched) {
        browser_to_app_raw();
        break;
      }
      tovelssh_http_reader_keep_reading(requests_.get());
    }
  }
  end();
  if (pump_.joinable()) pump_.join();
  // Nothing of ours follows an answer the app began.
  if (!reply.empty() && !answer_sent_) {
    try {
      send_whole(browser_, reply.data(), reply.size());
    } catch (const std::exception&) {
    }
  }
  ::shutdown(browser_, SHUT_RDWR);
  return result;
}

// App side ------------------------------------------------------------------

void Relay::send_to_browser(const char* bytes, std::size_t length) {
  activity_.touch();
  send_whole(browser_, bytes, length);
  answer_sent_ = true;
}

int Relay::answer_head(void* context, const TovelSSHHTTPHeadInfo* head) {
  auto* relay = static_cast<Relay*>(context);
  try {
    const bool final_answer = head->status >= 200;
    TovelSSHHTTPExchange exchange{};
    {
      std::lock_guard lock(relay->mutex_);
      // An answer before its request is whole, or that the app or the
      // browser ends the connection after, leaves the connection after it.
      if (final_answer)
        relay->close_after_ = !relay->request_whole_ || !relay->request_keep_alive_ || !head->keep_alive;
      exchange = {relay->upgrade_requested_, relay->head_request_, relay->close_after_};
    }
    std::string text;
    const AppDestination& to = relay->destination_;
    const TovelSSHHTTPDestination destination{to.host.c_str(), to.host.size(), to.port, to.socket_app};
    bool chunked = false;
    if (!tovelssh_http_write_answer_head(head, &exchange, &destination, append_to_string, &text, &chunked))
      return TOVELSSH_HTTP_REFUSE;
    relay->answer_status_ = head->status;
    if (final_answer) relay->answer_chunked_ = chunked;
    relay->send_to_browser(text.data(), text.size());
    return final_answer && exchange.head_request ? TOVELSSH_HTTP_NO_BODY : TOVELSSH_HTTP_GO_ON;
  } catch (const std::exception&) {
    relay->end();
    return TOVELSSH_HTTP_REFUSE;
  }
}

int Relay::answer_body(void* context, const char* bytes, std::size_t length) {
  auto* relay = static_cast<Relay*>(context);
  try {
    send_body(bytes, length, relay->answer_chunked_,
              [relay](const char* piece, std::size_t size) { relay->send_to_browser(piece, size); });
    return TOVELSSH_HTTP_GO_ON;
  } catch (const std::exception&) {
    relay->end();
    return TOVELSSH_HTTP_REFUSE;
  }
}

int Relay::answer_end(void* context, const TovelSSHHTTPField*, std::size_t) {
  auto* relay = static_cast<Relay*>(context);
  if (relay->answer_status_ < 200 || !relay->answer_chunked_) return TOVELSSH_HTTP_GO_ON;
  try {
    send_last_chunk([relay](const char* piece, std::size_t size) { relay->send_to_browser(piece, size); });
    return TOVELSSH_HTTP_GO_ON;
  } catch (const std::exception&) {
    relay->end();
    return TOVELSSH_HTTP_REFUSE;
  }
}

// Reads what the app sent as answers to the request awaited.
void Relay::read_answers(std::string& held) {
  while (!held.empty()) {
    bool close_after = false;
    bool unasked = false;
    {
      std::lock_guard lock(mutex_);
      unasked = !awaiting_;
    }
    // Bytes nobody asked for: a second answer, or a late one. What the app
    // means by them cannot be known, so the connection ends.
    if (unasked) {
      end();
      return;
    }
    std::size_t taken = 0;
    const int read = tovelssh_http_read(answers_.get(), held.data(), held.size(), &taken);
    held.erase(0, taken);
    if (read == TOVELSSH_HTTP_READ_MORE) return;
    if (read == TOVELSSH_HTTP_READ_FAILED) {
      if (!answer_sent_) {
        const std::string page = bad_gateway(unreadable_answer);
        try {
          send_whole(browser_, page.data(), page.size());
        } catch (const std::exception&) {
        }
      }
      end();
      return;
    }
    if (read == TOVELSSH_HTTP_READ_SWITCHED) {
      {
        std::lock_guard lock(mutex_);
        switched_ = true;
      }
      changed_.notify_all();
      raw_ = true;
      send_to_browser(held.data(), held.size());
      held.clear();
      return;
    }
    // An answer is whole. Bytes that came with it are no answer to a
    // request of the browser's (one may be on its way the moment it learns
    // of this one's end): the connection ends before anything reads them.
    if (!held.empty()) {
      end();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      awaiting_ = false;
      close_after = close_after_;
    }
    answer_sent_ = false;
    changed_.notify_all();
    if (close_after) {
      end();
      return;
    }
  }
}

// The app closed its side.
void Relay::app_ended() {
  bool awaited = false;
  {
    std::lock_guard lock(mutex_);
    awaited = awaiting_;
  }
  // An answer that runs to the end of the stream ends with it; any other
  // answer cut short ends the connection as it is (the browser sees the
  // answer incomplete, or asks again on a new connection).
  if (awaited && !raw_ && tovelssh_http_read_eof(answers_.get()) == TOVELSSH_HTTP_READ_END) {
    std::lock_guard lock(mutex_);
    awaiting_ = false;
  }
  end();
}

void Relay::pump() {
  std::string held;
  try {
    char block[block_size];
    for (;;) {
      const std::uint32_t got = pipe_io(app_, block, sizeof block, false, cancel_.get());
      if (got == 0) {
        app_ended();
        break;
      }
      activity_.touch();
      if (raw_) {
        send_to_browser(block, got);
        continue;
      }
      held.append(block, got);
      read_answers(held);
      if (over()) break;
    }
  } catch (const std::exception&) {
  }
  end();
}

}  // namespace

RelayEnd relay_http(int browser, const RequestJudge& judge, const AppConnector& connect, const RelayOptions& options,
                    std::string first, int app) {
  Relay relay(browser, judge, connect, options, app);
  return relay.run(std::move(first));
}

std::uint32_t pipe_io(int pipe, void* buffer, std::uint32_t count, bool write, int cancel) {
  for (;;) {
    const ssize_t moved = write ? ::send(pipe, buffer, count, MSG_NOSIGNAL | MSG_DONTWAIT)
                                : ::recv(pipe, buffer, count, MSG_DONTWAIT);
    if (moved >= 0) return static_cast<std::uint32_t>(moved);
    const int failure = errno;
    if (failure == EINTR) continue;
    if (!write && (failure == ECONNRESET || failure == EPIPE || failure == ENOTCONN)) return 0;
    if (failure != EAGAIN && failure != EWOULDBLOCK)
      throw std::runtime_error(failure == EPIPE || failure == ECONNRESET ? "Named pipe disconnected."
                                                                          : "Named pipe I/O failed.");
    pollfd watch[2] = {{pipe, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {cancel, POLLIN, 0}};
    const int ready = ::poll(watch, cancel >= 0 ? 2 : 1, write ? write_limit_ms : read_limit_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (cancel >= 0 && watch[1].revents != 0)) throw std::runtime_error("Named pipe I/O timed out.");
  }
}

}  // namespace tc
