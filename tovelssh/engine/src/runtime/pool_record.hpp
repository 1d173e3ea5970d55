// The session pool record, for the engine modules that work on it.
#ifndef TOVELSSH_POOL_RECORD_HPP
#define TOVELSSH_POOL_RECORD_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "event.h"
#include "pool.h"
#include "services.h"

struct TovelSSHRequest;
struct TovelSSHPoolCommand;

// The slot table of a pool's sessions. Indexes stay stable while a slot is in
// use; a freed slot is reused with the next generation.
struct TovelSSHSessionSlot {
  uint64_t generation = 0;
  SSHReactor* reactor = nullptr;
};

struct TovelSSHSessionSlots {
  TovelSSHSessionSlot* slots = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  size_t* free_indexes = nullptr;  // a stack with room for every slot
  size_t free_count = 0;
};

bool tovelsshpriv_slots_take(TovelSSHSessionSlots* table, SSHReactor* reactor,
                             TovelSSHHandle* handle);
SSHReactor* tovelsshpriv_slots_lookup(const TovelSSHSessionSlots* table,
                                      const TovelSSHHandle* handle);
// Frees the slot of a live handle and returns its session, or NULL.
SSHReactor* tovelsshpriv_slots_free(TovelSSHSessionSlots* table, const TovelSSHHandle* handle);
void tovelsshpriv_slots_release(TovelSSHSessionSlots* table);

// The pool's copy of its configuration; read from any queue, never changed.
struct TovelSSHPoolConfig {
  char* host = nullptr;
  size_t host_length = 0;
  char* user = nullptr;
  size_t user_length = 0;
  uint16_t port = 22;
  int32_t auth_kind = 0;
  uint8_t* public_key = nullptr;
  size_t public_key_length = 0;
  uint8_t* private_key = nullptr;
  size_t private_key_length = 0;
  char* passphrase = nullptr;
  size_t passphrase_length = 0;
  uint8_t* password = nullptr;
  size_t password_length = 0;
  char* identity = nullptr;
  size_t identity_length = 0;
  bool password_on_request = false;  // password stays NULL: asked once the host is trusted
};

// Fields are touched on the control queue only, except the atomics and the
// configuration copy.
struct TovelSSHSessionPool {
  std::atomic<bool> closing{false};  // close has begun
  bool close_requested = false;
  bool close_begun = false;
  std::atomic<int64_t> child_pools{0};
  TovelSSHSessionPool* parent = nullptr;
  int32_t depth = 0;
  TovelSSHForwarder* jump_forwarder = nullptr;
  TovelSSHEventNode* close_events = nullptr;  // kind 14, one per close call
  int64_t holds = 0;
  int64_t live_sessions = 0;  // slots in use, and sessions still tearing down
  TovelSSHQueue* queue = nullptr;
  TovelSSHConnector* connector = nullptr;
  TovelSSHSessionSlots sessions;
  TovelSSHSessionWaiter* waiters = nullptr;
  TovelSSHSessionWaiter* waiters_tail = nullptr;
  TovelSSHHandle pending_connect{};
  TovelSSHSessionCreation* creation = nullptr;
  std::atomic<bool> shutting_down{false};
  bool sessions_closed = false;
  std::atomic<int32_t> remote_platform{0};
  TovelSSHPoolServices services;
  bool shutdown_started = false;
  char host_key_pin[64] = {};
  size_t host_key_pin_length = 0;
  // The sign-in password the application gave (password_on_request), for
  // the pool's later sessions; wiped when the server refuses it.
  char* login_password = nullptr;
  size_t login_password_length = 0;
  TovelSSHEventQueue* events = nullptr;
  TovelSSHRequest* requests = nullptr;  // pending application requests, newest first
  uint64_t request_counter = 0;
  // Commands on a Windows server (command_run.cpp): one with input runs
  // alone; the others wait here in arrival order.
  TovelSSHPoolCommand* command_with_input = nullptr;
  TovelSSHPoolCommand* queued_commands = nullptr;
  TovelSSHPoolCommand* queued_commands_tail = nullptr;
  int64_t commands_in_progress = 0;
  TovelSSHPoolConfig config;
};

#endif
