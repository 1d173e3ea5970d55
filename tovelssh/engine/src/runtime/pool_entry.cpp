// Public entry points of a session pool that act through its sessions:
// connect, poke, remote commands and the home page read. They validate,
// allocate their completion event, and queue the work on the control queue.
#include "crypto/crypto_util.h"
#include "event_internal.hpp"
#include "pool_record.hpp"


#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Carries one connect call from the caller's thread to the control queue. The waiter is a member,
// so the operation must outlive the wait for a session: connect_done deletes it, or connect_task
// does when it never starts waiting.
struct ConnectOperation {
  TovelSSHSessionWaiter waiter{};
  TovelSSHSessionPool* pool = nullptr;
  TovelSSHEventNode* event = nullptr;
};

// Finishes a connect: a NULL error, or one with domain NONE, counts as success only if the pool
// can still serve. The pool is checked again here, so the event may report an error although the
// wait itself ended without one.
void connect_done(void* user, const TovelSSHError* error) {
  auto* operation = static_cast<ConnectOperation*>(user);
  TovelSSHSessionPool* pool = operation->pool;
  TovelSSHError result = error != nullptr ? *error : TovelSSHError{};
  if (result.domain == TOVELSSH_ERROR_DOMAIN_NONE) {
    if (pool->shutting_down.load()) {
      TOVELSSH_ERROR_SSH(&result, TOVELSSH_SSH_CLOSING, "The SSH connection is closing.");
    } else {
      // Called only for its effect on result: it stays empty when a live session exists and is
      // filled in when there is none. The returned session is not needed.
      tovelsshpriv_session_pool_live_session(pool, nullptr, &result);
    }
  }
  tovelsshpriv_event_post(operation->event, &result);
  delete operation;
  // Ends the hold taken in connect_task. It comes last because the pool may be destroyed once the
  // hold is gone, and it uses the local pointer because the operation is already deleted.
  tovelsshpriv_session_pool_release(pool);
}

void connect_task(void* context) {
  auto* operation = static_cast<ConnectOperation*>(context);
  TovelSSHSessionPool* pool = operation->pool;
  // Keeps the pool alive while the connect waits; both ways out, the closing branch below and
  // connect_done, release it exactly once.
  tovelsshpriv_session_pool_hold(pool);
  if (pool->close_begun) {
    TovelSSHError closing;
    tovelsshpriv_event_post(operation->event, tovelsshpriv_error_closing(&closing));
    delete operation;
    tovelsshpriv_session_pool_release(pool);
    return;
  }
  // From here the operation, its event and the hold belong to connect_done.
  tovelsshpriv_session_pool_acquire(pool, &operation->waiter, connect_done, operation);
}

// Runs on the reactor's own queue, not the control queue. The length passed leaves out the
// terminating NUL: 17 bytes of array, 16 of text.
void poke_reactor(void* context) {
  static const char kReason[] = "application poke";
  tovelsshpriv_reactor_poke(static_cast<SSHReactor*>(context), kReason, sizeof kReason - 1, 5000);
}

void poke_task(void* context) {
  auto* pool = static_cast<TovelSSHSessionPool*>(context);
  tovelsshpriv_queue_assert(pool->queue);
  if (pool->shutting_down.load() || pool->sessions_closed) return;
  for (size_t i = 0; i < pool->sessions.count; ++i) {
    SSHReactor* reactor = pool->sessions.slots[i].reactor;
    // A slot can be without a session, and a failed one is passed over. The poke is queued rather
    // than called, so this loop does not wait for it.
    if (reactor != nullptr && !tovelsshpriv_reactor_has_failed(reactor)) {
      tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), reactor, poke_reactor);
    }
  }
}

// The public form of a command: private copies of the command and its input,
// released when the completion is posted.
struct PublicCommand {
  TovelSSHSessionPool* pool = nullptr;
  TovelSSHEventNode* event = nullptr;
  char* command = nullptr;
  size_t command_length = 0;
  uint8_t* input = nullptr;
  size_t input_length = 0;
};

// Also serves a half-built operation, when one of the two allocations failed. It leaves the event
// alone: callers post or discard that themselves.
void free_public_command(PublicCommand* operation) {
  std::free(operation->command);
  // The input may carry a password for the remote side.
  tovelsshpriv_wipe_free(operation->input, operation->input_length);
  delete operation;
}

void public_command_done(void* user, const TovelSSHCommandResult* result,
                         const TovelSSHError* error) {
  auto* operation = static_cast<PublicCommand*>(user);
  tovelsshpriv_event_post_command_result(operation->event, result, error);
  free_public_command(operation);
}

void public_command_task(void* context) {
  auto* operation = static_cast<PublicCommand*>(context);
  // The request only points into the operation's buffers, which therefore stay allocated until
  // public_command_done frees them.
  TovelSSHCommandRequest request{};
  request.command = operation->command;
  request.command_length = operation->command_length;
  request.input2 = operation->input;
  request.input2_length = operation->input_length;
  tovelsshpriv_session_pool_run_command(operation->pool, &request, public_command_done,
                                        operation);
}

struct HomepageRead {
  TovelSSHSessionPool* pool;
  TovelSSHEventNode* event;
};

void homepage_task(void* context) {
  auto* read = static_cast<HomepageRead*>(context);
  TovelSSHSessionPool* pool = read->pool;
  TovelSSHEventNode* event = read->event;
  // Both pointers were copied out first, so the carrier can go before the read starts; the event
  // passes on to the read.
  delete read;
  tovelsshpriv_session_pool_read_homepage(pool, event);
}

}  // namespace

// True means only that the attempt was queued; its outcome arrives as an event with the given tag.
// After false, no event follows.
bool tovelssh_session_pool_connect(TovelSSHSessionPool* pool, uint64_t tag) {
  if (pool == nullptr) return false;
  TovelSSHEventNode* event = tovelsshpriv_event_new(pool, TOVELSSH_EVENT_DONE, tag);
  auto* operation = event != nullptr ? new (std::nothrow) ConnectOperation : nullptr;
  if (operation == nullptr) {
    tovelsshpriv_event_discard(event);
    return false;
  }
  operation->pool = pool;
  operation->event = event;
  // The task may run on a worker thread at once and delete the operation, so its fields are set
  // before this call and not touched after it.
  tovelsshpriv_queue_async(pool->queue, operation, connect_task);
  return true;
}

void tovelssh_session_pool_poke(TovelSSHSessionPool* pool) {
  if (pool == nullptr) return;
  tovelsshpriv_queue_async(pool->queue, pool, poke_task);
}

bool tovelssh_run_command(TovelSSHSessionPool* pool, const char* command, size_t command_length,
                          const uint8_t* input, size_t input_length, uint64_t tag) {
  if (pool == nullptr || command == nullptr || command_length > 0x7fffffffu ||
      (input == nullptr && input_length != 0) || input_length > SIZE_MAX - command_length) {
    return false;
  }
  TovelSSHEventNode* event = tovelsshpriv_event_new(pool, TOVELSSH_EVENT_COMMAND_RESULT, tag);
  auto* operation = event != nullptr ? new (std::nothrow) PublicCommand : nullptr;
  if (operation == nullptr) {
    tovelsshpriv_event_discard(event);
    return false;
  }
  operation->pool = pool;
  operation->event = event;
  // The extra byte holds the NUL: a 5-byte command takes 6 bytes and command_length stays 5. It
  // also keeps an empty command or input from asking for 0 bytes, where malloc may return NULL and
  // look like a failure.
  operation->command = static_cast<char*>(std::malloc(command_length + 1));
  operation->input = static_cast<uint8_t*>(std::malloc(input_length + 1));
  if (operation->command == nullptr || operation->input == nullptr) {
    tovelsshpriv_event_discard(event);
    free_public_command(operation);
    return false;
  }
  if (command_length != 0) std::memcpy(operation->command, command, command_length);
  operation->command[command_length] = '\0';
  operation->command_length = command_length;
  // Input may be NULL when its length is 0, and memcpy must not be given a null pointer even for 0
  // bytes.
  if (input_length != 0) std::memcpy(operation->input, input, input_length);
  operation->input_length = input_length;
  tovelsshpriv_queue_async(pool->queue, operation, public_command_task);
  return true;
}

bool tovelssh_read_homepage(TovelSSHSessionPool* pool, uint64_t tag) {
  if (pool == nullptr) return false;
  TovelSSHEventNode* event = tovelsshpriv_event_new(pool, TOVELSSH_EVENT_HOMEPAGE, tag);
  auto* read = event != nullptr ? new (std::nothrow) HomepageRead{pool, event} : nullptr;
  if (read == nullptr) {
    // Reached when either allocation failed, so event may be NULL here.
    tovelsshpriv_event_discard(event);
    return false;
  }
  tovelsshpriv_queue_async(pool->queue, read, homepage_task);
  return true;
}
