// One client connection of the HTTP proxy. Requests and answers are read
// with the project's HTTP message layer (tovelssh/http_message.h), requests
// authenticated, checked and given a destination; each exchange goes to an
// upstream that the forwarder relays over SSH: an end of a local pair for a
// TCP destination (no descriptor and no system call per piece), a socket
// pair for a socket on the server (which a bridge may serve). Heads are rebuilt
// (never copied), response bodies always reach the client chunked, CONNECT
// tunnels are looked at so that HTTP inside them is checked like any other
// request, and WebSocket upgrades become raw tunnels after the 101.
//
// Everything runs on the pool's control queue: socket and local-end sources,
// the idle timer, attach results and the parser callbacks. The relay at the
// other end of a local pair runs on the same queue (its session's reactor
// runs there); the pair is all the two share.
#include "crypto/crypto_util.h"
#include "helper_client/socket_services.h"
#include "http_error_pages.h"
#include "http_head.h"
#include "http_connection_record.hpp"
#include "http_proxy_record.hpp"
#include "http_rewrite.h"
#include "proxy_record.hpp"
#include "runtime/local_pair.h"
#include "runtime/pool_record.hpp"
#include "server_facts.h"
#include "tovelssh/labels.h"

#include <tovelssh/http_message.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kIdleLeeway = 1ull * 1000 * 1000 * 1000;

// Upstreams a closed client left idle wait this long for the next client of
// the same app, at most this many per proxy. A browser closes a connection
// after every response it takes from its cache (a 304), and a page's next
// request then needs no new channel, no connect and no accept on the
// server. Shorter than app servers' own keep-alive limits, so that an
// upstream is seldom taken just as the app closes it.
constexpr uint64_t kParkedNanoseconds = 3ull * 1000 * 1000 * 1000;
constexpr size_t kParkedLimit = 8;

// The idle limit, and the time from accept within which a client must have
// sent an authenticated request head (fixed: bytes trickling in do not
// extend it). Tests shorten them.
std::atomic<uint64_t> idle_nanoseconds{kTovelSSHHTTPIdleLimit};
std::atomic<uint64_t> head_nanoseconds{kTovelSSHHTTPHeadLimit};

}  // namespace

namespace tovelssh_http {

void pump(Connection* c);
void after_io(Connection* c);

// References ------------------------------------------------------------

void hold(Connection* c) { c->references += 1; }

void release(Connection* c) {
  c->references -= 1;
  if (c->references != 0) return;
  TovelSSHHTTPProxy* proxy = c->proxy;
  tovelsshpriv_rewriter_free(c->rewriter);
  tovelssh_http_reader_free(c->request.reader);
  tovelssh_http_reader_free(c->response.reader);
  delete c;
  tovelsshpriv_http_proxy_release(proxy);
}

// What the access checks know about the server, for the current destination.
TovelSSHAccessFacts facts_of(const Connection* c) {
  return tovelsshpriv_server_facts(c->proxy->pool, &c->destination);
}

bool same_target(const TovelSSHHostPort& a, const TovelSSHHostPort& b) {
  return a.length == b.length && a.port == b.port && std::memcmp(a.host, b.host, a.length) == 0;
}

// Output -----------------------------------------------------------------

bool append_to(Buffer& buffer, Connection* c, const char* data, size_t length) {
  if (buffer.append(data, length)) return true;
  close_connection(c);
  return false;
}

bool append_text(Buffer& buffer, Connection* c, const std::string& text) {
  return append_to(buffer, c, text.data(), text.size());
}

// Where request bytes go: the upstream once it is connected, else pending.
Buffer& request_output(Connection* c) {
  if (c->state == kRelaying && c->sides[1] != nullptr) return c->sides[1]->output;
  return c->pending;
}

// One chunk of a chunked body as its three pieces: the size in hexadecimal
// and CRLF, the bytes, CRLF.
struct Chunk {
  Chunk(const char* data, size_t length) {
    pieces[0] = {size_line, tovelssh_http_chunk_line(length, size_line)};
    pieces[1] = {const_cast<char*>(data), length};
    pieces[2] = {const_cast<char*>("\r\n"), 2};
  }
  Chunk(const Chunk&) = delete;  // the first piece points into this chunk
  Chunk& operator=(const Chunk&) = delete;
  size_t size() const { return pieces[0].iov_len + pieces[1].iov_len + 2; }
  // Queues what is left after the first `sent` bytes.
  bool queue(Buffer& buffer, Connection* c, size_t sent) const {
    for (const iovec& piece : pieces) {
      const size_t skip = sent < piece.iov_len ? sent : piece.iov_len;
      sent -= skip;
      if (!append_to(buffer, c, static_cast<const char*>(piece.iov_base) + skip, piece.iov_len - skip)) return false;
    }
    return true;
  }
  char size_line[TOVELSSH_HTTP_CHUNK_LINE_MAX];
  iovec pieces[3];
};

bool append_chunk(Buffer& buffer, Connection* c, const char* data, size_t length) {
  return length == 0 || Chunk(data, length).queue(buffer, c, 0);
}

// A large chunk for a client socket with nothing queued before it goes out
// at once from where the parser found it, saving a copy of the body; what
// the socket does not take is queued as usual (errors are left to the
// writer, which meets them again).
constexpr size_t kDirectChunkMin = 16384;

bool send_chunk(Connection* c, const char* data, size_t length) {
  Side* client = c->sides[0];
  if (length < kDirectChunkMin || client->local != nullptr || !client->output.empty()) {
    return append_chunk(client->output, c, data, length);
  }
  Chunk chunk(data, length);
  msghdr message{};
  message.msg_iov = chunk.pieces;
  message.msg_iovlen = 3;
  const ssize_t sent = ::sendmsg(client->socket, &message, MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(chunk.size())) return true;
  if (sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
    tovelsshpriv_source_drained(client->writable);  // the socket is full
  }
  return chunk.queue(client->output, c, sent > 0 ? static_cast<size_t>(sent) : 0);
}

bool emit_to_client(void* context, const char* bytes, size_t length) {
  auto* c = static_cast<Connection*>(context);
  if (c->closed || c->sides[0] == nullptr) return false;
  return append_chunk(c->sides[0]->output, c, bytes, length);
}

bool append_head(void* context, const char* bytes, size_t length) {
  auto* writer = static_cast<HeadWriter*>(context);
  if (writer->text.size() + length > kBufferLimit) return false;
  try {
    writer->text.append(bytes, length);
  } catch (...) {
    return false;
  }
  return true;
}

// Sides ------------------------------------------------------------------

void set_reading(Side* side, bool want) {
  if (side->closed || side->readable == nullptr || side->reading == want) return;
  side->reading = want;
  if (want) {
    tovelsshpriv_source_resume(side->readable);
  } else {
    tovelsshpriv_source_suspend(side->readable);
  }
}

void set_writing(Side* side, bool want) {
  if (side->closed || side->writable == nullptr || side->writing == want) return;
  side->writing = want;
  if (want) {
    tovelsshpriv_source_resume(side->writable);
  } else {
    tovelsshpriv_source_suspend(side->writable);
  }
}

// A side's socket or local end, used alike.
ssize_t side_send(Side* side, const void* bytes, size_t length) {
  if (side->local != nullptr) return tovelsshpriv_local_write(side->local, bytes, length);
  return ::send(side->socket, bytes, length, MSG_NOSIGNAL);
}

void side_shutdown(Side* side) {
  if (side->local != nullptr) {
    tovelsshpriv_local_shutdown(side->local);
  } else {
    ::shutdown(side->socket, SHUT_WR);
  }
}

// Once the side's sources are gone.
void close_endpoint(Side* side) {
  if (side->socket >= 0) ::close(side->socket);
  if (side->local != nullptr) tovelsshpriv_local_close(side->local);
  side->socket = -1;
  side->local = nullptr;
}

void side_source_cancelled(void* context) {
  auto* side = static_cast<Side*>(context);
  Connection* c = side->connection;
  side->live_sources -= 1;
  if (side->live_sources != 0) {
    release(c);  // each source holds the connection
    return;
  }
  close_endpoint(side);
  if (side->readable != nullptr) tovelsshpriv_source_release(side->readable);
  if (side->writable != nullptr) tovelsshpriv_source_release(side->writable);
  delete side;
  release(c);
}

// Closes a side: its sources are cancelled, its socket is closed when both
// are gone. The connection forgets it at once.
void close_side(Connection* c, int index) {
  Side* side = c->sides[index];
  if (side == nullptr) return;
  c->sides[index] = nullptr;
  side->closed = true;
  side->input.release();
  side->output.release();
  if (side->live_sources == 0) {
    close_endpoint(side);
    delete side;
    return;
  }
  if (side->readable != nullptr) tovelsshpriv_source_cancel(side->readable);
  if (side->writable != nullptr) tovelsshpriv_source_cancel(side->writable);
}

void read_side(Side* side);
void write_side(Side* side);

void side_readable(void* context) {
  auto* side = static_cast<Side*>(context);
  Connection* c = side->connection;
  if (side->closed || c->closed) return;
  hold(c);
  read_side(side);
  after_io(c);
  release(c);
}

void side_writable(void* context) {
  auto* side = static_cast<Side*>(context);
  Connection* c = side->connection;
  if (side->closed || c->closed) return;
  hold(c);
  write_side(side);
  after_io(c);
  release(c);
}

TovelSSHSource* make_source(Side* side, int32_t type) {
  TovelSSHQueue* queue = side->connection->proxy->queue;
  TovelSSHSource* source = side->local != nullptr
                               ? tovelsshpriv_local_source(side->local, type, queue)
                               : tovelsshpriv_source_create(type, side->socket, queue);
  if (source == nullptr) return nullptr;
  tovelsshpriv_source_set_context(source, side);
  tovelsshpriv_source_set_event_handler(source,
                                        type == TOVELSSH_SOURCE_READABLE ? side_readable : side_writable);
  tovelsshpriv_source_set_cancel_handler(source, side_source_cancelled);
  side->live_sources += 1;
  hold(side->connection);
  return source;
}

// A side for a connected non-blocking socket (or else a local end),
// reading, not writing. NULL (socket or end closed) when its sources cannot
// be made.
Side* open_side(Connection* c, int index, int socket, TovelSSHLocalEnd* local = nullptr) {
  auto* side = new (std::nothrow) Side;
  if (side == nullptr) {
    if (socket >= 0) ::close(socket);
    if (local != nullptr) tovelsshpriv_local_close(local);
    return nullptr;
  }
  side->connection = c;
  side->index = index;
  side->socket = socket;
  side->local = local;
  side->readable = make_source(side, TOVELSSH_SOURCE_READABLE);
  side->writable = side->readable != nullptr ? make_source(side, TOVELSSH_SOURCE_WRITABLE) : nullptr;
  c->sides[index] = side;
  if (side->writable == nullptr) {
    close_side(c, index);
    return nullptr;
  }
  tovelsshpriv_source_activate(side->readable);
  tovelsshpriv_source_activate(side->writable);
  tovelsshpriv_source_suspend(side->writable);
  return side;
}

// Idle timer ---------------------------------------------------------------

void arm_timer(Connection* c) {
  if (c->closed || c->timer == nullptr) return;
  if (c->slot.state != TOVELSSH_HTTP_SLOT_ADMITTED) {
    tovelsshpriv_source_set_timer(c->timer, c->slot.deadline, TOVELSSH_FOREVER, kIdleLeeway);
  } else if (c->state == kRelaying || c->state == kRawTunnel) {
    tovelsshpriv_source_set_timer(c->timer, TOVELSSH_FOREVER, TOVELSSH_FOREVER, kIdleLeeway);
  } else if (c->state == kParked) {
    tovelsshpriv_source_set_timer(c->timer, tovelsshpriv_time(0, static_cast<int64_t>(kParkedNanoseconds)),
                                  TOVELSSH_FOREVER, kIdleLeeway);
  } else {
    tovelsshpriv_source_set_timer(c->timer, tovelsshpriv_time(0, static_cast<int64_t>(idle_nanoseconds.load(std::memory_order_relaxed))),
                                  TOVELSSH_FOREVER, kIdleLeeway);
  }
}

void timer_fired(void* context) {
  auto* c = static_cast<Connection*>(context);
  if (!c->closed) close_connection(c);
}

void timer_cancelled(void* context) {
  auto* c = static_cast<Connection*>(context);
  tovelsshpriv_source_release(c->timer);
  c->timer = nullptr;
  release(c);
}

// Closing ----------------------------------------------------------------

void close_upstream(Connection* c) { close_side(c, 1); }

void close_connection(Connection* c) {
  if (c->closed) return;
  c->closed = true;
  close_side(c, 0);
  close_side(c, 1);
  if (c->timer != nullptr) tovelsshpriv_source_cancel(c->timer);
  TovelSSHHTTPProxy* proxy = c->proxy;
  if (c->previous != nullptr) {
    c->previous->next = c->next;
  } else if (proxy->connections == c) {
    proxy->connections = c->next;
  }
  if (c->next != nullptr) c->next->previous = c->previous;
  c->next = c->previous = nullptr;
  tovelssh_http_slots_give_back(&proxy->slots, &c->slot);
  c->pending.release();
  release(c);
}

// Error answers ------------------------------------------------------------

void send_error(Connection* c, int status, const char* reason) {
  if (c->closed || c->state == kClosing) return;
  if (c->final_head_sent) {
    // No answer of ours can follow a head that went out. What was already
    // passed on still reaches the client (it may sit unwritten when the
    // upstream's last bytes and its end came in one read); the connection
    // then ends without the last chunk, so the client sees the body is
    // incomplete. The idle limit bounds a client that stops reading.
    close_upstream(c);
    c->state = kClosing;
    arm_timer(c);
    return;
  }
  close_upstream(c);
  c->state = kClosing;
  const TovelSSHHTTPFailureFacts facts{status, c->failure, &c->destination, &c->request_target,
                                       c->failure_real_path};
  const TovelSSHHTTPErrorAnswer answer = tovelsshpriv_http_error_answer(facts, reason);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (status == 407) {
    head += "Proxy-Authenticate: Basic realm=\"";
    head.append(c->proxy->realm, c->proxy->realm_length);
    head += "\"\r\n";
  }
  head += answer.fields;
  head += "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(answer.body.size()) +
          "\r\nConnection: close\r\n\r\n";
  if (!c->head_request) head += answer.body;
  if (c->sides[0] != nullptr) append_text(c->sides[0]->output, c, head);
  // What the page shows for an app that could not be reached.
  if (status == 502) tovelsshpriv_http_proxy_answered(c->proxy);
}

void send_socks_reply(Connection* c, uint8_t code) {
  const char reply[10] = {5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
  if (c->sides[0] != nullptr) append_to(c->sides[0]->output, c, reply, sizeof reply);
}

// Refuses the current exchange: 403, or SOCKS5 reply 2 and the end.
void refuse(Connection* c) {
  if (c->socks_client && !c->tunnel_http) {
    close_upstream(c);
    send_socks_reply(c, TOVELSSH_PROXY_NOT_ALLOWED);
    c->state = kClosing;
    return;
  }
  send_error(c, 403, "Forbidden");
}

void send_established(Connection* c) {
  if (c->socks_client) {
    send_socks_reply(c, 0);
  } else if (c->sides[0] != nullptr) {
    static const char kEstablished[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
    append_to(c->sides[0]->output, c, kEstablished, sizeof kEstablished - 1);
  }
  tovelsshpriv_http_proxy_answered(c->proxy);
}

// Upstream -----------------------------------------------------------------

struct AttachResult {
  Connection* connection;
  uint64_t attach_id;
  uint64_t result;
  std::string real_path;
};

void upstream_result(Connection* c, uint64_t result, std::string real_path);

void attach_result_task(void* context) {
  auto* attach = static_cast<AttachResult*>(context);
  Connection* c = attach->connection;
  if (!c->closed && attach->attach_id == c->attach_id && c->state == kConnecting &&
      c->sides[1] != nullptr) {
    upstream_result(c, attach->result, std::move(attach->real_path));
    if (!c->closed) after_io(c);
  }
  delete attach;
  release(c);
}

// The forwarder may answer before attach_socket returns; the answer is
// handled as a task of its own so that parser callbacks never see it.
void attach_completed(void* argument, uint64_t result, const char* real_path, size_t real_path_length) {
  auto* attach = static_cast<AttachResult*>(argument);
  attach->result = result;
  if (real_path != nullptr) attach->real_path.assign(real_path, real_path_length);
  tovelsshpriv_queue_async(attach->connection->proxy->queue, attach, attach_result_task);
}

// The upstream's two ends: a local pair for a TCP destination, else a
// socket pair, whose second end goes to the forwarder.
struct UpstreamEnds {
  int sockets[2] = {-1, -1};
  TovelSSHLocalEnd* local[2] = {nullptr, nullptr};
};

bool make_upstream_ends(const Connection* c, UpstreamEnds* ends) {
  if (c->destination.kind == TOVELSSH_TARGET_TCP) return tovelsshpriv_local_pair(ends->local);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends->sockets) != 0) {
    return false;
  }
  // The pair's default buffer holds little more than one read of the relay,
  // so each side would wake the other for every few dozen kilobytes; a
  // larger one lets a body cross in fewer hand-offs between the relay's
  // thread and this queue (the kernel caps it at its own limit). Failing to
  // grow it only costs speed.
  const int room = 1 << 20;
  ::setsockopt(ends->sockets[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(ends->sockets[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  return true;
}

void close_upstream_end(UpstreamEnds* ends, int index) {
  if (ends->sockets[index] >= 0) ::close(ends->sockets[index]);
  if (ends->local[index] != nullptr) tovelsshpriv_local_close(ends->local[index]);
}

bool open_upstream(Connection* c) {
  UpstreamEnds ends;
  if (!make_upstream_ends(c, &ends)) return false;
  auto* attach = new (std::nothrow) AttachResult{c, ++c->attach_id, 0, {}};
  if (attach == nullptr) {
    close_upstream_end(&ends, 0);
    close_upstream_end(&ends, 1);
    return false;
  }
  if (open_side(c, 1, ends.sockets[0], ends.local[0]) == nullptr) {
    close_upstream_end(&ends, 1);
    delete attach;
    return false;
  }
  c->upstream_target = c->request_target;
  c->state = kConnecting;
  c->attach_status = 0;
  c->failure = 0;
  c->failure_real_path.clear();
  c->blocked = false;
  TovelSSHRelayPolicy policy{};
  if (c->origin.restricted && c->origin_undecided) {
    const TovelSSHAccessFacts facts = facts_of(c);
    policy = tovelsshpriv_origin_relay_policy(&c->origin, &facts);
  } else if (c->is_connect) {
    policy.kind = TOVELSSH_RELAY_POLICY_TUNNEL;
  } else if (c->relay_policy_needed) {
    policy = c->relay_policy;
  }
  c->upstream_shareable = policy.kind == TOVELSSH_RELAY_POLICY_NONE && !c->origin.restricted && !c->is_connect &&
                          !c->socks_client && !c->tunnel_http && c->destination.kind == TOVELSSH_TARGET_TCP;
  hold(c);
  if (ends.local[1] != nullptr) {
    tovelsshpriv_forwarder_attach_local(c->proxy->forwarder, ends.local[1], c->request_target.host,
                                        c->request_target.length, c->request_target.port, policy,
                                        attach_completed, attach);
  } else {
    tovelsshpriv_forwarder_attach_socket(c->proxy->forwarder, ends.sockets[1],
                                         c->request_target.host, c->request_target.length,
                                         c->request_target.port, policy, attach_completed, attach);
  }
  return true;
}

// Keeps the idle upstream of a client that went for the proxy's next client
// of the same app; false (nothing changed) when it cannot be kept.
bool park(Connection* c) {
  Side* upstream = c->sides[1];
  if (upstream == nullptr || !c->upstream_shareable || c->state != kWaiting || c->request_seen ||
      c->proxy->closing || upstream->eof || !upstream->input.empty() || !upstream->output.empty() ||
      !c->pending.empty()) {
    return false;
  }
  size_t parked = 0;
  for (const Connection* other = c->proxy->connections; other != nullptr; other = other->next) {
    if (other->state == kParked) parked += 1;
  }
  if (parked >= kParkedLimit) return false;
  close_side(c, 0);
  c->state = kParked;
  set_reading(upstream, true);  // its end, or stray bytes, close it
  set_writing(upstream, false);
  arm_timer(c);
  return true;
}

// Gives c the parked upstream of its request's app, if there is one and the
// request may take it; the parked connection ends.
bool adopt_parked(Connection* c) {
  if (c->is_connect || c->relay_policy_needed || c->origin.restricted ||
      c->origin_undecided || c->tunnel_http || c->socks_client || c->destination.kind != TOVELSSH_TARGET_TCP) {
    return false;
  }
  Connection* parked = c->proxy->connections;
  while (parked != nullptr && !(parked != c && parked->state == kParked && parked->sides[1] != nullptr &&
                                same_target(parked->upstream_target, c->request_target))) {
    parked = parked->next;
  }
  if (parked == nullptr) return false;
  Side* side = parked->sides[1];
  parked->sides[1] = nullptr;
  side->connection = c;
  c->sides[1] = side;
  // Each of the side's sources holds its connection.
  for (int i = 0; i < side->live_sources; ++i) hold(c);
  for (int i = 0; i < side->live_sources; ++i) release(parked);
  close_connection(parked);
  c->upstream_target = c->request_target;
  c->upstream_shareable = true;
  c->attach_status = 0;
  c->failure = 0;
  c->failure_real_path.clear();
  c->blocked = false;
  return true;
}

bool flush_pending(Connection* c) {
  if (c->pending.empty() || c->sides[1] == nullptr) return true;
  const bool ok = append_to(c->sides[1]->output, c, c->pending.data(), c->pending.size());
  if (ok) c->pending.clear();
  return ok;
}

// Sockets and TCP targets that may be the server itself: their requests go
// through the cross-site checks.
bool guarded(const Connection* c) {
  const TovelSSHAccessFacts facts = facts_of(c);
  return tovelsshpriv_target_guarded(&c->destination, &facts.server_addresses);
}

void upstream_result(Connection* c, uint64_t result, std::string real_path) {
  const auto status = static_cast<uint32_t>(result & 0xffffffffu);
  c->attach_status = status;
  const auto denial = static_cast<uint8_t>((result >> TOVELSSH_ATTACH_DENIED_SHIFT) & 0xff);
  c->failure = denial;
  c->failure_real_path = std::move(real_path);
  c->blocked = (result & TOVELSSH_ATTACH_BLOCKED) != 0;
  const bool tunnel = c->is_connect;
  if (status != 0 && c->blocked) {
    if (tunnel && !c->origin.restricted) {
      // Only HTTP, tested request by request, may follow.
      close_upstream(c);
      c->state = kTunnelOpened;
      send_established(c);
    } else {
      refuse(c);
    }
  } else if (status != 0) {
    if (c->socks_client && !c->tunnel_http) {
      close_upstream(c);
      send_socks_reply(c, static_cast<uint8_t>(status));
      c->state = kClosing;
    } else {
      send_error(c, 502, tovelsshpriv_http_failure_reason(c->failure));
    }
  } else if (c->sides[1]->eof && c->sides[1]->input.empty() && !tunnel) {
    send_error(c, 502, "Upstream Connection Closed");
  } else if (c->origin.restricted) {
    const TovelSSHAccessFacts facts = facts_of(c);
    if (tovelsshpriv_origin_check(&c->origin, &c->destination, &facts) != TOVELSSH_ORIGIN_ALLOWED) {
      refuse(c);
    } else if (tunnel) {
      c->state = kRawTunnel;
      send_established(c);
    } else {
      c->state = kRelaying;
      flush_pending(c);
    }
  } else if (tunnel) {
    c->state = (c->proxy->rewrite_authorities || guarded(c)) ? kTunnelOpened : kRawTunnel;
    send_established(c);
  } else {
    c->state = kRelaying;
    if (c->relay_policy_needed) {
      const TovelSSHAccessFacts facts = facts_of(c);
      bool needed = false;
      if (!tovelsshpriv_relay_policy_now(&c->relay_policy, &c->destination, &facts, &needed)) {
        send_error(c, 403, "Forbidden");
        return;
      }
    }
    flush_pending(c);
  }
  c->pending.clear();
  arm_timer(c);
}

void reset_exchange(Connection* c) {
  tovelsshpriv_rewriter_free(c->rewriter);
  c->rewriter = nullptr;
  reset_message(c, c->request, true);
  reset_message(c, c->response, false);
  c->request_seen = false;
  c->close_after = false;
  c->is_connect = false;
  c->upgrade_requested = false;
  c->head_request = false;
  c->chunk_response = false;
  c->final_head_sent = false;
  c->response_done = false;
  c->upstream_keepalive = false;
  c->relay_policy_needed = false;
  c->origin_undecided = false;
  c->state = kWaiting;
  arm_timer(c);
}

bool tunnel_start(Connection* c) {
  Side* client = c->sides[0];
  Side* upstream = c->sides[1];
  const int look = tovelsshpriv_http_tunnel_start(client->input.data(), client->input.size());
  const bool upstream_spoke = upstream != nullptr && (!upstream->input.empty() || upstream->eof);
  if (look == TOVELSSH_TUNNEL_HTTP && !upstream_spoke) {
    c->tunnel_http = true;
    c->is_connect = false;
    c->request_seen = false;
    reset_message(c, c->request, true);
    reset_message(c, c->response, false);
    c->state = upstream != nullptr ? kRelaying : kWaiting;
    if (upstream != nullptr) c->upstream_target = c->request_target;
    arm_timer(c);
    return true;
  }
  if (look == TOVELSSH_TUNNEL_UNDECIDED && !upstream_spoke && !client->eof) return false;
  const TovelSSHAccessFacts facts = facts_of(c);
  if (upstream == nullptr) {
    c->state = kClosing;
  } else if (c->destination.kind == TOVELSSH_TARGET_SOCKET &&
             !tovelsshpriv_raw_tunnel_allowed(&c->destination, &facts)) {
    close_upstream(c);
    c->state = kClosing;
  } else if (c->destination.kind == TOVELSSH_TARGET_TCP && guarded(c) &&
             look != TOVELSSH_TUNNEL_TLS) {
    // A loopback app gets TLS (which a page cannot forge across sites) or
    // HTTP that was checked request by request; other bytes, whatever
    // protocol they try to speak to it, do not pass.
    close_upstream(c);
    c->state = kClosing;
  } else {
    c->state = kRawTunnel;
  }
  arm_timer(c);
  return true;
}

bool move_all(Connection* c, Side* from, Side* to) {
  if (from->input.empty()) return true;
  if (!append_to(to->output, c, from->input.data(), from->input.size())) return false;
  from->input.clear();
  return true;
}

void pump(Connection* c) {
  for (int round = 0; round < 64 && !c->closed && c->state != kClosing; ++round) {
    Side* client = c->sides[0];
    if (client == nullptr) return;
    if (c->state == kTunnelOpened) {
      if (!tunnel_start(c)) return;
      continue;
    }
    if (c->state == kRawTunnel) {
      Side* upstream = c->sides[1];
      if (upstream == nullptr) {
        c->state = kClosing;
        return;
      }
      if (move_all(c, client, upstream)) move_all(c, upstream, client);
      return;
    }
    Side* upstream = c->sides[1];
    const bool request_room = c->pending.size() <= kHighWater &&
                              (upstream == nullptr || upstream->output.size() <= kHighWater) &&
                              client->output.size() <= kHighWater;
    if (!c->request.message_complete && !c->request.finished && request_room &&
        !client->input.empty()) {
      if (!parse(c, c->request, client, true)) return;
      if (c->closed || c->state == kClosing) return;
      if (c->state == kTunnelOpened || c->state == kRawTunnel) continue;
    }
    upstream = c->sides[1];
    if (c->state == kRelaying && c->request_seen && upstream != nullptr &&
        client->output.size() <= kHighWater && !c->response_done) {
      if (!parse(c, c->response, upstream, false)) return;
      if (c->closed || c->state == kClosing) return;
      if (c->state == kRawTunnel) continue;
      upstream = c->sides[1];
      if (upstream != nullptr && upstream->eof && upstream->input.empty() && !c->response_done &&
          !c->response.finished) {
        const int result = tovelssh_http_read_eof(c->response.reader);
        if (c->closed) return;
        if (result != TOVELSSH_HTTP_READ_END || !c->response_done) {
          send_error(c, 502, "Truncated HTTP Response");
          return;
        }
      }
    }
    if (!c->response_done) return;
    // The exchange is over. A client that left after it may leave its
    // upstream to the next one (see after_io).
    upstream = c->sides[1];
    if (c->close_after || (client->eof && !client->input.empty())) {
      close_upstream(c);
      c->state = kClosing;
      return;
    }
    if (upstream != nullptr) {
      if (!upstream->input.empty() ||
          (upstream->local != nullptr && tovelsshpriv_local_pending(upstream->local) != 0)) {
        // Bytes beyond the answer: nothing asked for them, so nothing can tell
        // what the app means by them. The answer read goes out whole, and the
        // connection ends after it.
        close_upstream(c);
        c->state = kClosing;
        return;
      }
      if (!c->upstream_keepalive || upstream->eof) close_upstream(c);
    }
    reset_exchange(c);
    if (client->input.empty()) return;
  }
}

void read_side(Side* side) {
  Connection* c = side->connection;
  // One piece per thread, made on its first read; too large for the stack.
  thread_local std::unique_ptr<char[]> piece;
  if (!piece) piece.reset(new (std::nothrow) char[kReadPiece]);
  if (!piece) {
    close_connection(c);
    return;
  }
  while (!side->closed && !side->eof && side->input.size() <= kHighWater) {
    // A local end is read straight into the input, as much as it holds (one
    // byte when it holds none, to learn of its end); a socket into the piece.
    char* to = piece.get();
    ssize_t n;
    if (side->local != nullptr) {
      size_t want = tovelsshpriv_local_pending(side->local);
      // Body bytes stay in the pair for the parser (see body_in_place); a
      // read is only needed to learn of the end.
      if (want != 0 && body_in_place(c, side)) break;
      want = want == 0 ? 1 : want < kReadPiece ? want : kReadPiece;
      to = side->input.reserve(want);
      if (to == nullptr) {
        close_connection(c);
        return;
      }
      n = tovelsshpriv_local_read(side->local, to, want);
    } else {
      n = ::recv(side->socket, to, kReadPiece, 0);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        tovelsshpriv_source_drained(side->readable);
        break;
      }
      if (side->index == 1) {
        side->eof = true;  // a broken upstream reads as its end
        break;
      }
      close_connection(c);
      return;
    }
    if (n == 0) {
      side->eof = true;
      break;
    }
    if (side->index == 1 && ((c->state == kWaiting && !c->request_seen) || c->state == kParked)) {
      close_upstream(c);  // nothing was asked of it
      return;
    }
    if (side->local != nullptr) {
      side->input.commit(static_cast<size_t>(n));
    } else if (!append_to(side->input, c, to, static_cast<size_t>(n))) {
      return;
    }
    // A stream socket that gave less than asked had no more: the next
    // arrival signals the source again, so no read is spent on EAGAIN.
    if (static_cast<size_t>(n) < kReadPiece && side->local == nullptr) {
      tovelsshpriv_source_drained(side->readable);
      break;
    }
  }
  if (!side->eof || c->closed) return;
  if (side->index == 1) {
    if (c->state == kWaiting || c->state == kParked) close_upstream(c);
    // While connecting, the attach result decides what the client hears.
    return;
  }
  if (!c->request.message_complete && c->state != kRawTunnel &&
      (c->request_seen || !side->input.empty())) {
    send_error(c, 400, "Truncated HTTP Request");
  }
}

void write_side(Side* side) {
  Connection* c = side->connection;
  while (!side->closed && !side->output.empty()) {
    const size_t length = side->output.size() < kWritePiece ? side->output.size() : kWritePiece;
    const ssize_t n = side_send(side, side->output.data(), length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      tovelsshpriv_source_drained(side->writable);
      return;
    }
    if (n <= 0) {
      close_connection(c);
      return;
    }
    side->output.consume(static_cast<size_t>(n));
    if (static_cast<size_t>(n) < length && side->local == nullptr) {
      tovelsshpriv_source_drained(side->writable);  // the socket is full
      return;
    }
  }
}

// After any read, write or result: move bytes, flush, close what is over and
// set which directions may read.
void after_io(Connection* c) {
  if (c->closed) return;
  pump(c);
  for (int i = 0; i < 2 && !c->closed; ++i) {
    if (c->sides[i] != nullptr && !c->sides[i]->output.empty()) write_side(c->sides[i]);
  }
  if (c->closed) return;
  Side* client = c->sides[0];
  Side* upstream = c->sides[1];
  if (client == nullptr) {
    if (c->state != kParked || upstream == nullptr) close_connection(c);
    return;
  }
  if (c->state == kRawTunnel && upstream != nullptr) {
    for (int i = 0; i < 2; ++i) {
      Side* from = c->sides[i];
      Side* to = c->sides[1 - i];
      if (from->eof && from->input.empty() && to->output.empty() && !to->shutdown_sent) {
        to->shutdown_sent = true;
        side_shutdown(to);
      }
    }
  }
  // End checks.
  if (c->state == kClosing) {
    if (client->output.empty()) {
      close_connection(c);
      return;
    }
  } else if (c->state == kRawTunnel) {
    if (upstream == nullptr ||
        (client->eof && upstream->eof && client->output.empty() && upstream->output.empty())) {
      if (client->output.empty()) {
        close_connection(c);
        return;
      }
    }
  } else if (client->eof && !c->request_seen && client->output.empty()) {
    if (!park(c)) close_connection(c);
    return;
  }
  // Flow control.
  bool client_reads = !client->eof && client->input.size() <= kHighWater && c->state != kClosing;
  if (client_reads) {
    if (c->state == kTunnelOpened) {
      client_reads = client->output.size() <= kHighWater;
    } else if (c->state == kRawTunnel) {
      client_reads = upstream != nullptr && upstream->output.size() <= kHighWater;
    } else {
      client_reads = !c->request.message_complete && c->pending.size() <= kHighWater &&
                     client->output.size() <= kHighWater &&
                     (upstream == nullptr || upstream->output.size() <= kHighWater);
    }
  }
  set_reading(client, client_reads);
  set_writing(client, !client->output.empty());
  if (upstream != nullptr) {
    set_reading(upstream, !upstream->eof && upstream->input.size() <= kHighWater &&
                              c->state != kClosing && c->state != kConnecting &&
                              client->output.size() <= kHighWater);
    set_writing(upstream, !upstream->output.empty());
  }
  arm_timer(c);
}

// Whether bytes of a waiting client have arrived: read and not yet judged,
// or still in its socket. Such a client goes after every silent one.
bool request_on_its_way(const Connection* c) {
  const TovelSSHHTTPSide* client = c->sides[0];
  if (client == nullptr) return false;
  if (!client->input.empty()) return true;
  char byte = 0;
  return client->socket >= 0 && ::recv(client->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Makes room for one more client: when every slot is held, an upstream kept
// from a client that left goes first (its slot is an admitted one); then the
// clients the slots' rule lets go.
void make_room(TovelSSHHTTPProxy* proxy) {
  TovelSSHHTTPSlots* slots = &proxy->slots;
  if (slots->held >= slots->limit) {
    Connection* oldest_parked = nullptr;
    for (Connection* c = proxy->connections; c != nullptr; c = c->next) {  // newest first
      if (c->state == kParked) oldest_parked = c;
    }
    if (oldest_parked != nullptr) close_connection(oldest_parked);
  }
  while (TovelSSHHTTPSlot* slot = tovelssh_http_slots_to_end(slots)) {
    Connection* c = static_cast<Connection*>(slot->client);
    if (!slot->heard && request_on_its_way(c)) {
      tovelssh_http_slots_heard(slots, slot);
      continue;
    }
    close_connection(c);
  }
}

Connection* new_connection(TovelSSHHTTPProxy* proxy, int socket) {
  if (!proxy->closing) make_room(proxy);
  auto* c = proxy->closing ? nullptr : new (std::nothrow) Connection;
  if (c == nullptr) {
    ::close(socket);
    return nullptr;
  }
  proxy->slots.first_head_limit = head_nanoseconds.load(std::memory_order_relaxed);
  if (!tovelssh_http_slots_take(&proxy->slots, &c->slot, c, tovelsshpriv_clock())) {
    delete c;
    ::close(socket);
    return nullptr;
  }
  c->proxy = proxy;
  tovelsshpriv_http_proxy_hold(proxy);
  c->next = proxy->connections;
  if (c->next != nullptr) c->next->previous = c;
  proxy->connections = c;
  if (!reset_message(c, c->request, true) || !reset_message(c, c->response, false)) {
    ::close(socket);
    close_connection(c);
    return nullptr;
  }
  const int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (open_side(c, 0, socket) == nullptr) {
    close_connection(c);
    return nullptr;
  }
  c->timer = tovelsshpriv_source_create(TOVELSSH_SOURCE_TIMER, -1, proxy->queue);
  if (c->timer == nullptr) {
    close_connection(c);
    return nullptr;
  }
  hold(c);
  tovelsshpriv_source_set_context(c->timer, c);
  tovelsshpriv_source_set_event_handler(c->timer, timer_fired);
  tovelsshpriv_source_set_cancel_handler(c->timer, timer_cancelled);
  tovelsshpriv_source_set_timer(c->timer, TOVELSSH_FOREVER, TOVELSSH_FOREVER, kIdleLeeway);
  tovelsshpriv_source_activate(c->timer);
  arm_timer(c);
  return c;
}

}  // namespace tovelssh_http

using namespace tovelssh_http;

void tovelsshpriv_http_connection_accept(TovelSSHHTTPProxy* proxy, int socket) {
  tovelsshpriv_queue_assert(proxy->queue);
  new_connection(proxy, socket);
}

void tovelsshpriv_http_connection_accept_socks(TovelSSHHTTPProxy* proxy, int socket,
                                               const TovelSSHHostPort* destination,
                                               const char* origin, size_t origin_length) {
  tovelsshpriv_queue_assert(proxy->queue);
  int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(socket);
    return;
  }
  Connection* c = new_connection(proxy, socket);
  if (c == nullptr) return;
  hold(c);
  tovelssh_http_slots_admit(&proxy->slots, &c->slot);  // by the SOCKS5 front end
  arm_timer(c);
  c->socks_client = true;
  c->is_connect = true;
  c->request_seen = true;
  c->request.message_complete = true;
  c->request_target = *destination;
  c->destination = tovelsshpriv_proxy_target_parse(c->request_target);
  const TovelSSHAccessFacts facts = facts_of(c);
  if (origin != nullptr) {
    tovelsshpriv_origin_restriction_set(&c->origin, origin, origin_length);
    if (tovelsshpriv_origin_check(&c->origin, &c->destination, &facts) == TOVELSSH_ORIGIN_FORBIDDEN) {
      refuse(c);
      after_io(c);
      release(c);
      return;
    }
  }
  if (c->destination.kind == TOVELSSH_TARGET_REFUSED || !open_upstream(c)) {
    close_connection(c);
  } else {
    after_io(c);
  }
  release(c);
}

void tovelsshpriv_http_connection_set_limits(uint64_t idle, uint64_t head) {
  idle_nanoseconds.store(idle, std::memory_order_relaxed);
  head_nanoseconds.store(head, std::memory_order_relaxed);
}

void tovelsshpriv_http_connections_close(TovelSSHHTTPProxy* proxy) {
  tovelsshpriv_queue_assert(proxy->queue);
  while (proxy->connections != nullptr) close_connection(proxy->connections);
}
