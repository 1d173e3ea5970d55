/* What the engine core needs of the proxies, the socket bridges, the socket
 * service and the remote-helper installation. The bodies in services_stub.cpp
 * are the least the core needs until those modules exist: they fail cleanly
 * or report that there is nothing to do. */
#ifndef TOVELSSH_SERVICES_H
#define TOVELSSH_SERVICES_H

#include <tovelssh/session_pool.h>

#include "handle.h"
#include "helper_commands.h"
#include "proxy_target.h"
#include "queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TovelSSHForwarder TovelSSHForwarder;
typedef struct TovelSSHPackagedBinary TovelSSHPackagedBinary;

/* Queues the connector's teardown on its queue; done(user) runs after the
 * connector has been freed. */
void tovelsshpriv_connector_destroy(TovelSSHConnector* connector, TovelSSHFunction done,
                                    void* user);
/* Cancels a pending TCP connect whose handle still matches. */
bool tovelsshpriv_connector_cancel_connect(TovelSSHConnector* connector,
                                           const TovelSSHHandle* handle);
/* Queues the forwarder's stop; done(user) runs when it is torn down. */
void tovelsshpriv_forwarder_close(TovelSSHForwarder* forwarder, TovelSSHFunction done,
                                  void* user);
/* The pool's active forwarder with that route id, or NULL. */
TovelSSHForwarder* tovelsshpriv_session_pool_find_forwarder(TovelSSHSessionPool* pool,
                                                            uint64_t route_id);

/* Control queue only. */
void tovelsshpriv_socket_service_stop(TovelSSHSessionPool* pool);
void tovelsshpriv_socket_service_free(TovelSSHSessionPool* pool);
void tovelsshpriv_socket_bridge_shutdown(TovelSSHSessionPool* pool, const TovelSSHHandle* bridge);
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

struct TovelSSHConnector {
  TovelSSHQueue* queue = nullptr;
};

struct TovelSSHSocketBridgeEntry {
  TovelSSHHandle handle{};
  bool running = false;
};

// The state of these services inside a session pool. The pool creates and
// initialises it; the services own it.
struct TovelSSHPoolServices {
  TovelSSHSocketBridgeEntry* bridges = nullptr;
  size_t bridge_count = 0;
  TovelSSHBridgeStart* bridge_starts = nullptr;  // the pool stays while not empty
  TovelSSHSocketService* socket_service = nullptr;
  int32_t helper_install_state = 1;
  uint8_t remote_user_state = 255;
  char install_id[65] = {};
  char sudo_install_id[65] = {};
  char* allowlist_arguments = nullptr;
  TovelSSHSudoPasswordGroup* sudo_password_groups = nullptr;
  uint64_t route_counter = 0;
  bool refuses_streamlocal = false;
};
#endif

#endif
