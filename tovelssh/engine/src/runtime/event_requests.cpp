// Application requests: questions the engine asks the application (trust a
// host key, give a sudo password, supply the packaged remote helper) and the
// answers that come back. Registration, delivery and withdrawal run on the
// pool's control queue; the answer entry points only allocate and queue.
#include "crypto/crypto_util.h"
#include "event_internal.hpp"
#include "pool_record.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

// One question waiting for its answer, linked into the pool's request list from register_request
// until deliver_answer or a withdrawal unlinks it. Only the completion pointer that matches kind
// is set, and complete() picks it by kind. The request functions also fill one on the stack as a
// shape, which register_request copies to the heap.
struct TovelSSHRequest {
  TovelSSHRequest* next = nullptr;
  // Stays 0 in a shape; register_request assigns the real id from the pool's counter.
  uint64_t id = 0;
  int32_t kind = 0;
  // Set only for sudo password requests. The other kinds leave it NULL, so only a withdrawal of
  // everything reaches them.
  void* context = nullptr;
  TovelSSHHostKeyCompletion host_key = nullptr;
  TovelSSHPasswordCompletion password = nullptr;
  TovelSSHHelperBinaryCompletion helper_binary = nullptr;
  void* user = nullptr;
};

namespace {

// An array rather than a pointer, so that sizeof yields the text's length.
constexpr char kNoHelperBinary[] =
    "The application did not provide the packaged socket-bridge binary.";

// Carries an answer from the calling thread to the control queue. It owns the password, the binary
// and the error texts until deliver_answer hands them to the completion or releases them.
struct Answer {
  TovelSSHSessionPool* pool = nullptr;
  uint64_t id = 0;
  // The kind of answer, which need not equal the request's kind: both password entry points use
  // the sudo kind, also for a login question.
  int32_t kind = 0;
  // False means declined, so the declining entry points simply leave it alone.
  bool present = false;
  TovelSSHPackagedBinary* binary = nullptr;
  char* password = nullptr;
  // Without the terminating NUL, which is why the wipe adds 1.
  size_t password_length = 0;
  TovelSSHError error{};
  void* error_storage = nullptr;
};

// Runs the one completion that fits the request's kind. Arguments the kind has no use for are
// dropped, so a host key completion sees only the result.
void complete(const TovelSSHRequest& request, int32_t result, char* password,
              size_t password_length, TovelSSHPackagedBinary* binary,
              const TovelSSHError* error) {
  switch (request.kind) {
    case TOVELSSH_EVENT_HOST_KEY:
      request.host_key(request.user, result);
      break;
    case TOVELSSH_EVENT_SUDO_PASSWORD:
    case TOVELSSH_EVENT_LOGIN_PASSWORD:
      request.password(request.user, result, password, password_length);
      break;
    default: {
      // Gives the helper completion a valid error pointer even on withdrawal. It lives only for
      // the duration of the call.
      TovelSSHError empty{};
      request.helper_binary(request.user, result, binary, error != nullptr ? error : &empty);
      break;
    }
  }
}

void complete_withdrawn(const TovelSSHRequest& request) {
  complete(request, TOVELSSH_REQUEST_WITHDRAWN, nullptr, 0, nullptr, nullptr);
}

// Posts the request's event, or completes it at once as withdrawn when it
// cannot be registered. The event node arrives with its texts stored.
void register_request(TovelSSHSessionPool* pool, TovelSSHEventNode* node,
                      const TovelSSHRequest& shape) {
  // The request list and its counter have no lock of their own; running on this queue is what
  // serialises access to them.
  tovelsshpriv_queue_assert(pool->queue);
  TovelSSHRequest* request = nullptr;
  // The closing test keeps new questions out of a pool that is shutting down. A NULL node, meaning
  // the event or its texts could not be allocated, ends in the same withdrawn path.
  if (node != nullptr && !pool->closing.load()) request = new (std::nothrow) TovelSSHRequest(shape);
  if (request == nullptr) {
    tovelsshpriv_event_discard(node);
    // Runs before the request function returns, so callers must be ready for their completion to
    // be called from inside the request.
    complete_withdrawn(shape);
    return;
  }
  // Newest first: the record goes to the head of the list.
  request->id = ++pool->request_counter;
  request->next = pool->requests;
  pool->requests = request;
  // Both copies of the id must be in place before the append, because a queued event can be polled
  // at once. This one lets a withdrawal find the event without looking into its payload; the one
  // below is what the application sends back.
  node->request_id = request->id;
  switch (shape.kind) {
    case TOVELSSH_EVENT_HOST_KEY:
      node->event.data.host_key.request_id = request->id;
      break;
    case TOVELSSH_EVENT_SUDO_PASSWORD:
      node->event.data.sudo_password.request_id = request->id;
      break;
    case TOVELSSH_EVENT_LOGIN_PASSWORD:
      node->event.data.login_password.request_id = request->id;
      break;
    default:
      node->event.data.helper_binary.request_id = request->id;
      break;
  }
  tovelsshpriv_event_append(node);
}

// The first SSH string of a public-key blob: its type name.
void key_type(const uint8_t* key, size_t length, const uint8_t** type, size_t* type_length) {
  *type = nullptr;
  *type_length = 0;
  // Too short for the length prefix: the type stays NULL with length 0.
  if (key == nullptr || length < 4) return;
  // Big-endian length. The bytes 0, 0, 0, 11 give 11, the length of "ssh-ed25519".
  uint32_t prefix = (static_cast<uint32_t>(key[0]) << 24) | (static_cast<uint32_t>(key[1]) << 16) |
                    (static_cast<uint32_t>(key[2]) << 8) | key[3];
  // Subtracting from length cannot wrap after the test above, while adding 4 to an arbitrary
  // prefix might. With length 10 a prefix of 6 just fits and 7 is refused.
  if (prefix > length - 4) return;
  *type = key + 4;
  *type_length = prefix;
}

// Matches an answer to its request by id and then by kind, on the control queue. An answer that
// arrives after a withdrawal or a second answer finds no record and is dropped.
void deliver_answer(void* context) {
  auto* answer = static_cast<Answer*>(context);
  TovelSSHSessionPool* pool = answer->pool;
  tovelsshpriv_queue_assert(pool->queue);
  // Walks the links rather than the records, so the head is unlinked like any other entry.
  TovelSSHRequest** link = &pool->requests;
  while (*link != nullptr && (*link)->id != answer->id) link = &(*link)->next;
  TovelSSHRequest* request = *link;
  // A password answers either password question.
  const bool password_answer = answer->kind == TOVELSSH_EVENT_SUDO_PASSWORD && request != nullptr &&
                               request->kind == TOVELSSH_EVENT_LOGIN_PASSWORD;
  // Unlinked before the completion runs, so a completion that registers or withdraws requests does
  // not meet this one again.
  if (request != nullptr && (request->kind == answer->kind || password_answer)) {
    *link = request->next;
    int32_t result = answer->present ? TOVELSSH_REQUEST_ANSWERED : TOVELSSH_REQUEST_DECLINED;
    // The password and the binary now belong to the completion.
    complete(*request, result, answer->password, answer->password_length, answer->binary,
             &answer->error);
    // Only after complete(), which still reads the record.
    delete request;
  } else {
    // Unknown, withdrawn, or an answer of another kind (which leaves the
    // request waiting): nothing is delivered and secrets are wiped.
    tovelsshpriv_packaged_binary_release(answer->binary);
    tovelsshpriv_wipe_free(answer->password, answer->password_length + 1);
  }
  // The error texts end here, so a completion must copy whatever it wants to keep of them.
  std::free(answer->error_storage);
  delete answer;
}

// Gives the answer away: deliver_answer may already have deleted it when this returns, so callers
// must not touch it afterwards.
void send_answer(Answer* answer) {
  tovelsshpriv_queue_async(answer->pool->queue, answer, deliver_answer);
}

}  // namespace

void tovelsshpriv_session_pool_request_host_key(TovelSSHSessionPool* pool, const uint8_t* key,
                                                size_t key_length, const char* fingerprint,
                                                size_t fingerprint_length,
                                                TovelSSHHostKeyCompletion completion,
                                                void* user) {
  TovelSSHRequest shape;
  shape.kind = TOVELSSH_EVENT_HOST_KEY;
  shape.host_key = completion;
  shape.user = user;
  TovelSSHEventNode* node = tovelsshpriv_event_new(pool, TOVELSSH_EVENT_HOST_KEY, 0);
  if (node != nullptr) {
    const uint8_t* type;
    size_t type_length;
    key_type(key, key_length, &type, &type_length);
    // The order here fixes the indices into stored below. The type points into the key blob but
    // gets its own NUL-terminated copy.
    TovelSSHEventText texts[3] = {{key, key_length}, {type, type_length},
                                  {fingerprint, fingerprint_length}};
    char* stored[3];
    if (tovelsshpriv_event_store_texts(node, texts, 3, stored)) {
      TovelSSHHostKeyRequest& payload = node->event.data.host_key;
      payload.key = reinterpret_cast<const uint8_t*>(stored[0]);
      // A missing key is reported with length 0, whatever length the caller passed.
      payload.key_length = key != nullptr ? key_length : 0;
      payload.key_type = stored[1];
      payload.key_type_length = type_length;
      payload.fingerprint = stored[2];
      payload.fingerprint_length = fingerprint != nullptr ? fingerprint_length : 0;
    } else {
      tovelsshpriv_event_discard(node);
      // With no node, register_request completes the request as withdrawn instead of posting a
      // question with missing texts.
      node = nullptr;
    }
  }
  register_request(pool, node, shape);
}

// Takes two contexts: context stays in the request record and selects it for withdrawal, while
// event_context goes into the event for the application.
void tovelsshpriv_session_pool_request_sudo_password(
    TovelSSHSessionPool* pool, void* context, void* event_context, const uint8_t* text,
    size_t length, int32_t attempt, const TovelSSHError* previous_error,
    TovelSSHPasswordCompletion completion, void* user) {
  TovelSSHRequest shape;
  shape.kind = TOVELSSH_EVENT_SUDO_PASSWORD;
  shape.context = context;
  shape.password = completion;
  shape.user = user;
  TovelSSHEventNode* node = tovelsshpriv_event_new(pool, TOVELSSH_EVENT_SUDO_PASSWORD, 0);
  if (node != nullptr) {
    // A missing previous error becomes an all-zero one, so the code below needs no separate case
    // for it.
    TovelSSHError previous = previous_error != nullptr ? *previous_error : TovelSSHError{};
    TovelSSHEventText texts[3] = {
        {text, length},
        {previous.message, previous.message != nullptr ? previous.message_length : 0},
        {previous.detail, previous.detail != nullptr ? previous.detail_length : 0}};
    char* stored[3];
    if (tovelsshpriv_event_store_texts(node, texts, 3, stored)) {
      TovelSSHSudoPasswordRequest& payload = node->event.data.sudo_password;
      payload.context = event_context;
      payload.text = reinterpret_cast<const uint8_t*>(stored[0]);
      payload.text_length = text != nullptr ? length : 0;
      payload.attempt = attempt;
      // Copies the domain and codes along with the caller's text pointers; the lines below replace
      // those pointers with the event's own copies, which outlive this call.
      payload.previous_error = previous;
      payload.previous_error.message = stored[1];
      payload.previous_error.message_length = texts[1].length;
      payload.previous_error.detail = stored[2];
      payload.previous_error.detail_length = texts[2].length;
    } else {
      tovelsshpriv_event_discard(node);
      node = nullptr;
    }
  }
  register_request(pool, node, shape);
}

// Has no texts to store, so the new event goes straight to registration, which also handles a NULL
// one.
void tovelsshpriv_session_pool_request_login_password(TovelSSHSessionPool* pool,
                                                      TovelSSHPasswordCompletion completion, void* user) {
  TovelSSHRequest shape;
  shape.kind = TOVELSSH_EVENT_LOGIN_PASSWORD;
  shape.password = completion;
  shape.user = user;
  register_request(pool, tovelsshpriv_event_new(pool, TOVELSSH_EVENT_LOGIN_PASSWORD, 0), shape);
}

void tovelsshpriv_session_pool_request_helper_binary(TovelSSHSessionPool* pool,
                                                     const char* platform, size_t length,
                                                     TovelSSHHelperBinaryCompletion completion,
                                                     void* user) {
  TovelSSHRequest shape;
  shape.kind = TOVELSSH_EVENT_HELPER_BINARY;
  shape.helper_binary = completion;
  shape.user = user;
  TovelSSHEventNode* node = tovelsshpriv_event_new(pool, TOVELSSH_EVENT_HELPER_BINARY, 0);
  if (node != nullptr) {
    TovelSSHEventText texts[1] = {{platform, length}};
    char* stored[1];
    if (tovelsshpriv_event_store_texts(node, texts, 1, stored)) {
      node->event.data.helper_binary.platform = stored[0];
      node->event.data.helper_binary.platform_length = platform != nullptr ? length : 0;
    } else {
      tovelsshpriv_event_discard(node);
      node = nullptr;
    }
  }
  register_request(pool, node, shape);
}

void tovelsshpriv_session_pool_withdraw_requests(TovelSSHSessionPool* pool, void* context) {
  tovelsshpriv_queue_assert(pool->queue);
  // Unlink first: a completion may register new requests.
  TovelSSHRequest* withdrawn = nullptr;
  TovelSSHRequest** link = &pool->requests;
  while (*link != nullptr) {
    TovelSSHRequest* request = *link;
    // NULL selects every request; any other value can match only sudo password requests, the one
    // kind that records a context.
    if (context == nullptr || request->context == context) {
      *link = request->next;
      request->next = withdrawn;
      // Prepending reverses the order: a pool list of 3, 2, 1 becomes 1, 2, 3.
      withdrawn = request;
    } else {
      link = &request->next;
    }
  }
  // The list is now oldest first again.
  while (withdrawn != nullptr) {
    TovelSSHRequest* request = withdrawn;
    // Read before the record is deleted below. The chain is local, so requests that a completion
    // registers are not withdrawn by this loop.
    withdrawn = request->next;
    // An unpolled question disappears silently; one the application has
    // seen is taken back with an event of its own.
    if (!tovelsshpriv_event_remove_pending_request(pool->events, pool, request->id)) {
      TovelSSHEventNode* node = tovelsshpriv_event_new(pool, TOVELSSH_EVENT_REQUEST_WITHDRAWN, 0);
      if (node != nullptr) {
        node->event.data.withdrawn.request_id = request->id;
        tovelsshpriv_event_append(node);
      }
    }
    // Runs whether or not the notice above could be allocated.
    complete_withdrawn(*request);
    delete request;
  }
}

// Deletes the records without running their completions, so whatever their user pointers refer to
// is not told.
void tovelsshpriv_session_pool_free_requests(TovelSSHSessionPool* pool) {
  while (pool->requests != nullptr) {
    TovelSSHRequest* request = pool->requests;
    pool->requests = request->next;
    delete request;
  }
}

void tovelssh_answer_host_key(TovelSSHSessionPool* pool, uint64_t request_id, bool trust) {
  if (pool == nullptr) return;
  auto* answer = new (std::nothrow) Answer;
  if (answer == nullptr) return;
  answer->pool = pool;
  answer->id = request_id;
  answer->kind = TOVELSSH_EVENT_HOST_KEY;
  // A refusal reaches the completion as TOVELSSH_REQUEST_DECLINED.
  answer->present = trust;
  send_answer(answer);
}

void tovelssh_answer_password(TovelSSHSessionPool* pool, uint64_t request_id,
                              const uint8_t* password, size_t length) {
  if (pool == nullptr) return;
  // SIZE_MAX would make length + 1 wrap to 0 in the allocation. NULL with a length is no usable
  // password and counts as declined, whereas NULL with length 0 is an empty password and is
  // delivered as an answer.
  if (length == SIZE_MAX || (password == nullptr && length != 0)) {
    tovelssh_decline_password(pool, request_id);
    return;
  }
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return;
  // memcpy must not be given a NULL source, even for 0 bytes.
  if (length != 0) std::memcpy(copy, password, length);
  copy[length] = '\0';
  auto* answer = new (std::nothrow) Answer;
  if (answer == nullptr) {
    // The copy already holds the password, so it is wiped and not merely freed.
    tovelsshpriv_wipe_free(copy, length + 1);
    return;
  }
  answer->pool = pool;
  answer->id = request_id;
  // Used for login questions too; deliver_answer accepts it for both kinds.
  answer->kind = TOVELSSH_EVENT_SUDO_PASSWORD;
  answer->present = true;
  answer->password = copy;
  answer->password_length = length;
  send_answer(answer);
}

void tovelssh_decline_password(TovelSSHSessionPool* pool, uint64_t request_id) {
  if (pool == nullptr) return;
  auto* answer = new (std::nothrow) Answer;
  if (answer == nullptr) return;
  answer->pool = pool;
  answer->id = request_id;
  answer->kind = TOVELSSH_EVENT_SUDO_PASSWORD;
  send_answer(answer);
}

void tovelssh_provide_helper_binary(TovelSSHSessionPool* pool, uint64_t request_id, int file,
                                    uint64_t offset, uint64_t length) {
  TovelSSHError error{};
  void* storage = nullptr;
  // Maps on the caller's thread, before the pool is looked at, so each later exit has to release
  // the binary and the error storage.
  TovelSSHPackagedBinary* binary =
      tovelsshpriv_packaged_binary_map(file, offset, length, &error, &storage);
  Answer* answer = pool != nullptr ? new (std::nothrow) Answer : nullptr;
  if (answer == nullptr) {
    tovelsshpriv_packaged_binary_release(binary);
    std::free(storage);
    return;
  }
  answer->pool = pool;
  answer->id = request_id;
  answer->kind = TOVELSSH_EVENT_HELPER_BINARY;
  // A failed mapping becomes a declined answer that carries the mapping's error.
  answer->present = binary != nullptr;
  answer->binary = binary;
  answer->error = error;
  answer->error_storage = storage;
  send_answer(answer);
}

void tovelssh_fail_helper_binary(TovelSSHSessionPool* pool, uint64_t request_id,
                                 const TovelSSHError* error) {
  if (pool == nullptr) return;
  auto* answer = new (std::nothrow) Answer;
  if (answer == nullptr) return;
  TovelSSHError given{};
  // An absent or empty error is replaced, so the waiting completion gets a reason along with the
  // refusal.
  if (error == nullptr || error->domain == TOVELSSH_ERROR_DOMAIN_NONE) {
    given.domain = TOVELSSH_ERROR_DOMAIN_APPLICATION;
    given.code = 1;
    given.message = kNoHelperBinary;
    given.message_length = sizeof kNoHelperBinary - 1;
  } else {
    given = *error;
  }
  // A deep copy, because the answer is delivered later and the caller's texts need not last that
  // long.
  tovelsshpriv_error_copy(&answer->error, &given, &answer->error_storage);
  answer->pool = pool;
  answer->id = request_id;
  answer->kind = TOVELSSH_EVENT_HELPER_BINARY;
  send_answer(answer);
}
