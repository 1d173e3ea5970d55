// One client connection of the HTTP proxy, as its modules share it: the
// connection's own work (sides, upstream, pump; http_connection.cpp) and
// the reading and judging of each exchange (http_exchange.cpp). All of it
// runs on the pool's control queue.
#ifndef TOVELSSH_HTTP_CONNECTION_RECORD_HPP
#define TOVELSSH_HTTP_CONNECTION_RECORD_HPP

#include <tovelssh/http_message.h>

#include "access_check.h"
#include "http_proxy_record.hpp"
#include "http_rewrite.h"
#include "proxy_target.h"
#include "runtime/local_pair.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace tovelssh_http {

// Large pieces: on bulk bodies the system calls cost more than the bytes.
constexpr size_t kReadPiece = 262144;
constexpr size_t kWritePiece = 262144;
constexpr size_t kHighWater = 262143;      // buffers above this stop reading
constexpr size_t kBufferLimit = 9u << 20;  // any one buffer
enum State {
  kWaiting = 0,
  kConnecting = 1,
  kRelaying = 2,
  kTunnelOpened = 3,
  kRawTunnel = 4,
  kClosing = 5,
  kParked = 6,  // no client: an idle upstream, for the next client of its app
};

// Bytes appended at the back and consumed from the front. The storage is
// kept while the connection lives and is moved to the front only when the
// back has no room, so a reader can fill the back in place.
class Buffer {
 public:
  size_t size() const { return end_ - head_; }
  bool empty() const { return end_ == head_; }
  const char* data() const { return storage_.get() + head_; }
  bool append(const char* data, size_t length) {
    char* to = reserve(length);
    if (to == nullptr) return false;
    if (length != 0) std::memcpy(to, data, length);
    end_ += length;
    return true;
  }
  // Room for `length` more bytes at the back, to be filled and then
  // committed; null past the limit or when memory runs out.
  char* reserve(size_t length) {
    const size_t used = size();
    if (length > kBufferLimit || used > kBufferLimit - length) return nullptr;
    if (capacity_ - end_ < length) {
      if (capacity_ - used >= length && used <= head_) {
        std::memmove(storage_.get(), data(), used);
      } else {
        size_t grown = capacity_ < 4096 ? 4096 : capacity_ * 2;
        if (grown < used + length) grown = used + length;
        std::unique_ptr<char[]> bigger(new (std::nothrow) char[grown]);
        if (!bigger) return nullptr;
        if (used != 0) std::memcpy(bigger.get(), data(), used);
        storage_ = std::move(bigger);
        capacity_ = grown;
      }
      head_ = 0;
      end_ = used;
    }
    return storage_.get() + end_;
  }
  void commit(size_t length) { end_ += length; }
  void consume(size_t length) {
    head_ += length;
    if (head_ >= end_) clear();
  }
  void clear() { head_ = end_ = 0; }
  void release() {
    storage_.reset();
    capacity_ = head_ = end_ = 0;
  }

 private:
  std::unique_ptr<char[]> storage_;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t end_ = 0;
};
}  // namespace tovelssh_http

struct TovelSSHHTTPSide;

struct TovelSSHHTTPMessage {
  TovelSSHHTTPConnection* connection = nullptr;
  TovelSSHHTTPReader* reader = nullptr;
  // The message's head once whole, as the reader read it (valid until the
  // reader reads on past the message's end).
  const TovelSSHHTTPHeadInfo* head = nullptr;
  unsigned status = 0;  // an answer's
  bool headers_complete = false;
  bool chunked = false;
  bool keep_alive = false;
  bool message_complete = false;
  bool finished = false;  // upgraded: the rest of the stream is not HTTP
};

struct TovelSSHHTTPSide {
  TovelSSHHTTPConnection* connection = nullptr;
  int index = 0;
  int socket = -1;
  TovelSSHLocalEnd* local = nullptr;  // in place of the socket
  TovelSSHSource* readable = nullptr;
  TovelSSHSource* writable = nullptr;
  tovelssh_http::Buffer input;
  tovelssh_http::Buffer output;
  bool reading = true;   // the readable source is resumed
  bool writing = false;  // the writable source is resumed
  bool eof = false;
  bool shutdown_sent = false;
  bool closed = false;
  int live_sources = 0;
};

struct TovelSSHHTTPConnection {
  TovelSSHHTTPProxy* proxy = nullptr;
  TovelSSHHTTPConnection* next = nullptr;
  TovelSSHHTTPConnection* previous = nullptr;
  int64_t references = 1;
  TovelSSHHTTPSide* sides[2] = {nullptr, nullptr};
  TovelSSHHTTPMessage request;
  TovelSSHHTTPMessage response;
  TovelSSHHostPort request_target{};
  TovelSSHHostPort upstream_target{};
  TovelSSHProxyTarget destination{};
  tovelssh_http::Buffer pending;
  TovelSSHAuthorityRewriter* rewriter = nullptr;
  TovelSSHSource* timer = nullptr;
  // Waiting until a request head passes the credential check, then admitted.
  TovelSSHHTTPSlot slot{};
  int state = tovelssh_http::kWaiting;
  uint64_t attach_id = 0;
  bool request_seen = false;
  bool close_after = false;
  bool is_connect = false;
  bool upgrade_requested = false;
  bool head_request = false;
  bool chunk_response = false;
  bool final_head_sent = false;
  bool response_done = false;
  bool upstream_keepalive = false;
  // The upstream is a plain one (no relay policy, no origin restriction, a
  // TCP app) that another client of this proxy may take over once idle.
  bool upstream_shareable = false;
  bool tunnel_http = false;
  bool socks_client = false;
  uint32_t attach_status = 0;
  uint8_t failure = 0;  // why the attach failed (TovelSSHFailureKind)
  std::string failure_real_path;  // the socket's path without links, for a link failure
  bool blocked = false;
  bool relay_policy_needed = false;
  TovelSSHRelayPolicy relay_policy{};
  bool origin_undecided = false;
  TovelSSHOriginRestriction origin{};
  bool closed = false;
};
namespace tovelssh_http {

using Connection = TovelSSHHTTPConnection;
using Side = TovelSSHHTTPSide;
using Message = TovelSSHHTTPMessage;

// The connection's own work, for the exchange (http_connection.cpp).
TovelSSHAccessFacts facts_of(const Connection* c);
void send_error(Connection* c, int status, const char* reason);
void close_connection(Connection* c);
void close_upstream(Connection* c);
bool open_upstream(Connection* c);
bool adopt_parked(Connection* c);
bool same_target(const TovelSSHHostPort& a, const TovelSSHHostPort& b);
bool guarded(const Connection* c);
void arm_timer(Connection* c);
Buffer& request_output(Connection* c);
bool append_to(Buffer& buffer, Connection* c, const char* data, size_t length);
bool append_text(Buffer& buffer, Connection* c, const std::string& text);
bool append_chunk(Buffer& buffer, Connection* c, const char* data, size_t length);
bool send_chunk(Connection* c, const char* data, size_t length);
bool emit_to_client(void* context, const char* bytes, size_t length);

// A head written for one side, within the buffer limit.
struct HeadWriter {
  Connection* connection;
  std::string text;
};
bool append_head(void* context, const char* bytes, size_t length);

// The exchange (http_exchange.cpp): a message of the connection read anew
// from its next byte (false when its reader cannot be made); one run of a
// message's reader over a side's input, false when the connection ended or
// answered an error; whether the side's bytes are a response body read
// where they lie in its local pair.
bool reset_message(Connection* c, Message& m, bool request);
bool parse(Connection* c, Message& m, Side* side, bool request);
bool body_in_place(const Connection* c, const Side* side);

}  // namespace tovelssh_http

#endif
