// Stand-ins for remote commands and the home page read until channels can
// run them: they get a session like the real ones, then report that no
// channel could be opened on it (or why there was no session).
#include "pool_record.hpp"

#include <tovelssh/ssh_errors.h>

#include <new>

namespace {

// What an operation that needs a session learns once it has asked for one.
TovelSSHError session_outcome(TovelSSHSessionPool* pool, const TovelSSHError* error) {
  // An error handed in by the waiter wins and the pool is not asked. Otherwise the pool is asked
  // for its live session, and if there is none, whatever it put into result is returned.
  TovelSSHError result = error != nullptr ? *error : TovelSSHError{};
  if (result.domain == TOVELSSH_ERROR_DOMAIN_NONE &&
      tovelsshpriv_session_pool_live_session(pool, nullptr, &result) != nullptr) {
    // A session exists but nothing can open a channel on it yet.
    TOVELSSH_ERROR_SSH(&result, TOVELSSH_SSH_NOT_STARTED, "Failed to start opening an SSH channel.");
  }
  return result;
}

// Lives on the heap from run_command until command_session deletes it. The waiter is part of it,
// so it must stay in place while the pool has the waiter.
struct CommandOperation {
  TovelSSHSessionWaiter waiter{};
  TovelSSHSessionPool* pool = nullptr;
  TovelSSHCommandRequest request{};
  TovelSSHCommandCompletion completion = nullptr;
  void* user = nullptr;
};

// Gives the command and input back to their owner; either callback may be null. Each path through
// run_command leads here once, directly when it rejects or later through command_session.
void release_request(const TovelSSHCommandRequest& request) {
  if (request.command_release != nullptr) request.command_release(request.command_release_user);
  if (request.input_release != nullptr) request.input_release(request.input_release_user);
}

void command_session(void* user, const TovelSSHError* error) {
  auto* operation = static_cast<CommandOperation*>(user);
  // Copied out because the operation is deleted before the pool is released.
  TovelSSHSessionPool* pool = operation->pool;
  TovelSSHError result = session_outcome(pool, error);
  release_request(operation->request);
  // No channel is handed over, hence the null. The error is on this stack frame, so the pointer is
  // good only during the call.
  operation->completion(operation->user, nullptr, &result);
  delete operation;
  // Balances the hold taken in run_command, and comes last because the steps above still need the
  // pool.
  tovelsshpriv_session_pool_release(pool);
}

struct HomepageOperation {
  TovelSSHSessionWaiter waiter{};
  TovelSSHSessionPool* pool = nullptr;
  TovelSSHEventNode* event = nullptr;
};

// Posts the event with no path and no content, only the error, then cleans up in the same order as
// command_session.
void homepage_session(void* user, const TovelSSHError* error) {
  auto* operation = static_cast<HomepageOperation*>(user);
  TovelSSHSessionPool* pool = operation->pool;
  TovelSSHError result = session_outcome(pool, error);
  tovelsshpriv_event_post_homepage(operation->event, false, nullptr, 0, nullptr, 0, &result);
  delete operation;
  tovelsshpriv_session_pool_release(pool);
}

}  // namespace

// Each early return releases the request, completes with an error and drops the hold on the pool,
// so the completion can run before this function returns.
void tovelsshpriv_session_pool_run_command(TovelSSHSessionPool* pool,
                                           const TovelSSHCommandRequest* request,
                                           TovelSSHCommandCompletion completion, void* user) {
  tovelsshpriv_session_pool_hold(pool);
  TovelSSHError error;
  // A null input is fine as long as its length is 0; null with a length of 5 is refused. The
  // command may have at most 2147483647 bytes.
  bool valid = request->command != nullptr && request->command_length <= 0x7fffffffu &&
               (request->input1 != nullptr || request->input1_length == 0) &&
               (request->input2 != nullptr || request->input2_length == 0);
  if (!valid) {
    release_request(*request);
    completion(user, nullptr,
               TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_COMMAND_REFUSED, "Invalid SSH command input."));
    tovelsshpriv_session_pool_release(pool);
    return;
  }
  auto* operation = new (std::nothrow) CommandOperation;
  if (operation == nullptr) {
    release_request(*request);
    completion(user, nullptr,
               TOVELSSH_ERROR_ENGINE(&error, TOVELSSH_ENGINE_ALLOCATION,
                                     "Failed to allocate an SSH command context.", 12));
    tovelsshpriv_session_pool_release(pool);
    return;
  }
  if (pool->close_begun && !request->allowed_while_closing) {
    // The waiter has not been given to the pool yet, so the operation can simply be deleted.
    delete operation;
    release_request(*request);
    completion(user, nullptr, tovelsshpriv_error_closing(&error));
    tovelsshpriv_session_pool_release(pool);
    return;
  }
  operation->pool = pool;
  // Copies the pointers, not the bytes: the command and input must stay valid until their release
  // callbacks run.
  operation->request = *request;
  operation->completion = completion;
  operation->user = user;
  // The fields must be set before this call, since command_session reads them. From here on the
  // operation belongs to that callback and must not be touched.
  tovelsshpriv_session_pool_acquire(pool, &operation->waiter, command_session, operation);
}

void tovelsshpriv_session_pool_read_homepage(TovelSSHSessionPool* pool, TovelSSHEventNode* event) {
  tovelsshpriv_session_pool_hold(pool);
  TovelSSHError error;
  // Unlike a command, a home page read has no exception that lets it start once closing has begun.
  if (pool->close_begun) {
    tovelsshpriv_event_post_homepage(event, false, nullptr, 0, nullptr, 0,
                                     tovelsshpriv_error_closing(&error));
    tovelsshpriv_session_pool_release(pool);
    return;
  }
  auto* operation = new (std::nothrow) HomepageOperation;
  if (operation == nullptr) {
    tovelsshpriv_event_post_homepage(
        event, false, nullptr, 0, nullptr, 0,
        TOVELSSH_ERROR_ENGINE(&error, TOVELSSH_ENGINE_ALLOCATION,
                              "Failed to allocate an SSH command context.", 12));
    tovelsshpriv_session_pool_release(pool);
    return;
  }
  operation->pool = pool;
  operation->event = event;
  // The event goes along with the operation, and homepage_session posts it; the early returns
  // above post it themselves, so it is posted once on each path.
  tovelsshpriv_session_pool_acquire(pool, &operation->waiter, homepage_session, operation);
}
