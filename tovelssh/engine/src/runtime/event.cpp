// The event queue, event posting, notifications and error records.
#include "crypto/crypto_util.h"
#include "event_internal.hpp"
#include "pool_record.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Carries results, notices and errors from the engine to one polling consumer. An event node is
// created for a queue, gets its texts copied into a single block it owns, and is then linked into
// the pending list under the queue lock, which also makes an eventfd readable. Polling copies
// events out and parks their nodes on a handed-out list, so the texts stay readable until the next
// poll or the freeing of the queue. A completion whose texts cannot be copied is still delivered,
// with a fixed allocation error in their place. The error helpers build records whose texts are
// either borrowed or held in a block returned through a storage pointer.
constexpr char kEventAllocation[] = "Could not allocate an TovelSSH event.";
constexpr char kDiagnosticAllocation[] = "Error diagnostic text could not be allocated.";

// Frees a node together with its text block, so pointers taken from its event die here. The block
// can hold command output or a proxy password, hence the wipe over its full size before it goes
// back to the heap.
void node_free(TovelSSHEventNode* node) {
  if (node->storage != nullptr) {
    if (node->storage_size != 0) tovelsshpriv_wipe(node->storage, node->storage_size);
    std::free(node->storage);
  }
  delete node;
}

void free_list(TovelSSHEventNode* node) {
  while (node != nullptr) {
    // The link is read first because node_free deletes the node that holds it.
    TovelSSHEventNode* next = node->next;
    node_free(node);
    node = next;
  }
}

// Under the queue lock: the descriptor follows the pending list.
void set_signalled_locked(TovelSSHEventQueue* queue, bool signalled) {
  // The flag mirrors the eventfd, so three appends in a row cost one write. An early return also
  // covers a queue that has no descriptor.
  if (queue->descriptor < 0 || queue->signalled == signalled) return;
  if (signalled) {
    uint64_t one = 1;
    // The flag stays down when the write fails, so the next append tries again.
    if (write(queue->descriptor, &one, sizeof one) != sizeof one) return;
  } else {
    uint64_t value;
    // A read takes the whole counter and resets it to zero; the next one fails because the
    // descriptor is non-blocking, which ends the loop. On a blocking descriptor this would hang
    // with the queue lock held.
    while (read(queue->descriptor, &value, sizeof value) > 0) {
    }
  }
  queue->signalled = signalled;
}

// The stored form of an error whose texts could not be copied.
void set_allocation_error(TovelSSHError* error) {
  *error = TovelSSHError{};
  // The record uses static text only, so reporting the lack of memory needs no memory. The earlier
  // domain and code are replaced as well, unlike in set_diagnostic_error.
  error->domain = TOVELSSH_ERROR_DOMAIN_ENGINE;
  error->code = TOVELSSH_ENGINE_ALLOCATION;
  error->errno_value = ENOMEM;
  error->message = kEventAllocation;
  // Lengths leave out the closing NUL, which sizeof counts.
  error->message_length = sizeof kEventAllocation - 1;
  error->detail = "";
}

// A null error and a record with domain NONE both mean success, so a caller may pass either one
// with a payload.
bool failed(const TovelSSHError* error) {
  return error != nullptr && error->domain != TOVELSSH_ERROR_DOMAIN_NONE;
}

// Stores the error and the payload texts of a completion. On failure the
// event carries the allocation error and no payload.
bool store_completion(TovelSSHEventNode* node, const TovelSSHError* error,
                      const TovelSSHEventText* payload, size_t payload_count, char** results) {
  // The first two places are the error's message and detail, which leaves room for at most six
  // payload texts. The callers here pass two or fewer.
  TovelSSHEventText texts[8];
  char* stored[8];
  size_t count = 0;
  TovelSSHError source = error != nullptr ? *error : TovelSSHError{};
  texts[count++] = {source.message, source.message != nullptr ? source.message_length : 0};
  texts[count++] = {source.detail, source.detail != nullptr ? source.detail_length : 0};
  for (size_t i = 0; i < payload_count; ++i) texts[count++] = payload[i];
  TovelSSHError& target = node->event.data.completion.error;
  if (!tovelsshpriv_event_store_texts(node, texts, count, stored)) {
    set_allocation_error(&target);
    return false;
  }
  // The whole record is copied first for its domain, code and errno value. Its text pointers still
  // belong to the caller at that point and are then replaced by the node's copies.
  target = source;
  target.message = stored[0];
  target.message_length = texts[0].length;
  target.detail = stored[1];
  target.detail_length = texts[1].length;
  // The results array is touched only when there is a payload, so callers without one may pass
  // null. Payload text 0 is stored text 2, after message and detail.
  for (size_t i = 0; i < payload_count; ++i) results[i] = stored[2 + i];
  return true;
}

// The fallback when an error's own texts cannot be kept.
void set_diagnostic_error(TovelSSHError* out) {
  // Only the texts are replaced. Domain, code and errno value stay as the caller set them, so the
  // error can still be told apart by its code.
  out->message = kDiagnosticAllocation;
  out->message_length = sizeof kDiagnosticAllocation - 1;
  out->detail = "";
  out->detail_length = 0;
}

// Formats a new message for a copy of base and keeps the detail of base. Both texts share one
// block: a 7-byte message and a 7-byte detail take 16 bytes, with the detail at offset 8 and the
// last NUL at 15. The caller frees that block through storage, which stays null when the fixed
// fallback text is used.
TovelSSHError* error_vformat(TovelSSHError* out, void** storage, const TovelSSHError& base,
                             const char* format, va_list arguments) {
  *storage = nullptr;
  *out = base;
  const char* detail = base.detail != nullptr ? base.detail : "";
  size_t detail_length = base.detail != nullptr ? base.detail_length : 0;
  va_list measure;
  // Measuring consumes an argument list, so it works on a copy and leaves the original for the
  // real formatting below.
  va_copy(measure, arguments);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  size_t text_length = length >= 0 ? static_cast<size_t>(length) : 0;
  char* text = nullptr;
  // The subtraction keeps the check itself from overflowing; the 2 stands for the two NULs.
  if (length >= 0 && detail_length <= SIZE_MAX - 2 - text_length) {
    text = static_cast<char*>(std::malloc(text_length + detail_length + 2));
  }
  // A second pass that gives another length than the first would put the detail in the wrong
  // place, so it counts as a failure. Freeing a null text is harmless.
  if (text == nullptr || std::vsnprintf(text, text_length + 1, format, arguments) != length) {
    std::free(text);
    set_diagnostic_error(out);
    return out;
  }
  if (detail_length != 0) std::memcpy(text + text_length + 1, detail, detail_length);
  text[text_length + 1 + detail_length] = '\0';
  out->message = text;
  out->message_length = text_length;
  out->detail = text + text_length + 1;
  out->detail_length = detail_length;
  *storage = text;
  return out;
}

}  // namespace

// Each text takes its length rounded down to 16 plus 16 bytes, so there is
// always room for its NUL and every text starts 16-byte aligned.
bool tovelsshpriv_event_store_texts(TovelSSHEventNode* node, const TovelSSHEventText* texts,
                                    size_t count, char** results) {
  // The first pass adds up the sizes and the second copies, and both must use the same rounding.
  // Lengths 0 and 15 take 16 bytes, 16 and 20 take 32. Results and node are written only once the
  // allocation has succeeded. The node keeps one block, so this is to be called once per node.
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    // A null text with a nonzero length is stored as an empty string. The caller's length field is
    // left alone, which is why callers check for null themselves when they report a length.
    size_t length = texts[i].data != nullptr ? texts[i].length : 0;
    size_t room = (length & ~static_cast<size_t>(15)) + 16;
    // A length within 16 of the largest size wraps to a room of 0, which the first test catches;
    // the second guards the running sum.
    if (room < length || room > SIZE_MAX - total) return false;
    total += room;
  }
  // One byte is asked for when there are no texts, since malloc(0) may return null and would look
  // like a failure.
  auto* storage = static_cast<char*>(std::malloc(total == 0 ? 1 : total));
  if (storage == nullptr) return false;
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t length = texts[i].data != nullptr ? texts[i].length : 0;
    if (length != 0) std::memcpy(storage + offset, texts[i].data, length);
    storage[offset + length] = '\0';
    results[i] = storage + offset;
    offset += (length & ~static_cast<size_t>(15)) + 16;
  }
  node->storage = storage;
  node->storage_size = total;
  return true;
}

// Hands the node over to the queue. Once the lock is released a poll may copy and later free it,
// so the caller must not touch it again.
void tovelsshpriv_event_append(TovelSSHEventNode* node) {
  std::lock_guard<std::mutex> guard(node->queue->lock);
  tovelsshpriv_event_append_locked(node);
}

// For callers that already hold the lock of the node's queue; the mutex is not recursive, so they
// cannot use the plain append.
void tovelsshpriv_event_append_locked(TovelSSHEventNode* node) {
  TovelSSHEventQueue* queue = node->queue;
  node->next = nullptr;
  if (queue->tail != nullptr) {
    queue->tail->next = node;
  } else {
    queue->head = node;
  }
  queue->tail = node;
  set_signalled_locked(queue, true);
}

// Withdraws a request that the consumer has not polled yet. It returns false when no pending node
// matches, which includes one already moved to the handed-out list. Only the first match is
// removed.
bool tovelsshpriv_event_remove_pending_request(TovelSSHEventQueue* queue,
                                               TovelSSHSessionPool* pool, uint64_t request_id) {
  std::lock_guard<std::mutex> guard(queue->lock);
  TovelSSHEventNode* previous = nullptr;
  for (TovelSSHEventNode* node = queue->head; node != nullptr; node = node->next) {
    int32_t kind = node->event.kind;
    // The kind test is a range, so the request kinds must stay contiguous in the enumeration, from
    // HOST_KEY to HELPER_BINARY. Completions and notices with the same id are passed over.
    if (node->event.pool == pool && node->request_id == request_id &&
        kind >= TOVELSSH_EVENT_HOST_KEY && kind <= TOVELSSH_EVENT_HELPER_BINARY) {
      if (previous != nullptr) {
        previous->next = node->next;
      } else {
        queue->head = node->next;
      }
      // Removing the last node moves the tail back. With A and B queued, removing B leaves A as
      // the tail; removing a lone node leaves null, and the next append then sets the head again.
      if (queue->tail == node) queue->tail = previous;
      if (queue->head == nullptr) set_signalled_locked(queue, false);
      node_free(node);
      return true;
    }
    previous = node;
  }
  return false;
}

TovelSSHEventQueue* tovelssh_event_queue_create(void) {
  auto* queue = new (std::nothrow) TovelSSHEventQueue;
  if (queue == nullptr) return nullptr;
  // Non-blocking is required by the draining loop in set_signalled_locked. Close-on-exec keeps the
  // descriptor out of programs the process starts.
  queue->descriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (queue->descriptor < 0) {
    delete queue;
    return nullptr;
  }
  return queue;
}

// Returns a descriptor to wait on; the queue keeps ownership and closes it when freed. It only
// tells that events are pending, and polling is what clears it.
int tovelssh_event_queue_handle(TovelSSHEventQueue* queue) {
  if (queue == nullptr) return -1;
  std::lock_guard<std::mutex> guard(queue->lock);
  if (queue->descriptor < 0) {
    queue->descriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (queue->descriptor < 0) return -1;
    // A new eventfd counts zero, so the flag must be lowered first. Otherwise a stale true would
    // make the next call return early and events already waiting would not wake anyone.
    queue->signalled = false;
    set_signalled_locked(queue, queue->head != nullptr);
  }
  return queue->descriptor;
}

// Moves up to capacity events out in the order they were posted. The copies are shallow: their
// pointers lead into nodes kept on the handed-out list, which the next call frees. A queue
// therefore needs a single consumer, as a second one polling would free texts the first still
// reads.
size_t tovelssh_event_queue_poll(TovelSSHEventQueue* queue, TovelSSHEvent* events,
                                 size_t capacity) {
  if (queue == nullptr) return 0;
  TovelSSHEventNode* released;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    // The previous batch is released even when events is null or capacity is 0, so such a call
    // serves to drop texts early.
    released = queue->handed_out;
    queue->handed_out = nullptr;
    TovelSSHEventNode** handed_tail = &queue->handed_out;
    while (events != nullptr && count < capacity && queue->head != nullptr) {
      TovelSSHEventNode* node = queue->head;
      queue->head = node->next;
      node->next = nullptr;
      events[count++] = node->event;
      *handed_tail = node;
      handed_tail = &node->next;
    }
    // The signal drops only when nothing is left. With five events pending and room for two, the
    // descriptor stays readable for the other three.
    if (queue->head == nullptr) {
      queue->tail = nullptr;
      set_signalled_locked(queue, false);
    }
  }
  // Wiping and freeing happen outside the lock, so threads that post are not held up by a large
  // batch.
  free_list(released);
  return count;
}

// Takes no lock, so no other thread may still post or poll. Events not yet polled are dropped, and
// texts from the last poll become invalid.
void tovelssh_event_queue_free(TovelSSHEventQueue* queue) {
  if (queue == nullptr) return;
  free_list(queue->head);
  free_list(queue->handed_out);
  if (queue->descriptor >= 0) close(queue->descriptor);
  delete queue;
}

// The queue is fixed here and used later by the append. The caller owns the node until it posts or
// discards it.
TovelSSHEventNode* tovelsshpriv_event_new_for_queue(TovelSSHEventQueue* queue,
                                                    TovelSSHSessionPool* pool, int32_t kind,
                                                    uint64_t tag) {
  if (queue == nullptr) return nullptr;
  auto* node = new (std::nothrow) TovelSSHEventNode;
  if (node == nullptr) return nullptr;
  node->queue = queue;
  node->event.kind = kind;
  node->event.pool = pool;
  node->event.tag = tag;
  return node;
}

// The null test comes first because the queue is read from the pool.
TovelSSHEventNode* tovelsshpriv_event_new(TovelSSHSessionPool* pool, int32_t kind, uint64_t tag) {
  if (pool == nullptr) return nullptr;
  return tovelsshpriv_event_new_for_queue(pool->events, pool, kind, tag);
}

void tovelsshpriv_event_discard(TovelSSHEventNode* event) {
  if (event != nullptr) node_free(event);
}

void tovelsshpriv_event_post(TovelSSHEventNode* event, const TovelSSHError* error) {
  // The return value can be ignored: on failure the event already carries the allocation error,
  // and the waiting side must get its completion either way.
  store_completion(event, error, nullptr, 0, nullptr);
  tovelsshpriv_event_append(event);
}

void tovelsshpriv_event_post_command_result(TovelSSHEventNode* event,
                                            const TovelSSHCommandResult* result,
                                            const TovelSSHError* error) {
  TovelSSHCommandResult& target = event->event.data.completion.result.command;
  // A failed command carries no output, even if a result was passed. A null result without an
  // error gives a plain success with no payload stored.
  if (failed(error) || result == nullptr) {
    store_completion(event, error, nullptr, 0, nullptr);
  } else {
    TovelSSHEventText payload[2] = {{result->output, result->output_length},
                                    {result->error_output, result->error_output_length}};
    char* stored[2];
    if (store_completion(event, error, payload, 2, stored)) {
      target.output = reinterpret_cast<const uint8_t*>(stored[0]);
      // Absent output arrives as a pointer to an empty string with length 0, whatever length the
      // caller gave.
      target.output_length = result->output != nullptr ? result->output_length : 0;
      target.error_output = reinterpret_cast<const uint8_t*>(stored[1]);
      target.error_output_length = result->error_output != nullptr ? result->error_output_length : 0;
      target.exit_status = result->exit_status;
    }
  }
  tovelsshpriv_event_append(event);
}

void tovelsshpriv_event_post_homepage(TovelSSHEventNode* event, bool found, const char* url,
                                      size_t url_length, const char* path, size_t path_length,
                                      const TovelSSHError* error) {
  TovelSSHHomepageResult& target = event->event.data.completion.result.homepage;
  if (failed(error)) {
    store_completion(event, error, nullptr, 0, nullptr);
  } else {
    TovelSSHEventText payload[2] = {{url, url_length}, {path, path_length}};
    char* stored[2];
    if (store_completion(event, error, payload, 2, stored)) {
      // The found flag is passed on as given and does not affect the texts, which are stored
      // either way.
      target.found = found;
      target.url = stored[0];
      target.url_length = url != nullptr ? url_length : 0;
      target.source_path = stored[1];
      target.source_path_length = path != nullptr ? path_length : 0;
    }
  }
  tovelsshpriv_event_append(event);
}

void tovelsshpriv_event_post_socket_bridges(TovelSSHEventNode* event,
                                            const TovelSSHSocketBridgeInfo* entries,
                                            uint64_t count, const TovelSSHError* error) {
  if (failed(error) || entries == nullptr || count == 0) {
    store_completion(event, error, nullptr, 0, nullptr);
    tovelsshpriv_event_append(event);
    return;
  }
  // The entry array travels as the first stored block, the paths after it.
  TovelSSHError source = error != nullptr ? *error : TovelSSHError{};
  size_t texts_count = 3 + static_cast<size_t>(count);
  // The bound keeps the byte size of count + 3 texts from wrapping; the array is not allocated
  // when it is exceeded.
  auto* texts = count <= SIZE_MAX / sizeof(TovelSSHEventText) - 3
                    ? new (std::nothrow) TovelSSHEventText[texts_count]
                    : nullptr;
  auto* results = texts != nullptr ? new (std::nothrow) char*[texts_count] : nullptr;
  TovelSSHCompletion& completion = event->event.data.completion;
  bool ok = results != nullptr && count <= SIZE_MAX / sizeof(TovelSSHSocketBridgeInfo);
  if (ok) {
    texts[0] = {source.message, source.message != nullptr ? source.message_length : 0};
    texts[1] = {source.detail, source.detail != nullptr ? source.detail_length : 0};
    // Copying the array as raw bytes is enough because stored texts start 16-byte aligned. Two
    // bridges make five texts: message, detail, the array, then the paths at 3 and 4.
    texts[2] = {entries, static_cast<size_t>(count) * sizeof(TovelSSHSocketBridgeInfo)};
    for (uint64_t i = 0; i < count; ++i) {
      texts[3 + i] = {entries[i].path, entries[i].path_length};
    }
    ok = tovelsshpriv_event_store_texts(event, texts, texts_count, results);
  }
  if (ok) {
    completion.error = source;
    completion.error.message = results[0];
    completion.error.message_length = texts[0].length;
    completion.error.detail = results[1];
    completion.error.detail_length = texts[1].length;
    auto* copied = reinterpret_cast<TovelSSHSocketBridgeInfo*>(results[2]);
    for (uint64_t i = 0; i < count; ++i) {
      // The copied entries still hold the caller's path pointers, so each is redirected to the
      // copy inside the node before the event is posted.
      copied[i].path = results[3 + i];
      copied[i].path_length = entries[i].path != nullptr ? entries[i].path_length : 0;
    }
    completion.result.socket_bridges.entries = copied;
    completion.result.socket_bridges.count = count;
  } else {
    set_allocation_error(&completion.error);
  }
  // Only the bookkeeping arrays are freed; the texts live in the node. Either array may be null
  // here, which delete[] accepts.
  delete[] texts;
  delete[] results;
  tovelsshpriv_event_append(event);
}

void tovelsshpriv_event_post_proxy_started(TovelSSHEventNode* event, uint16_t port,
                                           const char* user, size_t user_length,
                                           const char* password, size_t password_length,
                                           const TovelSSHError* error) {
  // A failed start still reports the port and credentials it has.
  TovelSSHProxyStartedResult& target = event->event.data.completion.result.proxy_started;
  TovelSSHEventText payload[2] = {{user, user_length}, {password, password_length}};
  char* stored[2];
  // Error and credentials are stored together, so when the copy fails the port is not filled in
  // either and the event carries just the allocation error.
  if (store_completion(event, error, payload, 2, stored)) {
    target.port = port;
    target.user = stored[0];
    target.user_length = user != nullptr ? user_length : 0;
    target.password = stored[1];
    target.password_length = password != nullptr ? password_length : 0;
  }
  tovelsshpriv_event_append(event);
}

void tovelsshpriv_event_post_optional_data(TovelSSHEventNode* event, bool found,
                                           const uint8_t* data, size_t length,
                                           const TovelSSHError* error) {
  TovelSSHDataResult& target = event->event.data.completion.result.data;
  if (failed(error)) {
    store_completion(event, error, nullptr, 0, nullptr);
  } else {
    // Data that was not found is stored as an empty text even if a pointer was given. The found
    // flag is what separates a missing value from an empty one, as both have length 0.
    TovelSSHEventText payload[1] = {{found ? data : nullptr, length}};
    char* stored[1];
    if (store_completion(event, error, payload, 1, stored)) {
      target.found = found;
      target.data = reinterpret_cast<const uint8_t*>(stored[0]);
      target.length = found && data != nullptr ? length : 0;
    }
  }
  tovelsshpriv_event_append(event);
}

void tovelsshpriv_event_post_data(TovelSSHEventNode* event, const uint8_t* data, size_t length,
                                  const TovelSSHError* error) {
  TovelSSHDataResult& target = event->event.data.completion.result.data;
  if (failed(error)) {
    store_completion(event, error, nullptr, 0, nullptr);
  } else {
    TovelSSHEventText payload[1] = {{data, length}};
    char* stored[1];
    if (store_completion(event, error, payload, 1, stored)) {
      // Success here means the data exists, so an empty or null buffer is still reported as found,
      // with length 0.
      target.found = true;
      target.data = reinterpret_cast<const uint8_t*>(stored[0]);
      target.length = data != nullptr ? length : 0;
    }
  }
  tovelsshpriv_event_append(event);
}

TovelSSHError* tovelsshpriv_error_engine(TovelSSHError* out, int32_t code, const char* message,
                                         size_t length, int32_t errno_value) {
  *out = TovelSSHError{};
  out->domain = TOVELSSH_ERROR_DOMAIN_ENGINE;
  out->code = code;
  out->errno_value = errno_value;
  // The message is borrowed, not copied. It must outlive the record, or the record must go through
  // tovelsshpriv_error_copy.
  out->message = message;
  out->message_length = length;
  out->detail = "";
  return out;
}

TovelSSHError* tovelsshpriv_error_ssh(TovelSSHError* out, int32_t code, const char* message,
                                      size_t length) {
  *out = TovelSSHError{};
  out->domain = TOVELSSH_ERROR_DOMAIN_SSH;
  out->code = code;
  out->message = message;
  out->message_length = length;
  out->detail = "";
  return out;
}

TovelSSHError* tovelsshpriv_error_closing(TovelSSHError* out) {
  return TOVELSSH_ERROR_ENGINE(out, TOVELSSH_ENGINE_CLOSING, "The SSH connection is closing.", 0);
}

// Makes an error independent of the texts it was built from; the caller frees storage, which may
// be null. A 3-byte message and a 2-byte detail take 7 bytes, with the detail at offset 4.
TovelSSHError* tovelsshpriv_error_copy(TovelSSHError* out, const TovelSSHError* in,
                                       void** storage) {
  *storage = nullptr;
  *out = *in;
  size_t message_length = in->message != nullptr ? in->message_length : 0;
  size_t detail_length = in->detail != nullptr ? in->detail_length : 0;
  // With both lengths zero nothing is allocated and the copy keeps the text pointers of the input.
  if (message_length == 0 && detail_length == 0) return out;
  char* text = nullptr;
  if (message_length <= SIZE_MAX - 2 - detail_length) {
    text = static_cast<char*>(std::malloc(message_length + detail_length + 2));
  }
  if (text == nullptr) {
    set_diagnostic_error(out);
    return out;
  }
  if (message_length != 0) std::memcpy(text, in->message, message_length);
  text[message_length] = '\0';
  if (detail_length != 0) std::memcpy(text + message_length + 1, in->detail, detail_length);
  text[message_length + 1 + detail_length] = '\0';
  out->message = text;
  out->message_length = message_length;
  out->detail = text + message_length + 1;
  out->detail_length = detail_length;
  *storage = text;
  return out;
}

TovelSSHError* tovelsshpriv_error_format(TovelSSHError* out, void** storage,
                                         const TovelSSHError* base, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  error_vformat(out, storage, *base, format, arguments);
  va_end(arguments);
  return out;
}

TovelSSHError* tovelsshpriv_error_ssh_format(TovelSSHError* out, void** storage, int32_t code,
                                             const char* format, ...) {
  // The base has no detail, so the formatted record gets an empty one that lies in the same block
  // as the message.
  TovelSSHError base{};
  base.domain = TOVELSSH_ERROR_DOMAIN_SSH;
  base.code = code;
  va_list arguments;
  va_start(arguments, format);
  error_vformat(out, storage, base, format, arguments);
  va_end(arguments);
  return out;
}

void tovelsshpriv_session_pool_post_socket_state(TovelSSHSessionPool* pool, const char* path,
                                                 size_t length, int32_t present) {
  TovelSSHEventNode* node = tovelsshpriv_event_new(pool, TOVELSSH_EVENT_SOCKET_STATE, 0);
  if (node == nullptr) return;
  TovelSSHEventText texts[1] = {{path, length}};
  char* stored[1];
  // A notice has no waiting caller, so it is dropped when its text cannot be stored, whereas a
  // completion would be posted with an allocation error.
  if (!tovelsshpriv_event_store_texts(node, texts, 1, stored)) {
    node_free(node);
    return;
  }
  TovelSSHSocketStateNotice& notice = node->event.data.socket_state;
  notice.path = stored[0];
  notice.path_length = path != nullptr ? length : 0;
  notice.present = present;
  tovelsshpriv_event_append(node);
}

void tovelsshpriv_session_pool_post_connect_failure(TovelSSHSessionPool* pool, void* context,
                                                    const char* host, size_t host_length,
                                                    int32_t port, const char* socket_path,
                                                    size_t path_length,
                                                    const TovelSSHError* error) {
  TovelSSHEventNode* node = tovelsshpriv_event_new(pool, TOVELSSH_EVENT_CONNECT_FAILED, 0);
  if (node == nullptr) return;
  TovelSSHError source = error != nullptr ? *error : TovelSSHError{};
  // The order here fixes the indexes used below: host 0, socket path 1, error message 2, error
  // detail 3.
  TovelSSHEventText texts[4] = {
      {host, host_length},
      {socket_path, path_length},
      {source.message, source.message != nullptr ? source.message_length : 0},
      {source.detail, source.detail != nullptr ? source.detail_length : 0}};
  char* stored[4];
  if (!tovelsshpriv_event_store_texts(node, texts, 4, stored)) {
    node_free(node);
    return;
  }
  TovelSSHConnectFailedNotice& notice = node->event.data.connect_failed;
  // Just the pointer travels with the event; what it points to is not copied.
  notice.context = context;
  notice.host = stored[0];
  notice.host_length = texts[0].data != nullptr ? host_length : 0;
  notice.port = port;
  notice.socket_path = stored[1];
  notice.socket_path_length = texts[1].data != nullptr ? path_length : 0;
  notice.error = source;
  notice.error.message = stored[2];
  notice.error.message_length = texts[2].length;
  notice.error.detail = stored[3];
  notice.error.detail_length = texts[3].length;
  tovelsshpriv_event_append(node);
}

void tovelsshpriv_session_pool_post_session_lost(TovelSSHSessionPool* pool, const TovelSSHError* error) {
  TovelSSHEventNode* node = tovelsshpriv_event_new(pool, TOVELSSH_EVENT_SESSION_LOST, 0);
  if (node == nullptr) return;
  TovelSSHError source = error != nullptr ? *error : TovelSSHError{};
  TovelSSHEventText texts[2] = {{source.message, source.message != nullptr ? source.message_length : 0},
                                {source.detail, source.detail != nullptr ? source.detail_length : 0}};
  char* stored[2];
  if (!tovelsshpriv_event_store_texts(node, texts, 2, stored)) {
    node_free(node);
    return;
  }
  TovelSSHSessionLostNotice& notice = node->event.data.session_lost;
  notice.error = source;
  notice.error.message = stored[0];
  notice.error.message_length = texts[0].length;
  notice.error.detail = stored[1];
  notice.error.detail_length = texts[1].length;
  tovelsshpriv_event_append(node);
}

// Turns an error text into the end of a longer sentence. "Connection refused." becomes "connection
// refused", while "SSH failed." keeps its capitals because the second letter is upper case too. A
// null or empty text gives a stock phrase; one made only of dots and spaces gives an empty string.
void tovelsshpriv_sentence_tail(const char* text, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  if (text == nullptr || *text == '\0') text = "an unknown error";
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '.' || text[length - 1] == ' ')) --length;
  // Cut to leave room for the NUL: with a size of 8, at most 7 characters are kept.
  if (length >= size) length = size - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // The length test keeps a single letter as it is and makes sure out[1] is a copied character and
  // not the NUL.
  if (length > 1 && upper(out[0]) && !upper(out[1])) out[0] = static_cast<char>(out[0] - 'A' + 'a');
}

// The numbers are the reason codes that SSH defines for a refused channel open. The returned
// strings are static and must not be freed. Known codes give a full clause and the default a bare
// phrase, so the caller's sentence has to read well with both.
const char* tovelsshpriv_channel_refusal_words(uint32_t reason) {
  switch (reason) {
    case 1: return "its policy does not allow it";
    case 2: return "it could not connect";
    case 3: return "it does not know that kind of channel";
    case 4: return "it is out of resources";
    default: return "without saying why";
  }
}
