// The socket bridges, socket service and helper installation as far as the
// engine core and the proxies need them before those modules exist: no
// helper channels, no bridges, no socket service (so no socket targets), no
// helper installations. Operations that need the remote helper wait for a
// session and report that none is available. Mapping the packaged helper
// needs no session and is complete; random identifiers, allowlist arguments
// and socket host names live in their own modules. The helper modules
// replace this file.
#include "crypto_util.h"
#include "pool_record.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

struct TovelSSHPackagedBinary {
  std::atomic<int32_t> references{1};
  void* mapping = nullptr;
  size_t mapping_length = 0;
  const uint8_t* data = nullptr;
  uint64_t length = 0;
};

namespace {

// An operation of the socket service: it needs a session first.
struct ServiceOperation {
  TovelSSHSessionWaiter waiter{};
  TovelSSHSessionPool* pool = nullptr;
  TovelSSHEventNode* event = nullptr;
};

void service_session(void* user, const TovelSSHError* error) {
  auto* operation = static_cast<ServiceOperation*>(user);
  TovelSSHSessionPool* pool = operation->pool;
  TovelSSHError result = error != nullptr ? *error : TovelSSHError{};
  if (result.domain == TOVELSSH_ERROR_DOMAIN_NONE &&
      tovelsshpriv_session_pool_live_session(pool, nullptr, &result) != nullptr) {
    TOVELSSH_ERROR_ENGINE(&result, TOVELSSH_ENGINE_SOCKET_SERVICE,
                          "The remote socket service stopped.", 0);
  }
  tovelsshpriv_event_post(operation->event, &result);
  delete operation;
  tovelsshpriv_session_pool_release(pool);
}

void service_task(void* context) {
  auto* operation = static_cast<ServiceOperation*>(context);
  TovelSSHSessionPool* pool = operation->pool;
  tovelsshpriv_session_pool_hold(pool);
  if (pool->close_begun) {
    TovelSSHError closing;
    tovelsshpriv_event_post(operation->event, tovelsshpriv_error_closing(&closing));
    delete operation;
    tovelsshpriv_session_pool_release(pool);
    return;
  }
  tovelsshpriv_session_pool_acquire(pool, &operation->waiter, service_session, operation);
}

bool queue_service_operation(TovelSSHSessionPool* pool, int32_t kind, uint64_t tag) {
  TovelSSHEventNode* event = tovelsshpriv_event_new(pool, kind, tag);
  auto* operation = event != nullptr ? new (std::nothrow) ServiceOperation : nullptr;
  if (operation == nullptr) {
    tovelsshpriv_event_discard(event);
    return false;
  }
  operation->pool = pool;
  operation->event = event;
  tovelsshpriv_queue_async(pool->queue, operation, service_task);
  return true;
}

struct PoolEvent {
  TovelSSHSessionPool* pool;
  TovelSSHEventNode* event;
};

void list_bridges_task(void* context) {
  auto* request = static_cast<PoolEvent*>(context);
  tovelsshpriv_queue_assert(request->pool->queue);
  // No bridge has been started: the list is empty.
  tovelsshpriv_event_post_socket_bridges(request->event, nullptr, 0, nullptr);
  delete request;
}

void stop_bridge_task(void* context) {
  auto* request = static_cast<PoolEvent*>(context);
  tovelsshpriv_queue_assert(request->pool->queue);
  tovelsshpriv_event_post(request->event, nullptr);
  delete request;
}

bool queue_pool_event(TovelSSHSessionPool* pool, int32_t kind, uint64_t tag,
                      TovelSSHFunction task) {
  TovelSSHEventNode* event = tovelsshpriv_event_new(pool, kind, tag);
  auto* request = event != nullptr ? new (std::nothrow) PoolEvent{pool, event} : nullptr;
  if (request == nullptr) {
    tovelsshpriv_event_discard(event);
    return false;
  }
  tovelsshpriv_queue_async(pool->queue, request, task);
  return true;
}

void watch_endpoints_task(void* context) {
  auto* pool = static_cast<TovelSSHSessionPool*>(context);
  // Endpoint reporting runs through the socket service, which cannot exist.
  tovelsshpriv_session_pool_post_endpoints(pool, false, nullptr, 0);
}

}  // namespace

void tovelsshpriv_reactor_fail_helper_channels(SSHReactor* /*reactor*/, int32_t /*outcome*/) {}

// No helper channel exists, so no channel is ever a helper's.
TovelSSHHelperChannel* tovelsshpriv_reactor_helper_channel(SSHReactor* /*reactor*/,
                                                           TovelSSHHandle /*helper*/) {
  return nullptr;
}
void tovelsshpriv_helper_channel_receive(SSHReactor* /*reactor*/, TovelSSHHandle /*helper*/,
                                         bool /*error_stream*/, const unsigned char* /*bytes*/,
                                         size_t /*length*/) {}
void tovelsshpriv_helper_channel_count_received(TovelSSHHelperChannel* /*helper*/,
                                                uint64_t /*bytes*/) {}
bool tovelsshpriv_helper_channel_update_window(SSHReactor* /*reactor*/,
                                               TovelSSHHelperChannel* /*helper*/) {
  return true;
}
void tovelsshpriv_helper_channel_resume_reads(SSHReactor* /*reactor*/, TovelSSHHandle /*helper*/) {}
void tovelsshpriv_helper_channel_finish(SSHReactor* /*reactor*/, TovelSSHHandle /*helper*/,
                                        int32_t /*outcome*/) {}
void tovelsshpriv_helper_channel_exited(SSHReactor* /*reactor*/, TovelSSHHandle /*helper*/) {}
void tovelsshpriv_helper_channels_drop_route(SSHReactor* /*reactor*/, uint64_t /*route_id*/) {}

void tovelsshpriv_proxy_connection_connect_socket(TovelSSHForwarder* forwarder,
                                                  const TovelSSHHandle* connection,
                                                  const TovelSSHProxyTarget* target) {
  // Socket targets are reached only through the socket service's answer.
  TovelSSHError error;
  TOVELSSH_ERROR_ENGINE(&error, TOVELSSH_ENGINE_SOCKET_SERVICE, "The remote socket service stopped.",
                        0);
  tovelsshpriv_proxy_connection_report_failure(forwarder, connection, target, &error);
}

void tovelsshpriv_proxy_connection_streamlocal_refused(TovelSSHForwarder* forwarder,
                                                       const TovelSSHHandle* connection,
                                                       const TovelSSHProxyTarget* /*target*/) {
  tovelsshpriv_proxy_connection_fail(tovelsshpriv_forwarder_connector(forwarder), connection,
                                     TOVELSSH_PROXY_REFUSED);
}

void tovelsshpriv_socket_service_mark_gone(TovelSSHSessionPool* /*pool*/, const char* /*path*/,
                                           size_t /*length*/) {}

void tovelsshpriv_socket_service_stop(TovelSSHSessionPool* /*pool*/) {}

void tovelsshpriv_socket_service_free(TovelSSHSessionPool* /*pool*/) {}

void tovelsshpriv_socket_bridge_shutdown(TovelSSHSessionPool* /*pool*/,
                                         const TovelSSHHandle* /*bridge*/) {}

void tovelsshpriv_helper_install_pump(TovelSSHSessionPool* pool) {
  tovelsshpriv_queue_assert(pool->queue);
  // Never busy: a closing pool goes straight on to its shutdown.
  if (pool->close_begun) tovelsshpriv_session_pool_shutdown(pool);
}

bool tovelsshpriv_session_pool_installing(TovelSSHSessionPool* /*pool*/) { return false; }

void tovelsshpriv_helper_remove_installed(TovelSSHSessionPool* /*pool*/, TovelSSHFunction done,
                                          void* user) {
  if (done != nullptr) done(user);
}

TovelSSHPackagedBinary* tovelsshpriv_packaged_binary_map(int file, uint64_t offset,
                                                         uint64_t length, TovelSSHError* error,
                                                         void** storage) {
  *storage = nullptr;
  *error = TovelSSHError{};
  auto refuse = [&](int32_t code, const char* message, size_t message_length) {
    *error = TovelSSHError{};
    error->domain = TOVELSSH_ERROR_DOMAIN_APPLICATION;
    error->code = code;
    error->message = message;
    error->message_length = message_length;
    error->detail = "";
    if (file >= 0) close(file);
    return nullptr;
  };
  static const char kNotRegular[] =
      "The packaged socket-bridge region is not within a readable regular file.";
  static const char kNotGzip[] = "The packaged socket-bridge binary is not gzip-compressed.";
  static const char kNoMemory[] = "Failed to allocate the packaged socket-bridge mapping.";
  struct stat status{};
  if (file < 0 || fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || length == 0 ||
      (fcntl(file, F_GETFL) & O_ACCMODE) == O_WRONLY ||
      offset > static_cast<uint64_t>(status.st_size) ||
      length > static_cast<uint64_t>(status.st_size) - offset || length > SIZE_MAX / 2) {
    return refuse(2, kNotRegular, sizeof kNotRegular - 1);
  }
  auto* binary = new (std::nothrow) TovelSSHPackagedBinary;
  if (binary == nullptr) return refuse(3, kNoMemory, sizeof kNoMemory - 1);
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t start = offset - offset % page;
  size_t mapping_length = static_cast<size_t>(offset - start + length);
  void* mapping = mmap(nullptr, mapping_length, PROT_READ, MAP_PRIVATE, file,
                       static_cast<off_t>(start));
  if (mapping == MAP_FAILED) {
    int error_number = errno;
    delete binary;
    close(file);
    error->domain = TOVELSSH_ERROR_DOMAIN_APPLICATION;
    error->code = 2;
    tovelsshpriv_error_format(error, storage, error,
                              "Could not map the packaged socket-bridge binary (errno %d).",
                              error_number);
    return nullptr;
  }
  close(file);
  binary->mapping = mapping;
  binary->mapping_length = mapping_length;
  binary->data = static_cast<const uint8_t*>(mapping) + (offset - start);
  binary->length = length;
  if (length < 2 || binary->data[0] != 0x1f || binary->data[1] != 0x8b) {
    tovelsshpriv_packaged_binary_release(binary);
    return refuse(2, kNotGzip, sizeof kNotGzip - 1);
  }
  return binary;
}

void tovelsshpriv_packaged_binary_release(TovelSSHPackagedBinary* binary) {
  if (binary == nullptr) return;
  if (binary->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    munmap(binary->mapping, binary->mapping_length);
    delete binary;
  }
}

bool tovelssh_list_socket_bridges(TovelSSHSessionPool* pool, uint64_t tag) {
  if (pool == nullptr) return false;
  return queue_pool_event(pool, TOVELSSH_EVENT_SOCKET_BRIDGES, tag, list_bridges_task);
}

bool tovelssh_stop_socket_bridge(TovelSSHSessionPool* pool, uint64_t bridge_id, uint64_t tag) {
  if (pool == nullptr || bridge_id == 0) return false;
  return queue_pool_event(pool, TOVELSSH_EVENT_DONE, tag, stop_bridge_task);
}

void tovelssh_watch_endpoints(TovelSSHSessionPool* pool) {
  if (pool == nullptr) return;
  tovelsshpriv_queue_async(pool->queue, pool, watch_endpoints_task);
}

bool tovelssh_watch_socket(TovelSSHSessionPool* pool, const char* path, size_t path_length,
                           uint64_t tag) {
  if (pool == nullptr || path == nullptr || path_length < 1 || path_length > 4096) return false;
  return queue_service_operation(pool, TOVELSSH_EVENT_DONE, tag);
}

bool tovelssh_store_endpoint_icon(TovelSSHSessionPool* pool, const char* kind,
                                  const char* address, size_t address_length, uint16_t /*port*/,
                                  const uint8_t* png, size_t png_length, uint64_t tag) {
  if (pool == nullptr || kind == nullptr || address == nullptr || address_length == 0 ||
      png == nullptr || png_length == 0) {
    return false;
  }
  return queue_service_operation(pool, TOVELSSH_EVENT_DONE, tag);
}

bool tovelssh_read_endpoint_icon(TovelSSHSessionPool* pool, const char* kind,
                                 const char* address, size_t address_length, uint16_t /*port*/,
                                 uint64_t tag) {
  if (pool == nullptr || kind == nullptr || address == nullptr || address_length == 0) {
    return false;
  }
  return queue_service_operation(pool, TOVELSSH_EVENT_ENDPOINT_ICON, tag);
}

bool tovelssh_send_helper_request(TovelSSHSessionPool* pool, const uint8_t* payload,
                                  size_t payload_length, uint64_t tag) {
  if (pool == nullptr || payload == nullptr || payload_length < 1 || payload_length > 0x100000) {
    return false;
  }
  return queue_service_operation(pool, TOVELSSH_EVENT_HELPER_REPLY, tag);
}
