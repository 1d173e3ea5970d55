// User authentication (RFC 4252, RFC 4256 for keyboard-interactive, RFC 8308
// for the server's signature algorithms) as a chain of small steps on the
// reactor queue, with the trust decision on the pool's control queue and the
// blocking key work on the blocking pool. Exactly one completion runs, on the
// reactor queue, after the last step that was away has come back.
#include "userauth.h"

#include "operations.h"
#include "reactor.h"
#include "runtime/event.h"
#include "runtime/log.h"
#include "tovelssh/step_times.h"
#include "runtime/pool_record.hpp"
#include "tovelssh/ssh_errors.h"
#include "transport/transport.h"
#include "transport/wire_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint8_t MSG_USERAUTH_REQUEST = 50;
constexpr uint8_t MSG_USERAUTH_FAILURE = 51;
constexpr uint8_t MSG_USERAUTH_SUCCESS = 52;
constexpr uint8_t MSG_USERAUTH_BANNER = 53;
constexpr uint8_t MSG_USERAUTH_60 = 60; // PK_OK, INFO_REQUEST or PASSWD_CHANGEREQ by method
constexpr uint8_t MSG_USERAUTH_INFO_RESPONSE = 61;
constexpr uint32_t PROMPTS_MAX = 8684;

constexpr char AUTH_FAILED[] = "SSH authentication failed.";
constexpr char AUTH_TIMED_OUT[] = "Timed out authenticating with the SSH server.";
constexpr char NO_HOST_KEY[] = "The SSH server did not provide a host key.";
constexpr char NOT_TRUSTED[] = "The server's SSH host key was not trusted.";
constexpr char KEY_LOCKED[] = "Could not unlock the private key. Check its passphrase.";
constexpr char NO_SIGNATURE_ALGORITHM[] = "The SSH server accepts no signature algorithm that this key can use.";

// The agent's two steps share one follow-up, after_agent, since each of them either yields the
// next identity or ends the agent's turn. Loading and signing have their own.
enum WorkKind { WORK_AGENT_OPEN, WORK_AGENT_NEXT, WORK_LOAD, WORK_SIGN };

// One job per blocking step: start_work allocates it, and the task that brings the result back to
// the reactor queue deletes it.
struct Work {
    TovelSSHUserAuth *auth;
    WorkKind kind;
};

// The operation is a slot inside the reactor's own record of operations. It is not freed here;
// each start overwrites it.
TovelSSHUserAuth *operation(SSHReactor *r) { return &tovelsshpriv_reactor_operations(r)->auth; }

// Asked again after a read as well as before it, because a reply handled during the read can end
// the operation (stop clears engaged) or fail the reactor.
bool usable(SSHReactor *r) { return r->engaged && tovelsshpriv_reactor_is_open(r); }

// A comma-separated method list names the method; an empty list names all.
bool names(const char *list, size_t length, const char *method) {
    // A result of 0 is a hit too, hence the comparison with >= 0.
    return length == 0 || tovelsshpriv_name_list_find(list, length, method, std::strlen(method)) >= 0;
}

// The bytes are wiped because a request can carry the password. The half-sent mark goes with them,
// as it speaks of this request only.
void free_request(TovelSSHUserAuth *auth) {
    tovelsshpriv_wipe_free(auth->request, auth->request_length);
    auth->request = nullptr;
    auth->request_length = 0;
    auth->output_pending = false;
}

void free_signed_data(TovelSSHUserAuth *auth) {
    tovelsshpriv_wipe_free(auth->signed_data, auth->signed_data_length);
    auth->signed_data = nullptr;
    auth->signed_data_length = 0;
    // The offset points into the buffer just freed, so it may not outlive it.
    auth->request_offset = 0;
}

// The signature is released through the key's session, so this must run before the key is cleared,
// as completion_task does.
void free_signature(TovelSSHUserAuth *auth) {
    if (auth->signature)
        tovelsshpriv_session_release_secret(auth->key.ssh, auth->signature, auth->signature_length);
    auth->signature = nullptr;
    auth->signature_length = 0;
}

// Frees what the operation held and reports its result. It is queued only when neither the worker
// nor the control queue can still touch these buffers.
void completion_task(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    TovelSSHUserAuth *auth = operation(r);
    r->phase = 0;
    free_request(auth);
    std::free(auth->host_key);
    auth->host_key = nullptr;
    free_signed_data(auth);
    std::free(auth->algorithm);
    auth->algorithm = nullptr;
    free_signature(auth);
    tovelsshpriv_auth_key_clear(&auth->key);
    // The message and detail of the error can point into refusal_text and worker_error_text, so
    // those two are freed only after the callback returns. A receiver that wants to keep the text
    // must copy it during the call.
    TovelSSHError error = auth->error;
    auth->completion(auth->user_data, &error);
    std::free(auth->worker_error_text);
    auth->worker_error_text = nullptr;
    std::free(auth->refusal_text);
    auth->refusal_text = nullptr;
    tovelsshpriv_wipe_free(auth->login_password, auth->login_password_length);
    auth->login_password = nullptr;
    auth->login_password_length = 0;
    auth->agent_keys_offered = 0;
    auth->key_fingerprint_length = 0;
    auth->error = TovelSSHError{};
}

// The completion goes out once nothing that was away can come back.
void maybe_complete(TovelSSHUserAuth *auth) {
    // When the operation is aborted during a signature, for example, finished is set while
    // worker_busy still holds. Nothing is queued then; the returning job clears worker_busy and
    // calls here again. completion_queued keeps a further call from queueing a second completion.
    if (!auth->finished || auth->worker_busy || auth->verifying || auth->completion_queued)
        return;
    auth->completion_queued = true;
    tovelsshpriv_queue_async(auth->reactor->queue, auth->reactor, completion_task);
}

// Ends the operation without freeing its buffers: the worker may still be reading the signed data,
// or the control queue the host key. They wait for completion_task. With engaged cleared, events
// that still arrive are ignored.
void stop(TovelSSHUserAuth *auth) {
    SSHReactor *r = auth->reactor;
    auth->finished = true;
    tovelsshpriv_source_dispose(auth->timer);
    auth->timer = nullptr;
    tovelsshpriv_reactor_set_readable(r, false);
    tovelsshpriv_reactor_set_writable(r, false);
    r->engaged = false;
}

// The key library's text explains a failure of the last blocking step.
void add_worker_text(TovelSSHUserAuth *auth, int32_t code, bool as_message) {
    // While a job runs, it may be writing the result and the text, so neither is read then. The
    // codes must match, so that a server's refusal does not carry the text of an unrelated key
    // error.
    if (auth->worker_busy || code != auth->worker_result || !auth->worker_error_text)
        return;
    auth->error.detail = auth->worker_error_text;
    auth->error.detail_length = std::strlen(auth->worker_error_text);
    if (as_message) {
        // Message and detail then share one text, which the operation owns until the completion
        // has run.
        auth->error.message = auth->error.detail;
        auth->error.message_length = auth->error.detail_length;
    }
}

// For failures that have a sentence of their own. code is what the caller of the engine sees,
// ssh_code the library's reason behind it. The first failure wins; later ones return at the
// finished check.
void fail_with(TovelSSHUserAuth *auth, int32_t code, int32_t ssh_code, const char *message) {
    if (auth->finished)
        return;
    tovelsshpriv_error_ssh(&auth->error, code, message, std::strlen(message));
    auth->error.underlying_code = ssh_code;
    add_worker_text(auth, ssh_code, false);
    stop(auth);
    maybe_complete(auth);
}

// What the server refused, with what, and what to look at on the server.
char *refusal_sentence(const TovelSSHUserAuth *auth) {
    // The name comes with a length and is printed with "%.*s", whose precision is an int. It is
    // cut at 256 bytes to bound the sentence.
    const int user_length = static_cast<int>(auth->config.user_length > 256 ? 256 : auth->config.user_length);
    const char *user = auth->config.user;
    const unsigned agents = auth->agent_keys_offered;
    char agent_part[96] = "";
    if (agents == 1)
        std::snprintf(agent_part, sizeof agent_part, "the key of your SSH agent");
    else if (agents > 1)
        std::snprintf(agent_part, sizeof agent_part, "the %u keys of your SSH agent", agents);
    char *text = nullptr;
    int n = -1;
    // A format with three gaps: the phrase about the key or keys, then the user twice. Each use
    // has to pass them in this order.
    const char check[] = "On the server, check that %s in .ssh/authorized_keys in %.*s's home folder, and that "
                         "this file and its folder can be changed by %.*s alone.";
    char advice[512];
    if (auth->config.kind == TOVELSSH_AUTH_PASSWORD) {
        n = asprintf(&text,
                     "The server refused the password for the user %.*s. Check the password, and on the server "
                     "that %.*s may sign in with a password.",
                     user_length, user, user_length, user);
    } else if (auth->key_fingerprint_length != 0) {
        // A fingerprint is set only by after_load, so here a key file was tried. After two agent
        // keys the sentence reads "The server refused the key SHA256:... for the user root (and
        // the 2 keys of your SSH agent)." and then the advice.
        std::snprintf(advice, sizeof advice, check, "its public key is", user_length, user, user_length, user);
        n = asprintf(&text, "The server refused the key %.*s for the user %.*s%s%s%s. %s",
                     static_cast<int>(auth->key_fingerprint_length), auth->key_fingerprint, user_length, user,
                     agents ? " (and " : "", agent_part, agents ? ")" : "", advice);
    } else if (agents != 0) {
        // Only agent keys were tried, and they are counted, not named, so the advice follows the
        // number: one key or one of several.
        std::snprintf(advice, sizeof advice, check, agents == 1 ? "its public key is" : "one of their public keys is",
                      user_length, user, user_length, user);
        n = asprintf(&text, "The server refused %s for the user %.*s. %s", agent_part, user_length, user, advice);
    } else {
        n = asprintf(&text,
                     "No key was offered to sign in as %.*s: your SSH agent holds none. Add your key to the agent, "
                     "or choose a key file in the server's settings.",
                     user_length, user);
    }
    // After a failed asprintf the pointer holds nothing usable, so the result counts alone. On
    // null, fail_code keeps its general sentence.
    return n < 0 ? nullptr : text;
}

// Turns a library code into the operation's error. Only a refusal by the server gets the long
// sentence, which is built here, while the record of the keys tried still exists.
void fail_code(TovelSSHUserAuth *auth, int32_t code) {
    if (auth->finished)
        return;
    const char *message = code == LIBSSH2_ERROR_TIMEOUT ? AUTH_TIMED_OUT : AUTH_FAILED;
    if (code == LIBSSH2_ERROR_AUTHENTICATION_FAILED) {
        std::free(auth->refusal_text);
        auth->refusal_text = refusal_sentence(auth);
        if (auth->refusal_text)
            message = auth->refusal_text;
    }
    tovelsshpriv_error_ssh(&auth->error, TOVELSSH_SSH_AUTHENTICATION, message, std::strlen(message));
    auth->error.underlying_code = code;
    // For an unsupported key the key library's text says more than the general sentence, so it
    // becomes the message as well as the detail.
    add_worker_text(auth, code, code == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED);
    stop(auth);
    maybe_complete(auth);
}

// Copies the error but not the text it points to, which must therefore stay valid until the
// completion has run.
void fail_error(TovelSSHUserAuth *auth, const TovelSSHError &error) {
    if (auth->finished)
        return;
    auth->error = error;
    stop(auth);
    maybe_complete(auth);
}

// The error is still the empty one from the start, and that is how the completion tells success.
void succeed(TovelSSHUserAuth *auth) {
    if (auth->finished)
        return;
    auth->reactor->session->state |= TOVELSSH_STATE_AUTHENTICATED;
    tovelsshpriv_log(0, TOVELSSH_LOG_PROGRESS, "SSH user authentication succeeded");
    tovelssh_step_mark("engine: authenticated");
    stop(auth);
    maybe_complete(auth);
}

// Sending requests.

void request_sent(TovelSSHUserAuth *auth) {
    // The wait for a reply begins only when the whole request is out. A reply that comes earlier
    // is refused as a protocol error in tovelsshpriv_userauth_receive.
    free_request(auth);
    auth->awaiting_reply = true;
}

// 0 sent, -37 partly sent (the transport holds the rest), or the transport's
// error.
int send_request(TovelSSHUserAuth *auth) {
    TovelSSHSession *s = auth->reactor->session;
    // Once partly sent, the request is in the transport's hands and may only be flushed. Sending
    // it again would put the same message on the wire twice.
    int rc = auth->output_pending ? tovelsshpriv_transport_flush(s)
                                  : tovelsshpriv_transport_send(s, auth->request, auth->request_length, nullptr, 0);
    if (rc == 0)
        request_sent(auth);
    else if (rc == LIBSSH2_ERROR_EAGAIN)
        auth->output_pending = true;
    return rc;
}

// Takes ownership of the bytes and only stores them; the write handler sends them. A request made
// during a key exchange stays here until tovelsshpriv_userauth_resume asks for the write source,
// unless tovelsshpriv_userauth_send_pending sends it first.
void set_request(TovelSSHUserAuth *auth, unsigned char *bytes, size_t length, TovelSSHAuthReply handler) {
    free_request(auth);
    auth->request = bytes;
    auth->request_length = length;
    auth->reply_handler = handler;
    auth->awaiting_reply = false;
    // During a key exchange the exchange owns writing; it hands it back.
    if (!auth->reactor->kex_active)
        tovelsshpriv_reactor_set_writable(auth->reactor, true);
}

// Writes the head that these requests share: message number, user, service and method. The writes
// are not checked one by one; finish_request looks at the writer's error at the end.
void begin_request(TovelSSHUserAuth *auth, TovelSSHWireWriter *w, const char *method) {
    tovelsshpriv_wire_writer_init(w, TOVELSSH_PAYLOAD_MAX);
    tovelsshpriv_wire_put_u8(w, MSG_USERAUTH_REQUEST);
    tovelsshpriv_wire_put_string(w, auth->config.user, auth->config.user_length);
    tovelsshpriv_wire_put_cstring(w, "ssh-connection");
    tovelsshpriv_wire_put_cstring(w, method);
}

// An error other than a failed allocation is reported as a message that outgrew the limit set when
// the writer was made.
int writer_code(const TovelSSHWireWriter *w) {
    return w->error == LIBSSH2_ERROR_ALLOC ? LIBSSH2_ERROR_ALLOC : LIBSSH2_ERROR_OUT_OF_BOUNDARY;
}

// Ends the writer's life either way: its bytes move on to set_request, or it is freed and the
// operation fails. Callers must not touch it afterwards. No error and yet no bytes counts as a
// failed allocation.
void finish_request(TovelSSHUserAuth *auth, TovelSSHWireWriter *w, TovelSSHAuthReply handler) {
    size_t length = 0;
    unsigned char *bytes = w->error ? nullptr : tovelsshpriv_wire_writer_take(w, &length);
    if (!bytes) {
        int code = w->error ? writer_code(w) : LIBSSH2_ERROR_ALLOC;
        tovelsshpriv_wire_writer_free(w);
        fail_code(auth, code);
        return;
    }
    set_request(auth, bytes, length, handler);
}

// Blocking steps.

void start_work(TovelSSHUserAuth *auth, WorkKind kind);

void reply_none(TovelSSHUserAuth *auth, uint8_t type, const unsigned char *payload, size_t length);
void reply_password(TovelSSHUserAuth *auth, uint8_t type, const unsigned char *payload, size_t length);
void reply_keyboard(TovelSSHUserAuth *auth, uint8_t type, const unsigned char *payload, size_t length);
void reply_query(TovelSSHUserAuth *auth, uint8_t type, const unsigned char *payload, size_t length);
void reply_signed(TovelSSHUserAuth *auth, uint8_t type, const unsigned char *payload, size_t length);

void send_password(TovelSSHUserAuth *auth) {
    TovelSSHWireWriter w;
    begin_request(auth, &w, "password");
    // False marks a plain sign-in; true would announce a change of password.
    tovelsshpriv_wire_put_bool(&w, false);
    tovelsshpriv_wire_put_string(&w, auth->config.password, auth->config.password_length);
    finish_request(auth, &w, reply_password);
}

void send_keyboard_interactive(TovelSSHUserAuth *auth) {
    TovelSSHWireWriter w;
    begin_request(auth, &w, "keyboard-interactive");
    tovelsshpriv_wire_put_cstring(&w, ""); // language tag
    tovelsshpriv_wire_put_cstring(&w, ""); // submethods
    finish_request(auth, &w, reply_keyboard);
}

// The failure message's method list, or false when it is malformed.
bool read_failure(const unsigned char *payload, size_t length, const char **methods, size_t *methods_length) {
    // The reader skips the message number, so length must be at least 1, which
    // tovelsshpriv_userauth_receive checks first. The list is not copied: it points into the
    // payload, has no NUL at its end and lasts only as long as the payload.
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, payload + 1, length - 1);
    const unsigned char *list;
    bool partial;
    if (tovelsshpriv_wire_get_string(&r, &list, methods_length) != 0 || tovelsshpriv_wire_get_bool(&r, &partial) != 0 ||
        tovelsshpriv_wire_remaining(&r) != 0)
        return false;
    *methods = reinterpret_cast<const char *>(list);
    return true;
}

// The "none" request serves to learn the server's methods. Should the server let the user in at
// once, the success has been handled before this handler is reached.
void reply_none(TovelSSHUserAuth *auth, uint8_t type, const unsigned char *payload, size_t length) {
    if (type != MSG_USERAUTH_FAILURE) {
        fail_code(auth, LIBSSH2_ERROR_PROTO);
        return;
    }
    // Keys do not depend on the method list. The agent is tried first, also when a key file is
    // configured.
    if (auth->config.kind != TOVELSSH_AUTH_PASSWORD) {
        start_work(auth, WORK_AGENT_OPEN);
        return;
    }
    const char *methods = nullptr;
    size_t methods_length = 0;
    // The result needs no check, as the same payload was parsed once before the handler was
    // called.
    read_failure(payload, length, &methods, &methods_length);
    // Kept for reply_password, which falls back on this method. With
    // "publickey,keyboard-interactive" the password request is skipped and the prompts come first.
    auth->keyboard_interactive_offered = names(methods, methods_length, "keyboard-interactive");
    if (names(methods, methods_length, "password"))
        send_password(auth);
    else if (auth->keyboard_interactive_offered)
        send_keyboard_interactive(auth);
    else
        fail_code(auth, LIBSSH2_ERROR_AUTHENTICATION_FAILED);
}

// A refused password is tried a second time through keyboard-interactive if the server had listed
// it, because some servers take passwords only there. Message 60 here is the request to change the
// password, so it is reported as expired.
void reply_password(TovelSSHUserAuth *auth, uint8_t type, const unsigned char *, size_t) {
    if (type == MSG_USERAUTH_FAILURE) {
        if (auth->keyboard_interactive_offered)
            send_keyboard_interactive(auth);
        else
            fail_code(auth, LIBSSH2_ERROR_AUTHENTICATION_FAILED);
    } else if (type == MSG_USERAUTH_60) {
        fail_code(auth, LIBSSH2_ERROR_PASSWORD_EXPIRED);
    } else {
        fail_code(auth, LIBSSH2_ERROR_PROTO);
    }
}

// The answer names this same handler again, since a server may send several rounds of prompts,
// even one with no prompts at all, before it decides.
void reply_keyboard(TovelSSHUserAuth *auth, uint8_t type, const unsigned char *payload, size_t length) {
    if (type == MSG_USERAUTH_FAILURE) {
        fail_code(auth, LIBSSH2_ERROR_AUTHENTICATION_FAILED);
        return;
    }
    if (type != MSG_USERAUTH_60) {
        fail_code(auth, LIBSSH2_ERROR_PROTO);
        return;
    }
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, payload + 1, length - 1);
    const unsigned char *text;
    size_t text_length;
    uint32_t count = 0;
    // Each prompt takes at least 5 bytes, 4 for its length and 1 for the echo flag. With 14 bytes
    // left no more than 2 prompts are possible, so a count of 3 is refused before anything is
    // allocated for it.
    if (tovelsshpriv_wire_get_string(&r, &text, &text_length) != 0 || // name
        tovelsshpriv_wire_get_string(&r, &text, &text_length) != 0 || // instruction
        tovelsshpriv_wire_get_string(&r, &text, &text_length) != 0 || // language tag
        tovelsshpriv_wire_get_u32(&r, &count) != 0 || count > tovelsshpriv_wire_remaining(&r) / 5) {
        fail_code(auth, LIBSSH2_ERROR_PROTO);
        return;
    }
    // A second limit, independent of the message's size, on how many prompts are answered.
    if (count > PROMPTS_MAX) {
        fail_code(auth, LIBSSH2_ERROR_OUT_OF_BOUNDARY);
        return;
    }
    std::vector<bool> echo;
    try {
        // Reserving everything here puts the one possible exception inside the try block; the
        // push_back calls below stay within the capacity.
        echo.reserve(count);
    } catch (...) {
        fail_code(auth, LIBSSH2_ERROR_ALLOC);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        bool flag = false;
        if (tovelsshpriv_wire_get_string(&r, &text, &text_length) != 0 || tovelsshpriv_wire_get_bool(&r, &flag) != 0) {
            fail_code(auth, LIBSSH2_ERROR_PROTO);
            return;
        }
        echo.push_back(flag);
    }
    // The whole message is checked before an answer is composed, so a malformed request never gets
    // the password.
    if (tovelsshpriv_wire_remaining(&r) != 0) {
        fail_code(auth, LIBSSH2_ERROR_PROTO);
        return;
    }
    // The password answers hidden prompts, and a lone prompt whatever its echo.
    TovelSSHWireWriter w;
    tovelsshpriv_wire_writer_init(&w, TOVELSSH_PAYLOAD_MAX);
    tovelsshpriv_wire_put_u8(&w, MSG_USERAUTH_INFO_RESPONSE);
    tovelsshpriv_wire_put_u32(&w, count);
    for (uint32_t i = 0; i < count; ++i) {
        // With echo flags {true, false} the answers are an empty string and then the password;
        // with a single {true} the password goes to that prompt.
        if (!echo[i] || count == 1)
            tovelsshpriv_wire_put_string(&w, auth->config.password, auth->config.password_length);
        else
            tovelsshpriv_wire_put_cstring(&w, "");
    }
    finish_request(auth, &w, reply_keyboard);
}

// The plain algorithm was the last resort for the previous identity only; the next one starts with
// the regular choice again.
void next_identity(TovelSSHUserAuth *auth) {
    auth->plain_algorithm = false;
    start_work(auth, WORK_AGENT_NEXT);
}

// Offers the key without a signature, so that no signing is spent on a key the server would
// refuse. It is reached with a new agent identity, with the loaded key file, and from after_sign
// for a second try under the plain type.
void query(TovelSSHUserAuth *auth) {
    if (auth->key.public_key_length > TOVELSSH_PAYLOAD_MAX) {
        fail_code(auth, LIBSSH2_ERROR_OUT_OF_BOUNDARY);
        return;
    }
    std::free(auth->algorithm);
    auth->algorithm = nullptr;
    int rc = tovelsshpriv_auth_key_algorithm(auth->reactor->session, auth->key.public_key,
                                             auth->key.public_key_length, auth->plain_algorithm, &auth->algorithm,
                                             &auth->algorithm_length);
    // No common algorithm only rules out this key. The agent may hold others, but a key file is
    // the last one, so there the operation ends.
    if (rc == LIBSSH2_ERROR_METHOD_NONE) {
        if (auth->key.agent)
            next_identity(auth);
        else
            fail_with(auth, TOVELSSH_SSH_AUTHENTICATION, rc, NO_SIGNATURE_ALGORITHM);
        return;
    }
    if (rc != 0) {
        fail_code(auth, rc);
        return;
    }
    TovelSSHWireWriter w;
    begin_request(auth, &w, "publickey");
    tovelsshpriv_wire_put_bool(&w, false);
    tovelsshpriv_wire_put_string(&w, auth->algorithm, auth->algorithm_length);
    tovelsshpriv_wire_put_string(&w, auth->key.public_key, auth->key.public_key_length);
    finish_request(auth, &w, reply_query);
}

void reply_query(TovelSSHUserAuth *auth, uint8_t type, const unsigned char *payload, size_t length) {
    if (type == MSG_USERAUTH_FAILURE) {
        if (auth->key.agent)
            next_identity(auth);
        else
            fail_code(auth, LIBSSH2_ERROR_AUTHENTICATION_FAILED);
        return;
    }
    if (type != MSG_USERAUTH_60) {
        fail_code(auth, LIBSSH2_ERROR_PROTO);
        return;
    }
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, payload + 1, length - 1);
    const unsigned char *algorithm, *blob;
    size_t algorithm_length, blob_length;
    // The server must repeat exactly the algorithm and key that were offered. Lengths are compared
    // before the bytes, so memcmp stays within both buffers.
    if (tovelsshpriv_wire_get_string(&r, &algorithm, &algorithm_length) != 0 ||
        tovelsshpriv_wire_get_string(&r, &blob, &blob_length) != 0 || tovelsshpriv_wire_remaining(&r) != 0 ||
        algorithm_length != auth->algorithm_length ||
        std::memcmp(algorithm, auth->algorithm, algorithm_length) != 0 ||
        blob_length != auth->key.public_key_length || std::memcmp(blob, auth->key.public_key, blob_length) != 0) {
        fail_code(auth, LIBSSH2_ERROR_PROTO);
        return;
    }
    // The data to sign is the session identifier followed by the request;
    // the request is kept only inside it.
    const TovelSSHSession *s = auth->reactor->session;
    TovelSSHWireWriter w;
    // The limit has room for the length-prefixed session identifier and one full payload. The
    // request's own share is measured further down.
    tovelsshpriv_wire_writer_init(&w, 4 + s->session_id_length + TOVELSSH_PAYLOAD_MAX);
    tovelsshpriv_wire_put_string(&w, s->session_id, s->session_id_length);
    // Where the request begins: with a session identifier of 32 bytes, at 4 + 32 = 36.
    const size_t offset = w.length;
    // The server rebuilds these fields to verify the signature, so their order and content must
    // match what is sent later. That is why after_sign sends these very bytes and does not write
    // them anew.
    tovelsshpriv_wire_put_u8(&w, MSG_USERAUTH_REQUEST);
    tovelsshpriv_wire_put_string(&w, auth->config.user, auth->config.user_length);
    tovelsshpriv_wire_put_cstring(&w, "ssh-connection");
    tovelsshpriv_wire_put_cstring(&w, "publickey");
    tovelsshpriv_wire_put_bool(&w, true);
    tovelsshpriv_wire_put_string(&w, auth->algorithm, auth->algorithm_length);
    tovelsshpriv_wire_put_string(&w, auth->key.public_key, auth->key.public_key_length);
    size_t data_length = 0;
    unsigned char *data = w.error ? nullptr : tovelsshpriv_wire_writer_take(&w, &data_length);
    if (!data) {
        int code = w.error ? writer_code(&w) : LIBSSH2_ERROR_ALLOC;
        tovelsshpriv_wire_writer_free(&w);
        fail_code(auth, code);
        return;
    }
    // The writer's limit covers identifier and request together, so a short identifier could leave
    // the request above the payload size. The request is therefore measured alone.
    if (data_length - offset > TOVELSSH_PAYLOAD_MAX) {
        tovelsshpriv_wipe_free(data, data_length);
        fail_code(auth, LIBSSH2_ERROR_OUT_OF_BOUNDARY);
        return;
    }
    // The job reads this buffer on another thread, so it has to stay in place until after_sign.
    free_signed_data(auth);
    auth->signed_data = data;
    auth->signed_data_length = data_length;
    auth->request_offset = offset;
    start_work(auth, WORK_SIGN);
}

// The server may still refuse after it has accepted the offer. The agent's next key gets its turn
// then, while for a key file this is the end.
void reply_signed(TovelSSHUserAuth *auth, uint8_t type, const unsigned char *, size_t) {
    if (type == MSG_USERAUTH_FAILURE && auth->key.agent)
        next_identity(auth);
    else
        fail_code(auth, type == MSG_USERAUTH_FAILURE ? LIBSSH2_ERROR_AUTHENTICATION_FAILED : LIBSSH2_ERROR_PROTO);
}

// Any failure of the agent ends its turn, whether there is no agent or no further identity. A
// configured key file comes next; without one, the agent's code is the result.
void after_agent(TovelSSHUserAuth *auth, int rc) {
    if (rc == 0) {
        auth->agent_keys_offered += 1;
        query(auth);
    } else if (auth->config.kind == TOVELSSH_AUTH_KEY) {
        // No agent, or none of its identities: the key file.
        start_work(auth, WORK_LOAD);
    } else {
        fail_code(auth, rc);
    }
}

void after_load(TovelSSHUserAuth *auth, int rc) {
    if (rc == 0) {
        // Only a key file gets a fingerprint here. refusal_sentence takes its presence as the sign
        // that the file was tried and names the key by it.
        auth->key_fingerprint_length = tovelsshpriv_host_key_fingerprint(auth->key.public_key,
                                                                         auth->key.public_key_length,
                                                                         auth->key_fingerprint);
        query(auth);
    } else if (rc == LIBSSH2_ERROR_KEYFILE_AUTH_FAILED || rc == LIBSSH2_ERROR_DECRYPT) {
        fail_with(auth, TOVELSSH_SSH_PRIVATE_KEY, rc, KEY_LOCKED);
    } else {
        fail_code(auth, rc);
    }
}

void after_sign(TovelSSHUserAuth *auth, int rc) {
    if (rc != 0) {
        // These belong to the failed attempt. If the key is offered again, reply_query builds new
        // data, because the algorithm's name is part of what is signed.
        free_signed_data(auth);
        free_signature(auth);
        // If a signer cannot do rsa-sha2-512, for example, the RSA key is offered once more as
        // ssh-rsa. The flag allows this once per identity; a second failure falls through to the
        // cases below, so there is no endless round.
        if (rc == LIBSSH2_ERROR_ALGO_UNSUPPORTED && !auth->plain_algorithm) {
            // Asked again under the key's own type.
            auth->plain_algorithm = true;
            query(auth);
        } else if (auth->key.agent) {
            next_identity(auth);
        } else if (rc == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED) {
            fail_code(auth, rc);
        } else if (rc == LIBSSH2_ERROR_METHOD_NONE) {
            // The server took a key type that nothing here signs under (an
            // RSA key offered as plain ssh-rsa): not a passphrase problem.
            fail_with(auth, TOVELSSH_SSH_AUTHENTICATION, rc, NO_SIGNATURE_ALGORITHM);
        } else {
            fail_with(auth, TOVELSSH_SSH_PRIVATE_KEY, rc, KEY_LOCKED);
        }
        return;
    }
    size_t base_length = 0;
    const char *base = tovelsshpriv_signature_algorithm_base(auth->algorithm, &base_length);
    TovelSSHWireWriter blob;
    tovelsshpriv_wire_writer_init(&blob, TOVELSSH_PAYLOAD_MAX);
    if (auth->algorithm_length >= 3 && std::memcmp(auth->algorithm, "sk-", 3) == 0) {
        // For security keys the signature bytes go in as they are, without an algorithm name and a
        // length in front.
        tovelsshpriv_wire_put_bytes(&blob, auth->signature, auth->signature_length);
    } else {
        tovelsshpriv_wire_put_string(&blob, base, base_length);
        tovelsshpriv_wire_put_string(&blob, auth->signature, auth->signature_length);
    }
    TovelSSHWireWriter w;
    tovelsshpriv_wire_writer_init(&w, TOVELSSH_PAYLOAD_MAX);
    // Everything after the session identifier is copied from the signed data, so the request
    // matches the signature byte for byte. The signature follows as one string.
    tovelsshpriv_wire_put_bytes(&w, auth->signed_data + auth->request_offset,
                                auth->signed_data_length - auth->request_offset);
    // The blob's error moves to the request's writer, so finish_request stays the one place that
    // reports it.
    if (blob.error)
        w.error = blob.error;
    else
        tovelsshpriv_wire_put_string(&w, blob.data, blob.length);
    tovelsshpriv_wire_writer_free(&blob);
    // Both were copied into the request above, so they can go before it is sent.
    free_signature(auth);
    free_signed_data(auth);
    finish_request(auth, &w, reply_signed);
}

// Runs on a thread of the blocking pool and uses the key and the result fields without a lock.
// That works because worker_busy keeps the reactor queue away from them until the task queued
// below has run.
void work(void *context) {
    auto *job = static_cast<Work *>(context);
    TovelSSHUserAuth *auth = job->auth;
    TovelSSHAuthKey *key = &auth->key;
    // Clears the old error so that a text found afterwards belongs to this step. Before the first
    // agent step there may be no key session yet.
    if (key->ssh)
        tovelsshpriv_session_clear_error(key->ssh);
    int rc = 0;
    switch (job->kind) {
    case WORK_AGENT_OPEN:
        rc = tovelsshpriv_auth_key_agent_open(key, auth->config.agent_path, auth->config.agent_path_length);
        break;
    case WORK_AGENT_NEXT:
        rc = tovelsshpriv_auth_key_agent_next(key);
        break;
    case WORK_LOAD:
        rc = tovelsshpriv_auth_key_load(key, &auth->config);
        break;
    case WORK_SIGN:
        rc = tovelsshpriv_auth_key_sign(key, auth->algorithm, auth->signed_data, auth->signed_data_length,
                                        &auth->signature, &auth->signature_length);
        break;
    }
    if (rc != 0 && key->ssh) {
        const char *text = nullptr;
        int last = tovelsshpriv_session_last_error(key->ssh, &text);
        // The text belongs to the key's session and may change with the next step, so the
        // operation takes a copy.
        if (text && *text)
            auth->worker_error_text = strdup(text);
        // The session's last error can be more exact than the returned code. Carrying "not
        // supported" over keeps after_load and after_sign from blaming the passphrase for a key
        // type that cannot be handled.
        if (last == LIBSSH2_ERROR_METHOD_NOT_SUPPORTED && (job->kind == WORK_LOAD || job->kind == WORK_SIGN))
            rc = LIBSSH2_ERROR_METHOD_NOT_SUPPORTED;
    }
    auth->worker_result = rc;
    // The result goes back to the reactor queue, and only there is worker_busy cleared, so the
    // next step cannot start while this function still uses the operation.
    tovelsshpriv_queue_async(auth->reactor->queue, job, [](void *done) {
        auto *finished_job = static_cast<Work *>(done);
        TovelSSHUserAuth *a = finished_job->auth;
        WorkKind kind = finished_job->kind;
        delete finished_job;
        a->worker_busy = false;
        // The operation ended while the job was away. Its result is dropped, and the completion
        // that waited for it can go out now.
        if (a->finished) {
            maybe_complete(a);
            return;
        }
        switch (kind) {
        case WORK_AGENT_OPEN:
        case WORK_AGENT_NEXT:
            after_agent(a, a->worker_result);
            break;
        case WORK_LOAD:
            after_load(a, a->worker_result);
            break;
        case WORK_SIGN:
            after_sign(a, a->worker_result);
            break;
        }
    });
}

// At most one job is out at a time. The old result and text are reset before the hand-over, and
// worker_busy is set before the job can run, so its return always finds it set.
void start_work(TovelSSHUserAuth *auth, WorkKind kind) {
    auto *job = new (std::nothrow) Work{auth, kind};
    if (!job) {
        fail_code(auth, LIBSSH2_ERROR_ALLOC);
        return;
    }
    std::free(auth->worker_error_text);
    auth->worker_error_text = nullptr;
    auth->worker_result = 0;
    auth->worker_busy = true;
    tovelsshpriv_global_async(job, work);
}

// Trust in the server's host key.

void after_trust(void *context) {
    auto *auth = static_cast<TovelSSHUserAuth *>(context);
    auth->verifying = false;
    // The operation can end while the user is still being asked; then only the completion held
    // back by verifying is left to do.
    if (auth->finished) {
        maybe_complete(auth);
        return;
    }
    std::free(auth->host_key);
    auth->host_key = nullptr;
    if (auth->trust_error.domain != TOVELSSH_ERROR_DOMAIN_NONE) {
        fail_error(auth, auth->trust_error);
        return;
    }
    // The time the user took to answer does not count.
    const uint64_t limit = auth->config.timeout_ms > 9223372036854ull ? 9223372036854ull : auth->config.timeout_ms;
    // The timer is armed here for the first time. 60000 ms become 60000000000 ns; the cap keeps
    // the product within a signed 64-bit number, as 9223372036854 ms give 9223372036854000000 ns
    // and one more millisecond would pass the maximum.
    tovelsshpriv_source_set_timer(auth->timer, tovelsshpriv_time(0, static_cast<int64_t>(limit * 1000000u)),
                                  TOVELSSH_FOREVER, 0);
    TovelSSHWireWriter w;
    begin_request(auth, &w, "none");
    finish_request(auth, &w, reply_none);
}

// Leads from the control queue back to the reactor queue. trust_error must be settled before the
// call, since after_trust decides by it alone.
void post_after_trust(TovelSSHUserAuth *auth) {
    tovelsshpriv_queue_async(auth->reactor->queue, auth, after_trust);
}

constexpr char LOGIN_CANCELLED[] = "SSH authentication cancelled.";

// A NUL-terminated copy that the operation owns, for config.password.
bool take_login_password(TovelSSHUserAuth *auth, const char *password, size_t length) {
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (!copy)
        return false;
    if (length != 0)
        std::memcpy(copy, password, length);
    copy[length] = '\0';
    // The operation works on its own copy, so the pool can replace its password on the control
    // queue while a request is being built on the reactor queue.
    auth->login_password = copy;
    auth->login_password_length = length;
    auth->config.password = copy;
    auth->config.password_length = length;
    return true;
}

// Takes over the password it is handed: the pool keeps it, or it is wiped and freed when the
// request was not answered.
void login_password_answered(void *user, int32_t result, char *password, size_t length) {
    auto *auth = static_cast<TovelSSHUserAuth *>(user);
    TovelSSHSessionPool *pool = auth->config.pool;
    if (result == TOVELSSH_REQUEST_ANSWERED && password) {
        // The pool keeps it for its later sessions (reconnects).
        tovelsshpriv_wipe_free(pool->login_password, pool->login_password_length);
        pool->login_password = password;
        pool->login_password_length = length;
        if (!take_login_password(auth, password, length))
            TOVELSSH_ERROR_SSH(&auth->trust_error, TOVELSSH_SSH_AUTHENTICATION, AUTH_FAILED);
    } else {
        if (password)
            tovelsshpriv_wipe_free(password, length);
        // A refusal by the user gets its own sentence; every other outcome is reported as a pool
        // that is closing.
        if (result == TOVELSSH_REQUEST_DECLINED)
            TOVELSSH_ERROR_SSH(&auth->trust_error, TOVELSSH_SSH_AUTHENTICATION, LOGIN_CANCELLED);
        else
            tovelsshpriv_error_closing(&auth->trust_error);
    }
    post_after_trust(auth);
}

// The host is trusted (or not). A pool that asks for its password asks now,
// and only now: no password goes out for a server not trusted yet. Control
// queue.
void trust_decided(TovelSSHUserAuth *auth) {
    TovelSSHSessionPool *pool = auth->config.pool;
    if (auth->trust_error.domain != TOVELSSH_ERROR_DOMAIN_NONE || !pool->config.password_on_request) {
        post_after_trust(auth);
        return;
    }
    // A password from an earlier session of this pool is used without a new question.
    if (pool->login_password) {
        if (!take_login_password(auth, pool->login_password, pool->login_password_length))
            TOVELSSH_ERROR_SSH(&auth->trust_error, TOVELSSH_SSH_AUTHENTICATION, AUTH_FAILED);
        post_after_trust(auth);
        return;
    }
    // The answer may take as long as the user does. Until then verifying stays set and holds the
    // completion back, so the operation is still there when the callback comes.
    tovelsshpriv_session_pool_request_login_password(pool, login_password_answered, auth);
}

void host_key_answered(void *user, int32_t result) {
    auto *auth = static_cast<TovelSSHUserAuth *>(user);
    TovelSSHSessionPool *pool = auth->config.pool;
    if (result == TOVELSSH_REQUEST_ANSWERED) {
        // Later connections of this pool (reconnects) are not asked again.
        std::memcpy(pool->host_key_pin, auth->fingerprint, auth->fingerprint_length);
        pool->host_key_pin_length = auth->fingerprint_length;
        auth->trust_error = TovelSSHError{};
    } else if (result == TOVELSSH_REQUEST_DECLINED) {
        // The macro fills in an error of the SSH domain, so the domain is changed afterwards. Code
        // 1 is then read within the host key domain.
        TOVELSSH_ERROR_SSH(&auth->trust_error, 1, NOT_TRUSTED);
        auth->trust_error.domain = TOVELSSH_ERROR_DOMAIN_HOST_KEY;
    } else {
        tovelsshpriv_error_closing(&auth->trust_error);
    }
    trust_decided(auth);
}

void compare_host_key(void *context) {
    auto *auth = static_cast<TovelSSHUserAuth *>(context);
    TovelSSHSessionPool *pool = auth->config.pool;
    tovelsshpriv_queue_assert(pool->queue);
    // An empty fingerprint means that hashing failed. It has to be refused before the comparison,
    // because a pool without a pin also has length 0, and two empty values would count as a match.
    if (auth->fingerprint_length == 0) {
        TOVELSSH_ERROR_SSH(&auth->trust_error, 1, NOT_TRUSTED);
        auth->trust_error.domain = TOVELSSH_ERROR_DOMAIN_HOST_KEY;
        post_after_trust(auth);
    } else if (pool->host_key_pin_length == auth->fingerprint_length &&
               std::memcmp(pool->host_key_pin, auth->fingerprint, auth->fingerprint_length) == 0) {
        auth->trust_error = TovelSSHError{};
        trust_decided(auth);
    } else {
        // No pin yet and a pin that differs both lead to a question; neither is accepted or
        // refused silently.
        tovelsshpriv_session_pool_request_host_key(pool, auth->host_key, auth->host_key_length, auth->fingerprint,
                                                   auth->fingerprint_length, host_key_answered, auth);
    }
}

void check_host_key(TovelSSHUserAuth *auth) {
    const TovelSSHSession *s = auth->reactor->session;
    if (!s->server_hostkey || s->server_hostkey_length == 0) {
        TovelSSHError error;
        TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_HOST_KEY, NO_HOST_KEY);
        fail_error(auth, error);
        return;
    }
    // The control queue gets a copy, because the session belongs to the reactor queue and may
    // change or go while the user is deciding.
    auth->host_key = static_cast<unsigned char *>(std::malloc(s->server_hostkey_length));
    if (!auth->host_key) {
        fail_code(auth, LIBSSH2_ERROR_ALLOC);
        return;
    }
    std::memcpy(auth->host_key, s->server_hostkey, s->server_hostkey_length);
    auth->host_key_length = s->server_hostkey_length;
    auth->fingerprint_length = tovelsshpriv_host_key_fingerprint(auth->host_key, auth->host_key_length,
                                                                 auth->fingerprint);
    // Set before the hop to the other queue. From here until after_trust runs, no completion can
    // free the host key.
    auth->verifying = true;
    tovelsshpriv_queue_async(tovelsshpriv_session_pool_queue(auth->config.pool), auth, compare_host_key);
}

// Source handlers and the timer.

void on_writable(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    TovelSSHUserAuth *auth = operation(r);
    if (!usable(r) || !r->writable_active)
        return;
    // A socket with room signals again and again, so the source goes off first and comes back on
    // only where output is left.
    tovelsshpriv_reactor_set_writable(r, false);
    // The rest of a half-sent request goes first: another packet in the middle of it would break
    // the encrypted stream.
    if (auth->output_pending) {
        int rc = send_request(auth);
        if (rc == LIBSSH2_ERROR_EAGAIN) {
            tovelsshpriv_reactor_set_writable(r, true);
            return;
        }
        if (rc != 0) {
            tovelsshpriv_reactor_fail(r, 1, rc);
            return;
        }
    }
    if (!tovelsshpriv_reactor_pump(r))
        return;
    // After a completed flush the request is gone, so what is found here has not been started yet.
    if (auth->request) {
        int rc = send_request(auth);
        if (rc == LIBSSH2_ERROR_EAGAIN) {
            tovelsshpriv_reactor_set_writable(r, true);
            return;
        }
        if (rc != 0) {
            tovelsshpriv_reactor_fail(r, 1, rc);
            return;
        }
    }
    tovelsshpriv_reactor_update_writable(r);
}

void on_readable(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    TovelSSHUserAuth *auth = operation(r);
    if (!usable(r) || !r->readable_active)
        return;
    tovelsshpriv_reactor_read(r);
    // Replies handled during the read may have ended the operation or stored a new request. A new
    // request has already asked for the write source, so that setting is left alone.
    if (usable(r) && !auth->request)
        tovelsshpriv_reactor_update_writable(r);
}

// Also run on resume, since a key exchange drives the same two sources in between.
void install(SSHReactor *r) {
    if (r->readable)
        tovelsshpriv_source_set_event_handler(r->readable, on_readable);
    if (r->writable)
        tovelsshpriv_source_set_event_handler(r->writable, on_writable);
}

void timer_fired(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    SSHReactor *r = ctx->reactor;
    // A shot that was already queued when stop disposed of the timer still arrives. By then the
    // operation's timer is null or the phase has changed, so it has no effect.
    if (r->phase != TOVELSSH_PHASE_AUTHENTICATION || operation(r)->timer != ctx->source ||
        r->state != TOVELSSH_REACTOR_OPEN)
        return;
    tovelsshpriv_log(0, TOVELSSH_LOG_PROGRESS, "SSH user authentication timed out");
    tovelsshpriv_reactor_fail(r, 0, LIBSSH2_ERROR_TIMEOUT);
}

void start_task(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    TovelSSHUserAuth *auth = operation(r);
    tovelsshpriv_reactor_assert_queue(r);
    // Phase, handlers and engaged are set even if the reactor has already failed, so that the
    // failure below takes the usual way through stop to the completion.
    r->phase = TOVELSSH_PHASE_AUTHENTICATION;
    install(r);
    r->engaged = true;
    if (!tovelsshpriv_reactor_is_open(r)) {
        fail_code(auth, LIBSSH2_ERROR_SOCKET_DISCONNECT);
        return;
    }
    // Created unarmed, because the time for trusting the host must not count; after_trust sets the
    // limit.
    auth->timer = tovelsshpriv_reactor_timer(r, TOVELSSH_FOREVER, timer_fired, nullptr);
    if (!auth->timer) {
        fail_code(auth, LIBSSH2_ERROR_ALLOC);
        return;
    }
    const TovelSSHSession *s = r->session;
    tovelsshpriv_log(1, TOVELSSH_LOG_DETAIL, "SSH ciphers: client-to-server=%{public}s, server-to-client=%{public}s",
                     s->local.crypt ? s->local.crypt->name : "unknown",
                     s->remote.crypt ? s->remote.crypt->name : "unknown");
    tovelsshpriv_reactor_set_readable(r, true);
    // Bytes that the transport had already taken from the socket raise no new event, so one read
    // is made by hand.
    if (usable(r) && r->readable_active)
        tovelsshpriv_reactor_read(r);
    // That read can already have ended the operation, and then no question about the host key may
    // go out.
    if (auth->finished)
        return;
    if (!auth->request)
        tovelsshpriv_reactor_update_writable(r);
    check_host_key(auth);
}

} // namespace

extern "C" {

// The slot is overwritten without freeing what it held, so an earlier operation must have
// completed. The configuration is copied but not the strings it points to; user, password, key and
// agent path must stay valid until the completion.
void tovelsshpriv_userauth_start(SSHReactor *r, const TovelSSHAuthConfig *config, TovelSSHAuthCompletion completion,
                                 void *user) {
    TovelSSHUserAuth *auth = operation(r);
    *auth = TovelSSHUserAuth{};
    auth->reactor = r;
    auth->config = *config;
    auth->completion = completion;
    auth->user_data = user;
    tovelsshpriv_queue_async(r->queue, r, start_task);
}

// Does nothing to an operation that has already finished. Otherwise the completion still comes
// through the queue, after any step that is away has returned.
void tovelsshpriv_userauth_abort(SSHReactor *r, int32_t code) { fail_code(operation(r), code); }

void tovelsshpriv_userauth_receive(SSHReactor *r, uint8_t type, const unsigned char *payload, size_t length) {
    TovelSSHUserAuth *auth = operation(r);
    // A message outside the phase or after the end fails the whole reactor. One that is merely
    // unexpected during the operation fails the operation, further down.
    if (length == 0 || r->phase != TOVELSSH_PHASE_AUTHENTICATION || auth->finished) {
        tovelsshpriv_reactor_fail(r, 0, LIBSSH2_ERROR_PROTO);
        return;
    }
    // The server may send a banner at any time before its decision, without a request outstanding,
    // so it is taken before the check for an awaited reply. Its text and language tag are checked
    // for form and dropped.
    if (type == MSG_USERAUTH_BANNER) {
        TovelSSHWireReader reader;
        tovelsshpriv_wire_reader_init(&reader, payload + 1, length - 1);
        const unsigned char *text;
        size_t text_length;
        if (tovelsshpriv_wire_get_string(&reader, &text, &text_length) != 0 ||
            tovelsshpriv_wire_get_string(&reader, &text, &text_length) != 0 ||
            tovelsshpriv_wire_remaining(&reader) != 0)
            fail_code(auth, LIBSSH2_ERROR_PROTO);
        return;
    }
    if (!auth->awaiting_reply || !auth->reply_handler || auth->worker_busy) {
        fail_code(auth, LIBSSH2_ERROR_PROTO);
        return;
    }
    // Each request gets one reply. This is cleared before the handler runs, because the handler
    // may prepare the next request.
    auth->awaiting_reply = false;
    if (type == MSG_USERAUTH_SUCCESS) {
        // A success message consists of its number alone.
        if (length != 1)
            fail_code(auth, LIBSSH2_ERROR_PROTO);
        else
            succeed(auth);
        return;
    }
    if (type == MSG_USERAUTH_FAILURE) {
        const char *methods;
        size_t methods_length;
        // Checked here for every handler, so that none of them sees a malformed failure message.
        if (!read_failure(payload, length, &methods, &methods_length)) {
            fail_code(auth, LIBSSH2_ERROR_PROTO);
            return;
        }
    }
    auth->reply_handler(auth, type, payload, length);
}

bool tovelsshpriv_userauth_request_half_sent(SSHReactor *r) {
    // The phase is checked first because the mark in the slot means something only while
    // authentication runs.
    return r->phase == TOVELSSH_PHASE_AUTHENTICATION && operation(r)->output_pending;
}

int tovelsshpriv_userauth_send_pending(SSHReactor *r) {
    TovelSSHUserAuth *auth = operation(r);
    // 0 also stands for nothing to send. A request that went out only in part gives EAGAIN and
    // stays marked for a flush.
    return auth->request ? send_request(auth) : 0;
}

// Takes the sources back after a key exchange. A request made during the exchange has not asked
// for the write source, so that is done here; otherwise input that is already waiting is read.
void tovelsshpriv_userauth_resume(SSHReactor *r) {
    TovelSSHUserAuth *auth = operation(r);
    install(r);
    tovelsshpriv_reactor_set_readable(r, true);
    if (auth->request) {
        tovelsshpriv_reactor_set_writable(r, true);
        return;
    }
    if (usable(r) && r->readable_active)
        tovelsshpriv_reactor_read(r);
    if (usable(r) && !auth->request)
        tovelsshpriv_reactor_update_writable(r);
}

// out needs 51 bytes: 7 for the prefix, 43 for the digest and the NUL. The result is 50, or 0 with
// an empty string when hashing fails, which compare_host_key treats as not trusted.
size_t tovelsshpriv_host_key_fingerprint(const unsigned char *blob, size_t length, char *out) {
    unsigned char digest[32];
    out[0] = '\0';
    if (tovelsshpriv_hash(TOVELSSH_HASH_SHA256, blob, length, digest) != 0)
        return 0;
    std::memcpy(out, "SHA256:", 7);
    size_t n = tovelsshpriv_base64_encode(digest, sizeof digest, false, out + 7);
    return 7 + n;
}

} // extern "C"
