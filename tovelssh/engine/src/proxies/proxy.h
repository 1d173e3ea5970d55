/* The proxies layer: the HTTP proxy (tovelssh/http_proxy.h) with its request
 * heads, rewriting and access checks (http_head.h, http_rewrite.h,
 * access_check.h), the target grammar (proxy_target.h), and what this header
 * declares.
 *
 * It calls the channels (relays), session, transport, crypto and runtime
 * layers. Socket targets call up into the helper client's socket service and
 * bridges (socket_services.h), by design: only the helper on the server can
 * say whether a socket may be reached, and bridge it when sshd cannot.
 *
 * Within the layer, the connection table (proxy_connection.cpp,
 * connector_listen.cpp, connector.cpp) reaches its forwarder and the SOCKS5
 * front end only through callbacks (the connector's deliver, TovelSSHFrontEnd).
 * Three pairs call each other by design: a listener and the SOCKS5 front end
 * it hands its clients to, which reads the listener's credentials; a
 * forwarder and the target connector, which holds the forwarder while it
 * routes one of its connections; and the target connector's two files
 * (target_connector.cpp, socket_target.cpp).
 *
 * The engine's proxies: loopback listeners of a connector, the proxy
 * connections that local client sockets become, the SOCKS5 front end of a
 * listener, forwarders (credentials, route ids, fixed destinations) and the
 * target connector that brings a connection to its destination over an SSH
 * relay.
 *
 * Everything runs on the session pool's control queue (the connector's
 * queue) unless said otherwise; relays run on a session's reactor queue and
 * report back by posting. Handles are {slot index, generation}; every lookup
 * checks the generation, so a handle of an ended connection finds nothing. */
#ifndef TOVELSSH_PROXY_H
#define TOVELSSH_PROXY_H

#include <tovelssh/session_pool.h>

#include "access_check.h"
#include "tovelssh/failure_texts.h"
#include "proxy_target.h"
#include "runtime/event.h"
#include "runtime/handle.h"
#include "runtime/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SSHReactor SSHReactor;
typedef struct TovelSSHForwarder TovelSSHForwarder;
typedef struct TovelSSHProxyListener TovelSSHProxyListener;
typedef struct TovelSSHProxyConnection TovelSSHProxyConnection;
typedef struct TovelSSHSocksState TovelSSHSocksState;
typedef struct TovelSSHRelayRequest TovelSSHRelayRequest;

/* How long an accepted SOCKS5 client may wait for its destination. */
#define TOVELSSH_PROXY_CONNECT_WAIT_MS 120000u

/* Listener table ------------------------------------------------------- */

/* Takes a slot, copies the credentials, listens on 127.0.0.1:port (0: any)
 * and starts accepting. Engine-domain errors: code 1 (arguments, closing
 * connector, allocation, socket set-up), 3 bind, 4 listen, 2 reading the
 * bound port back, with the errno in errno_value. *out is {0, 0} on failure. */
TovelSSHError tovelsshpriv_connector_listen(TovelSSHConnector *connector, TovelSSHHandle *out,
                                            uint16_t port, int32_t *bound_port,
                                            const char *user, size_t user_length,
                                            const char *password, size_t password_length,
                                            uint8_t auth_required, uint64_t connect_wait_ms);
/* Listens again for a slot whose socket was stopped, keeping its
 * credentials and default target. A failure leaves the slot stopped. */
TovelSSHError tovelsshpriv_connector_relisten(TovelSSHConnector *connector,
                                              const TovelSSHHandle *handle, uint16_t port,
                                              int32_t *bound_port);
/* The active slot of the handle, or NULL. */
TovelSSHProxyListener *tovelsshpriv_connector_listener(TovelSSHConnector *connector,
                                                       const TovelSSHHandle *handle);
/* Stops accepting; once the socket is closed, stopped(argument) runs on the
 * queue. The slot stays taken (socket -1) for a relisten. */
void tovelsshpriv_connector_stop_listener(TovelSSHConnector *connector,
                                          const TovelSSHHandle *handle, TovelSSHFunction stopped,
                                          void *argument);
/* Frees the slot (and its credential copies) and closes the connections
 * accepted from it. False for a stale handle. */
bool tovelsshpriv_connector_close_listener(TovelSSHConnector *connector,
                                           const TovelSSHHandle *handle);
/* The listener's socket (-1 when stopped) and its fixed destination. */
int tovelsshpriv_listener_socket(const TovelSSHProxyListener *listener);
void tovelsshpriv_listener_set_default_target(TovelSSHProxyListener *listener,
                                              const TovelSSHProxyTarget *target);

/* Proxy connections ---------------------------------------------------- */

/* Statuses a connection ends with: 0 its socket was handed over, else a
 * SOCKS5 reply code. */
enum {
    TOVELSSH_PROXY_HANDED_OVER = 0,
    TOVELSSH_PROXY_GENERAL_FAILURE = 1,
    TOVELSSH_PROXY_NOT_ALLOWED = 2,
    TOVELSSH_PROXY_HOST_UNREACHABLE = 4,
    TOVELSSH_PROXY_REFUSED = 5
};

/* Called once when a connection ends. blocked: the relay-time policy
 * refused the destination. real_path: for a refused socket path through a
 * link, the path without links the server named (valid during the call),
 * else NULL. */
typedef void (*TovelSSHProxyCompletion)(void *argument, uint32_t status, uint8_t forwarding_denied,
                                        bool blocked, const char *real_path, size_t real_path_length);
/* Receives the connection's socket when a relay takes it, or -1. A
 * connection made by tovelsshpriv_proxy_connection_create_local has no
 * socket: its taker gets TOVELSSH_LOCAL_END_SOCKET, and whoever takes it
 * has moved the slot's local end out before (only the target connector's
 * relays take such connections: their targets are TCP). */
typedef void (*TovelSSHProxyTaker)(void *argument, int socket);
#define TOVELSSH_LOCAL_END_SOCKET (-2)
typedef struct TovelSSHLocalEnd TovelSSHLocalEnd;

/* Makes a pending connection for a connected client socket and passes it to
 * the connector's forwarder, which routes it to target. Two forms: with a
 * completion and no listener (sockets handed to a forwarder; policy may be
 * NULL for none), or from a listener without completion. Failing to make
 * it closes the socket and completes with status 1. */
TovelSSHHandle tovelsshpriv_proxy_connection_create(TovelSSHConnector *connector, int socket,
                                                    const TovelSSHProxyTarget *target,
                                                    const TovelSSHHandle *listener,
                                                    const TovelSSHRelayPolicy *policy,
                                                    TovelSSHProxyCompletion completion,
                                                    void *argument);
/* The same for a client in this process that speaks through an end of a
 * local pair (the connection owns it from then on). */
TovelSSHHandle tovelsshpriv_proxy_connection_create_local(TovelSSHConnector *connector,
                                                          TovelSSHLocalEnd *end,
                                                          const TovelSSHProxyTarget *target,
                                                          const TovelSSHRelayPolicy *policy,
                                                          TovelSSHProxyCompletion completion,
                                                          void *argument);
/* A pending slot holding only the socket (the SOCKS5 front end fills it);
 * {0, 0} when the table cannot grow (the socket is left to the caller). */
TovelSSHHandle tovelsshpriv_proxy_connection_reserve(TovelSSHConnector *connector, int socket);
TovelSSHProxyConnection *tovelsshpriv_proxy_connection_get(TovelSSHConnector *connector,
                                                           const TovelSSHHandle *handle);
bool tovelsshpriv_proxy_connection_pending(TovelSSHConnector *connector,
                                           const TovelSSHHandle *handle);
void tovelsshpriv_proxy_connection_tag(TovelSSHConnector *connector, const TovelSSHHandle *handle,
                                       TovelSSHSessionPool *pool, uint64_t route_id);
/* Hands the socket of a pending connection whose target is known to taker
 * (a SOCKS5 client gets its success reply first); otherwise taker(-1) at
 * once. The taker runs when the connection's sources are gone, possibly
 * before this returns. */
void tovelsshpriv_proxy_connection_take(TovelSSHConnector *connector, const TovelSSHHandle *handle,
                                        TovelSSHProxyTaker taker, void *argument);
/* The same for any pending connection, without a SOCKS5 reply. */
void tovelsshpriv_proxy_connection_take_any(TovelSSHConnector *connector,
                                            const TovelSSHHandle *handle, TovelSSHProxyTaker taker,
                                            void *argument);
/* Marks the connection handed over without a taker: its socket is left open
 * for whoever already holds it. */
void tovelsshpriv_proxy_connection_hand_over(TovelSSHConnector *connector,
                                             const TovelSSHHandle *handle);
/* Ends a pending connection with the status (a SOCKS5 client gets it as
 * its reply). False when it was not pending. */
bool tovelsshpriv_proxy_connection_fail(TovelSSHConnector *connector, const TovelSSHHandle *handle,
                                        uint32_t status);
void tovelsshpriv_proxy_connection_close(TovelSSHConnector *connector, const TovelSSHHandle *handle);
void tovelsshpriv_connector_close_route_connections(TovelSSHConnector *connector,
                                                   TovelSSHSessionPool *pool, uint64_t route_id);
void tovelsshpriv_connector_close_listener_connections(TovelSSHConnector *connector,
                                                      const TovelSSHHandle *listener);
void tovelsshpriv_connector_close_connections(TovelSSHConnector *connector);
/* Fields of a connection that other proxy modules read. */
const TovelSSHProxyTarget *tovelsshpriv_proxy_connection_target(const TovelSSHProxyConnection *c);
TovelSSHSocksState *tovelsshpriv_proxy_connection_socks(const TovelSSHProxyConnection *c);
/* Marks the connection refused by the relay-time policy. */
void tovelsshpriv_proxy_connection_block(TovelSSHProxyConnection *c);

/* SOCKS5 front end ----------------------------------------------------- */

/* Serves a client accepted by the listener (which has no fixed destination):
 * the SOCKS5 handshake, then the forwarder. Closes the socket on failure. */
void tovelsshpriv_socks_accept(TovelSSHConnector *connector, const TovelSSHHandle *listener,
                               int socket);
/* Sends the request reply with the code and closes the client once it has
 * been sent. */
void tovelsshpriv_socks_reply(TovelSSHConnector *connector, const TovelSSHHandle *handle,
                              uint8_t code);
/* Sends the success reply; once it has been sent the connection's taker
 * gets the socket. */
void tovelsshpriv_socks_succeed(TovelSSHConnector *connector, const TovelSSHHandle *handle);
/* The origin of the origin credential the client authenticated with, as an
 * allocated copy. False when it used the main credentials. */
bool tovelsshpriv_socks_origin(const TovelSSHSocksState *state, char **origin, uint64_t *length);

/* A front end that talks to the client of a pending connection (the SOCKS5
 * one, which sets it with the connection's state): the connection table
 * hands it the client's sources and the connection's end through these, and
 * so does not depend on it. */
typedef struct TovelSSHFrontEnd {
    bool (*in_handshake)(const TovelSSHSocksState *state);
    void (*readable)(TovelSSHConnector *connector, const TovelSSHHandle *handle);
    void (*writable)(TovelSSHConnector *connector, const TovelSSHHandle *handle);
    void (*timer)(TovelSSHConnector *connector, const TovelSSHHandle *handle);
    void (*client_gone)(TovelSSHConnector *connector, const TovelSSHHandle *handle,
                        int error_number);
    void (*reply)(TovelSSHConnector *connector, const TovelSSHHandle *handle, uint8_t code);
    void (*succeed)(TovelSSHConnector *connector, const TovelSSHHandle *handle);
    void (*release)(TovelSSHSocksState *state);
} TovelSSHFrontEnd;

/* The SOCKS5 front end's side of that table. */
void tovelsshpriv_socks_readable(TovelSSHConnector *connector, const TovelSSHHandle *handle);
void tovelsshpriv_socks_writable(TovelSSHConnector *connector, const TovelSSHHandle *handle);
void tovelsshpriv_socks_timer(TovelSSHConnector *connector, const TovelSSHHandle *handle);
/* The client closed or failed while waiting for its destination (errno, 0
 * for end of stream). */
void tovelsshpriv_socks_client_gone(TovelSSHConnector *connector, const TovelSSHHandle *handle,
                                    int error_number);
bool tovelsshpriv_socks_in_handshake(const TovelSSHSocksState *state);
void tovelsshpriv_socks_free(TovelSSHSocksState *state);

/* Forwarders ----------------------------------------------------------- */

typedef struct TovelSSHForwarderCredentials {
    const char *user;
    size_t user_length;
    const char *password;
    size_t password_length;
} TovelSSHForwarderCredentials;

/* Receives each SOCKS5 client whose destination is known, instead of the
 * target connector. */
typedef void (*TovelSSHConnectionHook)(void *argument, TovelSSHConnector *connector,
                                       const TovelSSHHandle *connection,
                                       const TovelSSHProxyTarget *target);

/* Any thread. Random credentials (16 random bytes as hexadecimal each)
 * when authentication is required and none are given. NULL with an
 * engine-domain error (code 12). Registration runs on the control queue. */
TovelSSHForwarder *tovelsshpriv_forwarder_create(TovelSSHSessionPool *pool, uint8_t auth_required,
                                                 const TovelSSHForwarderCredentials *credentials,
                                                 TovelSSHError *error);
/* A forwarder without credentials whose every connection goes to host:port
 * through the pool's own sessions; a child pool uses it as its jump
 * transport. */
TovelSSHForwarder *tovelsshpriv_forwarder_create_for_target(TovelSSHSessionPool *pool,
                                                            const char *host, size_t host_length,
                                                            uint16_t port, TovelSSHError *error);
/* Any thread: starts or confirms listening (SOCKS5); the event (kind
 * TOVELSSH_EVENT_PROXY_STARTED) gets the port and credentials. */
void tovelsshpriv_forwarder_start(TovelSSHForwarder *forwarder, uint16_t port,
                                  TovelSSHEventNode *event);
/* Makes a forwarder without listener active, with a fresh route id; does
 * nothing while it is active already. */
void tovelsshpriv_forwarder_activate(TovelSSHForwarder *forwarder);
/* Relays the connected local socket (now the forwarder's) to host:port.
 * completion(argument, result, real_path, length): result bits 0..31 the
 * status (0 relayed), bits 32..39 why it failed (a TovelSSHFailureKind, 0
 * when the status says all), bit 40 blocked by the relay-time policy; the
 * real path as with TovelSSHProxyCompletion. */
typedef void (*TovelSSHAttachCompletion)(void *argument, uint64_t result, const char *real_path,
                                         size_t real_path_length);
#define TOVELSSH_ATTACH_DENIED_SHIFT 32
#define TOVELSSH_ATTACH_BLOCKED (UINT64_C(1) << 40)
void tovelsshpriv_forwarder_attach_socket(TovelSSHForwarder *forwarder, int socket,
                                          const char *host, size_t host_length, int32_t port,
                                          TovelSSHRelayPolicy policy,
                                          TovelSSHAttachCompletion completion, void *argument);
/* The same for an end of a local pair (now the forwarder's), for a proxy
 * in this process; host:port must name a TCP destination. */
void tovelsshpriv_forwarder_attach_local(TovelSSHForwarder *forwarder, TovelSSHLocalEnd *end,
                                         const char *host, size_t host_length, int32_t port,
                                         TovelSSHRelayPolicy policy,
                                         TovelSSHAttachCompletion completion, void *argument);
/* A connection's destination is known: route it (or fail it with 2). */
void tovelsshpriv_forwarder_deliver_target(TovelSSHForwarder *forwarder,
                                           const TovelSSHHandle *connection,
                                           const TovelSSHProxyTarget *target);
/* The relay-time policy of a connection made by attach_socket (others are
 * allowed); a refusal marks the connection blocked. */
bool tovelsshpriv_forwarder_check_policy(TovelSSHConnector *connector,
                                         const TovelSSHHandle *connection,
                                         const TovelSSHSocketOwner *target_owner,
                                         bool root_bridge);
/* Any thread: adds or replaces (password given) the credential of a user
 * bound to an origin, or removes it (password NULL; the origin is then not
 * read). False, posting nothing, when the arguments are refused; otherwise
 * TOVELSSH_EVENT_DONE on the event. */
bool tovelsshpriv_forwarder_set_origin_credentials(TovelSSHForwarder *forwarder, const char *user,
                                                   size_t user_length, const char *password,
                                                   size_t password_length, const char *origin,
                                                   size_t origin_length, TovelSSHEventNode *event);
/* The origin of the first matching origin credential, as an allocated
 * NUL-terminated copy. */
bool tovelsshpriv_forwarder_origin_for_credentials(TovelSSHForwarder *forwarder, const char *user,
                                                   size_t user_length, const char *password,
                                                   size_t password_length, char **origin,
                                                   uint64_t *length);
bool tovelsshpriv_forwarder_origin_for_basic(TovelSSHForwarder *forwarder, const char *token,
                                             size_t token_length, char **origin,
                                             uint64_t *length);
/* Stops serving: queued starts get the closing error, the listener closes,
 * the route's connections and relays end. The forwarder can start again. */
void tovelsshpriv_forwarder_stop(TovelSSHForwarder *forwarder);
/* Stop, unlink and free (once nothing is in flight), then stopped(argument)
 * on the control queue. close posts from any thread; close_now runs on it. */
void tovelsshpriv_forwarder_close(TovelSSHForwarder *forwarder, TovelSSHFunction stopped,
                                  void *argument);
void tovelsshpriv_forwarder_close_now(TovelSSHForwarder *forwarder, TovelSSHFunction stopped,
                                      void *argument);
/* Count an operation in flight, end it. */
void tovelsshpriv_forwarder_hold(TovelSSHForwarder *forwarder);
void tovelsshpriv_forwarder_release(TovelSSHForwarder *forwarder);
/* The pool's active forwarder with that route id, or NULL. */
TovelSSHForwarder *tovelsshpriv_session_pool_find_forwarder(TovelSSHSessionPool *pool,
                                                            uint64_t route_id);
/* Settings made right after creation, before the forwarder is used: the
 * HTTP proxy's mode (no listener of its own, no ':' in origin-credential
 * users), the SOCKS5 hand-off, and the context reported with connection
 * failures. Control queue, or before anything was queued for it. */
void tovelsshpriv_forwarder_set_http_mode(TovelSSHForwarder *forwarder);
void tovelsshpriv_forwarder_set_connection_hook(TovelSSHForwarder *forwarder,
                                                TovelSSHConnectionHook hook, void *argument);
void tovelsshpriv_forwarder_set_context(TovelSSHForwarder *forwarder, void *context);
/* Read-outs (control queue; the credentials never change). */
TovelSSHConnector *tovelsshpriv_forwarder_connector(TovelSSHForwarder *forwarder);
TovelSSHSessionPool *tovelsshpriv_forwarder_pool(TovelSSHForwarder *forwarder);
bool tovelsshpriv_forwarder_active(TovelSSHForwarder *forwarder);
uint64_t tovelsshpriv_forwarder_route_id(TovelSSHForwarder *forwarder);
int32_t tovelsshpriv_forwarder_port(TovelSSHForwarder *forwarder);
void tovelsshpriv_forwarder_set_port(TovelSSHForwarder *forwarder, int32_t port);
void tovelsshpriv_forwarder_credentials(TovelSSHForwarder *forwarder,
                                        TovelSSHForwarderCredentials *out);

/* Target connector ----------------------------------------------------- */

/* Brings a pending connection to its target: refused names fail with 2,
 * TCP targets open a direct-tcpip relay, socket targets go through the
 * socket services. */
void tovelsshpriv_proxy_connection_connect(TovelSSHForwarder *forwarder,
                                           const TovelSSHHandle *connection,
                                           const TovelSSHProxyTarget *target);
/* Opens a relay for the connection on a live session of the forwarder's
 * pool: direct-tcpip to the target's connect host and port, or (socket
 * target) direct-streamlocal to its path. A relay that fails for a session
 * reason is tried once more on a fresh session. */
void tovelsshpriv_proxy_connection_open_relay(TovelSSHForwarder *forwarder,
                                              const TovelSSHHandle *connection,
                                              const TovelSSHProxyTarget *target);
/* Reports the failure (TOVELSSH_EVENT_CONNECT_FAILED while the connection
 * is pending) and fails the connection with the status it maps to. */
void tovelsshpriv_proxy_connection_report_failure(TovelSSHForwarder *forwarder,
                                                  const TovelSSHHandle *connection,
                                                  const TovelSSHProxyTarget *target,
                                                  const TovelSSHError *error);
/* The status an error maps to. */
uint32_t tovelsshpriv_proxy_failure_status(const TovelSSHError *error);
/* Reactor queue: how the channel open of a relay that the relay request
 * (a TovelSSHRelayRequest) asked for ended: 0 opened, 2 refused with the
 * server's reason, 3 timed out, 4 the session went away, 6 cancelled. */
void tovelsshpriv_proxy_connection_channel_result(void *proxy_connection, TovelSSHHandle relay,
                                                  uint32_t outcome, int32_t reason);

/* Socket targets past the path check: the socket service's authorization,
 * bridges and direct streamlocal relays. */
void tovelsshpriv_proxy_connection_connect_socket(TovelSSHForwarder *forwarder,
                                                  const TovelSSHHandle *connection,
                                                  const TovelSSHProxyTarget *target);
/* A direct-streamlocal open was refused as an unknown channel type: the
 * connection continues through a bridge. */
void tovelsshpriv_proxy_connection_streamlocal_refused(TovelSSHForwarder *forwarder,
                                                       const TovelSSHHandle *connection,
                                                       const TovelSSHProxyTarget *target);
/* Nothing listens at the socket path any more: its watches learn it. */
void tovelsshpriv_socket_service_mark_gone(TovelSSHSessionPool *pool, const char *path,
                                           size_t length);

#ifdef __cplusplus
}
#endif

#endif
