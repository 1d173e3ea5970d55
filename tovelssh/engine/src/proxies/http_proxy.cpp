// The HTTP proxy object: configuration, its own loopback listener, start,
// stop and close. Client connections are served in http_connection.cpp. A
// SOCKS5 proxy shares the object but listens through its forwarder, which
// hands each client whose destination is known back here.
#include "crypto/crypto_util.h"
#include "http_proxy_record.hpp"
#include "proxy_record.hpp"
#include "runtime/log.h"
#include "runtime/pool.h"
#include "runtime/pool_record.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

struct TovelSSHHTTPStart {
  TovelSSHHTTPStart* next;
  TovelSSHHTTPProxy* proxy;
  uint32_t port;
  TovelSSHEventNode* event;
  int socket;  // a listening socket handed over, or -1
};

// A wait for the first answer (tovelssh_http_proxy_await_first_answer).
struct TovelSSHHTTPAnswerWaiter {
  TovelSSHHTTPProxy* proxy;
  TovelSSHEventNode* event;
  TovelSSHHTTPAnswerWaiter* next;
};

namespace {

constexpr char kDefaultRealm[] = "TovelSSH";
constexpr int kAcceptsPerReadiness = 32;

TovelSSHError* proxy_error(TovelSSHError* error, const char* message, size_t length,
                           int error_number) {
  return tovelsshpriv_error_engine(error, TOVELSSH_ENGINE_PROXY, message, length, error_number);
}
#define HTTP_ERROR(error, literal, error_number) \
  proxy_error((error), (literal), sizeof(literal) - 1, (error_number))

[[noreturn]] void out_of_memory(const char* what) {
  std::fprintf(stderr, "TovelSSH: out of memory for %s\n", what);
  std::abort();
}

bool realm_valid(const char* realm, size_t length) {
  if (realm == nullptr) return length == 0;
  if (length > 255) return false;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(realm[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

void free_proxy_memory(TovelSSHHTTPProxy* proxy) {
  std::free(proxy->realm);
  if (proxy->expected_authorization != nullptr) {
    tovelsshpriv_wipe_free(proxy->expected_authorization,
                           proxy->expected_authorization_length + 1);
  }
  delete proxy;
}

void register_task(void* context) {
  auto* proxy = static_cast<TovelSSHHTTPProxy*>(context);
  tovelsshpriv_queue_assert(proxy->queue);
  // The proxy keeps its forwarder alive until it lets go in its close.
  tovelsshpriv_forwarder_hold(proxy->forwarder);
}

void socks_taken(void* argument, int socket);

struct SocksHandOff {
  TovelSSHHTTPProxy* proxy;
  uint64_t route_id;
  TovelSSHHostPort destination;
  char* origin;
  uint64_t origin_length;
};

// The SOCKS5 front end found a client's destination: the client continues as
// an HTTP connection that received an authorised CONNECT.
void socks_hook(void* argument, TovelSSHConnector* connector, const TovelSSHHandle* connection,
                const TovelSSHProxyTarget* target) {
  auto* proxy = static_cast<TovelSSHHTTPProxy*>(argument);
  auto* hand_off = new (std::nothrow) SocksHandOff{};
  if (hand_off == nullptr) {
    tovelsshpriv_proxy_connection_fail(connector, connection, TOVELSSH_PROXY_GENERAL_FAILURE);
    return;
  }
  hand_off->proxy = proxy;
  hand_off->route_id = tovelsshpriv_forwarder_route_id(proxy->forwarder);
  hand_off->destination = target->request;
  TovelSSHProxyConnection* slot = tovelsshpriv_proxy_connection_get(connector, connection);
  TovelSSHSocksState* state = slot != nullptr ? tovelsshpriv_proxy_connection_socks(slot) : nullptr;
  if (state != nullptr) {
    tovelsshpriv_socks_origin(state, &hand_off->origin, &hand_off->origin_length);
  }
  tovelsshpriv_http_proxy_hold(proxy);
  tovelsshpriv_proxy_connection_take_any(connector, connection, socks_taken, hand_off);
}

void socks_taken(void* argument, int socket) {
  auto* hand_off = static_cast<SocksHandOff*>(argument);
  TovelSSHHTTPProxy* proxy = hand_off->proxy;
  if (socket >= 0 && !proxy->closing && tovelsshpriv_forwarder_active(proxy->forwarder) &&
      tovelsshpriv_forwarder_route_id(proxy->forwarder) == hand_off->route_id) {
    tovelsshpriv_http_connection_accept_socks(proxy, socket, &hand_off->destination,
                                              hand_off->origin, hand_off->origin_length);
  } else if (socket >= 0) {
    ::close(socket);
  }
  std::free(hand_off->origin);
  delete hand_off;
  tovelsshpriv_http_proxy_release(proxy);
}

TovelSSHHTTPProxy* create(TovelSSHSessionPool* pool, const TovelSSHProxyCredentials* credentials,
                          int32_t auth_mode, const char* realm, size_t realm_length,
                          uint8_t rewrite_authorities, bool socks, TovelSSHError* error) {
  TovelSSHError ignored;
  if (error == nullptr) error = &ignored;
  *error = TovelSSHError{};
  if (pool == nullptr) {
    HTTP_ERROR(error, "An SSH session pool is required.", EINVAL);
    return nullptr;
  }
  bool valid = realm_valid(realm, realm_length) && (auth_mode == 0 || auth_mode == 1);
  if (valid && credentials != nullptr && !socks) {
    valid = credentials->user != nullptr && credentials->user_length <= 255 &&
            std::memchr(credentials->user, ':', credentials->user_length) == nullptr;
  }
  if (!valid) {
    HTTP_ERROR(error, "Invalid HTTP proxy configuration or allocation failure.", EINVAL);
    return nullptr;
  }
  auto* proxy = new (std::nothrow) TovelSSHHTTPProxy;
  if (proxy == nullptr) {
    HTTP_ERROR(error, "Could not allocate HTTP proxy.", ENOMEM);
    return nullptr;
  }
  tovelssh_http_slots_init(&proxy->slots, kTovelSSHHTTPConnectionLimit, kTovelSSHHTTPWaitingLimit);
  if (realm == nullptr) {
    realm = kDefaultRealm;
    realm_length = sizeof kDefaultRealm - 1;
  }
  proxy->realm = static_cast<char*>(std::malloc(realm_length + 1));
  if (proxy->realm == nullptr) {
    free_proxy_memory(proxy);
    HTTP_ERROR(error, "Invalid HTTP proxy configuration or allocation failure.", ENOMEM);
    return nullptr;
  }
  if (realm_length != 0) std::memcpy(proxy->realm, realm, realm_length);
  proxy->realm[realm_length] = '\0';
  proxy->realm_length = realm_length;
  proxy->rewrite_authorities = rewrite_authorities != 0;
  proxy->socks_front_end = socks;

  TovelSSHForwarderCredentials given{};
  if (credentials != nullptr) {
    given = {credentials->user, credentials->user_length, credentials->password,
             credentials->password_length};
  }
  proxy->forwarder = tovelsshpriv_forwarder_create(pool, auth_mode == 0 ? 1 : 0,
                                                   credentials != nullptr ? &given : nullptr, error);
  if (proxy->forwarder == nullptr) {
    free_proxy_memory(proxy);
    return nullptr;
  }
  tovelsshpriv_forwarder_set_context(proxy->forwarder, proxy);
  if (socks) {
    tovelsshpriv_forwarder_set_connection_hook(proxy->forwarder, socks_hook, proxy);
  } else {
    tovelsshpriv_forwarder_set_http_mode(proxy->forwarder);
  }
  if (auth_mode == 0) {
    TovelSSHForwarderCredentials final_credentials{};
    tovelsshpriv_forwarder_credentials(proxy->forwarder, &final_credentials);
    char plain[256 + 1 + 256];
    const size_t plain_length = final_credentials.user_length + 1 + final_credentials.password_length;
    std::memcpy(plain, final_credentials.user, final_credentials.user_length);
    plain[final_credentials.user_length] = ':';
    std::memcpy(plain + final_credentials.user_length + 1, final_credentials.password,
                final_credentials.password_length);
    const size_t capacity = 6 + 4 * ((plain_length + 2) / 3) + 1;
    proxy->expected_authorization = static_cast<char*>(std::malloc(capacity));
    if (proxy->expected_authorization != nullptr) {
      std::memcpy(proxy->expected_authorization, "Basic ", 6);
      const size_t encoded = tovelsshpriv_base64_encode(plain, plain_length, true,
                                                        proxy->expected_authorization + 6);
      proxy->expected_authorization_length = 6 + encoded;
      proxy->expected_authorization[proxy->expected_authorization_length] = '\0';
    }
    tovelsshpriv_wipe(plain, sizeof plain);
    if (proxy->expected_authorization == nullptr) {
      tovelsshpriv_forwarder_close(proxy->forwarder, nullptr, nullptr);
      proxy->forwarder = nullptr;
      free_proxy_memory(proxy);
      HTTP_ERROR(error, "Invalid HTTP proxy configuration or allocation failure.", ENOMEM);
      return nullptr;
    }
  }
  proxy->pool = pool;
  proxy->queue = tovelsshpriv_session_pool_queue(pool);
  tovelsshpriv_queue_retain(proxy->queue);
  tovelsshpriv_queue_async(proxy->queue, proxy, register_task);
  return proxy;
}

// Listener ---------------------------------------------------------------

void run_start(TovelSSHHTTPStart* request);

void listener_readable(void* context) {
  auto* listener = static_cast<TovelSSHHTTPListener*>(context);
  for (int i = 0; i < kAcceptsPerReadiness; ++i) {
    const int socket = ::accept4(listener->socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0) break;
    tovelsshpriv_http_connection_accept(listener->proxy, socket);
  }
}

void listener_cancelled(void* context) {
  auto* listener = static_cast<TovelSSHHTTPListener*>(context);
  TovelSSHHTTPProxy* proxy = listener->proxy;
  ::close(listener->socket);
  tovelsshpriv_source_release(listener->source);
  if (proxy->stopping_listener == listener) {
    proxy->stopping_listener = nullptr;
    TovelSSHHTTPStart* request = proxy->pending_starts;
    proxy->pending_starts = proxy->pending_starts_tail = nullptr;
    while (request != nullptr) {
      TovelSSHHTTPStart* next = request->next;
      request->next = nullptr;
      run_start(request);
      request = next;
    }
  }
  delete listener;
  tovelsshpriv_http_proxy_release(proxy);
}

void cancel_listener(TovelSSHHTTPProxy* proxy, bool restart) {
  TovelSSHHTTPListener* listener = proxy->listener;
  if (listener == nullptr) return;
  proxy->listener = nullptr;
  if (restart) proxy->stopping_listener = listener;
  // Stop listening now: the socket itself closes only once the poller lets
  // go of it, and until then a stopped proxy must not take connections.
  if (!listener->handed_over) ::shutdown(listener->socket, SHUT_RDWR);
  tovelsshpriv_source_cancel(listener->source);
}

// Starts accepting on a listening socket (taken over, also on failure).
TovelSSHError adopt_listener(TovelSSHHTTPProxy* proxy, int socket, uint16_t port, bool handed_over) {
  TovelSSHError error{};
  auto* listener = new (std::nothrow) TovelSSHHTTPListener{proxy, socket, nullptr, handed_over};
  if (listener == nullptr) {
    ::close(socket);
    HTTP_ERROR(&error, "Could not allocate HTTP listener.", ENOMEM);
    return error;
  }
  listener->source = tovelsshpriv_source_create(TOVELSSH_SOURCE_READABLE, socket, proxy->queue);
  if (listener->source == nullptr) {
    ::close(socket);
    delete listener;
    HTTP_ERROR(&error, "Could not create HTTP listener source.", ENOMEM);
    return error;
  }
  tovelsshpriv_source_set_context(listener->source, listener);
  tovelsshpriv_source_set_event_handler(listener->source, listener_readable);
  tovelsshpriv_source_set_cancel_handler(listener->source, listener_cancelled);
  proxy->listener = listener;
  tovelsshpriv_http_proxy_hold(proxy);
  tovelsshpriv_forwarder_set_port(proxy->forwarder, port);
  tovelsshpriv_forwarder_activate(proxy->forwarder);
  tovelsshpriv_source_activate(listener->source);
  return error;
}

// Opens the listening socket on 127.0.0.1:port and starts accepting.
TovelSSHError open_listener(TovelSSHHTTPProxy* proxy, uint16_t port) {
  TovelSSHError error{};
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket, 128) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int saved = errno;
    if (socket >= 0) ::close(socket);
    HTTP_ERROR(&error, "Could not listen for HTTP proxy connections.", saved);
    return error;
  }
  return adopt_listener(proxy, socket, ntohs(address.sin_port), false);
}

// The port of a handed-over socket that listens for TCP on 127.0.0.1, made
// non-blocking and close-on-exec; 0 when it is anything else (the proxy
// must never answer beyond loopback).
uint16_t loopback_listener_port(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int type = 0;
  socklen_t type_length = sizeof type;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      length != sizeof address || address.sin_family != AF_INET ||
      address.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
      ::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM)
    return 0;
  int value = 0;
  socklen_t value_length = sizeof value;
  if (::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &value, &value_length) != 0 || value == 0) return 0;
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(socket, F_SETFD, FD_CLOEXEC) != 0)
    return 0;
  return ntohs(address.sin_port);
}

bool accepting(int socket) {
  int value = 0;
  socklen_t length = sizeof value;
  return ::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) == 0 && value != 0;
}

void post_started(TovelSSHHTTPProxy* proxy, TovelSSHEventNode* event, const TovelSSHError* error,
                  bool with_port = true) {
  TovelSSHForwarderCredentials credentials{};
  tovelsshpriv_forwarder_credentials(proxy->forwarder, &credentials);
  const int32_t port = with_port ? tovelsshpriv_forwarder_port(proxy->forwarder) : 0;
  tovelsshpriv_event_post_proxy_started(event, static_cast<uint16_t>(port), credentials.user,
                                        credentials.user_length, credentials.password,
                                        credentials.password_length, error);
}

void run_start(TovelSSHHTTPStart* request) {
  TovelSSHHTTPProxy* proxy = request->proxy;
  if (request->socket >= 0 && proxy->stopping_listener == nullptr) {
    // A handed-over socket: served as it is, only by a proxy not listening yet.
    const int socket = request->socket;
    request->socket = -1;
    TovelSSHError error{};
    const uint16_t port = loopback_listener_port(socket);
    if (proxy->closing || tovelsshpriv_session_pool_if_open(proxy->pool) == nullptr) {
      ::close(socket);
      tovelsshpriv_error_closing(&error);
    } else if (proxy->socks_front_end || port == 0) {
      ::close(socket);
      HTTP_ERROR(&error, "Invalid HTTP proxy listening socket.", EINVAL);
    } else if (tovelsshpriv_forwarder_active(proxy->forwarder) || proxy->listener != nullptr) {
      ::close(socket);
      HTTP_ERROR(&error, "The proxy server is already active on another port.", EADDRINUSE);
    } else {
      error = adopt_listener(proxy, socket, port, true);
    }
    post_started(proxy, request->event, &error);
    delete request;
    return;
  }
  if (proxy->socks_front_end) {
    tovelsshpriv_forwarder_start(proxy->forwarder, static_cast<uint16_t>(request->port),
                                 request->event);
    delete request;
    return;
  }
  auto wait_for_close = [&] {
    if (proxy->pending_starts_tail != nullptr) {
      proxy->pending_starts_tail->next = request;
    } else {
      proxy->pending_starts = request;
    }
    proxy->pending_starts_tail = request;
  };
  if (proxy->stopping_listener != nullptr) {
    wait_for_close();
    return;
  }
  TovelSSHForwarder* forwarder = proxy->forwarder;
  const bool active = tovelsshpriv_forwarder_active(forwarder);
  const auto current = static_cast<uint32_t>(tovelsshpriv_forwarder_port(forwarder));
  if (active && proxy->listener != nullptr && (request->port == 0 || request->port == current) &&
      !accepting(proxy->listener->socket)) {
    // The socket stopped accepting: close it, then open it again in order.
    wait_for_close();
    cancel_listener(proxy, true);
    return;
  }
  TovelSSHError error{};
  if (proxy->closing || tovelsshpriv_session_pool_if_open(proxy->pool) == nullptr) {
    tovelsshpriv_error_closing(&error);
  } else if (request->port > 65535) {
    HTTP_ERROR(&error, "Invalid HTTP proxy port.", EINVAL);
  } else if (active && request->port != 0 && request->port != current) {
    HTTP_ERROR(&error, "The proxy server is already active on another port.", EADDRINUSE);
  } else if (active && proxy->listener != nullptr) {
    // Listening already.
  } else {
    error = open_listener(proxy, static_cast<uint16_t>(active ? current : request->port));
  }
  post_started(proxy, request->event, &error);
  delete request;
}

void start_task(void* context) {
  auto* request = static_cast<TovelSSHHTTPStart*>(context);
  tovelsshpriv_queue_assert(request->proxy->queue);
  run_start(request);
}

void answer_pending_starts(TovelSSHHTTPProxy* proxy) {
  TovelSSHHTTPStart* request = proxy->pending_starts;
  proxy->pending_starts = proxy->pending_starts_tail = nullptr;
  while (request != nullptr) {
    TovelSSHHTTPStart* next = request->next;
    TovelSSHError closing;
    post_started(proxy, request->event, tovelsshpriv_error_closing(&closing), false);
    if (request->socket >= 0) ::close(request->socket);
    delete request;
    request = next;
  }
}

// Completes every wait for the first answer, with the error when there is one.
void end_answer_waits(TovelSSHHTTPProxy* proxy, const TovelSSHError* error) {
  TovelSSHHTTPAnswerWaiter* waiter = proxy->answer_waiters;
  proxy->answer_waiters = nullptr;
  while (waiter != nullptr) {
    TovelSSHHTTPAnswerWaiter* next = waiter->next;
    tovelsshpriv_event_post(waiter->event, error);
    delete waiter;
    waiter = next;
  }
}

void stop_now(TovelSSHHTTPProxy* proxy) {
  TovelSSHError closing;
  end_answer_waits(proxy, tovelsshpriv_error_closing(&closing));
  answer_pending_starts(proxy);
  cancel_listener(proxy, false);
  if (proxy->stopping_listener != nullptr) proxy->stopping_listener = nullptr;
  tovelsshpriv_http_connections_close(proxy);
  tovelsshpriv_forwarder_stop(proxy->forwarder);
}

struct Operation {
  TovelSSHHTTPProxy* proxy;
  TovelSSHEventNode* event;
};

void stop_task(void* context) {
  auto* operation = static_cast<Operation*>(context);
  TovelSSHHTTPProxy* proxy = operation->proxy;
  tovelsshpriv_queue_assert(proxy->queue);
  if (!proxy->closing) stop_now(proxy);
  tovelsshpriv_event_post(operation->event, nullptr);
  delete operation;
}

void proxy_freed(void* context) {
  auto* proxy = static_cast<TovelSSHHTTPProxy*>(context);
  TovelSSHQueue* queue = proxy->queue;
  TovelSSHEventNode* event = proxy->close_event;
  free_proxy_memory(proxy);
  tovelsshpriv_queue_release(queue);
  tovelsshpriv_event_post(event, nullptr);
}

void close_task(void* context) {
  auto* operation = static_cast<Operation*>(context);
  TovelSSHHTTPProxy* proxy = operation->proxy;
  tovelsshpriv_queue_assert(proxy->queue);
  delete operation;
  stop_now(proxy);
  proxy->closing = true;
  // The forwarder goes first; it frees the proxy once it is gone, and it
  // waits for the proxy to let go (the hold taken at registration), which
  // happens when no listener or connection is left.
  tovelsshpriv_forwarder_close_now(proxy->forwarder, proxy_freed, proxy);
  tovelsshpriv_http_proxy_release(proxy);
}

bool post_operation(TovelSSHHTTPProxy* proxy, int32_t kind, uint64_t tag, TovelSSHFunction task,
                    const char* failure, size_t failure_length, TovelSSHEventNode** event_out) {
  TovelSSHEventNode* event = tovelsshpriv_event_new(proxy->pool, kind, tag);
  if (event == nullptr) return false;
  auto* operation = new (std::nothrow) Operation{proxy, event};
  if (operation == nullptr) {
    if (failure == nullptr) out_of_memory("an HTTP proxy close");
    TovelSSHError error{};
    proxy_error(&error, failure, failure_length, ENOMEM);
    tovelsshpriv_event_post(event, &error);
    return true;
  }
  if (event_out != nullptr) *event_out = event;
  tovelsshpriv_queue_async(proxy->queue, operation, task);
  return true;
}

void await_answer_task(void* context) {
  auto* waiter = static_cast<TovelSSHHTTPAnswerWaiter*>(context);
  TovelSSHHTTPProxy* proxy = waiter->proxy;
  tovelsshpriv_queue_assert(proxy->queue);
  if (proxy->answered || proxy->closing) {
    TovelSSHError closing;
    tovelsshpriv_event_post(waiter->event, proxy->answered ? nullptr : tovelsshpriv_error_closing(&closing));
    delete waiter;
    return;
  }
  waiter->next = proxy->answer_waiters;
  proxy->answer_waiters = waiter;
}

// Queues a start on a port, or on a handed-over socket (closed on every failure).
bool post_start(TovelSSHHTTPProxy* proxy, uint32_t port, int socket, uint64_t tag) {
  TovelSSHEventNode* event = tovelsshpriv_event_new(proxy->pool, TOVELSSH_EVENT_PROXY_STARTED, tag);
  if (event == nullptr) {
    if (socket >= 0) ::close(socket);
    return false;
  }
  auto* request = new (std::nothrow) TovelSSHHTTPStart{nullptr, proxy, port, event, socket};
  if (request == nullptr) {
    if (socket >= 0) ::close(socket);
    TovelSSHError error{};
    HTTP_ERROR(&error, "Could not allocate HTTP start operation.", ENOMEM);
    tovelsshpriv_event_post_proxy_started(event, 0, nullptr, 0, nullptr, 0, &error);
    return true;
  }
  tovelsshpriv_queue_async(proxy->queue, request, start_task);
  return true;
}

}  // namespace

void tovelsshpriv_http_proxy_answered(TovelSSHHTTPProxy* proxy) {
  tovelsshpriv_queue_assert(proxy->queue);
  if (proxy->answered) return;
  proxy->answered = true;
  end_answer_waits(proxy, nullptr);
}

void tovelsshpriv_http_proxy_hold(TovelSSHHTTPProxy* proxy) {
  tovelsshpriv_queue_assert(proxy->queue);
  proxy->busy += 1;
}

void tovelsshpriv_http_proxy_release(TovelSSHHTTPProxy* proxy) {
  tovelsshpriv_queue_assert(proxy->queue);
  proxy->busy -= 1;
  if (proxy->busy == 0 && proxy->closing) {
    // Nothing is left that uses the forwarder: its close may finish now.
    tovelsshpriv_forwarder_release(proxy->forwarder);
  }
}

extern "C" {

TovelSSHHTTPProxy* tovelssh_http_proxy_create(TovelSSHSessionPool* pool,
                                              const TovelSSHHTTPProxyConfig* config,
                                              TovelSSHError* error) {
  if (config == nullptr) {
    TovelSSHError ignored;
    HTTP_ERROR(error != nullptr ? error : &ignored, "An SSH session pool is required.", EINVAL);
    return nullptr;
  }
  return create(pool, config->credentials, config->auth_mode, config->realm, config->realm_length,
                config->rewrite_authorities, false, error);
}

TovelSSHHTTPProxy* tovelssh_socks_proxy_create(TovelSSHSessionPool* pool,
                                               const TovelSSHProxyCredentials* credentials,
                                               int32_t auth_mode, uint8_t rewrite_authorities,
                                               TovelSSHError* error) {
  return create(pool, credentials, auth_mode, nullptr, 0, rewrite_authorities, true, error);
}

bool tovelssh_http_proxy_start(TovelSSHHTTPProxy* proxy, uint16_t port, uint64_t tag) {
  if (proxy == nullptr) return false;
  return post_start(proxy, port, -1, tag);
}

bool tovelssh_http_proxy_start_socket(TovelSSHHTTPProxy* proxy, int socket, uint64_t tag) {
  if (proxy == nullptr || socket < 0) {
    if (socket >= 0) ::close(socket);
    return false;
  }
  return post_start(proxy, 0, socket, tag);
}

bool tovelssh_http_proxy_stop(TovelSSHHTTPProxy* proxy, uint64_t tag) {
  if (proxy == nullptr) return false;
  static const char kFailure[] = "Could not allocate HTTP stop operation.";
  return post_operation(proxy, TOVELSSH_EVENT_DONE, tag, stop_task, kFailure, sizeof kFailure - 1,
                        nullptr);
}

bool tovelssh_http_proxy_close(TovelSSHHTTPProxy* proxy, uint64_t tag) {
  if (proxy == nullptr) return false;
  TovelSSHEventNode* event = tovelsshpriv_event_new(proxy->pool, TOVELSSH_EVENT_CLOSED, tag);
  if (event == nullptr) return false;
  auto* operation = new (std::nothrow) Operation{proxy, event};
  if (operation == nullptr) out_of_memory("an HTTP proxy close");
  proxy->close_event = event;  // read on the queue only, after this post
  tovelsshpriv_queue_async(proxy->queue, operation, close_task);
  return true;
}

bool tovelssh_http_proxy_await_first_answer(TovelSSHHTTPProxy* proxy, uint64_t tag) {
  if (proxy == nullptr) return false;
  TovelSSHEventNode* event = tovelsshpriv_event_new(proxy->pool, TOVELSSH_EVENT_DONE, tag);
  if (event == nullptr) return false;
  auto* waiter = new (std::nothrow) TovelSSHHTTPAnswerWaiter{proxy, event, nullptr};
  if (waiter == nullptr) {
    TovelSSHError error{};
    HTTP_ERROR(&error, "Could not allocate an HTTP proxy wait.", ENOMEM);
    tovelsshpriv_event_post(event, &error);
    return true;
  }
  tovelsshpriv_queue_async(proxy->queue, waiter, await_answer_task);
  return true;
}

bool tovelssh_http_proxy_add_origin_credentials(TovelSSHHTTPProxy* proxy, const char* user,
                                                size_t user_length, const char* password,
                                                size_t password_length, const char* origin,
                                                size_t origin_length, uint64_t tag) {
  if (proxy == nullptr || password == nullptr) return false;
  TovelSSHEventNode* event = tovelsshpriv_event_new(proxy->pool, TOVELSSH_EVENT_DONE, tag);
  if (event == nullptr) return false;
  if (!tovelsshpriv_forwarder_set_origin_credentials(proxy->forwarder, user, user_length, password,
                                                     password_length, origin, origin_length,
                                                     event)) {
    tovelsshpriv_event_discard(event);
    return false;
  }
  return true;
}

bool tovelssh_http_proxy_remove_origin_credentials(TovelSSHHTTPProxy* proxy, const char* user,
                                                   size_t user_length, uint64_t tag) {
  if (proxy == nullptr) return false;
  TovelSSHEventNode* event = tovelsshpriv_event_new(proxy->pool, TOVELSSH_EVENT_DONE, tag);
  if (event == nullptr) return false;
  if (!tovelsshpriv_forwarder_set_origin_credentials(proxy->forwarder, user, user_length, nullptr, 0,
                                                     nullptr, 0, event)) {
    tovelsshpriv_event_discard(event);
    return false;
  }
  return true;
}

}  // extern "C"
