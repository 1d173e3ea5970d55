// The records of the proxies, for the engine modules that work on them. All
// of it lives on the session pool's control queue.
#ifndef TOVELSSH_PROXY_RECORD_HPP
#define TOVELSSH_PROXY_RECORD_HPP

#include "proxy.h"
#include "runtime/local_pair.h"
#include "runtime/services.h"

#include <cstddef>
#include <cstdint>

struct TovelSSHAcceptContext;

// One slot of the connector's listener table.
struct TovelSSHProxyListener {
  uint64_t generation;
  int socket;                     // -1 when stopped
  TovelSSHSource* source;         // readable source of the socket, NULL when stopped
  TovelSSHAcceptContext* accept;  // the accepting side of the current socket
  char* user;
  size_t user_length;
  char* password;
  size_t password_length;
  uint64_t connect_wait_ms;
  TovelSSHProxyTarget default_target;  // request length 0: none
  uint8_t auth_required;
  uint8_t active;
};

enum {
  TOVELSSH_CONNECTION_PENDING = 1,
  TOVELSSH_CONNECTION_CLOSING = 3,
  TOVELSSH_CONNECTION_HANDED_OVER = 4
};

// One slot of the connector's proxy-connection table.
struct TovelSSHProxyConnection {
  uint64_t generation;
  uint8_t in_use;
  TovelSSHSessionPool* owner;  // tagged when its target is delivered
  uint64_t route;
  int socket;                  // TOVELSSH_LOCAL_END_SOCKET: the client is local
  TovelSSHLocalEnd* local;     // that client's end of a local pair
  TovelSSHHandle listener;     // {0, 0} when handed in
  TovelSSHSource* watcher;     // readable: the client while pending (and SOCKS5 input)
  TovelSSHSource* writer;      // SOCKS5 replies
  TovelSSHSource* timer;       // SOCKS5 time limits
  bool writer_active;
  int32_t state;
  int32_t live_sources;
  TovelSSHProxyCompletion completion;
  void* completion_argument;
  TovelSSHProxyTaker taker;
  void* taker_argument;
  TovelSSHSocksState* socks;
  const TovelSSHFrontEnd* front_end;  // set with socks
  uint8_t failure;  // why it failed: a TovelSSHFailureKind, 0 when the status says all
  char* real_path;  // the socket's path without links, for a link failure (owned)
  size_t real_path_length;
  bool blocked;
  bool attached;  // made by tovelsshpriv_forwarder_attach_socket
  int32_t failure_status;
  TovelSSHRelayPolicy policy;
  TovelSSHProxyTarget target;
};

struct TovelSSHOriginCredential {
  char user[256];
  size_t user_length;
  char password[256];
  size_t password_length;
  char* origin;
  size_t origin_length;
};

struct TovelSSHStartRequest;

struct TovelSSHForwarder {
  TovelSSHQueue* queue = nullptr;  // retained
  TovelSSHConnector* connector = nullptr;
  TovelSSHHandle listener{};
  TovelSSHSessionPool* pool = nullptr;
  TovelSSHForwarder* next = nullptr;  // the pool's list
  uint64_t route_id = 0;
  char* user = nullptr;
  size_t user_length = 0;
  char* password = nullptr;
  size_t password_length = 0;
  int32_t port = 0;
  TovelSSHProxyTarget fixed_target{};
  uint8_t auth_required = 0;
  uint8_t http_mode = 0;
  TovelSSHConnectionHook connection_hook = nullptr;
  void* hook_argument = nullptr;
  void* context = nullptr;  // reported with connection failures
  bool registered = false;
  uint8_t active = 0;
  uint8_t stop_pending = 0;
  TovelSSHStartRequest* pending_starts = nullptr;
  TovelSSHStartRequest* pending_starts_tail = nullptr;
  uint8_t closing = 0;
  TovelSSHFunction stopped = nullptr;
  void* stopped_argument = nullptr;
  int64_t busy = 0;
  TovelSSHOriginCredential* origin_credentials = nullptr;
  size_t origin_credential_count = 0;
};

// Connector internals shared by its modules.
// The connects of connector_tcp.cpp: cancel them all, whether any is left,
// and free their table.
void tovelsshpriv_connector_cancel_connects(TovelSSHConnector* connector);
bool tovelsshpriv_connector_connects_busy(const TovelSSHConnector* connector);
void tovelsshpriv_connector_free_connects(TovelSSHConnector* connector);
// Listener and connection tables: close everything, whether anything is
// left, free the tables.
void tovelsshpriv_connector_close_listeners(TovelSSHConnector* connector);
bool tovelsshpriv_connector_listeners_busy(const TovelSSHConnector* connector);
void tovelsshpriv_connector_free_listeners(TovelSSHConnector* connector);
bool tovelsshpriv_connector_connections_busy(const TovelSSHConnector* connector);
void tovelsshpriv_connector_free_connections(TovelSSHConnector* connector);
// Frees a connector whose teardown waits once nothing is left; called by
// everything that ends (a resolution, a connect, an accepting socket, a
// connection).
void tovelsshpriv_connector_check_teardown(TovelSSHConnector* connector);

// Connection-slot plumbing for the SOCKS5 front end.
// Creates the connection's writable and timer sources (suspended writer,
// disarmed timer); false without memory.
bool tovelsshpriv_proxy_connection_add_socks_sources(TovelSSHConnector* connector,
                                                     const TovelSSHHandle* handle);
// Starts watching a reserved connection's socket for reading.
bool tovelsshpriv_proxy_connection_watch(TovelSSHConnector* connector,
                                         const TovelSSHHandle* handle);
// Stops reading (the watcher is cancelled).
void tovelsshpriv_proxy_connection_stop_reading(TovelSSHConnector* connector,
                                                const TovelSSHHandle* handle);
void tovelsshpriv_proxy_connection_set_writer(TovelSSHConnector* connector,
                                              const TovelSSHHandle* handle, bool active);
// Marks a connection closing (SOCKS5 final reply pending) without touching
// its sources; tovelsshpriv_proxy_connection_finish ends it.
void tovelsshpriv_proxy_connection_mark_closing(TovelSSHConnector* connector,
                                                const TovelSSHHandle* handle);
// Cancels every source of a connection that is closing or handed over; it
// is released once they are gone.
void tovelsshpriv_proxy_connection_finish(TovelSSHConnector* connector,
                                          const TovelSSHHandle* handle);

#endif
