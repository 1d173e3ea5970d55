// The reactor of one SSH connection: its record, built on a queue of its own
// around the connection's socket; the two socket sources that the phases
// (handshake, user authentication, key exchange, running) take turns to
// drive; the running phase's handlers and read loop; failure; and the close
// that frees the record once the last of its sources has been cancelled.
#include "reactor.h"

#include "operations.h"
#include "runtime/log.h"
#include "runtime/services.h"
#include "tovelssh/ssh_errors.h"
#include "transport/channel_action.h"
#include "transport/packet.h"
#include "transport/transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Carried from tovelsshpriv_reactor_create through construct to completion_task, which deletes it.
// It holds two queue references: the one in caller is dropped by completion_task, and the one in
// queue passes to the reactor's record. The result stays null unless both socket sources were
// made, so the completion tells failure by a null reactor.
struct CreateRequest {
    TovelSSHQueue *caller;
    TovelSSHQueue *queue;
    int socket;
    TovelSSHSession *session;
    TovelSSHReactorCreated completion;
    void *user;
    SSHReactor *result;
};

struct CloseRequest {
    SSHReactor *reactor;
    TovelSSHFunction finalizer;
    void *argument;
};

bool open_and_engaged(SSHReactor *r) { return r->engaged && r->state == TOVELSSH_REACTOR_OPEN && r->session; }

// Keeps *active in step with the source's suspensions: a call that would change nothing returns
// early, so a source is never resumed or suspended twice in a row from here. With a null source
// just the flag changes.
void switch_source(SSHReactor *r, TovelSSHSource *source, bool want, bool *active) {
    if (!r->engaged || r->state > TOVELSSH_REACTOR_FAILED)
        return;
    // A failed reactor still gets this far, but its wish to turn a source on becomes a wish to
    // turn it off.
    want = want && tovelsshpriv_reactor_is_open(r);
    if (want == *active)
        return;
    if (source) {
        if (want)
            tovelsshpriv_source_resume(source);
        else
            tovelsshpriv_source_suspend(source);
    }
    *active = want;
}

// Runs once no live source is left and the state is closed. The channels, queued actions and
// session must be gone by then; what is freed here is the rest of the record.
void destroy(SSHReactor *r) {
    std::free(r->relays);
    std::free(r->relay_free);
    std::free(r->helper_channels);
    std::free(r->helper_free);
    std::free(r->operation);
    TovelSSHQueue *queue = r->queue;
    tovelsshpriv_queue_retain(queue);
    // The record's own address is the key, because several reactors can share one queue; the entry
    // has to go before that address is freed and perhaps used again.
    tovelsshpriv_queue_set_specific(queue, r, nullptr);
    // Copied out first, since the finalizer runs after the record is freed and so must not touch
    // the reactor. It is null when no close was ever asked for.
    TovelSSHFunction finalizer = r->finalizer;
    void *argument = r->finalizer_argument;
    std::free(r);
    if (finalizer)
        finalizer(argument);
    tovelsshpriv_queue_release(queue);
    tovelsshpriv_queue_release(queue); // the reactor's own
}

// Both sources watch the same descriptor, so it may be closed only when the second one is
// cancelled: the count goes from 2 to 1 and the socket stays, then from 1 to 0 and it is closed.
// Closing it earlier would let the system hand the number to another file while a source still
// watches it.
void socket_source_cancelled(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    r->socket_sources -= 1;
    tovelsshpriv_log(0, TOVELSSH_LOG_DETAIL,
                     "SSH socket dispatch source cancelled; remaining dispatch sources=%{public}zu "
                     "socket=%{public}lld",
                     static_cast<size_t>(r->socket_sources), static_cast<long long>(r->socket));
    if (r->socket_sources == 0 && r->socket >= 0) {
        tovelsshpriv_log(0, TOVELSSH_LOG_DETAIL, "Closing SSH socket %{public}lld after all dispatch sources cancelled",
                         static_cast<long long>(r->socket));
        ::close(static_cast<int>(r->socket));
        r->socket = -1;
    }
    // Must come last, because it may free the record.
    tovelsshpriv_reactor_source_removed(r);
}

// Sources start suspended: active with one suspension, so that resume and
// suspend pair up from then on.
TovelSSHSource *make_socket_source(SSHReactor *r, int32_t type, int socket) {
    TovelSSHSource *source = tovelsshpriv_source_create(type, socket, r->queue);
    if (!source)
        return nullptr;
    // The context is the record itself, not a TovelSSHSourceContext as for timers. The caller
    // therefore has to count the source in socket_sources and live_sources, which the cancel
    // handler takes down again.
    tovelsshpriv_source_set_context(source, r);
    tovelsshpriv_source_set_cancel_handler(source, socket_source_cancelled);
    tovelsshpriv_source_activate(source);
    tovelsshpriv_source_suspend(source);
    return source;
}

// Needs the session, if there is one, to be still alive, as the key exchange is ended on it.
// Setting the capacity to zero along with the pointer keeps later loops over the slots from
// touching freed memory.
void free_channel_storage(SSHReactor *r) {
    if (r->session)
        tovelsshpriv_kex_end(r->session, &r->kex);
    for (uint64_t token = 0; token < r->channel_capacity; ++token)
        if (r->channels[token].in_use)
            tovelsshpriv_channel_free_slot(r, token);
    tovelsshpriv_actions_drain(r);
    r->ping_outstanding = false;
    std::free(r->channels);
    r->channels = nullptr;
    r->channel_capacity = 0;
}

// Runs on the caller's queue, whose reference is dropped only after the completion has returned.
void completion_task(void *context) {
    auto *request = static_cast<CreateRequest *>(context);
    request->completion(request->user, request->result);
    tovelsshpriv_queue_release(request->caller);
    delete request;
}

// Builds the record on the reactor's queue. Whichever way it goes, the completion is queued once
// and the socket has passed out of the caller's hands; the session is not freed here on failure.
void construct(void *context) {
    auto *request = static_cast<CreateRequest *>(context);
    auto *r = static_cast<SSHReactor *>(std::calloc(1, sizeof(SSHReactor)));
    auto *operations = static_cast<TovelSSHOperations *>(std::calloc(1, sizeof(TovelSSHOperations)));
    TovelSSHSource *readable = nullptr;
    if (r && operations) {
        // Zero is a valid descriptor, so the zeroed record needs an explicit "no socket" until a
        // source exists whose cancel handler can close it.
        r->socket = -1;
        r->session = request->session;
        r->last_activity = tovelsshpriv_clock();
        r->queue = request->queue;
        r->operation = operations;
        tovelsshpriv_queue_set_specific(r->queue, r, r);
        readable = make_socket_source(r, TOVELSSH_SOURCE_READABLE, request->socket);
    }
    // Covers a failed allocation of either block as well as a failed source. No cancel handler
    // exists yet, so the socket, both blocks and the queue reference are given back by hand; the
    // record may be null here.
    if (!readable) {
        if (r)
            tovelsshpriv_queue_set_specific(request->queue, r, nullptr);
        std::free(operations);
        std::free(r);
        ::close(request->socket);
        tovelsshpriv_queue_release(request->queue);
        tovelsshpriv_queue_async(request->caller, request, completion_task);
        return;
    }
    r->readable = readable;
    r->socket = request->socket;
    // Two counts with different uses: socket_sources decides when the descriptor is closed,
    // live_sources when the record may be freed. Timers add to the second but not to the first.
    r->socket_sources = 1;
    r->live_sources += 1;
    r->writable = make_socket_source(r, TOVELSSH_SOURCE_WRITABLE, request->socket);
    if (!r->writable) {
        // The readable source's cancel handler closes the socket and, the
        // record being closed, frees it.
        r->session = nullptr;
        r->state = TOVELSSH_REACTOR_CLOSED;
        r->readable = nullptr;
        tovelsshpriv_source_cancel(readable);
        tovelsshpriv_source_release(readable);
        tovelsshpriv_queue_async(request->caller, request, completion_task);
        return;
    }
    r->socket_sources = 2;
    r->live_sources += 1;
    request->result = r;
    tovelsshpriv_queue_async(request->caller, request, completion_task);
}

// A second start does nothing. A reactor that failed before its start still passes the check, and
// tovelsshpriv_reactor_enter_running then leaves its reading off.
void start_task(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    if (r->engaged || r->state > TOVELSSH_REACTOR_FAILED)
        return;
    r->phase = TOVELSSH_PHASE_RUNNING;
    // Has to be set before the calls below, since switch_source ignores a reactor that is not
    // engaged.
    r->engaged = true;
    tovelsshpriv_log(0, TOVELSSH_LOG_PROGRESS, "Started SSH reactor");
    tovelsshpriv_keepalive_start_idle_check(r);
    // A key exchange that is still under way gets the sources first; otherwise the running
    // handlers take them at once.
    if (r->kex_active)
        tovelsshpriv_reactor_install_kex(r);
    else
        tovelsshpriv_reactor_enter_running(r);
}

void running_readable(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    tovelsshpriv_log(0, TOVELSSH_LOG_DETAIL, "SSH socket became readable");
    if (!open_and_engaged(r) || !r->readable_active)
        return;
    tovelsshpriv_reactor_read(r);
    // Packets just handled may have queued actions, so writing is looked at again. The checks are
    // repeated because the read can fail the reactor or begin a key exchange.
    if (open_and_engaged(r) && !r->kex_active)
        tovelsshpriv_reactor_update_writable(r);
}

void running_writable(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    tovelsshpriv_log(0, TOVELSSH_LOG_DETAIL, "SSH socket became writable");
    if (!open_and_engaged(r) || !r->writable_active)
        return;
    // Turned off before the pump runs, as a socket with room would go on raising events;
    // tovelsshpriv_reactor_update_writable turns it on again if work is left.
    tovelsshpriv_reactor_set_writable(r, false);
    if (tovelsshpriv_reactor_pump(r) && !r->kex_active)
        tovelsshpriv_reactor_update_writable(r);
}

void dispose_operation_timers(SSHReactor *r) {
    auto *operations = static_cast<TovelSSHOperations *>(r->operation);
    if (!operations)
        return;
    tovelsshpriv_source_dispose(operations->handshake.timer);
    operations->handshake.timer = nullptr;
    tovelsshpriv_source_dispose(operations->auth.timer);
    operations->auth.timer = nullptr;
}

// Called by both the teardown and the close, in either case on the reactor's queue. The state
// check makes the second call do no more than cancel the key exchange timer.
void shutdown(SSHReactor *r) {
    tovelsshpriv_reactor_cancel_kex_timer(r);
    if (r->state >= TOVELSSH_REACTOR_SHUTTING_DOWN)
        return;
    // Set before anything is taken down, so that switch_source refuses whatever the calls below
    // may ask of the socket sources.
    r->state = TOVELSSH_REACTOR_SHUTTING_DOWN;
    tovelsshpriv_keepalive_stop_idle_check(r);
    r->validation_pending = false;
    // A timeout that was armed under the old generation now fails the comparison in its handler,
    // even if its event was already on the way.
    r->timer_generation += 1;
    tovelsshpriv_source_dispose(r->validation_timer);
    r->validation_timer = nullptr;
    std::free(r->validation_reason);
    r->validation_reason = nullptr;
    r->validation_reason_length = 0;
    tovelsshpriv_reactor_fail_helper_channels(r, 8);
    std::free(r->helper_scratch);
    r->helper_scratch = nullptr;
    tovelsshpriv_reactor_shutdown_channels(r);
    tovelsshpriv_reactor_close_source(r, r->readable, &r->readable_active);
    tovelsshpriv_reactor_close_source(r, r->writable, &r->writable_active);
    r->readable = nullptr;
    r->writable = nullptr;
    // A phase always ends before its reactor is closed; this only keeps a
    // stray timer from holding the record forever.
    dispose_operation_timers(r);
}

void close_task(void *context) {
    auto *request = static_cast<CloseRequest *>(context);
    SSHReactor *r = request->reactor;
    // Stored before the state check, so that a record already closed but still waiting for a
    // source finds its finalizer when it is freed.
    r->finalizer = request->finalizer;
    r->finalizer_argument = request->argument;
    delete request;
    if (r->state == TOVELSSH_REACTOR_CLOSED)
        return;
    shutdown(r);
    // The order matters: ending the key exchange uses the session, so the session is freed after
    // the channel storage.
    free_channel_storage(r);
    tovelsshpriv_session_free(r->session);
    r->session = nullptr;
    r->recovery_pool = nullptr;
    r->recovery_handle = TovelSSHHandle{};
    r->state = TOVELSSH_REACTOR_CLOSED;
    // Cancel handlers run later on this same queue. With two socket sources just cancelled the
    // count is still 2 here, and the second handler frees the record; after an earlier teardown
    // the handlers may have run already, the count is 0, and no one else would free it.
    if (r->live_sources == 0)
        destroy(r);
}

// The context lives exactly as long as its source can call a handler, so the reactor is read from
// it before it is freed. Nothing may use the reactor after the last call, which may free it.
void context_cancelled(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    SSHReactor *r = ctx->reactor;
    std::free(ctx);
    tovelsshpriv_reactor_source_removed(r);
}

// One pass of the reactor over its readable socket (see receive_pass). The
// reactor outlives the pass (it is freed only after its sources' cancel
// handlers ran); its session may be gone by the end.
struct ReceivePass {
    ReceivePass(SSHReactor *reactor, TovelSSHSession *session) : reactor_(reactor), session_(session) {
        session_->receive_pass = true;
        session_->receive_drained = false;
    }
    ~ReceivePass() {
        // The saved session pointer may dangle by now, so it is compared with the reactor's and
        // followed only if they match.
        if (reactor_->session == session_) {
            session_->receive_pass = false;
            session_->receive_drained = false;
        }
    }
    SSHReactor *reactor_;
    TovelSSHSession *session_;
};

} // namespace

extern "C" {

// Takes over the socket in every case: on false it is already closed and the completion will not
// run; on true the completion runs later as a task on the caller's queue, with a null reactor if
// building failed.
bool tovelsshpriv_reactor_create(TovelSSHQueue *caller, int socket, TovelSSHSession *session,
                                 TovelSSHReactorCreated completion, void *user) {
    auto *request = new (std::nothrow) CreateRequest{caller, nullptr, socket, session, completion, user, nullptr};
    if (!request) {
        ::close(socket);
        return false;
    }
    // The reactor runs on its pool's queue, one serial queue for the pool's
    // sessions, proxies and forwarders: a request's bytes then pass from the
    // proxy to the relay and back as calls and tasks of one queue, never as
    // a hand-off to another thread.
    TovelSSHQueue *queue = caller;
    // Taken for the reactor and dropped in destroy, or in construct if there is no record. The
    // second retain below is for completion_task, so the one queue is held twice until the
    // completion has run.
    tovelsshpriv_queue_retain(queue);
    request->queue = queue;
    tovelsshpriv_queue_retain(caller);
    tovelsshpriv_queue_async(queue, request, construct);
    return true;
}

void tovelsshpriv_reactor_start(SSHReactor *r) { tovelsshpriv_queue_async(r->queue, r, start_task); }

// A null handle stores an empty one. The pool is kept as a plain pointer, with no reference taken
// here.
void tovelsshpriv_reactor_set_recovery(SSHReactor *r, TovelSSHSessionPool *pool, const TovelSSHHandle *handle) {
    r->recovery_pool = pool;
    r->recovery_handle = handle ? *handle : TovelSSHHandle{};
}

// Hands the pool out once: a second call gets null, and a later failure no longer starts a
// recovery.
TovelSSHSessionPool *tovelsshpriv_reactor_take_recovery(SSHReactor *r) {
    tovelsshpriv_reactor_assert_queue(r);
    TovelSSHSessionPool *pool = r->recovery_pool;
    r->recovery_pool = nullptr;
    r->recovery_handle = TovelSSHHandle{};
    return pool;
}

void tovelsshpriv_reactor_assert_queue(SSHReactor *r) { tovelsshpriv_queue_assert(r ? r->queue : nullptr); }

TovelSSHQueue *tovelsshpriv_reactor_queue(SSHReactor *r) { return r ? r->queue : nullptr; }

bool tovelsshpriv_reactor_is_open(SSHReactor *r) { return r && r->state == TOVELSSH_REACTOR_OPEN && r->session; }

// Readable from other threads, unlike the state, which belongs to the queue. The acquire pairs
// with the release in tovelsshpriv_reactor_mark_failed, so a thread that sees true also sees the
// failure code and operation that tovelsshpriv_reactor_fail stored before it.
bool tovelsshpriv_reactor_has_failed(SSHReactor *r) { return __atomic_load_n(&r->failed_flag, __ATOMIC_ACQUIRE); }

void tovelsshpriv_reactor_mark_failed(SSHReactor *r) { __atomic_store_n(&r->failed_flag, true, __ATOMIC_RELEASE); }

struct TovelSSHOperations *tovelsshpriv_reactor_operations(SSHReactor *r) {
    return static_cast<TovelSSHOperations *>(r->operation);
}

// Marks the socket close-on-exec and non-blocking, keeping its other flags. The read loop goes on
// until the transport reports EAGAIN, so a blocking socket would hold up the queue that the pool's
// other sessions share.
bool tovelsshpriv_socket_prepare(int socket) {
    int flags = ::fcntl(socket, F_GETFD);
    if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) != 0) {
        errno = EBADF;
        return false;
    }
    flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

void tovelsshpriv_reactor_set_readable(SSHReactor *r, bool want) {
    switch_source(r, r->readable, want, &r->readable_active);
}

void tovelsshpriv_reactor_set_writable(SSHReactor *r, bool want) {
    switch_source(r, r->writable, want, &r->writable_active);
}

void tovelsshpriv_reactor_set_source_active(SSHReactor *r, TovelSSHSource *source, bool want, bool *active) {
    switch_source(r, source, want, active);
}

// While keys are exchanged the source is left alone, since the exchange decides about it.
void tovelsshpriv_reactor_update_writable(SSHReactor *r) {
    if (r->kex_active || r->state > TOVELSSH_REACTOR_FAILED)
        return;
    // While a ping waits for its reply, part of the queue has to wait too, so its length alone
    // does not mean work. With 3 actions and none sendable, the index is not below 3 and the
    // source stays off instead of firing over and over for nothing.
    const bool work = r->ping_outstanding ? tovelsshpriv_actions_first_sendable(r) < r->actions_count
                                          : r->actions_count > 0;
    tovelsshpriv_reactor_set_writable(r, work);
}

// Reads packets until the socket has no more, the reactor stops reading or the session changes.
// Every way out passes the destructor of the pass, which clears the session's flags if it is still
// there.
void tovelsshpriv_reactor_read(SSHReactor *r) {
    if (!open_and_engaged(r) || !r->readable_active)
        return;
    TovelSSHSession *session = r->session;
    ReceivePass pass(r, session);
    while (open_and_engaged(r) && r->readable_active && r->session == session) {
        int rc = tovelsshpriv_packet_read(session, r);
        // Handling a packet can fail the reactor or take its session away, so nothing of the
        // session may be used before this check.
        if (!open_and_engaged(r) || r->session != session)
            return;
        if (rc < 0 && rc != LIBSSH2_ERROR_EAGAIN) {
            tovelsshpriv_log(0, TOVELSSH_LOG_FAILURE, "SSH transport read failed with code %{public}d", rc);
            tovelsshpriv_reactor_fail(r, 0, rc);
            return;
        }
        // A packet may have moved a key exchange on, so it is driven before the next packet is
        // read.
        if (rc >= 0 && tovelsshpriv_reactor_kex_in_progress(r)) {
            int kex = tovelsshpriv_reactor_drive_kex(r);
            if (kex != 0) {
                tovelsshpriv_reactor_fail(r, 0, kex);
                return;
            }
        }
        if (rc == LIBSSH2_ERROR_EAGAIN) {
            // Looked at before the pass ends, because the destructor clears the flag. EAGAIN alone
            // is not enough to report the source as drained.
            if (session->receive_drained)
                tovelsshpriv_source_drained(r->readable);
            return;
        }
    }
}

// Replaces the event handlers that the previous phase left on the sources. A reactor that failed
// meanwhile has its reading turned off, and one that is shutting down is not switched at all.
void tovelsshpriv_reactor_enter_running(SSHReactor *r) {
    if (r->readable)
        tovelsshpriv_source_set_event_handler(r->readable, running_readable);
    if (r->writable)
        tovelsshpriv_source_set_event_handler(r->writable, running_writable);
    if (r->state == TOVELSSH_REACTOR_OPEN)
        tovelsshpriv_reactor_set_readable(r, r->session != nullptr);
    else if (r->state == TOVELSSH_REACTOR_FAILED)
        tovelsshpriv_reactor_set_readable(r, false);
    if (!r->kex_active)
        tovelsshpriv_reactor_update_writable(r);
    // Bytes the previous phase left in the receive buffer raise no event.
    running_readable(r);
}

// Moves the reactor to its failed state, stops its timers and sources and ends the phase that was
// running. It frees neither the session nor the record; that takes a close. The result is 0 after
// a failed handshake or authentication and the phase's number otherwise.
int32_t tovelsshpriv_reactor_fail(SSHReactor *r, int32_t operation, int32_t error) {
    // The first failure is the one kept: if a read fails and a helper then reports an error of its
    // own, the second is logged but does not replace the code.
    if (!tovelsshpriv_reactor_has_failed(r)) {
        r->failure_operation = operation;
        r->failure_code = error;
    }
    tovelsshpriv_reactor_mark_failed(r);
    tovelsshpriv_keepalive_stop_idle_check(r);
    // Taken out of the record at once but freed near the end: the log still needs the text, and a
    // nested failure finds null instead of freeing it twice.
    char *reason = r->validation_reason;
    r->validation_reason = nullptr;
    r->validation_reason_length = 0;
    // The state only moves forward, so a failure during shutdown does not bring the reactor back
    // to failed.
    if (r->state < TOVELSSH_REACTOR_FAILED)
        r->state = TOVELSSH_REACTOR_FAILED;
    r->validation_pending = false;
    tovelsshpriv_log(0, TOVELSSH_LOG_FAILURE,
                     "Failing SSH session operation=%{public}d error=%{public}d reason=%{public}s", operation, error,
                     reason ? reason : "none");
    r->timer_generation += 1;
    tovelsshpriv_source_dispose(r->validation_timer);
    r->validation_timer = nullptr;
    tovelsshpriv_reactor_cancel_kex_timer(r);
    tovelsshpriv_reactor_fail_helper_channels(r, 8);
    // Suspended only if active, which leaves exactly one suspension for
    // tovelsshpriv_reactor_close_source to undo later.
    if (r->readable_active && r->readable)
        tovelsshpriv_source_suspend(r->readable);
    if (r->writable_active && r->writable)
        tovelsshpriv_source_suspend(r->writable);
    r->readable_active = false;
    r->writable_active = false;
    tovelsshpriv_reactor_suspend_relays(r);
    if (r->recovery_pool)
        tovelsshpriv_relay_recovery_start(r->recovery_pool, &r->recovery_handle, r);
    std::free(reason);
    // The phase's own end comes last, when the sources are quiet and the failure is recorded, so
    // that whatever it calls finds a reactor that has already failed.
    if (r->phase == TOVELSSH_PHASE_AUTHENTICATION) {
        tovelsshpriv_userauth_abort(r, error);
        return 0;
    }
    if (r->phase == TOVELSSH_PHASE_HANDSHAKE) {
        tovelsshpriv_handshake_finish(r, error);
        return 0;
    }
    return r->phase;
}

// Finishes a head action that the socket took only in part; until it is out, no other message may
// be written, or the two would mix on the wire. True means the caller may go on, also when nothing
// was half sent. False means wait for room or stop, as the reactor may have failed.
bool tovelsshpriv_reactor_flush(SSHReactor *r) {
    TovelSSHChannelAction *head = tovelsshpriv_actions_get(r, 0);
    if (!head || !head->in_flight)
        return true;
    int rc = tovelsshpriv_transport_flush(r->session);
    if (rc == LIBSSH2_ERROR_EAGAIN) {
        tovelsshpriv_reactor_set_writable(r, true);
        return false;
    }
    return tovelsshpriv_action_complete(r, head, rc) && tovelsshpriv_reactor_is_open(r);
}

void tovelsshpriv_reactor_source_added(SSHReactor *r) { r->live_sources += 1; }

// The counterpart of tovelsshpriv_reactor_source_added. The caller must not touch the reactor
// afterwards, as this may have been the last source of a closed one.
void tovelsshpriv_reactor_source_removed(SSHReactor *r) {
    r->live_sources -= 1;
    if (r->live_sources == 0 && r->state == TOVELSSH_REACTOR_CLOSED)
        destroy(r);
}

// Ties a source to the reactor: from here on it counts as live, and its cancel handler frees the
// context and takes the count down. On null the source and the count are unchanged and the source
// is still the caller's to release.
TovelSSHSourceContext *tovelsshpriv_source_context_new(SSHReactor *r, TovelSSHSource *source) {
    auto *context = static_cast<TovelSSHSourceContext *>(std::calloc(1, sizeof(TovelSSHSourceContext)));
    if (!context)
        return nullptr;
    context->reactor = r;
    context->source = source;
    tovelsshpriv_source_set_context(source, context);
    tovelsshpriv_source_set_cancel_handler(source, context_cancelled);
    tovelsshpriv_reactor_source_added(r);
    return context;
}

TovelSSHSource *tovelsshpriv_reactor_timer(SSHReactor *r, uint64_t deadline, TovelSSHFunction handler,
                                           TovelSSHSourceContext **context) {
    // An interval of for ever makes the repeating timer fire once.
    return tovelsshpriv_reactor_repeating_timer(r, deadline, TOVELSSH_FOREVER, 0, handler, context);
}

// The timer is already active when it is returned. A caller that fills in the context afterwards,
// as the validation timer does with its generation, must therefore be on the reactor's queue,
// where the handler cannot run in between. The context belongs to the timer; end it with
// tovelsshpriv_source_dispose.
TovelSSHSource *tovelsshpriv_reactor_repeating_timer(SSHReactor *r, uint64_t deadline, uint64_t interval,
                                                     uint64_t leeway, TovelSSHFunction handler,
                                                     TovelSSHSourceContext **context) {
    TovelSSHSource *timer = tovelsshpriv_source_create(TOVELSSH_SOURCE_TIMER, -1, r->queue);
    if (!timer)
        return nullptr;
    TovelSSHSourceContext *ctx = tovelsshpriv_source_context_new(r, timer);
    if (!ctx) {
        // Never activated and without a cancel handler: releasing both
        // references frees it.
        tovelsshpriv_source_release(timer);
        tovelsshpriv_source_release(timer);
        return nullptr;
    }
    tovelsshpriv_source_set_event_handler(timer, handler);
    tovelsshpriv_source_set_timer(timer, deadline, interval, leeway);
    tovelsshpriv_source_activate(timer);
    if (context)
        *context = ctx;
    return timer;
}

// For sources that are not suspended, such as the timers; socket sources go through
// tovelsshpriv_reactor_close_source. The context stays valid until the cancel handler has run.
void tovelsshpriv_source_dispose(TovelSSHSource *source) {
    if (!source)
        return;
    tovelsshpriv_source_cancel(source);
    tovelsshpriv_source_release(source);
}

void tovelsshpriv_reactor_close_source(SSHReactor *, TovelSSHSource *source, bool *active) {
    if (!source)
        return;
    // An inactive source carries one suspension, which is undone so that none is left when the
    // source is cancelled and released.
    if (!*active)
        tovelsshpriv_source_resume(source);
    *active = false;
    tovelsshpriv_source_cancel(source);
    tovelsshpriv_source_release(source);
}

// Returns at once; the work runs as a task on the reactor's queue, and the finalizer after the
// last source is gone. The caller must not use the reactor after this call.
void tovelsshpriv_reactor_close(SSHReactor *r, TovelSSHFunction finalizer, void *argument) {
    auto *request = new (std::nothrow) CloseRequest{r, finalizer, argument};
    if (!request) {
        std::fprintf(stderr, "TovelSSH: out of memory for a reactor close\n");
        std::abort();
    }
    tovelsshpriv_queue_async(r->queue, request, close_task);
}

// Ends the channels at once, for a caller already on the queue, and reports how many were made and
// freed. The session and the record remain, so a close must still follow.
int tovelsshpriv_reactor_teardown(SSHReactor *r, uint64_t *created, uint64_t *freed) {
    tovelsshpriv_reactor_assert_queue(r);
    shutdown(r);
    // Without a session, the close has already freed the slots and drained the actions.
    if (r->session) {
        for (uint64_t token = 0; token < r->channel_capacity; ++token)
            if (r->channels[token].in_use)
                tovelsshpriv_channel_free_slot(r, token);
        tovelsshpriv_actions_drain(r);
        r->ping_outstanding = false;
    }
    *created = r->channels_created;
    *freed = r->channels_freed;
    tovelsshpriv_log(0, TOVELSSH_LOG_NOTABLE,
                     "SSH reactor teardown complete; channels created=%{public}zu freed=%{public}zu "
                     "live=%{public}zu result=%{public}d",
                     static_cast<size_t>(*created), static_cast<size_t>(*freed),
                     static_cast<size_t>(*created - *freed), 0);
    return 0;
}

} // extern "C"
