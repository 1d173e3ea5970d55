// The connector's teardown: it closes its listeners and proxy connections,
// cancels its TCP connects, and frees itself once nothing that could still
// call back into it is left (a name resolution, an accepting socket's
// source, a connection's sources).
#include "proxy_record.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

struct Teardown {
  TovelSSHConnector* connector;
  TovelSSHFunction done;
  void* user;
};

bool busy(const TovelSSHConnector* connector) {
  return tovelsshpriv_connector_connects_busy(connector) ||
         tovelsshpriv_connector_listeners_busy(connector) ||
         tovelsshpriv_connector_connections_busy(connector);
}

void free_connector(TovelSSHConnector* connector) {
  TovelSSHQueue* queue = connector->queue;
  TovelSSHFunction done = connector->destroy_done;
  void* user = connector->destroy_user;
  tovelsshpriv_queue_set_specific(queue, connector, nullptr);
  tovelsshpriv_connector_free_connects(connector);
  tovelsshpriv_connector_free_listeners(connector);
  tovelsshpriv_connector_free_connections(connector);
  delete connector;
  tovelsshpriv_queue_release(queue);  // the connector's own reference
  if (done != nullptr) done(user);
  tovelsshpriv_queue_release(queue);  // held for the teardown
}

void teardown_task(void* context) {
  auto* teardown = static_cast<Teardown*>(context);
  TovelSSHConnector* connector = teardown->connector;
  tovelsshpriv_queue_assert(connector->queue);
  connector->closing = true;
  connector->destroy_done = teardown->done;
  connector->destroy_user = teardown->user;
  delete teardown;
  // Nothing is freed while these run: the wait starts only afterwards.
  tovelsshpriv_connector_close_listeners(connector);
  tovelsshpriv_connector_close_connections(connector);
  tovelsshpriv_connector_cancel_connects(connector);
  connector->destroy_waiting = true;
  tovelsshpriv_connector_check_teardown(connector);
}

}  // namespace

TovelSSHConnector* tovelsshpriv_connector_create(TovelSSHQueue* queue) {
  if (queue == nullptr) return nullptr;
  auto* connector = new (std::nothrow) TovelSSHConnector{};
  if (connector == nullptr) return nullptr;
  tovelsshpriv_queue_retain(queue);
  connector->queue = queue;
  tovelsshpriv_queue_set_specific(queue, connector, connector);
  return connector;
}

void tovelsshpriv_connector_check_teardown(TovelSSHConnector* connector) {
  if (connector->destroy_waiting && !busy(connector)) free_connector(connector);
}

void tovelsshpriv_connector_destroy(TovelSSHConnector* connector, TovelSSHFunction done,
                                    void* user) {
  auto* teardown = new (std::nothrow) Teardown{connector, done, user};
  if (teardown == nullptr) {
    std::fprintf(stderr, "TovelSSH: out of memory for a connector teardown\n");
    std::abort();
  }
  tovelsshpriv_queue_retain(connector->queue);
  tovelsshpriv_queue_async(connector->queue, teardown, teardown_task);
}
