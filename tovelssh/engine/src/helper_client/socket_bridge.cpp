// Socket bridges: one tovelssh-helper process in bridge mode per remote socket
// path (started over an SSH exec channel, through sudo for a privileged
// bridge), carrying any number of proxy connections as streams. The pool's
// bridge table only grows, so a bridge keeps its index (and its id, index + 1)
// for the pool's life. Starts for the same path are joined; a bridge whose
// helper died is replaced on demand; a root socket under a non-root account
// asks the application for the sudo password.
//
// Bridge state, starts, bridged connections and sudo prompts live on the
// pool's control queue; helper channels and their streams on the reactor
// queue of the session that carries them. Results come back by posting, and
// every hop looks its handles up again.
#include "helper_channel.h"
#include "helper_install.h"
#include "runtime/log.h"
#include "runtime/pool_record.hpp"
#include "proxies/proxy_record.hpp"
#include "socket_services.h"
#include "socket_waiters.hpp"
#include "crypto/crypto_util.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

// Carries proxy connections to Unix sockets on the server through shared bridge helpers. A start
// is joined or created, installs the helper, registers a table entry, acquires a session and
// launches the channel; the channel's first event then settles all its waiters. Each connection
// next opens a stream, hands over its socket and ends. A missing or refused sudo password moves
// connections into a prompt group, which starts the privileged bridge and resumes them. Starts,
// requests and groups hold the pool until they finish, and callbacks may run before the starting
// call returns.
struct TovelSSHBridgeStart {
  TovelSSHBridgeStart* next = nullptr;
  TovelSSHSessionPool* pool = nullptr;
  char* path = nullptr;
  size_t length = 0;
  bool privileged = false;
  char* password = nullptr;  // wiped when freed
  size_t password_length = 0;
  bool has_password = false;
  // Whether a helper was already installed when the start began; only then is an early exit
  // answered with a fresh installation.
  bool was_installed = false;
  // Set by that second installation, so that it happens at most once per start.
  bool reinstalled = false;
  TovelSSHBridgeWaiter* first = nullptr;
  TovelSSHBridgeWaiter* last = nullptr;
  // Index into the pool's bridge table, meaningful once register_entry has run. An index is kept
  // rather than a pointer because the table can move when it grows.
  size_t entry = 0;
  bool registered = false;
  // The two waiters are embedded, so the start must stay allocated until their callbacks have run.
  TovelSSHInstallWaiter install{};
  TovelSSHSessionWaiter session_waiter{};
  TovelSSHHandle session{};
  // The command and the input move to a ChannelStart when the channel is launched; until then
  // free_start owns them.
  char* command = nullptr;
  size_t command_length = 0;
  uint8_t* input = nullptr;  // the password line, wiped when freed
  size_t input_length = 0;
};

// A proxy connection waiting behind the sudo question of its path.
struct PromptWaiter {
  PromptWaiter* next;
  TovelSSHHandle connection;
  TovelSSHProxyTarget target;
};

// One open question per forwarder and path. Connections that need the same password queue up in
// waiters and share the answer.
struct TovelSSHSudoPasswordGroup {
  TovelSSHSudoPasswordGroup* next = nullptr;
  TovelSSHForwarder* forwarder = nullptr;
  TovelSSHSessionPool* pool = nullptr;
  PromptWaiter* waiters = nullptr;
  // Counts from 1 and grows with each refused password; above 1, the previous error goes along
  // with the question.
  int32_t attempt = 1;
  char* password = nullptr;
  size_t password_length = 0;
  // Its text may lie in previous_storage, so the two are replaced and freed together.
  TovelSSHError previous{};
  void* previous_storage = nullptr;
  char* path = nullptr;
  size_t length = 0;
  TovelSSHBridgeWaiter bridge_waiter{};
};

namespace {

constexpr char kSudoRequired[] = "A sudo password is required to start the socket bridge.";

// The pointer is good only until register_entry next grows the table, so it must not be kept
// across a start or a queue hop.
TovelSSHSocketBridgeEntry* entry_at(TovelSSHSessionPool* pool, size_t index) {
  return index < pool->services.bridge_count ? &pool->services.bridges[index] : nullptr;
}

TovelSSHSocketBridgeEntry* entry_of(TovelSSHSessionPool* pool, const TovelSSHHandle* handle) {
  TovelSSHSocketBridgeEntry* entry = entry_at(pool, static_cast<size_t>(handle->index));
  // Registered entries carry generation 1, so an empty handle, with generation 0, is not mistaken
  // for the bridge at index 0.
  return entry != nullptr && handle->generation == 1 ? entry : nullptr;
}

bool same_path(const TovelSSHSocketBridgeEntry& entry, const char* path, size_t length) {
  return entry.path_length == length && std::memcmp(entry.path, path, length) == 0;
}

// Both a null pointer and an error with an empty domain count as success.
bool has_error(const TovelSSHError* error) {
  return error != nullptr && error->domain != TOVELSSH_ERROR_DOMAIN_NONE;
}

// Sets the bridge stopping and stops its helper channel while its session
// lives (a session that is gone took the channel with it).
void stop_bridge(TovelSSHSessionPool* pool, TovelSSHSocketBridgeEntry* entry) {
  // Set even when the bridge is not running yet: bridge_event_task checks it when the helper
  // reports ready, and stops the channel then.
  entry->stopping = true;
  if (!entry->running) return;
  SSHReactor* reactor = tovelsshpriv_session_pool_session(pool, &entry->session);
  if (reactor == nullptr) return;
  tovelsshpriv_helper_channel_stop_later(reactor, entry->channel);
}

// Starts -------------------------------------------------------------------

void free_start(TovelSSHBridgeStart* start) {
  // Frees what the start still owns. The waiters are not touched, so finish_start takes them off
  // first.
  std::free(start->path);
  if (start->password != nullptr) tovelsshpriv_wipe_free(start->password, start->password_length);
  std::free(start->command);
  if (start->input != nullptr) tovelsshpriv_wipe_free(start->input, start->input_length);
  delete start;
}

void unlink_start(TovelSSHSessionPool* pool, TovelSSHBridgeStart* start) {
  TovelSSHBridgeStart** link = &pool->services.bridge_starts;
  while (*link != nullptr && *link != start) link = &(*link)->next;
  if (*link == start) *link = start->next;
}

// Ends a start: every waiter learns the outcome (the bridge's handle on
// success), then the pool may go.
void finish_start(TovelSSHBridgeStart* start, const TovelSSHError* error) {
  // Kept in a local because the start is freed before the pool is released.
  TovelSSHSessionPool* pool = start->pool;
  // Unlinked before any callback runs, so that a callback asking for the same path does not join a
  // start that is already over.
  unlink_start(pool, start);
  TovelSSHBridgeWaiter* waiters = tovelssh_waiters::take(start->first, start->last);
  // Meaningful only on success; after a failure the waiters have to go by the error.
  const TovelSSHHandle bridge{start->entry, 1};
  // The error may live in the start; the waiters get a copy.
  TovelSSHError copy{};
  void* storage = nullptr;
  if (has_error(error)) tovelsshpriv_error_copy(&copy, error, &storage);
  free_start(start);
  const TovelSSHError* outcome = has_error(&copy) ? &copy : nullptr;
  tovelssh_waiters::call_each(waiters, [&bridge, outcome](TovelSSHBridgeWaiter* waiter) {
    waiter->bridge = bridge;
    waiter->callback(waiter->user, outcome);
  });
  std::free(storage);
  // Gives back the hold taken when the start was created. It comes last because the callbacks may
  // still use the pool.
  tovelsshpriv_session_pool_release(pool);
}

// Registers a new entry for the start's path and mode; false without memory.
bool register_entry(TovelSSHBridgeStart* start) {
  TovelSSHPoolServices& services = start->pool->services;
  if (services.bridge_count == services.bridge_capacity) {
    // Grows 4, 8, 16 and so on. realloc may move the entries, which makes earlier entry pointers
    // invalid, while the separately allocated paths stay where they are.
    const size_t capacity = services.bridge_capacity == 0 ? 4 : services.bridge_capacity * 2;
    auto* grown = static_cast<TovelSSHSocketBridgeEntry*>(
        std::realloc(services.bridges, capacity * sizeof(TovelSSHSocketBridgeEntry)));
    if (grown == nullptr) return false;
    services.bridges = grown;
    services.bridge_capacity = capacity;
  }
  char* path = static_cast<char*>(std::malloc(start->length + 1));
  if (path == nullptr) return false;
  // Copies the terminating NUL too; the start's path always has one. The entry needs its own copy
  // because the start is freed when it ends.
  std::memcpy(path, start->path, start->length + 1);
  const size_t index = services.bridge_count;
  new (&services.bridges[index]) TovelSSHSocketBridgeEntry{};
  TovelSSHSocketBridgeEntry& entry = services.bridges[index];
  entry.handle = TovelSSHHandle{index, 1};
  entry.privileged = start->privileged;
  entry.path = path;
  entry.path_length = start->length;
  // Raised only once the entry is filled in, so a failed allocation above leaves no half-made
  // entry in the table.
  services.bridge_count = index + 1;
  start->entry = index;
  start->registered = true;
  return true;
}

void install_step(TovelSSHBridgeStart* start);

// Context of one helper channel. It outlives the start: the ready event only clears the start
// pointer, and the event that ends the channel deletes the context.
struct BridgeChannel {
  TovelSSHSessionPool* pool;
  size_t entry;
  TovelSSHBridgeStart* start;  // until the hello or the end
};

// One channel event on its way from the reactor queue to the pool's control queue, with its own
// copy of the message.
struct BridgeEvent {
  BridgeChannel* context;
  TovelSSHHandle channel;
  uint32_t outcome;
  int32_t value;
  char* message;
  size_t message_length;
};

bool text_contains(const char* text, size_t length, const char* needle) {
  const size_t n = std::strlen(needle);
  if (text == nullptr || length < n) return false;
  // The text is searched by length because it need not end in a NUL. The loop bound keeps the
  // comparison inside it: 10 bytes and a needle of 4 give starts 0 to 6.
  for (size_t i = 0; i + n <= length; ++i) {
    if (std::memcmp(text + i, needle, n) == 0) return true;
  }
  return false;
}

// The error of a start whose helper channel ended before its hello.
void start_error(const BridgeEvent* event, bool privileged, TovelSSHError* error, void** storage) {
  *storage = nullptr;
  // These outcomes have fixed meanings; the others fall through to the helper's own message, if it
  // left one.
  switch (event->outcome) {
    case TOVELSSH_HELPER_STOPPED:
      TOVELSSH_ERROR_SSH(error, TOVELSSH_SSH_CANCELLED, "The SSH operation was cancelled.");
      return;
    case TOVELSSH_HELPER_REFUSED:
      tovelsshpriv_error_ssh_format(error, storage, TOVELSSH_SSH_CHANNEL_REJECTED,
                                    "The SSH server refused the socket bridge channel: %s.",
                                    tovelsshpriv_channel_refusal_words(static_cast<uint32_t>(event->value)));
      error->channel_reason = static_cast<uint32_t>(event->value);
      return;
    case TOVELSSH_HELPER_OPEN_TIMED_OUT:
    case TOVELSSH_HELPER_HELLO_TIMED_OUT:
      TOVELSSH_ERROR_SSH(error, TOVELSSH_SSH_TIMEOUT, "The remote socket bridge took too long to start.");
      return;
    default:
      break;
  }
  if (event->message_length == 0) {
    TOVELSSH_ERROR_SSH(error, TOVELSSH_SSH_NO_SESSION, "The remote socket bridge failed.");
    return;
  }
  const bool exited = event->outcome == TOVELSSH_HELPER_EXITED;
  // Only a privileged helper that exited by itself can ask for a password this way. The engine
  // code set here is what bridge_ready and privileged_started test before asking the user.
  if (privileged && exited &&
      (text_contains(event->message, event->message_length, kSudoRequired) ||
       text_contains(event->message, event->message_length, TOVELSSH_HELPER_SUDO_PASSWORD_REFUSED))) {
    // The sudo script's own sentence travels on; either way a (new) password
    // is what the bridge needs.
    const char* sentence = text_contains(event->message, event->message_length, kSudoRequired)
                               ? kSudoRequired
                               : TOVELSSH_HELPER_SUDO_PASSWORD_REFUSED;
    tovelsshpriv_error_engine(error, TOVELSSH_ENGINE_SUDO_PASSWORD, sentence, std::strlen(sentence), 0);
    return;
  }
  *error = TovelSSHError{};
  error->domain = TOVELSSH_ERROR_DOMAIN_SSH;
  error->code = exited && text_contains(event->message, event->message_length,
                                        "Nothing is listening at the socket.")
                    ? TOVELSSH_SSH_NOTHING_LISTENING
                    : TOVELSSH_SSH_NO_SESSION;
  // The helper's words, without the line ends around them.
  const char* text = event->message;
  // Only the length is shortened, so "failed\r\n" is reported as 6 bytes. The message still points
  // into the event, which must therefore live until finish_start has copied the error.
  size_t length = event->message_length;
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  error->message = text;
  error->message_length = length;
  error->detail = "";
}

// Runs on the control queue for each channel event. The first event settles the start, if it is
// still waiting; an end event also marks the entry stopping and frees the channel context.
void bridge_event_task(void* context) {
  auto* event = static_cast<BridgeEvent*>(context);
  BridgeChannel* channel = event->context;
  TovelSSHSessionPool* pool = channel->pool;
  tovelsshpriv_queue_assert(pool->queue);
  TovelSSHSocketBridgeEntry* entry = entry_at(pool, channel->entry);
  TovelSSHBridgeStart* start = channel->start;
  if (event->outcome == TOVELSSH_HELPER_READY) {
    if (start != nullptr && entry != nullptr) {
      // The start is about to be freed, so a later end event must not find it here.
      channel->start = nullptr;
      // Channel and session are stored before running is set, because stop_bridge and open_stream
      // use them for a running bridge.
      entry->channel = event->channel;
      entry->session = start->session;
      entry->running = true;
      // A stop that came during the start could only set the flag, as there was no channel yet.
      // Now that running is set, stop_bridge can reach the channel.
      if (pool->close_begun || entry->stopping) {
        // Closed or stopped while it started: it will not serve.
        stop_bridge(pool, entry);
        TovelSSHError closing;
        finish_start(start, tovelsshpriv_error_closing(&closing));
      } else {
        tovelsshpriv_log(1, TOVELSSH_LOG_PROGRESS, "Socket bridge %{public}zu is running",
                         channel->entry + 1);
        finish_start(start, nullptr);
      }
    }
  } else {
    // A bridge that had been serving keeps running set here. Lookups thus still find it as a
    // stopping one, and the next start for its path replaces it.
    if (entry != nullptr) entry->stopping = true;
    if (start != nullptr) {
      channel->start = nullptr;
      TovelSSHError error;
      void* storage = nullptr;
      start_error(event, start->privileged, &error, &storage);
      // A new installation is tried only if a helper that was already there exited before its
      // hello. A password problem is left out, since installing again would not solve it.
      const bool retry = event->outcome == TOVELSSH_HELPER_EXITED && start->was_installed &&
                         !start->reinstalled && !pool->close_begun &&
                         !(error.domain == TOVELSSH_ERROR_DOMAIN_ENGINE &&
                           error.code == TOVELSSH_ENGINE_SUDO_PASSWORD);
      // This entry never served. Clearing running takes it out of path lookups, though its index
      // stays used.
      if (entry != nullptr) entry->running = false;
      if (retry) {
        // The installed helper may be gone or broken: install afresh once.
        tovelsshpriv_log(3, TOVELSSH_LOG_PROGRESS,
                         "The remote socket bridge exited at start; installing the helper again");
        // Forgotten before install_step, which would otherwise succeed at once with the same path.
        tovelsshpriv_helper_forget_installed(pool, start->privileged);
        start->reinstalled = true;
        start->was_installed = false;
        start->registered = false;
        // The command names the old helper path, so it is dropped and built again by installed.
        // The password stays in the start for the new installation.
        std::free(start->command);
        start->command = nullptr;
        if (start->input != nullptr) tovelsshpriv_wipe_free(start->input, start->input_length);
        start->input = nullptr;
        start->input_length = 0;
        // The start keeps its waiters, its place in the list and its hold on the pool, and gets a
        // new table entry when the installation succeeds.
        install_step(start);
      } else {
        finish_start(start, &error);
      }
      std::free(storage);
    }
    delete channel;
  }
  std::free(event->message);
  delete event;
}

// Called from the helper channel; it only copies the event and posts it, since bridge state may be
// touched on the control queue alone.
void bridge_event(SSHReactor* /*reactor*/, void* user, TovelSSHHandle channel, uint32_t outcome,
                  int32_t value, const char* message, size_t message_length) {
  auto* context = static_cast<BridgeChannel*>(user);
  auto* event = new (std::nothrow) BridgeEvent{context, channel, outcome, value, nullptr, 0};
  // A lost event would leave the waiters without an answer or the entry marked as running for
  // good, so the process ends instead.
  if (event == nullptr) std::abort();  // the bridge could never learn that it ended
  event->message = tovelsshpriv_copy_message(message, message_length, &event->message_length);
  tovelsshpriv_queue_async(context->pool->queue, event, bridge_event_task);
}

// Takes the command and input over to the reactor queue, so the start itself is not touched there.
struct ChannelStart {
  BridgeChannel* context;
  SSHReactor* reactor;
  char* command;
  size_t command_length;
  uint8_t* input;
  size_t input_length;
  int result;
};

// Back on the control queue after a channel could not be launched. No bridge event is awaited in
// this case, so the entry, the start and the channel context are settled here.
void channel_start_failed(void* context) {
  auto* task = static_cast<ChannelStart*>(context);
  BridgeChannel* channel = task->context;
  TovelSSHSessionPool* pool = channel->pool;
  tovelsshpriv_queue_assert(pool->queue);
  TovelSSHSocketBridgeEntry* entry = entry_at(pool, channel->entry);
  if (entry != nullptr) entry->stopping = true;
  TovelSSHError error;
  void* storage = nullptr;
  TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_NOT_STARTED, "Could not start the remote socket bridge.");
  error.underlying_code = task->result;
  // Copies the error, gives it to the waiters and frees the start; the context still points to it
  // afterwards but is deleted next.
  finish_start(channel->start, &error);
  std::free(storage);
  delete channel;
  delete task;
}

void channel_start_task(void* context) {
  auto* task = static_cast<ChannelStart*>(context);
  const TovelSSHHelperCallbacks callbacks{task->context, bridge_event, nullptr};
  TovelSSHHandle handle{};
  task->result = tovelsshpriv_helper_channel_start(task->reactor, &handle, &callbacks, task->command,
                                                   task->command_length, task->input,
                                                   task->input_length, 5000, 10000);
  // Freed on both outcomes; the input holds the password line and is wiped first.
  std::free(task->command);
  if (task->input != nullptr) tovelsshpriv_wipe_free(task->input, task->input_length);
  task->command = nullptr;
  task->input = nullptr;
  if (task->result != 0) {
    // The task is reused to carry the result back, so it is deleted by channel_start_failed in
    // this case and below otherwise.
    tovelsshpriv_queue_async(task->context->pool->queue, task, channel_start_failed);
    return;
  }
  delete task;
}

void start_session(void* user, const TovelSSHError* error) {
  auto* start = static_cast<TovelSSHBridgeStart*>(user);
  TovelSSHSessionPool* pool = start->pool;
  TovelSSHError result = error != nullptr ? *error : TovelSSHError{};
  SSHReactor* reactor = nullptr;
  // Acquiring succeeded, but the session is looked up again and its handle stored in the start,
  // from where the entry gets it when the helper is ready.
  if (!has_error(&result)) reactor = tovelsshpriv_session_pool_live_session(pool, &start->session, &result);
  TovelSSHSocketBridgeEntry* entry = entry_at(pool, start->entry);
  if (reactor == nullptr) {
    // The entry was registered before the session was acquired. Table entries are not removed, so
    // it stays behind marked stopping and not running.
    if (entry != nullptr) entry->stopping = true;
    finish_start(start, &result);
    return;
  }
  auto* channel = new (std::nothrow) BridgeChannel{pool, start->entry, start};
  auto* task = channel != nullptr ? new (std::nothrow) ChannelStart{} : nullptr;
  if (task == nullptr) {
    delete channel;
    if (entry != nullptr) entry->stopping = true;
    TovelSSHError failure;
    TOVELSSH_ERROR_SSH(&failure, 0, "Failed to allocate the socket bridge context.");
    finish_start(start, &failure);
    return;
  }
  *task = ChannelStart{channel, reactor, start->command, start->command_length, start->input,
                       start->input_length, 0};
  // The task owns the buffers now; without clearing them, free_start would free them a second
  // time.
  start->command = nullptr;
  start->input = nullptr;
  start->input_length = 0;
  tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), task, channel_start_task);
}

void installed(void* user, const TovelSSHError* error) {
  auto* start = static_cast<TovelSSHBridgeStart*>(user);
  TovelSSHSessionPool* pool = start->pool;
  if (has_error(error)) {
    finish_start(start, error);
    return;
  }
  size_t helper_length = 0;
  // The path is read afresh after each installation, as the second one may differ from the first.
  const char* helper = tovelsshpriv_helper_installed_path(pool, start->privileged, &helper_length);
  const char* allowlist = pool->services.allowlist_arguments;
  if (helper != nullptr) {
    start->command =
        start->privileged
            ? tovelsshpriv_helper_bridge_sudo_command(helper, helper_length, allowlist, start->path,
                                                      start->length, start->has_password,
                                                      &start->command_length)
            : tovelsshpriv_helper_bridge_command(helper, helper_length, allowlist, start->path,
                                                 start->length, &start->command_length);
  }
  if (start->command != nullptr && start->has_password) {
    // The helper command reads the password as one line: 4 password bytes give 5 bytes of input
    // with the line end.
    start->input = static_cast<uint8_t*>(std::malloc(start->password_length + 1));
    if (start->input != nullptr) {
      if (start->password_length != 0) std::memcpy(start->input, start->password, start->password_length);
      start->input[start->password_length] = '\n';
      start->input_length = start->password_length + 1;
    }
  }
  if (start->command == nullptr || (start->has_password && start->input == nullptr)) {
    TovelSSHError failure;
    TOVELSSH_ERROR_ENGINE(&failure, TOVELSSH_ENGINE_ALLOCATION,
                          "Failed to allocate the socket bridge command.", 0);
    finish_start(start, &failure);
    return;
  }
  // Done only after the command and input exist, so a failure before this point uses up no bridge
  // index. The count of the table must then match the ids handed out.
  if (!register_entry(start)) {
    TovelSSHError failure;
    TOVELSSH_ERROR_ENGINE(&failure, TOVELSSH_ENGINE_ALLOCATION, "Failed to allocate socket bridge state.", 0);
    finish_start(start, &failure);
    return;
  }
  tovelsshpriv_session_pool_acquire(pool, &start->session_waiter, start_session, start);
}

// Both installers may call installed before they return, and that can end and free the start, so
// nothing may use the start after this.
void install_step(TovelSSHBridgeStart* start) {
  if (start->privileged) {
    tovelsshpriv_helper_install_sudo(start->pool, start->has_password ? start->password : nullptr,
                                     start->password_length, &start->install, installed, start);
  } else {
    tovelsshpriv_helper_install_user(start->pool, &start->install, installed, start);
  }
}

// Answers a waiter that has not been queued anywhere; the error lives on the stack, valid only
// during the callback.
void fail_now(TovelSSHBridgeWaiter* waiter, int32_t code, const char* message) {
  TovelSSHError error;
  tovelsshpriv_error_engine(&error, code, message, std::strlen(message), 0);
  waiter->callback(waiter->user, &error);
}

}  // namespace

// The waiter belongs to the caller and must stay allocated until the callback, which may run
// inside this call. The path and the password are copied for a new start, so they need not outlive
// the call.
void tovelsshpriv_socket_bridge_start(TovelSSHSessionPool* pool, const char* path, size_t length,
                                      bool privileged, const char* password,
                                      size_t password_length, const TovelSSHHandle* replaced,
                                      TovelSSHBridgeWaiter* waiter, TovelSSHBridgeCallback callback,
                                      void* user) {
  tovelsshpriv_queue_assert(pool->queue);
  waiter->next = nullptr;
  waiter->callback = callback;
  waiter->user = user;
  waiter->bridge = TovelSSHHandle{};
  if (pool->close_begun) {
    TovelSSHError closing;
    callback(user, tovelsshpriv_error_closing(&closing));
    return;
  }
  // 1. A running bridge for the path serves; one that is stopping is replaced.
  TovelSSHSocketBridgeEntry* serving = nullptr;
  TovelSSHSocketBridgeEntry* stopping_entry = nullptr;
  // Ends at the first bridge that serves and remembers the first stopping one in case none does.
  // Entries still starting are not running and are found through the start list instead.
  for (size_t i = 0; i < pool->services.bridge_count && serving == nullptr; ++i) {
    TovelSSHSocketBridgeEntry& entry = pool->services.bridges[i];
    if (!entry.running || !same_path(entry, path, length)) continue;
    if (!entry.stopping) {
      serving = &entry;
    } else if (stopping_entry == nullptr) {
      stopping_entry = &entry;
    }
  }
  if (serving != nullptr) {
    // One path has one bridge, either the user's or root's; a request for the other mode is an
    // error and does not replace it.
    if (serving->privileged != privileged) {
      fail_now(waiter, TOVELSSH_ENGINE_BRIDGE_PRIVILEGE,
               "The remote Unix socket path is already bridged with a different privilege mode.");
      return;
    }
    waiter->bridge = serving->handle;
    callback(user, nullptr);
    return;
  }
  // 2. Join a start in progress.
  for (TovelSSHBridgeStart* s = pool->services.bridge_starts; s != nullptr; s = s->next) {
    if (s->length != length || std::memcmp(s->path, path, length) != 0) continue;
    if (s->privileged != privileged) {
      fail_now(waiter, TOVELSSH_ENGINE_BRIDGE_PRIVILEGE,
               "The remote Unix socket path is already being bridged with a different privilege mode.");
      return;
    }
    if (stopping_entry != nullptr) stopping_entry->running = false;  // that start replaces it
    tovelssh_waiters::append(s->first, s->last, waiter);
    return;
  }
  // 3. A new start.
  auto* start = new (std::nothrow) TovelSSHBridgeStart;
  char* copy = start != nullptr ? static_cast<char*>(std::malloc(length + 1)) : nullptr;
  char* secret = nullptr;
  if (copy != nullptr && password != nullptr) {
    // One byte more than the password, so an empty password still gets an allocation and stays
    // distinct from no password.
    secret = static_cast<char*>(std::malloc(password_length + 1));
  }
  if (copy == nullptr || (password != nullptr && secret == nullptr)) {
    // Nothing has been attached to the start yet, so a plain delete is enough.
    delete start;
    std::free(copy);
    std::free(secret);
    fail_now(waiter, TOVELSSH_ENGINE_ALLOCATION, "Failed to allocate socket bridge state.");
    return;
  }
  std::memcpy(copy, path, length);
  copy[length] = '\0';
  if (secret != nullptr) {
    if (password_length != 0) std::memcpy(secret, password, password_length);
    secret[password_length] = '\0';
  }
  (void)replaced;  // a replaced bridge was set stopping by its caller
  start->pool = pool;
  start->path = copy;
  start->length = length;
  start->privileged = privileged;
  start->password = secret;
  start->password_length = secret != nullptr ? password_length : 0;
  start->has_password = secret != nullptr;
  start->was_installed = tovelsshpriv_helper_installed_path(pool, privileged, nullptr) != nullptr;
  tovelssh_waiters::append(start->first, start->last, waiter);
  start->next = pool->services.bridge_starts;
  pool->services.bridge_starts = start;
  // Held until finish_start, because the installation, session and channel steps come back later
  // and use the pool.
  tovelsshpriv_session_pool_hold(pool);
  // Takes the old bridge out of lookups. It must happen before install_step, which can reach
  // register_entry and move the table this pointer refers to.
  if (stopping_entry != nullptr) stopping_entry->running = false;
  // Last on purpose: the start may already have finished and been freed when this returns.
  install_step(start);
}

// Unlike a start, this creates nothing. Either output may be null, and both are left unchanged
// when no running bridge matches.
bool tovelsshpriv_socket_bridge_find(TovelSSHSessionPool* pool, const char* path, size_t length,
                                     TovelSSHHandle* handle, bool* privileged) {
  tovelsshpriv_queue_assert(pool->queue);
  // One that still serves first, else one that is stopping.
  const TovelSSHSocketBridgeEntry* found = nullptr;
  for (size_t i = 0; i < pool->services.bridge_count; ++i) {
    const TovelSSHSocketBridgeEntry& entry = pool->services.bridges[i];
    if (!entry.running || !same_path(entry, path, length)) continue;
    // A stopping bridge is kept only until a serving one turns up, and a second stopping one does
    // not replace the first.
    if (found == nullptr || (found->stopping && !entry.stopping)) found = &entry;
    if (!entry.stopping) break;
  }
  if (found == nullptr) return false;
  if (handle != nullptr) *handle = found->handle;
  if (privileged != nullptr) *privileged = found->privileged;
  return true;
}

// Bridged connections --------------------------------------------------------

namespace {

// One connection's way through a bridge. It is handed from queue to queue by posting, with one
// step using it at a time, and ends in done.
struct BridgedConnection {
  // Embedded, so the request must stay allocated until bridge_ready has been called.
  TovelSSHBridgeWaiter waiter{};
  TovelSSHForwarder* forwarder = nullptr;
  TovelSSHSessionPool* pool = nullptr;
  TovelSSHHandle connection{};
  TovelSSHProxyTarget target{};
  bool privileged = false;
  TovelSSHHandle bridge{};
  TovelSSHHandle session{};
  // Copied from the session lookup, and used on the reactor queue without looking at pool state
  // there.
  SSHReactor* reactor = nullptr;
  TovelSSHHandle channel{};
  TovelSSHHandle stream{};
  // Limits the request to one second attempt, and also keeps bridge_ready from asking for a
  // password.
  bool retried = false;
  bool learn_refusal = false;  // a direct-streamlocal open was answered "connect failed"
  uint32_t outcome = 0;
  int rc = 0;
  char* reason = nullptr;
  size_t reason_length = 0;
  int socket = -1;
  uint64_t route_id = 0;
};

TovelSSHConnector* connector_of(const BridgedConnection* request) {
  return request->forwarder->connector;
}

bool pending(const BridgedConnection* request) {
  return tovelsshpriv_proxy_connection_pending(connector_of(request), &request->connection);
}

void done(BridgedConnection* request) {
  // Read out first because the request is deleted before its two holds are released.
  TovelSSHForwarder* forwarder = request->forwarder;
  TovelSSHSessionPool* pool = request->pool;
  std::free(request->reason);
  delete request;
  tovelsshpriv_forwarder_release(forwarder);
  tovelsshpriv_session_pool_release(pool);
}

// Ends the request with a proxy status; the request is gone afterwards, so callers return at once.
void fail(BridgedConnection* request, uint32_t status) {
  tovelsshpriv_proxy_connection_fail(connector_of(request), &request->connection, status);
  done(request);
}

// Like fail, but the error goes to the application too. Its text may lie in the request, so the
// report has to come before done.
void report(BridgedConnection* request, const TovelSSHError* error) {
  tovelsshpriv_proxy_connection_report_failure(request->forwarder, &request->connection,
                                               &request->target, error);
  done(request);
}

// Takes the holds that done gives back. Returning null means no hold was taken and the connection
// is still the caller's to answer.
BridgedConnection* new_request(TovelSSHForwarder* forwarder, const TovelSSHHandle* connection,
                               const TovelSSHProxyTarget* target, bool privileged) {
  auto* request = new (std::nothrow) BridgedConnection;
  if (request == nullptr) return nullptr;
  request->forwarder = forwarder;
  request->pool = forwarder->pool;
  request->connection = *connection;
  request->target = *target;
  request->privileged = privileged;
  tovelsshpriv_forwarder_hold(forwarder);
  tovelsshpriv_session_pool_hold(request->pool);
  return request;
}

void open_stream(BridgedConnection* request);
void bridge_ready(void* user, const TovelSSHError* error);

struct StreamCancel {
  SSHReactor* reactor;
  TovelSSHHandle channel;
  TovelSSHHandle stream;
};

void stream_cancel_task(void* context) {
  auto* cancel = static_cast<StreamCancel*>(context);
  tovelsshpriv_helper_stream_cancel(cancel->reactor, cancel->channel, cancel->stream);
  delete cancel;
}

// The reactor of the request's session while it lives.
SSHReactor* live_reactor(BridgedConnection* request) {
  SSHReactor* reactor = tovelsshpriv_session_pool_session(request->pool, &request->session);
  // The handle must still lead to the same reactor the stream was opened on; otherwise the stream
  // is no longer there to use.
  return reactor == request->reactor ? reactor : nullptr;
}

// Closes a stream that opened but found no use. If the session is gone, so is the stream, and
// nothing is posted.
void cancel_stream(BridgedConnection* request) {
  SSHReactor* reactor = live_reactor(request);
  if (reactor == nullptr) return;
  auto* cancel = new (std::nothrow) StreamCancel{reactor, request->channel, request->stream};
  if (cancel == nullptr) return;  // the stream ends with its channel
  tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), cancel, stream_cancel_task);
}

// Brings the request back to the control queue, where its holds on the forwarder and the pool are
// released.
void attached_task(void* context) {
  auto* request = static_cast<BridgedConnection*>(context);
  tovelsshpriv_queue_assert(request->pool->queue);
  done(request);
}

void attach_task(void* context) {
  auto* request = static_cast<BridgedConnection*>(context);
  if (!tovelsshpriv_helper_stream_attach(request->reactor, request->channel, request->stream,
                                         request->socket, nullptr, request->route_id)) {
    tovelsshpriv_log(3, TOVELSSH_LOG_FAILURE, "Failed to attach a socket bridge stream");
  }
  // The socket was handed over with the call above, so the request no longer refers to it.
  request->socket = -1;
  tovelsshpriv_queue_async(request->pool->queue, request, attached_task);
}

// Receives the socket of the proxy connection, negative if there was none to take. The bridge may
// have begun stopping since the stream opened, so its state and session are checked again before
// the socket is attached.
void socket_taken(void* argument, int socket) {
  auto* request = static_cast<BridgedConnection*>(argument);
  TovelSSHSocketBridgeEntry* entry = entry_of(request->pool, &request->bridge);
  SSHReactor* reactor = socket >= 0 ? live_reactor(request) : nullptr;
  if (reactor != nullptr && entry != nullptr && entry->running && !entry->stopping &&
      entry->session.index == request->session.index &&
      entry->session.generation == request->session.generation) {
    request->socket = socket;
    // Copied on this queue so that attach_task need not read the forwarder on the reactor queue.
    request->route_id = request->forwarder->route_id;
    tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), request, attach_task);
    return;
  }
  // The socket is already out of the connector's hands, so it has to be closed here.
  if (socket >= 0) ::close(socket);
  cancel_stream(request);
  done(request);
}

void retry_on(BridgedConnection* request, const TovelSSHHandle& bridge) {
  // Set before the stream opens, so another failure is reported instead of leading to a further
  // bridge.
  request->retried = true;
  request->bridge = bridge;
  open_stream(request);
}

// Decides on the control queue what follows an attempt to open a stream: hand over the socket, try
// once more on another or a new bridge, or report the failure.
void stream_result_task(void* context) {
  auto* request = static_cast<BridgedConnection*>(context);
  TovelSSHSessionPool* pool = request->pool;
  tovelsshpriv_queue_assert(pool->queue);
  TovelSSHSocketBridgeEntry* entry = entry_of(pool, &request->bridge);
  if (request->outcome == TOVELSSH_STREAM_OPENED) {
    // The entry's path is compared with the target, so the connection is handed over only if the
    // bridge leads to the socket it asked for.
    const bool same_target =
        request->target.kind == TOVELSSH_TARGET_SOCKET && entry != nullptr &&
        same_path(*entry, request->target.path, static_cast<size_t>(request->target.path_length));
    if (pending(request) && request->forwarder->active && entry != nullptr && entry->running &&
        same_target) {
      // The direct open failed, yet the bridge reached the same socket, so the socket was not the
      // obstacle. The pool remembers this for later connections.
      if (request->learn_refusal && !pool->services.refuses_streamlocal) {
        tovelsshpriv_log(1, TOVELSSH_LOG_PROGRESS,
                         "The SSH server refuses streamlocal channels; sockets go through bridges");
        pool->services.refuses_streamlocal = true;
      }
      tovelsshpriv_proxy_connection_take(connector_of(request), &request->connection, socket_taken,
                                         request);
      return;
    }
    // The connection or the bridge went away meanwhile, so the opened stream is cancelled before
    // the request ends.
    cancel_stream(request);
    fail(request, TOVELSSH_PROXY_NOT_ALLOWED);
    return;
  }
  // The stream did not open.
  const uint32_t outcome = request->outcome;
  const bool channel_ended =
      outcome == TOVELSSH_STREAM_CHANNEL_ENDED || outcome == TOVELSSH_STREAM_SESSION_ENDED;
  // A second attempt needs a bridge that is going away. An application's own stop, a closing pool
  // or an earlier retry rules it out, as does a refusal from a healthy bridge.
  if (entry != nullptr && !entry->unwanted && !request->retried &&
      (entry->stopping || channel_ended) && !pool->close_begun) {
    // Another running bridge for the path, or a new one in its place.
    for (size_t i = 0; i < pool->services.bridge_count; ++i) {
      TovelSSHSocketBridgeEntry& other = pool->services.bridges[i];
      if (!other.running || !same_path(other, entry->path, entry->path_length)) continue;
      if (i != request->bridge.index && !other.stopping && other.privileged == entry->privileged) {
        retry_on(request, other.handle);
        return;
      }
      // Only the first running match is looked at. The start below scans the table itself and
      // would still find a serving bridge further on.
      break;
    }
    // Must precede clearing running, because stop_bridge returns early for a bridge that is not
    // running and its channel would be left alone.
    stop_bridge(pool, entry);
    entry->running = false;
    request->retried = true;
    const TovelSSHHandle replaced = request->bridge;
    // The entry's path is copied by the start before the table can grow. The request may already
    // be finished when this returns.
    tovelsshpriv_socket_bridge_start(pool, entry->path, entry->path_length, entry->privileged,
                                     nullptr, 0, &replaced, &request->waiter, bridge_ready, request);
    return;
  }
  // The application stopped this bridge itself, so its connections are told of a closing instead
  // of getting a replacement.
  if (entry != nullptr && entry->unwanted) {
    TovelSSHError closing;
    report(request, tovelsshpriv_error_closing(&closing));
    return;
  }
  TovelSSHError error{};
  error.domain = TOVELSSH_ERROR_DOMAIN_SSH;
  switch (outcome) {
    case TOVELSSH_STREAM_CANCELLED:
      error.code = TOVELSSH_SSH_CANCELLED;
      break;
    case TOVELSSH_STREAM_FAILED:
      error.code = TOVELSSH_SSH_CHANNEL_REJECTED;
      break;
    case TOVELSSH_STREAM_NOTHING_LISTENING:
      error.code = TOVELSSH_SSH_NOTHING_LISTENING;
      break;
    case TOVELSSH_STREAM_TIMED_OUT:
      error.code = TOVELSSH_SSH_TIMEOUT;
      break;
    default:
      error.code = TOVELSSH_SSH_NO_SESSION;
      break;
  }
  static const char kGeneric[] = "The remote socket bridge could not open the stream.";
  // The reason belongs to the request and is freed by done, after report has passed the error on.
  error.message = request->reason_length != 0 ? request->reason : kGeneric;
  error.message_length = request->reason_length != 0 ? request->reason_length : sizeof kGeneric - 1;
  error.detail = "";
  report(request, &error);
}

// Called from the helper channel with the result of an open; the payload is a text only when the
// open failed, and it is copied for the hop to the control queue.
void stream_opened(SSHReactor* /*reactor*/, const TovelSSHHelperOpenRequest* open,
                   TovelSSHHandle /*channel*/, TovelSSHHandle stream, uint32_t outcome,
                   const uint8_t* payload, size_t length) {
  auto* request = static_cast<BridgedConnection*>(open->user);
  request->stream = stream;
  request->outcome = outcome;
  if (outcome != TOVELSSH_STREAM_OPENED) {
    request->reason = tovelsshpriv_copy_message(static_cast<const char*>(static_cast<const void*>(payload)), length,
                                                &request->reason_length);
  }
  tovelsshpriv_queue_async(request->pool->queue, request, stream_result_task);
}

// Used when the open was not accepted at all, so that stream_opened will not bring the request
// back.
void stream_start_failed(void* context) {
  auto* request = static_cast<BridgedConnection*>(context);
  tovelsshpriv_queue_assert(request->pool->queue);
  TovelSSHError error;
  void* storage = nullptr;
  TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_NOT_STARTED, "Could not prepare a remote socket bridge stream.");
  error.underlying_code = request->rc;
  report(request, &error);
  std::free(storage);
}

void open_task(void* context) {
  auto* request = static_cast<BridgedConnection*>(context);
  const TovelSSHHelperOpenRequest open{stream_opened, request};
  TovelSSHHandle stream{};
  request->rc = tovelsshpriv_helper_stream_open(request->reactor, request->channel, &stream, &open, 30000);
  if (request->rc != 0) tovelsshpriv_queue_async(request->pool->queue, request, stream_start_failed);
}

// Starts an attempt on request->bridge. The connection and the forwarder are checked again, since
// installing and starting a bridge can take long enough for either to end.
void open_stream(BridgedConnection* request) {
  if (!pending(request) || !request->forwarder->active) {
    fail(request, TOVELSSH_PROXY_NOT_ALLOWED);
    return;
  }
  TovelSSHSocketBridgeEntry* entry = entry_of(request->pool, &request->bridge);
  SSHReactor* reactor =
      entry != nullptr ? tovelsshpriv_session_pool_session(request->pool, &entry->session) : nullptr;
  if (reactor == nullptr) {
    TovelSSHError error;
    TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_NO_SESSION, "No active SSH session is available.");
    report(request, &error);
    return;
  }
  // Copied from the entry because the next step runs on the reactor queue, where the table must
  // not be read.
  request->session = entry->session;
  request->reactor = reactor;
  request->channel = entry->channel;
  // A first attempt may have left its reason here; without this it would leak or be reported for
  // the second.
  std::free(request->reason);
  request->reason = nullptr;
  request->reason_length = 0;
  tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), request, open_task);
}

// Called once the bridge serves or its start failed. The waiter holds the handle of the bridge
// actually used, which may be one that was already running.
void bridge_ready(void* user, const TovelSSHError* error) {
  auto* request = static_cast<BridgedConnection*>(user);
  if (has_error(error)) {
    if (request->target.kind == TOVELSSH_TARGET_SOCKET && !request->retried &&
        error->domain == TOVELSSH_ERROR_DOMAIN_ENGINE && error->code == TOVELSSH_ENGINE_SUDO_PASSWORD) {
      // The prompt group copies the connection and target and takes its own holds, so this request
      // can end right after.
      tovelsshpriv_socket_bridge_request_password(request->forwarder, &request->connection,
                                                  &request->target, error);
      done(request);
      return;
    }
    report(request, error);
    return;
  }
  request->bridge = request->waiter.bridge;
  open_stream(request);
}

}  // namespace

void tovelsshpriv_socket_bridge_connect(TovelSSHForwarder* forwarder,
                                        const TovelSSHHandle* connection,
                                        const TovelSSHProxyTarget* target, bool privileged) {
  tovelsshpriv_queue_assert(forwarder->queue);
  if (!forwarder->active) {
    tovelsshpriv_proxy_connection_fail(forwarder->connector, connection, TOVELSSH_PROXY_NOT_ALLOWED);
    return;
  }
  BridgedConnection* request = new_request(forwarder, connection, target, privileged);
  if (request == nullptr) {
    tovelsshpriv_proxy_connection_fail(forwarder->connector, connection,
                                       TOVELSSH_PROXY_GENERAL_FAILURE);
    return;
  }
  // The request may be finished and freed inside this call, so it is not used afterwards.
  tovelsshpriv_socket_bridge_start(request->pool, target->path, static_cast<size_t>(target->path_length),
                                   privileged, nullptr, 0, nullptr, &request->waiter, bridge_ready,
                                   request);
}

void tovelsshpriv_socket_bridge_connect_after_refusal(TovelSSHForwarder* forwarder,
                                                      const TovelSSHHandle* connection,
                                                      const TovelSSHProxyTarget* target) {
  tovelsshpriv_queue_assert(forwarder->queue);
  if (!forwarder->active) {
    tovelsshpriv_proxy_connection_fail(forwarder->connector, connection, TOVELSSH_PROXY_NOT_ALLOWED);
    return;
  }
  // Always tries the user's own bridge first; if root is needed, the failed start leads to the
  // password question.
  BridgedConnection* request = new_request(forwarder, connection, target, false);
  if (request == nullptr) {
    tovelsshpriv_proxy_connection_fail(forwarder->connector, connection,
                                       TOVELSSH_PROXY_GENERAL_FAILURE);
    return;
  }
  // Set before the start, because a bridge that already serves calls back at once.
  request->learn_refusal = true;
  tovelsshpriv_socket_bridge_start(request->pool, target->path, static_cast<size_t>(target->path_length),
                                   false, nullptr, 0, nullptr, &request->waiter, bridge_ready, request);
}

// Sudo prompts -----------------------------------------------------------------

namespace {

// Unlinks and frees the group. Connections still in it are dropped without an answer, so callers
// settle them first.
void free_prompt(TovelSSHSudoPasswordGroup* prompt) {
  TovelSSHSessionPool* pool = prompt->pool;
  TovelSSHSudoPasswordGroup** link = &pool->services.sudo_password_groups;
  while (*link != nullptr && *link != prompt) link = &(*link)->next;
  if (*link == prompt) *link = prompt->next;
  while (prompt->waiters != nullptr) {
    PromptWaiter* waiter = prompt->waiters;
    prompt->waiters = waiter->next;
    delete waiter;
  }
  if (prompt->password != nullptr) tovelsshpriv_wipe_free(prompt->password, prompt->password_length);
  std::free(prompt->previous_storage);
  std::free(prompt->path);
  TovelSSHForwarder* forwarder = prompt->forwarder;
  delete prompt;
  // The group's holds go last, when nothing of it is used any more.
  tovelsshpriv_forwarder_release(forwarder);
  tovelsshpriv_session_pool_release(pool);
}

// Every waiter still pending gets the error (reported to the application).
void fail_waiters(TovelSSHSudoPasswordGroup* prompt, const TovelSSHError* error) {
  while (prompt->waiters != nullptr) {
    PromptWaiter* waiter = prompt->waiters;
    prompt->waiters = waiter->next;
    tovelsshpriv_proxy_connection_report_failure(prompt->forwarder, &waiter->connection,
                                                 &waiter->target, error);
    delete waiter;
  }
}

void ask(TovelSSHSudoPasswordGroup* prompt);

// Called with the outcome of a start made with the given password. The group's copy is wiped first
// in either case, as the start worked on its own copy.
void privileged_started(void* user, const TovelSSHError* error) {
  auto* prompt = static_cast<TovelSSHSudoPasswordGroup*>(user);
  TovelSSHSessionPool* pool = prompt->pool;
  if (prompt->password != nullptr) tovelsshpriv_wipe_free(prompt->password, prompt->password_length);
  prompt->password = nullptr;
  prompt->password_length = 0;
  if (has_error(error)) {
    // Only a password that sudo did not take is asked for again. Whatever
    // else stopped root's bridge (the socket refused, nothing listening)
    // another password would not change: the connections hear it.
    const bool refused = error->domain == TOVELSSH_ERROR_DOMAIN_ENGINE && error->code == TOVELSSH_ENGINE_SUDO_PASSWORD;
    if (refused && !pool->close_begun) {
      // Ask again, telling what went wrong.
      std::free(prompt->previous_storage);
      prompt->previous_storage = nullptr;
      tovelsshpriv_error_copy(&prompt->previous, error, &prompt->previous_storage);
      prompt->attempt += 1;
      // The group stays in the pool's list while it asks again, so connections arriving meanwhile
      // still join it.
      ask(prompt);
      return;
    }
    fail_waiters(prompt, error);
    free_prompt(prompt);
    return;
  }
  const TovelSSHHandle bridge = prompt->bridge_waiter.bridge;
  TovelSSHForwarder* forwarder = prompt->forwarder;
  while (prompt->waiters != nullptr) {
    PromptWaiter* waiter = prompt->waiters;
    prompt->waiters = waiter->next;
    // The new request takes its own holds on forwarder and pool, so it does not depend on the
    // group freed below.
    BridgedConnection* request =
        tovelsshpriv_proxy_connection_pending(forwarder->connector, &waiter->connection)
            ? new_request(forwarder, &waiter->connection, &waiter->target, true)
            : nullptr;
    if (request != nullptr) {
      // Marked as already retried: if this stream fails, the connection hears the error and no
      // second question follows.
      retry_on(request, bridge);
    } else {
      // Reached when the connection is no longer waiting or memory ran out; the status depends on
      // whether the connector still knows it.
      const bool known =
          tovelsshpriv_proxy_connection_get(forwarder->connector, &waiter->connection) != nullptr;
      tovelsshpriv_proxy_connection_fail(forwarder->connector, &waiter->connection,
                                         known ? TOVELSSH_PROXY_GENERAL_FAILURE : TOVELSSH_PROXY_NOT_ALLOWED);
    }
    delete waiter;
  }
  free_prompt(prompt);
}

// Owns the password it receives: it is either kept in the group until privileged_started wipes it,
// or wiped here.
void password_answered(void* user, int32_t result, char* password, size_t length) {
  auto* prompt = static_cast<TovelSSHSudoPasswordGroup*>(user);
  TovelSSHSessionPool* pool = prompt->pool;
  if (result == TOVELSSH_REQUEST_ANSWERED && !pool->close_begun && password != nullptr) {
    prompt->password = password;
    prompt->password_length = length;
    tovelsshpriv_socket_bridge_start(pool, prompt->path, prompt->length, true, password, length,
                                     nullptr, &prompt->bridge_waiter, privileged_started, prompt);
    return;
  }
  if (password != nullptr) tovelsshpriv_wipe_free(password, length);
  TovelSSHError error;
  if (result == TOVELSSH_REQUEST_DECLINED && !pool->close_begun) {
    // Declining is reported as a missing sudo password; other results, and a pool that is closing,
    // are reported as a closing.
    TOVELSSH_ERROR_ENGINE(&error, TOVELSSH_ENGINE_SUDO_PASSWORD, kSudoRequired, 0);
  } else {
    tovelsshpriv_error_closing(&error);
  }
  fail_waiters(prompt, &error);
  free_prompt(prompt);
}

void ask(TovelSSHSudoPasswordGroup* prompt) {
  TovelSSHForwarder* forwarder = prompt->forwarder;
  PromptWaiter** link = &prompt->waiters;
  // Drops connections that ended while waiting, so the user is not asked on behalf of nobody. The
  // link pointer lets entries be removed without a special case for the first.
  while (*link != nullptr) {
    PromptWaiter* waiter = *link;
    if (tovelsshpriv_proxy_connection_pending(forwarder->connector, &waiter->connection)) {
      link = &waiter->next;
      continue;
    }
    *link = waiter->next;
    tovelsshpriv_proxy_connection_fail(forwarder->connector, &waiter->connection,
                                       TOVELSSH_PROXY_NOT_ALLOWED);
    delete waiter;
  }
  if (prompt->waiters == nullptr) {
    free_prompt(prompt);
    return;
  }
  tovelsshpriv_session_pool_request_sudo_password(
      prompt->pool, forwarder, forwarder->context, reinterpret_cast<const uint8_t*>(prompt->path),
      prompt->length, prompt->attempt, prompt->attempt > 1 ? &prompt->previous : nullptr,
      password_answered, prompt);
}

}  // namespace

// Joins the question already open for this forwarder and path, or opens a new one. It takes on the
// connection in either case, failing it when memory runs out.
void tovelsshpriv_socket_bridge_request_password(TovelSSHForwarder* forwarder,
                                                 const TovelSSHHandle* connection,
                                                 const TovelSSHProxyTarget* target,
                                                 const TovelSSHError* /*error*/) {
  tovelsshpriv_queue_assert(forwarder->queue);
  TovelSSHSessionPool* pool = forwarder->pool;
  const size_t length = static_cast<size_t>(target->path_length);
  auto* waiter = new (std::nothrow) PromptWaiter{nullptr, *connection, *target};
  if (waiter == nullptr) {
    tovelsshpriv_proxy_connection_fail(forwarder->connector, connection, TOVELSSH_PROXY_GENERAL_FAILURE);
    return;
  }
  for (TovelSSHSudoPasswordGroup* p = pool->services.sudo_password_groups; p != nullptr; p = p->next) {
    if (p->forwarder != forwarder || p->length != length || std::memcmp(p->path, target->path, length) != 0) {
      continue;
    }
    // Appended at the end, so connections are served in the order they came. The group's holds
    // already cover the new waiter.
    PromptWaiter** link = &p->waiters;
    while (*link != nullptr) link = &(*link)->next;
    *link = waiter;
    return;
  }
  auto* prompt = new (std::nothrow) TovelSSHSudoPasswordGroup;
  char* path = prompt != nullptr ? static_cast<char*>(std::malloc(length + 1)) : nullptr;
  if (path == nullptr) {
    // The group is neither linked nor holding anything yet, so deleting it is enough.
    delete prompt;
    delete waiter;
    tovelsshpriv_proxy_connection_fail(forwarder->connector, connection, TOVELSSH_PROXY_GENERAL_FAILURE);
    return;
  }
  std::memcpy(path, target->path, length);
  path[length] = '\0';
  prompt->forwarder = forwarder;
  prompt->pool = pool;
  prompt->path = path;
  prompt->length = length;
  prompt->waiters = waiter;
  prompt->next = pool->services.sudo_password_groups;
  pool->services.sudo_password_groups = prompt;
  tovelsshpriv_forwarder_hold(forwarder);
  tovelsshpriv_session_pool_hold(pool);
  // Comes after linking and holding, because ask may free the group at once, which undoes both.
  ask(prompt);
}

// Listing, stopping, shutdown -------------------------------------------------

namespace {

// Carries an application call to the control queue together with the event that answers it;
// bridge_id is 0 for a listing.
struct PoolEvent {
  TovelSSHSessionPool* pool;
  TovelSSHEventNode* event;
  uint64_t bridge_id;
};

void list_task(void* context) {
  auto* request = static_cast<PoolEvent*>(context);
  TovelSSHSessionPool* pool = request->pool;
  tovelsshpriv_queue_assert(pool->queue);
  // Counted first to size the array. Both passes run in one task on the control queue, so the
  // second finds the same number.
  size_t count = 0;
  for (size_t i = 0; i < pool->services.bridge_count; ++i) {
    count += pool->services.bridges[i].running && !pool->services.bridges[i].stopping ? 1 : 0;
  }
  // With no bridges nothing is allocated, and the null array with count 0 is posted as a success,
  // apart from the allocation failure below.
  auto* entries = count != 0 ? static_cast<TovelSSHSocketBridgeInfo*>(
                                   std::calloc(count, sizeof(TovelSSHSocketBridgeInfo)))
                             : nullptr;
  if (count != 0 && entries == nullptr) {
    TovelSSHError error;
    TOVELSSH_ERROR_ENGINE(&error, TOVELSSH_ENGINE_ALLOCATION, "Could not list socket bridges.", 0);
    tovelsshpriv_event_post_socket_bridges(request->event, nullptr, 0, &error);
  } else {
    size_t n = 0;
    for (size_t i = 0; i < pool->services.bridge_count; ++i) {
      const TovelSSHSocketBridgeEntry& entry = pool->services.bridges[i];
      if (!entry.running || entry.stopping) continue;
      // The id is the table index plus 1, not the place in the list: if the second of three
      // bridges is stopping, ids 1 and 3 are listed.
      entries[n++] = TovelSSHSocketBridgeInfo{i + 1, entry.path, entry.path_length, entry.privileged};
    }
    tovelsshpriv_event_post_socket_bridges(request->event, entries, count, nullptr);
  }
  std::free(entries);
  delete request;
}

void stop_task(void* context) {
  auto* request = static_cast<PoolEvent*>(context);
  TovelSSHSessionPool* pool = request->pool;
  tovelsshpriv_queue_assert(pool->queue);
  // Id 1 is index 0. Id 0 was refused by tovelssh_stop_socket_bridge, as it would wrap around
  // here.
  TovelSSHSocketBridgeEntry* entry = entry_at(pool, static_cast<size_t>(request->bridge_id - 1));
  if (entry != nullptr) {
    // Set even if the bridge is stopping already, so that its failing streams do not start a
    // replacement.
    entry->unwanted = true;
    if (!entry->stopping) {
      tovelsshpriv_log(1, TOVELSSH_LOG_PROGRESS, "Stopping socket bridge %{public}llu",
                       static_cast<unsigned long long>(request->bridge_id));
      stop_bridge(pool, entry);
    }
  }
  // Posted without waiting for the helper to end, and as a success for an unknown id too.
  tovelsshpriv_event_post(request->event, nullptr);
  delete request;
}

// True means that the task will post the event; false means that nothing was queued and no event
// follows.
bool queue_pool_event(TovelSSHSessionPool* pool, int32_t kind, uint64_t tag, uint64_t bridge_id,
                      TovelSSHFunction task) {
  TovelSSHEventNode* event = tovelsshpriv_event_new(pool, kind, tag);
  auto* request = event != nullptr ? new (std::nothrow) PoolEvent{pool, event, bridge_id} : nullptr;
  if (request == nullptr) {
    tovelsshpriv_event_discard(event);
    return false;
  }
  tovelsshpriv_queue_async(pool->queue, request, task);
  return true;
}

}  // namespace

bool tovelssh_list_socket_bridges(TovelSSHSessionPool* pool, uint64_t tag) {
  if (pool == nullptr) return false;
  return queue_pool_event(pool, TOVELSSH_EVENT_SOCKET_BRIDGES, tag, 0, list_task);
}

bool tovelssh_stop_socket_bridge(TovelSSHSessionPool* pool, uint64_t bridge_id, uint64_t tag) {
  if (pool == nullptr || bridge_id == 0) return false;
  return queue_pool_event(pool, TOVELSSH_EVENT_DONE, tag, bridge_id, stop_task);
}

// Stops a bridge without marking it unwanted, so a connection whose stream fails on it may still
// get a replacement.
void tovelsshpriv_socket_bridge_shutdown(TovelSSHSessionPool* pool, const TovelSSHHandle* bridge) {
  tovelsshpriv_queue_assert(pool->queue);
  TovelSSHSocketBridgeEntry* entry = entry_of(pool, bridge);
  if (entry != nullptr && !entry->stopping) stop_bridge(pool, entry);
}

void tovelsshpriv_socket_bridges_free(TovelSSHSessionPool* pool) {
  // The paths are separate allocations and have to go before the table that points to them.
  for (size_t i = 0; i < pool->services.bridge_count; ++i) std::free(pool->services.bridges[i].path);
  std::free(pool->services.bridges);
  pool->services.bridges = nullptr;
  // With the count at 0, lookups find nothing and a repeated call has nothing to free.
  pool->services.bridge_count = 0;
  pool->services.bridge_capacity = 0;
}
