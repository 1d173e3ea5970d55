// The exchanges of one client connection of the HTTP proxy: each request
// read with the message layer, authenticated, judged and given a destination
// and its head written for the upstream; each answer read and its head
// written for the client, its body re-chunked.
#include "crypto/crypto_util.h"
#include "helper_client/socket_services.h"
#include "http_connection_record.hpp"
#include "http_head.h"
#include "server_facts.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tovelssh_http {
namespace {

// Head helpers ------------------------------------------------------------

char lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

const TovelSSHHTTPField* first_field(const Message& m, const char* name, size_t* count = nullptr) {
  if (m.head == nullptr) return nullptr;
  return tovelssh_http_field(m.head->fields, m.head->field_count, name, count);
}
// Reading ------------------------------------------------------------------

// Checks the Proxy-Authorization of a request; on success the client's
// origin restriction follows the credential it used.
bool authenticate(Connection* c) {
  TovelSSHHTTPProxy* proxy = c->proxy;
  size_t count = 0;
  const TovelSSHHTTPField* field = first_field(c->request, "proxy-authorization", &count);
  c->origin = TovelSSHOriginRestriction{};
  if (count != 1 || field->value_length < 6) return false;
  const char* value = field->value;
  static const char kBasic[] = "basic ";
  for (size_t i = 0; i < 6; ++i) {
    if (lower(value[i]) != kBasic[i]) return false;
  }
  const char* token = value + 6;
  const size_t token_length = field->value_length - 6;
  const char* expected = proxy->expected_authorization + 6;
  const size_t expected_length = proxy->expected_authorization_length - 6;
  // The comparison takes the same time wherever the first difference is.
  bool match = token_length == expected_length &&
               tovelsshpriv_ct_equal(token, expected, expected_length);
  if (match) return true;
  if (proxy->socks_front_end) return false;
  char* origin = nullptr;
  uint64_t origin_length = 0;
  if (!tovelsshpriv_forwarder_origin_for_basic(proxy->forwarder, token, token_length, &origin,
                                               &origin_length)) {
    return false;
  }
  tovelsshpriv_origin_restriction_set(&c->origin, origin, origin_length);
  std::free(origin);
  return true;
}

enum HeadOutcome { kHeadOk = 0, kHeadError = -1, kHeadAnswered = -2 };

bool socket_app(const Connection* c) { return tovelsshpriv_host_names_socket(&c->request_target); }

int request_head(Connection* c) {
  Message& m = c->request;
  const TovelSSHHTTPHeadInfo* head = m.head;
  const bool connect = head->connect;
  m.chunked = head->chunked;
  m.keep_alive = head->keep_alive;
  c->request_seen = true;
  if (!m.keep_alive) c->close_after = true;

  if (c->proxy->expected_authorization != nullptr && !c->tunnel_http) {
    if (!authenticate(c)) {
      send_error(c, 407, "Proxy Authentication Required");
      return kHeadAnswered;
    }
  }
  tovelssh_http_slots_admit(&c->proxy->slots, &c->slot);
  if (connect && c->tunnel_http) return kHeadError;
  c->is_connect = connect;
  c->head_request = std::strcmp(head->method, "HEAD") == 0;
  c->upgrade_requested = head->upgrade;

  const std::string_view target(head->target, head->target_length);
  size_t path_offset = 0;
  if (!c->tunnel_http) {
    if (!tovelsshpriv_http_request_target(target.data(), target.size(), connect, c->upgrade_requested,
                                          &c->request_target, &path_offset)) {
      return kHeadError;
    }
  } else if (target.empty() || target[0] != '/' || target.find('#') != std::string_view::npos) {
    return kHeadError;
  }
  c->destination = tovelsshpriv_proxy_target_parse(c->request_target);
  if (c->destination.kind == TOVELSSH_TARGET_REFUSED) return kHeadError;

  const TovelSSHAccessFacts facts = facts_of(c);
  bool need_new = false;
  c->relay_policy_needed = false;
  c->relay_policy = TovelSSHRelayPolicy{};
  c->origin_undecided = false;
  if (connect) {
    if (c->origin.restricted &&
        tovelsshpriv_origin_check(&c->origin, &c->destination, &facts) == TOVELSSH_ORIGIN_FORBIDDEN) {
      send_error(c, 403, "Forbidden");
      return kHeadAnswered;
    }
    need_new = true;
  } else {
    need_new = c->sides[1] == nullptr || !same_target(c->upstream_target, c->request_target);
    if (c->origin.restricted) {
      const int decision = tovelsshpriv_origin_check(&c->origin, &c->destination, &facts);
      if (decision == TOVELSSH_ORIGIN_FORBIDDEN) {
        send_error(c, 403, "Forbidden");
        return kHeadAnswered;
      }
      if (decision == TOVELSSH_ORIGIN_UNDECIDED) {
        c->origin_undecided = true;
        need_new = true;
      }
    } else if (guarded(c)) {
      TovelSSHFetchRequest fetch{head->fields, head->field_count, head->method, std::strlen(head->method),
                                 c->upgrade_requested};
      TovelSSHRelayPolicy policy{};
      bool policy_needed = false;
      const int decision =
          tovelsshpriv_fetch_metadata_check(&fetch, &c->destination, &facts, &policy, &policy_needed);
      if (decision == TOVELSSH_FETCH_REJECT) {
        send_error(c, 403, "Forbidden");
        return kHeadAnswered;
      }
      if (decision == TOVELSSH_FETCH_ALLOW_WITH_POLICY) {
        if (!need_new) {
          send_error(c, 403, "Forbidden");
          return kHeadAnswered;
        }
        c->relay_policy = policy;
        c->relay_policy_needed = true;
      }
    }
  }
  if (need_new) close_upstream(c);
  if (c->sides[1] != nullptr || adopt_parked(c)) {
    // An upstream that carried a request of an origin-restricted client
    // stays with this client: what that client did to it (a login bound to
    // the connection, say) must not pass to another.
    if (c->origin.restricted) c->upstream_shareable = false;
    c->state = kRelaying;
  } else if (!open_upstream(c)) {
    return kHeadError;
  }
  arm_timer(c);
  if (connect) return kHeadOk;

  tovelsshpriv_rewriter_free(c->rewriter);
  c->rewriter = nullptr;
  if (c->proxy->rewrite_authorities && !c->origin.restricted) {
    c->rewriter = tovelsshpriv_rewriter_create(&c->destination, true);
    if (c->rewriter == nullptr) return kHeadError;
  }
  HeadWriter writer{c, {}};
  // One allocation for the whole head: the fields it forwards and a few lines.
  writer.text.reserve(target.size() + 64 * head->field_count + 256);
  const std::string_view path = c->tunnel_http ? target : target.substr(path_offset);
  if (!tovelsshpriv_http_request_head(head, path.data(), path.size(), &c->request_target, socket_app(c),
                                      c->rewriter, append_head, &writer)) {
    return kHeadError;
  }
  if (!append_text(request_output(c), c, writer.text)) return kHeadAnswered;
  return kHeadOk;
}

int response_head(Connection* c) {
  Message& m = c->response;
  const TovelSSHHTTPHeadInfo* head = m.head;
  const unsigned status = head->status;
  m.status = status;
  if (status >= 200) {
    c->upstream_keepalive = head->keep_alive;
    if (!c->request.message_complete || !c->pending.empty() ||
        (c->sides[1] != nullptr && !c->sides[1]->output.empty())) {
      c->close_after = true;
    }
  }
  HeadWriter writer{c, {}};
  writer.text.reserve(head->target_length + 64 * head->field_count + 256);
  const TovelSSHHTTPExchange exchange{c->upgrade_requested, c->head_request, c->close_after};
  bool chunked = false;
  if (!tovelsshpriv_http_answer_head(head, &exchange, &c->request_target, socket_app(c), c->rewriter, append_head,
                                     &writer, &chunked)) {
    return kHeadError;
  }
  if (status >= 200) {
    c->chunk_response = chunked;
    c->final_head_sent = true;
  }
  if (c->sides[0] == nullptr || !append_text(c->sides[0]->output, c, writer.text)) {
    return kHeadAnswered;
  }
  if (status >= 200 || status == 101) tovelsshpriv_http_proxy_answered(c->proxy);
  if (status == 101) {
    c->state = kRawTunnel;
    arm_timer(c);
    return kHeadOk;
  }
  if (c->head_request && status >= 200) return 1;
  return kHeadOk;
}

int on_head(void* context, const TovelSSHHTTPHeadInfo* head) {
  auto* m = static_cast<Message*>(context);
  Connection* c = m->connection;
  m->head = head;
  m->headers_complete = true;
  if (c->closed || c->state == kClosing) return TOVELSSH_HTTP_STOP;
  const int outcome = m == &c->request ? request_head(c) : response_head(c);
  if (outcome == kHeadAnswered) return TOVELSSH_HTTP_STOP;
  if (outcome == kHeadError) return TOVELSSH_HTTP_REFUSE;
  return outcome == 1 ? TOVELSSH_HTTP_NO_BODY : TOVELSSH_HTTP_GO_ON;
}

int on_body(void* context, const char* at, size_t length) {
  auto* m = static_cast<Message*>(context);
  Connection* c = m->connection;
  if (c->closed || c->state == kClosing) return TOVELSSH_HTTP_REFUSE;
  if (m == &c->request) {
    Buffer& out = request_output(c);
    const bool ok = m->chunked ? append_chunk(out, c, at, length) : append_to(out, c, at, length);
    return ok ? TOVELSSH_HTTP_GO_ON : TOVELSSH_HTTP_REFUSE;
  }
  if (c->sides[0] == nullptr) return TOVELSSH_HTTP_REFUSE;
  bool ok;
  if (c->rewriter != nullptr) {
    ok = tovelsshpriv_rewriter_body(c->rewriter, at, length, emit_to_client, c);
  } else if (c->chunk_response) {
    ok = send_chunk(c, at, length);
  } else {
    ok = append_to(c->sides[0]->output, c, at, length);
  }
  if (!ok && !c->closed) close_connection(c);
  return ok ? TOVELSSH_HTTP_GO_ON : TOVELSSH_HTTP_REFUSE;
}

void clear_message(Message& m) {
  m.head = nullptr;
  m.status = 0;
  m.headers_complete = false;
  m.chunked = false;
  m.keep_alive = false;
  m.message_complete = false;
}

// Trailers were read and checked by the reader; none goes on.
int on_end(void* context, const TovelSSHHTTPField*, size_t) {
  auto* m = static_cast<Message*>(context);
  Connection* c = m->connection;
  if (c->closed || c->state == kClosing) return TOVELSSH_HTTP_STOP;
  if (m == &c->request) {
    if (m->chunked && !append_to(request_output(c), c, "0\r\n\r\n", 5)) return TOVELSSH_HTTP_REFUSE;
    m->message_complete = true;
    return TOVELSSH_HTTP_GO_ON;
  }
  const unsigned status = m->status;
  if (status == 101) {
    m->message_complete = true;
    return TOVELSSH_HTTP_GO_ON;
  }
  if (status < 200) {
    clear_message(*m);
    return TOVELSSH_HTTP_GO_ON;
  }
  if (c->rewriter != nullptr && !tovelsshpriv_rewriter_finish(c->rewriter, emit_to_client, c)) {
    if (!c->closed) close_connection(c);
    return TOVELSSH_HTTP_REFUSE;
  }
  if (c->chunk_response && (c->sides[0] == nullptr || !append_to(c->sides[0]->output, c, "0\r\n\r\n", 5))) {
    return TOVELSSH_HTTP_REFUSE;
  }
  m->message_complete = true;
  c->response_done = true;
  return TOVELSSH_HTTP_GO_ON;
}

constexpr TovelSSHHTTPReadHandler kReadHandler{on_head, on_body, on_end};

// After one read of `length` bytes: whether parsing goes on (false when the
// connection ended or answered an error). *more is set when the reader may
// take further bytes.
bool parsed(Connection* c, Message& m, int result, bool request, bool* more) {
  *more = false;
  switch (result) {
    case TOVELSSH_HTTP_READ_MORE:
      *more = true;
      return true;
    case TOVELSSH_HTTP_READ_END:
    case TOVELSSH_HTTP_READ_STOPPED:
      return c->state != kClosing;
    case TOVELSSH_HTTP_READ_SWITCHED:
      m.finished = true;
      return true;
    default:
      break;
  }
  if (request) {
    send_error(c, 400, "Invalid HTTP Message");
  } else {
    send_error(c, 502, "Invalid HTTP Message");
  }
  return false;
}

}  // namespace

// A message of the connection, read anew from its next byte. False when its
// reader cannot be made.
bool reset_message(Connection* c, Message& m, bool request) {
  clear_message(m);
  m.finished = false;
  m.connection = c;
  if (m.reader == nullptr) m.reader = tovelssh_http_reader_create(request, &kReadHandler, &m);
  if (m.reader == nullptr) return false;
  tovelssh_http_reader_reset(m.reader);
  return true;
}

// Whether the side is an upstream's local end whose bytes are a response
// body being parsed. Those bytes are parsed where they lie in the local pair
// instead of being read into the side's input first: a download then costs
// one copy less (what it costs most after decryption and the sockets).
bool body_in_place(const Connection* c, const Side* side) {
  const Message& m = c->response;
  return side->index == 1 && side->local != nullptr && side->input.empty() && c->state == kRelaying &&
         c->request_seen && !c->response_done && !m.finished && m.headers_complete && m.status >= 200;
}

// Runs one reader over the side's input (and then over body bytes still in
// its local pair). False when the connection ended or answered an error.
bool parse(Connection* c, Message& m, Side* side, bool request) {
  if (m.finished) return true;
  if (!side->input.empty()) {
    const char* data = side->input.data();
    const size_t length = side->input.size();
    size_t consumed = 0;
    const int result = tovelssh_http_read(m.reader, data, length, &consumed);
    if (c->closed) return false;
    bool more = false;
    const bool go_on = parsed(c, m, result, request, &more);
    // The side may have been closed in a callback (an error answer closes the
    // upstream); its input is gone with it then.
    if (c->sides[side->index] == side) side->input.consume(consumed);
    if (!go_on || !more) return go_on;
  }
  while (c->sides[side->index] == side && body_in_place(c, side) && c->sides[0] != nullptr &&
         c->sides[0]->output.size() <= kHighWater) {
    size_t length = 0;
    const char* data = tovelsshpriv_local_peek(side->local, &length);
    if (length == 0) return true;
    if (length > kReadPiece) length = kReadPiece;
    size_t consumed = 0;
    const int result = tovelssh_http_read(m.reader, data, length, &consumed);
    if (c->closed) return false;
    bool more = false;
    const bool go_on = parsed(c, m, result, request, &more);
    if (c->sides[1] == side) tovelsshpriv_local_consume(side->local, consumed);
    if (!go_on || !more) return go_on;
  }
  return true;
}

}  // namespace tovelssh_http
