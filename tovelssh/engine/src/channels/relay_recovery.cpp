// Relay recovery: when a session fails, the relays that never carried a
// byte are detached with their sockets (and whatever was already read from
// them), the dead session is closed, and each relay's target is opened again
// on a session of the pool. A relay gets at most two attempts; after that,
// or when its route or pool is gone, its socket is closed.
//
// Detaching and reopening run on reactor queues, the attempts on the pool's
// control queue; a record travels between them with its stream.
#include "channel.h"
#include "relay.h"
#include "relay_record.hpp"
#include "runtime/log.h"
#include "runtime/pool_record.hpp"
#include "session/reactor.h"
#include "tovelssh/ssh_errors.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// Carries one detached stream through its attempts. None of the fields is atomic: the record
// belongs to one step at a time, and each hop between the control queue and a reactor queue hands
// it over whole, so the step that posted it must not touch it again.
struct TovelSSHRecoveryRecord {
    // While set, this is the reference the old relay held, and give_up has to drop it.
    TovelSSHRelayStream *stream; // NULL once a new relay owns it
    // Held once per record from recovery_task on, and released in give_up.
    TovelSSHSessionPool *pool;
    // The session of the current attempt, kept so that outcome_task can close exactly that one
    // before a retry.
    TovelSSHHandle session;
    SSHReactor *reactor;
    // True until the second attempt starts; clearing it is what limits a relay to two.
    bool retry_allowed;
    int32_t outcome;
    // Lives inside the record, so the record must stay allocated until session_acquired has been
    // called.
    TovelSSHSessionWaiter waiter;
};

namespace {

// Outcomes of an attempt.
enum : int32_t {
    // The new relay has taken the stream's reference, so this outcome is reported with a NULL
    // stream.
    kAttached = 0,
    // The channel open could not even be begun; the stream is still with the record.
    kNotStarted = 1,
    kRefused = 2,
    kTimedOut = 3,
    kSessionGone = 4,
    // The channel opened but the stream could not be joined to it; like a refusal, this is final.
    kAttachFailed = 5
};

constexpr char kOriginator[] = "127.0.0.1";
// How long the server may take to open a moved relay's channel (tests
// shorten it).
std::atomic<uint64_t> open_timeout_ms{10000};

// What recovery_task needs from the failed reactor, copied so that the control queue does not have
// to read the reactor's own fields. The task owns the records array, but each record passes to
// attempt.
struct RecoveryTask {
    TovelSSHSessionPool *pool;
    TovelSSHHandle session;
    TovelSSHRecoveryRecord **records;
    uint64_t count;
    int32_t failure_operation;
    int32_t failure_code;
};

void attempt(TovelSSHRecoveryRecord *record);

// The relay may still go somewhere: the pool takes work, the forwarder that
// made it still runs (route 0: made by no forwarder), and a socket target
// is not one the server has refused to reach.
bool reopenable(const TovelSSHRecoveryRecord *record) {
    // Checked before an attempt and again once a session has been acquired, because the pool or
    // the route can go away during the wait. The NULL test on the stream comes first, as the later
    // conditions read its fields.
    TovelSSHSessionPool *pool = record->pool;
    const TovelSSHRelayStream *stream = record->stream;
    return stream && tovelsshpriv_session_pool_if_open(pool) && !pool->close_begun &&
           (stream->route_id == 0 || tovelsshpriv_session_pool_find_forwarder(pool, stream->route_id)) &&
           !(stream->target_kind == TOVELSSH_RELAY_UNIX_SOCKET && pool->services.refuses_streamlocal);
}

// Ends the record: its socket (if it still has one) is closed.
void give_up(TovelSSHRecoveryRecord *record) {
    // The pool is copied out because the record is deleted before its hold is released. Successful
    // records end here too: their stream is NULL, so only the record and the hold go.
    TovelSSHSessionPool *pool = record->pool;
    if (record->stream) {
        tovelsshpriv_stream_close(record->stream);
        tovelsshpriv_stream_release(record->stream);
    }
    delete record;
    tovelsshpriv_session_pool_release(pool);
}

void outcome_task(void *context) {
    auto *record = static_cast<TovelSSHRecoveryRecord *>(context);
    // Runs on the pool's control queue and decides between a second attempt and the end. For
    // example, a first kTimedOut finds retry_allowed true, closes that session, clears the flag
    // and calls attempt; a second kTimedOut finds it false and gives up. kAttached, kRefused and
    // kAttachFailed go straight to give_up.
    const int32_t outcome = record->outcome;
    const bool retriable = outcome == kNotStarted || outcome == kTimedOut || outcome == kSessionGone;
    if (retriable && record->retry_allowed) {
        // Without a local side there is nothing to reconnect, and reopen would reject the stream
        // anyway.
        if (!record->stream || !tovelsshpriv_stream_has_local(record->stream)) {
            give_up(record);
            return;
        }
        // The session just tried is not trusted with the second attempt.
        tovelsshpriv_session_pool_close_session(record->pool, &record->session);
        record->retry_allowed = false;
        attempt(record);
        return;
    }
    give_up(record);
}

// Completion of the channel open begun by reopen. Each path through it reports exactly once, and
// the record may already be gone after that report.
void recovery_open_done(SSHReactor *r, const void *completion, uint64_t token, int32_t outcome, uint32_t) {
    const auto *open = static_cast<const TovelSSHOpenRecord *>(completion);
    TovelSSHRecoveryRecord *record = nullptr;
    // The context holds the bytes of the record pointer itself, as reopen copied them in, not the
    // record.
    std::memcpy(&record, open->context, sizeof record);
    TovelSSHRelayStream *stream = record->stream;
    if (outcome != TOVELSSH_OPEN_OPENED) {
        // Back to idle before the report, since the second attempt's reopen only accepts an idle
        // stream.
        stream->state.store(TOVELSSH_STREAM_IDLE);
        tovelsshpriv_relay_recovery_report(record,
                                           outcome == TOVELSSH_OPEN_REFUSED     ? kRefused
                                           : outcome == TOVELSSH_OPEN_TIMED_OUT ? kTimedOut
                                                                                : kSessionGone,
                                           stream);
        return;
    }
    TovelSSHHandle handle{};
    int rc = tovelsshpriv_relay_attach_stream(r, &handle, nullptr, token, stream, TOVELSSH_STREAM_OPENING);
    if (rc != 0) {
        // The channel is open but no relay took it, so it has to be closed here. The stream goes
        // back with the report, for give_up to close and release.
        tovelsshpriv_reactor_close_channel(r, token, false);
        tovelsshpriv_relay_recovery_report(record, kAttachFailed, stream);
        return;
    }
    TovelSSHRelay *relay = tovelsshpriv_relay_lookup(r, &handle);
    // The relay may no longer exist when settle returns true, so it is touched again only on
    // false. The updates then get both directions of the socket going, including bytes that were
    // read before the old session failed.
    if (relay && !tovelsshpriv_relay_settle(r, relay)) {
        tovelsshpriv_relay_update_reader(r, relay);
        tovelsshpriv_relay_update_writer(r, relay);
    }
    tovelsshpriv_reactor_update_writable(r);
    // NULL because the relay now owns the reference; passing the stream would make give_up close a
    // working relay's socket.
    tovelsshpriv_relay_recovery_report(record, kAttached, nullptr);
}

// Opens a channel for the detached stream; its completion attaches it.
int reopen(SSHReactor *r, TovelSSHRelayStream *stream, TovelSSHRecoveryRecord *record, bool unix_socket,
           const char *target, uint64_t length, int32_t port, const char *originator, uint64_t originator_length,
           int32_t originator_port, uint64_t timeout_ms) {
    // Zero means recovery_open_done will report the outcome; any other result leaves the report to
    // the caller. The two checks here fail without changing the stream's state.
    if (!stream || !tovelsshpriv_stream_has_local(stream))
        return LIBSSH2_ERROR_INVAL;
    uint32_t idle = TOVELSSH_STREAM_IDLE;
    // The exchange claims the stream in one step, so of two competing callers only one can move it
    // from idle to opening.
    if (!stream->state.compare_exchange_strong(idle, TOVELSSH_STREAM_OPENING))
        return LIBSSH2_ERROR_INVAL;
    TovelSSHOpenRecord open{};
    open.function = recovery_open_done;
    std::memcpy(open.context, &record, sizeof record);
    uint64_t token = 0;
    int rc = unix_socket ? tovelsshpriv_channel_open_direct_streamlocal(r, &token, target, length, originator,
                                                                        originator_length, originator_port,
                                                                        timeout_ms, &open)
                         : tovelsshpriv_channel_open_direct_tcpip(r, &token, target, length, port, originator,
                                                                  originator_length, originator_port, timeout_ms,
                                                                  &open);
    // A failed start undoes the claim, or a retry would find the stream still opening and be
    // rejected.
    if (rc != 0)
        stream->state.store(TOVELSSH_STREAM_IDLE);
    else
        tovelsshpriv_reactor_update_writable(r);
    return rc;
}

void reopen_task(void *context) {
    auto *record = static_cast<TovelSSHRecoveryRecord *>(context);
    // Runs on the new session's reactor queue. The stream is not NULL here, because
    // session_acquired checked it through reopenable just before posting.
    SSHReactor *r = record->reactor;
    TovelSSHRelayStream *stream = record->stream;
    int rc = stream->target_kind == TOVELSSH_RELAY_UNIX_SOCKET
                 ? tovelsshpriv_relay_reopen_streamlocal(r, stream, record, stream->target, stream->target_length,
                                                         kOriginator, sizeof kOriginator - 1, 0, open_timeout_ms.load())
                 : tovelsshpriv_relay_reopen_tcpip(r, stream, record, stream->target, stream->target_length,
                                                   stream->target_port, kOriginator, sizeof kOriginator - 1, 0,
                                                   open_timeout_ms.load());
    if (rc != 0)
        tovelsshpriv_relay_recovery_report(record, kNotStarted, stream);
}

void session_acquired(void *user, const TovelSSHError *error) {
    auto *record = static_cast<TovelSSHRecoveryRecord *>(user);
    TovelSSHSessionPool *pool = record->pool;
    TovelSSHHandle handle{};
    // A missing error and one with domain NONE both count as success. Even then the pool may have
    // no live session to give, which ends the record without using the second attempt.
    SSHReactor *reactor = error && error->domain != TOVELSSH_ERROR_DOMAIN_NONE
                              ? nullptr
                              : tovelsshpriv_session_pool_live_session(pool, &handle, nullptr);
    if (!reactor || !reopenable(record)) {
        give_up(record);
        return;
    }
    // Both are stored before the post, because reopen_task reads the reactor and outcome_task the
    // session from the record.
    record->session = handle;
    record->reactor = reactor;
    tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), record, reopen_task);
}

void attempt(TovelSSHRecoveryRecord *record) {
    TovelSSHRelayStream *stream = record->stream;
    if (!reopenable(record)) {
        tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL,
                         "Closing SSH relay %{public}llu because its proxy state or route is no longer available",
                         static_cast<unsigned long long>(stream ? stream->relay_id : 0));
        give_up(record);
        return;
    }
    // For a relay on a local pair the socket is logged as -1. The buffered count covers only bytes
    // read from the local side and not yet sent on a channel.
    tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL, "Reopening SSH relay %{public}llu socket=%{public}lld buffered=%{public}zu bytes",
                     static_cast<unsigned long long>(stream->relay_id), static_cast<long long>(stream->socket.load()),
                     static_cast<size_t>(stream->to_channel.count));
    // Nothing may use the record after this call, since session_acquired can delete it through
    // give_up.
    tovelsshpriv_session_pool_acquire(record->pool, &record->waiter, session_acquired, record);
}

void recovery_task(void *context) {
    auto *task = static_cast<RecoveryTask *>(context);
    TovelSSHSessionPool *pool = task->pool;
    // The failure is reported before the first attempt, so that the pool knows about the dead
    // session when it is asked for another one.
    tovelsshpriv_session_pool_session_failed(pool, &task->session, task->failure_operation, task->failure_code);
    for (uint64_t i = 0; i < task->count; ++i) {
        // One hold per record, matched by the release in give_up: three records take three holds,
        // and each ends on its own.
        tovelsshpriv_session_pool_hold(pool);
        attempt(task->records[i]);
    }
    // Only the array is freed; the records live on in their attempts, or are already deleted.
    std::free(task->records);
    delete task;
}

// Without memory for the recovery, the failed sessions are at least closed.
void close_failed_sessions(void *context) {
    // Takes the pool itself as context, so posting it needs no task object. The session's handle
    // was lost with the task, so every slot is searched for a failed reactor and the handle
    // rebuilt from slot index and generation.
    auto *pool = static_cast<TovelSSHSessionPool *>(context);
    for (size_t i = 0; i < pool->sessions.count; ++i) {
        SSHReactor *reactor = pool->sessions.slots[i].reactor;
        if (reactor && tovelsshpriv_reactor_has_failed(reactor)) {
            const TovelSSHHandle handle{i, pool->sessions.slots[i].generation};
            tovelsshpriv_session_pool_close_session(pool, &handle);
        }
    }
}

// For streams that never got as far as a posted record; unlike give_up it releases no pool hold,
// because none has been taken yet.
void drop_stream(TovelSSHRelayStream *stream) {
    tovelsshpriv_stream_close(stream);
    tovelsshpriv_stream_release(stream);
}

} // namespace

extern "C" {

// Detaches the relays and hands them to the control queue in one task. The task is posted even
// with no relays to move (records NULL, count 0), because the pool still has to learn that the
// session failed.
void tovelsshpriv_relay_recovery_start(TovelSSHSessionPool *pool, const TovelSSHHandle *session, SSHReactor *r) {
    TovelSSHRecoveryRecord **records = nullptr;
    uint64_t count = 0;
    uint64_t capacity = 0;
    uint64_t cursor = 0;
    while (TovelSSHRelayStream *stream = tovelsshpriv_relay_detach_next(r, &cursor)) {
        if (count == capacity) {
            // Capacity goes 4, 8, 16 and so on; the fifth stream grows it from 4 to 8. If realloc
            // fails, the old array and its records stay valid, so only this stream is dropped and
            // the loop goes on detaching.
            const uint64_t grown = capacity ? capacity * 2 : 4;
            auto *larger = static_cast<TovelSSHRecoveryRecord **>(std::realloc(records, grown * sizeof *records));
            if (!larger) {
                drop_stream(stream);
                continue;
            }
            records = larger;
            capacity = grown;
        }
        auto *record = new (std::nothrow) TovelSSHRecoveryRecord{stream, pool, {}, nullptr, true, 0, {}};
        if (!record) {
            drop_stream(stream);
            continue;
        }
        records[count++] = record;
    }
    auto *task = new (std::nothrow) RecoveryTask{pool, *session, records, count, r->failure_operation, r->failure_code};
    if (!task) {
        // The records are deleted directly rather than through give_up, which would release pool
        // holds that recovery_task never took.
        for (uint64_t i = 0; i < count; ++i) {
            drop_stream(records[i]->stream);
            delete records[i];
        }
        std::free(records);
        tovelsshpriv_queue_async(tovelsshpriv_session_pool_queue(pool), pool, close_failed_sessions);
        return;
    }
    tovelsshpriv_queue_async(tovelsshpriv_session_pool_queue(pool), task, recovery_task);
}

int tovelsshpriv_relay_reopen_tcpip(SSHReactor *r, TovelSSHRelayStream *stream, TovelSSHRecoveryRecord *record,
                                    const char *host, uint64_t host_length, int32_t port, const char *originator,
                                    uint64_t originator_length, int32_t originator_port, uint64_t timeout_ms) {
    return reopen(r, stream, record, false, host, host_length, port, originator, originator_length, originator_port,
                  timeout_ms);
}

int tovelsshpriv_relay_reopen_streamlocal(SSHReactor *r, TovelSSHRelayStream *stream, TovelSSHRecoveryRecord *record,
                                          const char *path, uint64_t path_length, const char *originator,
                                          uint64_t originator_length, int32_t originator_port, uint64_t timeout_ms) {
    return reopen(r, stream, record, true, path, path_length, 0, originator, originator_length, originator_port,
                  timeout_ms);
}

// The value is read as each open starts, so a change affects later opens and not those already
// waiting.
uint64_t tovelsshpriv_relay_recovery_set_open_timeout(uint64_t timeout_ms) { return open_timeout_ms.exchange(timeout_ms); }

void tovelsshpriv_relay_recovery_report(TovelSSHRecoveryRecord *record, int32_t outcome, TovelSSHRelayStream *stream) {
    // Both fields are written before the post, which passes the record to outcome_task. The stream
    // must be NULL exactly when a relay has taken over its reference.
    record->outcome = outcome;
    record->stream = stream;
    tovelsshpriv_queue_async(tovelsshpriv_session_pool_queue(record->pool), record, outcome_task);
}

} // extern "C"
