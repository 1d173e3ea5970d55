/* The engine's HTTP forward proxy: a listener on 127.0.0.1 that a browser
 * uses for every request of a server's web apps. It asks for HTTP Basic proxy
 * authentication, takes absolute-form requests, WebSocket upgrades and CONNECT
 * tunnels, and carries each request over an SSH channel of the pool to a TCP
 * port, Unix-domain socket or named pipe of the server, chosen by the request's
 * host name. Requests that web pages send across sites to the server's own
 * loopback ports and sockets are refused.
 *
 * The same object can instead serve SOCKS5 clients, whose tunnels are then
 * read as HTTP wherever the destination needs the checks above.
 *
 * Every entry point may be called from any thread; an entry point that
 * returns true posts exactly one completion with the tag.
 *
 * Typical use (the SSH worker's browser proxy): create on the connected
 * session pool with random credentials (credentials NULL, auth_mode
 * TOVELSSH_HTTP_PROXY_AUTH_BASIC) and the realm text, start on port 0, take
 * port, user and password from TOVELSSH_EVENT_PROXY_STARTED, and close it
 * (waiting for TOVELSSH_EVENT_CLOSED) before closing the pool.
 *
 * What clients receive from the proxy itself (always with
 * "Connection: close", an HTML or empty body, and the connection closed):
 *   400 Invalid HTTP Message / Truncated HTTP Request   bad or cut requests;
 *       requests must be HTTP/1.1 in absolute form (CONNECT: 1.0 or 1.1),
 *       read by the message layer of tovelssh/http_message.h: lines ended by
 *       CR LF, strict framing (no Transfer-Encoding with Content-Length, one
 *       decimal Content-Length, no white space before a colon), at most
 *       65536 bytes and 256 fields of head
 *   403 Forbidden        a cross-site request to a loopback port or socket
 *                        of the server ("Request Blocked" page)
 *   407 Proxy Authentication Required   with Proxy-Authenticate: Basic
 *                        realm="<realm>"; every request is checked
 *   502 SSH Connection Failed / Upstream Connection Closed   carry the field
 *                        "TovelSSH-Proxy-Error: connection-failed"
 *   502 SSH Server Denied Port Forwarding   the server's policy refused
 *   502 Invalid HTTP Message / Truncated HTTP Response   the web app's
 *                        answer could not be read
 * Answers are read by the same layer, as browsers read them; bytes an app
 * sends beyond its answer end the connection after that answer. Response
 * bodies are always re-framed as chunked. Connections idle for 60 seconds
 * outside an exchange are closed; at most 512 are open at once. */
#ifndef TOVELSSH_HTTP_PROXY_H
#define TOVELSSH_HTTP_PROXY_H

#include <tovelssh/events.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TovelSSHHTTPProxy TovelSSHHTTPProxy;

/* A user name and password, each 1 to 255 bytes. */
typedef struct TovelSSHProxyCredentials {
  const char* user;
  size_t user_length;
  const char* password;
  size_t password_length;
} TovelSSHProxyCredentials;

enum {
  TOVELSSH_HTTP_PROXY_AUTH_BASIC = 0, /* clients must authenticate */
  TOVELSSH_HTTP_PROXY_AUTH_NONE = 1
};

typedef struct TovelSSHHTTPProxyConfig {
  /* NULL: random credentials (32 hexadecimal characters each) when
   * authentication is required. The user name may not contain ':'. */
  const TovelSSHProxyCredentials* credentials;
  int32_t auth_mode;
  /* Realm of the 407 challenge: at most 255 bytes without control bytes,
   * '"' or '\\'. NULL with length 0 means "TovelSSH". Any local process can
   * read a challenge, so the realm must not carry a secret. */
  const char* realm;
  size_t realm_length;
  /* Translate between the loopback aliases the browser sees and the loopback
   * authorities the server's applications expect. */
  uint8_t rewrite_authorities;
} TovelSSHHTTPProxyConfig;

/* NULL with an engine-domain error (code 12) when the configuration is
 * refused or memory runs out. The proxy keeps its pool open until it is
 * closed. */
TovelSSHHTTPProxy* tovelssh_http_proxy_create(TovelSSHSessionPool* pool,
                                              const TovelSSHHTTPProxyConfig* config,
                                              TovelSSHError* error);

/* A proxy whose clients speak SOCKS5 (user name and password method when
 * authentication is required); the user name may contain ':'. */
TovelSSHHTTPProxy* tovelssh_socks_proxy_create(TovelSSHSessionPool* pool,
                                               const TovelSSHProxyCredentials* credentials,
                                               int32_t auth_mode, uint8_t rewrite_authorities,
                                               TovelSSHError* error);

/* Listens on 127.0.0.1:port (0: a free port), or confirms listening.
 * TOVELSSH_EVENT_PROXY_STARTED carries the bound port, the user name and the
 * password, also with an error (then the current ones). */
bool tovelssh_http_proxy_start(TovelSSHHTTPProxy* proxy, uint16_t port, uint64_t tag);

/* Serves a TCP socket that already listens on 127.0.0.1 (made elsewhere, for
 * example in another network namespace), instead of opening one. The proxy
 * takes the socket over, also when it refuses it: a socket that is not a
 * listening IPv4 loopback TCP socket ("Invalid HTTP proxy listening
 * socket.", EINVAL), or a proxy that listens already (EADDRINUSE). HTTP
 * proxies only. A stop or close closes the proxy's descriptor but does not
 * shut the socket down: whoever holds another descriptor of it may hand it
 * to a later start, and connections made meanwhile wait in its backlog.
 * TOVELSSH_EVENT_PROXY_STARTED as for a start; false (the socket closed,
 * nothing posted) for a NULL proxy or a negative socket. */
bool tovelssh_http_proxy_start_socket(TovelSSHHTTPProxy* proxy, int socket, uint64_t tag);

/* Stops listening and closes every connection; a later start listens again.
 * TOVELSSH_EVENT_DONE. */
bool tovelssh_http_proxy_stop(TovelSSHHTTPProxy* proxy, uint64_t tag);

/* Stops, then frees the proxy once its last connection is gone; the proxy must
 * not be used after this call. TOVELSSH_EVENT_CLOSED. */
bool tovelssh_http_proxy_close(TovelSSHHTTPProxy* proxy, uint64_t tag);

/* Completes (TOVELSSH_EVENT_DONE) once the proxy has handed a client its
 * first answer to a request for one of the server's apps: the head of the
 * app's answer, a tunnel to it, or the proxy's own 502 for an app it could
 * not reach (its 400, 403 and 407 answers do not count). At once when that
 * happened already; with the closing error when the proxy stops or closes
 * first. A session leaves work its first page need not wait for until then. */
bool tovelssh_http_proxy_await_first_answer(TovelSSHHTTPProxy* proxy, uint64_t tag);

/* Extra credentials bound to a web origin ("http://host:port" form): a client
 * that authenticates with them may reach only what that origin may reach.
 * Adding replaces the entry of the same user. TOVELSSH_EVENT_DONE; false
 * (nothing posted) when the arguments are refused. */
bool tovelssh_http_proxy_add_origin_credentials(TovelSSHHTTPProxy* proxy, const char* user,
                                                size_t user_length, const char* password,
                                                size_t password_length, const char* origin,
                                                size_t origin_length, uint64_t tag);
bool tovelssh_http_proxy_remove_origin_credentials(TovelSSHHTTPProxy* proxy, const char* user,
                                                   size_t user_length, uint64_t tag);

/* One field of a request head: its name and value as received. */
typedef struct TovelSSHRequestField {
  const char* name;
  size_t name_length;
  const char* value;
  size_t value_length;
} TovelSSHRequestField;

/* The rule the proxy applies to a request for a loopback port, for another
 * proxy that carries a browser's requests to loopback ports, so that both
 * judge alike (from Origin, Referer and the Sec-Fetch fields): true for a
 * request that no page sent, that a page of the destination's own origin or
 * of another loopback origin sent, or that is a plain navigation (GET or HEAD
 * without an upgrade); false for what other sites' pages send otherwise (a
 * form's POST, a WebSocket, a script's fetch). host and port name the
 * destination as the request did; method as sent ("GET", "POST", ...);
 * upgrade: the request asks to switch protocols. Every TCP destination is
 * this rule's (an IP literal may be one of the machine's own addresses); one
 * that is no TCP destination is refused (false). */
bool tovelssh_loopback_request_allowed(const char* host, size_t host_length, uint16_t port, const char* method,
                                       size_t method_length, bool upgrade, const TovelSSHRequestField* fields,
                                       size_t field_count);

/* What the first bytes a client sent into an opened CONNECT tunnel are. The
 * proxy's rule for a tunnel to a loopback port: TLS passes (a page cannot
 * forge it across sites), HTTP is read and each request judged by the rule
 * above, anything else is refused. */
enum {
  TOVELSSH_TUNNEL_UNDECIDED = 0, /* too few bytes yet */
  TOVELSSH_TUNNEL_HTTP = 1,      /* a request line (any method) ending in HTTP/1.x */
  TOVELSSH_TUNNEL_RAW = 2,       /* anything else */
  TOVELSSH_TUNNEL_TLS = 3        /* the header of a TLS handshake record */
};
/* Longest first line looked for before the tunnel is taken as raw. */
#define TOVELSSH_TUNNEL_LINE_MAX 65536u
int tovelssh_tunnel_start(const char* bytes, size_t length);

/* Apps on a Unix socket or a named pipe are addressed as "localhost" (Host:
 * localhost), as a client that connects the socket itself addresses them:
 * many refuse any other Host, to guard against DNS rebinding. The page keeps
 * its own host name (page_host, as the request named it, without a port).
 * This gives a field's value as it goes toward such an app (toward_app) or
 * comes back from it: toward the app, an Origin, Referer or
 * Sec-WebSocket-Origin that names the page's own host names localhost
 * instead; back from it, a Location, Content-Location or
 * Access-Control-Allow-Origin that names localhost names the page's host, so
 * that a redirect stays on the socket. Only http and ws URLs on port 80 are
 * translated. 1: *out is a new NUL-terminated value for the caller to free();
 * 0: the field stays as it is; -1: memory ran out. */
int tovelssh_socket_app_field(bool toward_app, const char* name, size_t name_length, const char* value,
                              size_t value_length, const char* page_host, size_t page_host_length, char** out,
                              size_t* out_length);

#ifdef __cplusplus
}
#endif

#endif
