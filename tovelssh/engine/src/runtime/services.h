/* What the engine core needs of the proxies, the socket bridges, the socket
 * service and the remote-helper installation. The bodies in services_stub.cpp
 * are the least the core needs until those modules exist: they fail cleanly
 * or report that there is nothing to do. */
#ifndef TOVELSSH_SERVICES_H
#define TOVELSSH_SERVICES_H

#include <tovelssh/session_pool.h>

#include "handle.h"
#include "helper_client/helper_commands.h"
#include "proxies/proxy.h"
#include "proxies/proxy_target.h"
#include "queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SSHReactor SSHReactor;
typedef struct TovelSSHPackagedBinary TovelSSHPackagedBinary;

typedef struct TovelSSHSessionCreation TovelSSHSessionCreation;

struct addrinfo;

/* A zero-filled connector that keeps the queue and registers itself as the
 * queue's specific value under its own address; NULL for a NULL queue or
 * when memory runs out. */
TovelSSHConnector* tovelsshpriv_connector_create(TovelSSHQueue* queue);
/* Queues the connector's teardown on its queue: listeners and proxy
 * connections are closed, pending connects cancelled; done(user) runs after
 * the connector has been freed, once no name resolution, accepting socket or
 * connection source is left. */
void tovelsshpriv_connector_destroy(TovelSSHConnector* connector, TovelSSHFunction done,
                                    void* user);
/* Connector queue: starts an outbound TCP connection for the session
 * creation: the name is resolved on the blocking pool, then every address is
 * tried in turn, 10 seconds each. It ends with
 * tovelsshpriv_session_creation_connected (a connected, blocking socket) or
 * tovelsshpriv_session_creation_fail. *handle names the attempt for
 * cancellation; it is written before anything is delivered, and is {0, 0}
 * when the attempt failed at once (the failure then already delivered). */
void tovelsshpriv_connector_connect_tcp(TovelSSHHandle* handle, TovelSSHConnector* connector,
                                        const char* host, size_t host_length, uint16_t port,
                                        TovelSSHSessionCreation* creation);
/* Cancels a pending TCP connect whose handle still matches; the creation then
 * fails with "The SSH operation was cancelled.". False for a stale handle or
 * an attempt already being cancelled. */
bool tovelsshpriv_connector_cancel_connect(TovelSSHConnector* connector,
                                           const TovelSSHHandle* handle);
/* Tests replace the resolution (getaddrinfo's form; NULL puts getaddrinfo
 * back) and shorten the limit of each address (milliseconds; 10000 in use)
 * for connects that start later. */
typedef int (*TovelSSHResolveFunction)(const char* host, const char* port, const struct addrinfo* hints,
                                       struct addrinfo** addresses);
void tovelsshpriv_connector_set_resolver(TovelSSHResolveFunction resolve);
void tovelsshpriv_connector_set_address_limit(uint64_t milliseconds);

/* Reactor queue: ends every running helper channel of the reactor with the
 * outcome (8: the session failed). */
void tovelsshpriv_reactor_fail_helper_channels(SSHReactor* reactor, int32_t outcome);

/* What a reactor's channels tell the remote-helper channels (reactor queue). */
typedef struct TovelSSHHelperChannel TovelSSHHelperChannel;
/* The running helper channel of the handle, or NULL. */
TovelSSHHelperChannel* tovelsshpriv_reactor_helper_channel(SSHReactor* reactor,
                                                           TovelSSHHandle helper);
/* Output of the helper (a copy is taken); may end the helper channel or
 * fail the session. */
void tovelsshpriv_helper_channel_receive(SSHReactor* reactor, TovelSSHHandle helper,
                                         bool error_stream, const unsigned char* bytes,
                                         size_t length);
/* Standard-output bytes received and not yet returned to the server. */
void tovelsshpriv_helper_channel_count_received(TovelSSHHelperChannel* helper, uint64_t bytes);
/* Returns to the server the received bytes the helper no longer holds;
 * false when that failed the session. */
bool tovelsshpriv_helper_channel_update_window(SSHReactor* reactor, TovelSSHHelperChannel* helper);
/* The channel's output was written in full: paused readers go on. */
void tovelsshpriv_helper_channel_resume_reads(SSHReactor* reactor, TovelSSHHandle helper);
/* Ends the helper channel (4 exec failed, 6 exited or EOF) and closes its
 * channel; exited: the channel is already freed. */
void tovelsshpriv_helper_channel_finish(SSHReactor* reactor, TovelSSHHandle helper,
                                        int32_t outcome);
void tovelsshpriv_helper_channel_exited(SSHReactor* reactor, TovelSSHHandle helper);
/* The server reported the helper's exit: the channel ends with the output's
 * EOF (or its close), or after a grace when neither comes. */
void tovelsshpriv_helper_channel_exit_reported(SSHReactor* reactor, TovelSSHHandle helper);
/* Closes, with a close frame, every helper stream made for the route. */
void tovelsshpriv_helper_channels_drop_route(SSHReactor* reactor, uint64_t route_id);

/* Control queue only. */
void tovelsshpriv_socket_service_stop(TovelSSHSessionPool* pool);
void tovelsshpriv_socket_service_free(TovelSSHSessionPool* pool);
void tovelsshpriv_socket_bridge_shutdown(TovelSSHSessionPool* pool, const TovelSSHHandle* bridge);
/* Frees the bridge table (pool destruction). */
void tovelsshpriv_socket_bridges_free(TovelSSHSessionPool* pool);
/* Advances the helper installations; when idle and the pool is closing it
 * calls tovelsshpriv_session_pool_shutdown. */
void tovelsshpriv_helper_install_pump(TovelSSHSessionPool* pool);
bool tovelsshpriv_session_pool_installing(TovelSSHSessionPool* pool);
/* Removes every recorded helper installation, then done(user). */
void tovelsshpriv_helper_remove_installed(TovelSSHSessionPool* pool, TovelSSHFunction done,
                                          void* user);

/* Maps the gzip region [offset, offset + length) of the file read-only
 * (reference count 1), or NULL with an application-domain error whose texts
 * may live in *storage (free() it). Always closes the file. */
TovelSSHPackagedBinary* tovelsshpriv_packaged_binary_map(int file, uint64_t offset,
                                                         uint64_t length, TovelSSHError* error,
                                                         void** storage);
/* Drops one reference; NULL does nothing. */
void tovelsshpriv_packaged_binary_release(TovelSSHPackagedBinary* binary);

#ifdef __cplusplus
}

struct TovelSSHSocketService;
struct TovelSSHBridgeStart;
struct TovelSSHSudoPasswordGroup;

struct TovelSSHConnectSlot;

struct TovelSSHConnector {
  TovelSSHQueue* queue = nullptr;
  TovelSSHForwarder* forwarder = nullptr;  // the owner, NULL for a pool's own connector
  // The owner's routing of a connection whose target is known, set with it:
  // the connection table reaches its forwarder only through this.
  void (*deliver)(TovelSSHForwarder* owner, const TovelSSHHandle* connection,
                  const TovelSSHProxyTarget* target) = nullptr;
  // Outbound TCP connects: a table whose indexes stay stable, and a stack of
  // free indexes.
  TovelSSHConnectSlot* connects = nullptr;
  size_t connect_count = 0;
  size_t connect_capacity = 0;
  size_t* connect_free = nullptr;
  size_t connect_free_count = 0;
  uint64_t resolutions = 0;  // name resolutions still running on the blocking pool
  // Loopback listeners, the same way.
  TovelSSHProxyListener* listeners = nullptr;
  size_t listener_count = 0;
  size_t listener_capacity = 0;
  size_t* listener_free = nullptr;
  size_t listener_free_count = 0;
  uint64_t accept_contexts = 0;  // listening sockets whose source is not gone yet
  // Proxy connections, the same way.
  TovelSSHProxyConnection* connections = nullptr;
  size_t connection_count = 0;
  size_t connection_capacity = 0;
  size_t* connection_free = nullptr;
  size_t connection_free_count = 0;
  bool closing = false;
  TovelSSHFunction destroy_done = nullptr;  // set once the teardown waits
  void* destroy_user = nullptr;
  bool destroy_waiting = false;
};

struct TovelSSHInstallWaiter;

// One installation of the remote helper (helper_install.h): its state and
// the requests waiting for it, oldest first.
struct TovelSSHInstallMachine {
  int32_t state = 0;
  TovelSSHInstallWaiter* first = nullptr;
  TovelSSHInstallWaiter* last = nullptr;
};

// The remote helper's installations in a pool: the user's (0) and the sudo
// one (1), what they share (the server's platform, the package), and what
// the sudo one was given.
struct TovelSSHHelperInstall {
  char* platform = nullptr;  // the probe's output, once detected
  size_t platform_length = 0;
  bool probe_running = false;
  TovelSSHInstallMachine machines[2];
  char* paths[2] = {nullptr, nullptr};  // installed helpers
  size_t path_lengths[2] = {0, 0};
  const char* password = nullptr;  // the first sudo requester's, borrowed
  size_t password_length = 0;
  bool use_password = false;
  uint8_t* input = nullptr;  // the password line of the sudo installer, wiped when freed
  size_t input_length = 0;
  TovelSSHPackagedBinary* binary = nullptr;
  bool binary_asked = false;
  int32_t depth = 0;  // the pump is running
};

// One socket bridge (socket_bridge.cpp). Entries are never reused: a bridge
// is named by its index (and generation 1), the application's bridge id is
// the index + 1.
struct TovelSSHSocketBridgeEntry {
  TovelSSHHandle handle{};
  bool running = false;     // the helper said hello; with !stopping it serves streams
  bool stopping = false;    // its channel ended, or a stop was asked for
  bool unwanted = false;    // the application stopped it
  bool privileged = false;  // runs through sudo
  char* path = nullptr;     // NUL-terminated copy
  size_t path_length = 0;
  TovelSSHHandle channel{};  // its helper channel, once running
  TovelSSHHandle session{};  // the pool session that carries it
};

struct TovelSSHSocketRequest;

// The state of these services inside a session pool. The pool creates and
// initialises it; the services own it.
struct TovelSSHPoolServices {
  TovelSSHSocketBridgeEntry* bridges = nullptr;
  size_t bridge_count = 0;
  size_t bridge_capacity = 0;
  TovelSSHSocketRequest* root_waiters = nullptr;  // waiting for "id -u"
  bool root_check_running = false;
  TovelSSHBridgeStart* bridge_starts = nullptr;  // the pool stays while not empty
  TovelSSHSocketService* socket_service = nullptr;
  TovelSSHHelperInstall helper_install;
  uint8_t remote_user_state = 255;
  char install_id[65] = {};
  char sudo_install_id[65] = {};
  char* allowlist_arguments = nullptr;
  TovelSSHSudoPasswordGroup* sudo_password_groups = nullptr;
  uint64_t route_counter = 0;
  TovelSSHForwarder* forwarders = nullptr;  // linked through their next field
  uint64_t relay_attach_counter = 1;        // numbers relays for recovery; never 0
  bool refuses_streamlocal = false;
  // The server's own interface addresses (proxies/server_facts.cpp).
  uint8_t (*addresses)[16] = nullptr;
  size_t address_count = 0;
  bool addresses_known = false;
  bool addresses_running = false;
  uint64_t addresses_at = 0;  // engine clock of the last answer, 0 before any
};
#endif

#endif
