// The HTTP proxy object and what its client connections need of it. All of
// it lives on the session pool's control queue.
#ifndef TOVELSSH_HTTP_PROXY_RECORD_HPP
#define TOVELSSH_HTTP_PROXY_RECORD_HPP

#include <tovelssh/http_proxy.h>
#include <tovelssh/http_slots.h>

#include "proxy.h"
#include "runtime/event.h"

#include <cstddef>
#include <cstdint>

struct TovelSSHHTTPConnection;
struct TovelSSHHTTPStart;

// The proxy's own listening socket (SOCKS5 proxies use their forwarder's).
struct TovelSSHHTTPListener {
  TovelSSHHTTPProxy* proxy;
  int socket;
  TovelSSHSource* source;
  // Made elsewhere and handed over: its maker may hold it for a later
  // start, so a stop closes this copy without shutting the socket down.
  bool handed_over;
};

struct TovelSSHHTTPProxy {
  TovelSSHQueue* queue = nullptr;  // retained
  TovelSSHSessionPool* pool = nullptr;
  TovelSSHForwarder* forwarder = nullptr;
  TovelSSHHTTPListener* listener = nullptr;
  TovelSSHHTTPListener* stopping_listener = nullptr;  // closed before a restart
  TovelSSHHTTPStart* pending_starts = nullptr;        // wait for that close
  TovelSSHHTTPStart* pending_starts_tail = nullptr;
  // References: the proxy itself, the listener, every connection. At 0 (only
  // after a close) the proxy lets go of its forwarder, whose end frees it.
  int64_t busy = 1;
  bool rewrite_authorities = false;
  bool socks_front_end = false;
  bool closing = false;
  char* realm = nullptr;
  size_t realm_length = 0;
  // "Basic " and base64(user ":" password); NULL without authentication.
  char* expected_authorization = nullptr;
  size_t expected_authorization_length = 0;
  TovelSSHHTTPConnection* connections = nullptr;  // linked through the connections
  TovelSSHHTTPSlots slots{};                      // one held by each connection
  TovelSSHEventNode* close_event = nullptr;
  // A client had its first answer for an app; who waits for it until then.
  bool answered = false;
  struct TovelSSHHTTPAnswerWaiter* answer_waiters = nullptr;
};

// At most this many client connections per proxy; more are closed at once.
constexpr size_t kTovelSSHHTTPConnectionLimit = 512;
// At most this many of them without an authenticated request head yet.
constexpr size_t kTovelSSHHTTPWaitingLimit = 128;

void tovelsshpriv_http_proxy_hold(TovelSSHHTTPProxy* proxy);
void tovelsshpriv_http_proxy_release(TovelSSHHTTPProxy* proxy);

// A client connection for an accepted socket (closed at once over the limit).
void tovelsshpriv_http_connection_accept(TovelSSHHTTPProxy* proxy, int socket);
// A SOCKS5 client whose destination is known: it is served as if it had sent
// an authorised CONNECT, answered with SOCKS5 replies; origin (NULL when the
// client used the main credentials) restricts it.
void tovelsshpriv_http_connection_accept_socks(TovelSSHHTTPProxy* proxy, int socket,
                                               const TovelSSHHostPort* destination,
                                               const char* origin, size_t origin_length);
// Closes every connection of the proxy.
void tovelsshpriv_http_connections_close(TovelSSHHTTPProxy* proxy);
// A client was handed an answer for an app (see
// tovelssh_http_proxy_await_first_answer): the first one completes the waits.
void tovelsshpriv_http_proxy_answered(TovelSSHHTTPProxy* proxy);
// The idle limit and the limit from accept to an authenticated request head,
// in nanoseconds, for connections accepted after the call (tests shorten
// them).
void tovelsshpriv_http_connection_set_limits(uint64_t idle, uint64_t head);
constexpr uint64_t kTovelSSHHTTPIdleLimit = 60ull * 1000 * 1000 * 1000;
constexpr uint64_t kTovelSSHHTTPHeadLimit = 10ull * 1000 * 1000 * 1000;

#endif
