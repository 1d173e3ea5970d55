// Remote commands. The pool side (control queue) gets a session, keeps
// commands with input apart on Windows servers, retries once on a new
// session when the channel could not be had, and completes exactly once.
// The reactor side (the session's queue) opens a "session" channel, starts
// the exec with the borrowed input, collects the output under its limit and
// watches the time limit.
#include "channel.h"
#include "command.h"
#include "crypto/crypto_util.h"
#include "runtime/log.h"
#include "runtime/pool_record.hpp"
#include "session/reactor.h"
#include "tovelssh/ssh_errors.h"

#include <cstdlib>
#include <cstring>
#include <new>

// A command as the pool sees it.
struct TovelSSHPoolCommand {
    // Lent to the pool by address for each wait: the first one, the one after queueing and the one
    // for the retry. The command must therefore stay in place until it completes.
    TovelSSHSessionWaiter waiter{};
    TovelSSHSessionPool *pool = nullptr;
    // A copy of the caller's structure, but the text and input it points to remain the caller's
    // until release_request.
    TovelSSHCommandRequest request{};
    TovelSSHCommandCompletion completion = nullptr;
    void *user = nullptr;
    // Filled in when the command starts on a session, so that a retry can close exactly that one.
    TovelSSHHandle session{};
    bool retry_allowed = true;
    bool counted = false; // takes part in the serial order of a Windows server
    // Link in the pool's queue of commands that wait for their turn.
    TovelSSHPoolCommand *next = nullptr;
    // What the reactor side reported.
    int32_t outcome = 0;
    // Both buffers are taken over from the operation in finish and are owned here from then on.
    uint8_t *output = nullptr;
    uint64_t output_length = 0;
    uint64_t output_capacity = 0;
    uint8_t *error_output = nullptr;
    uint64_t error_length = 0;
    uint64_t error_capacity = 0;
    // Stays -1 when the server sent no exit status.
    int32_t exit_status = -1;
    uint32_t reason = 0;
};

// The same command on the session's queue. Two references: the channel's
// (until the channel is gone or never came) and the report's.
struct TovelSSHCommandOperation {
    // A plain counter is enough, since after run_task is posted it changes only on the reactor
    // queue.
    int references = 2;
    SSHReactor *reactor = nullptr;
    TovelSSHPoolCommand *command = nullptr;
    const char *text = nullptr;
    uint64_t text_length = 0;
    // Both inputs are borrowed from the request and are valid only until the report reaches the
    // pool side.
    const uint8_t *input1 = nullptr;
    uint64_t length1 = 0;
    const uint8_t *input2 = nullptr;
    uint64_t length2 = 0;
    uint8_t *output = nullptr;
    uint64_t output_length = 0;
    uint64_t output_capacity = 0;
    uint8_t *error_output = nullptr;
    uint64_t error_length = 0;
    uint64_t error_capacity = 0;
    // Bytes stored from both streams together, to be held against the output limit.
    uint64_t total = 0;
    TovelSSHSource *timer = nullptr;
    // Raised when the operation ends, so a timer event that was already under way no longer
    // matches.
    uint64_t timer_generation = 0;
    uint64_t open_limit_ms = 0;
    uint64_t time_limit_ms = 0;
    uint64_t token = 0;
    int32_t exit_status = -1;
    // The code that stands if the channel goes away before the server accepted the exec.
    int32_t code = LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED;
    int32_t outcome = 0;
    uint32_t reason = 0;
    int state = 0; // 0 opening, 1 exec sent, 2 closing, 3 finished
    bool started = false;
    bool failure_recorded = false;
    bool channel_exists = false; // the channel was opened for us
    bool channel_owned = false;  // ... and is a command channel of ours
    // True while the channel's reference is held; it keeps that reference from being dropped
    // twice.
    bool channel_reference = true;
    bool finished = false;
};

namespace {

enum { kOpening = 0, kExecSent = 1, kClosing = 2, kFinished = 3 };

// Tells the caller that text and input are no longer needed. Each path through the pool side must
// get here exactly once, and a retry must not get here before its second attempt is over.
void release_request(const TovelSSHCommandRequest &request) {
    if (request.command_release)
        request.command_release(request.command_release_user);
    if (request.input_release)
        request.input_release(request.input_release_user);
}

bool has_input(const TovelSSHCommandRequest &request) {
    return request.input1_length + request.input2_length != 0;
}

void free_outputs(TovelSSHPoolCommand *command) {
    // Output may carry what the server keeps secret (keys, tokens).
    tovelsshpriv_wipe_free(command->output, command->output_capacity);
    tovelsshpriv_wipe_free(command->error_output, command->error_capacity);
    // A retried command lives on and is freed again at its end, so the pointers must not keep the
    // old buffers.
    command->output = nullptr;
    command->error_output = nullptr;
    command->output_length = command->output_capacity = 0;
    command->error_length = command->error_capacity = 0;
}

// ---- Reactor side ----

void release(TovelSSHCommandOperation *op, int count = 1) {
    // Finish may give up both references in one step, so the count is tested only after the whole
    // subtraction.
    op->references -= count;
    if (op->references != 0)
        return;
    tovelsshpriv_wipe_free(op->output, op->output_capacity);
    tovelsshpriv_wipe_free(op->error_output, op->error_capacity);
    delete op;
}

void drop_channel_reference(TovelSSHCommandOperation *op) {
    if (!op->channel_reference)
        return;
    op->channel_reference = false;
    release(op);
}

void report_task(void *context);

// Ends the operation on the reactor; the first call wins and later ones do nothing. It stops the
// timer, detaches the channel and the borrowed input, moves the output into the pool's command and
// posts the report. The operation may be deleted on return, so callers must not use it afterwards.
void finish(TovelSSHCommandOperation *op, int32_t outcome, int32_t code, bool close) {
    if (op->finished)
        return;
    SSHReactor *r = op->reactor;
    op->finished = true;
    op->state = kFinished;
    op->outcome = outcome;
    op->code = code;
    op->timer_generation += 1;
    tovelsshpriv_source_dispose(op->timer);
    op->timer = nullptr;
    if (op->channel_exists) {
        TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, op->token);
        // The channel is not ours when the exec could not be set up on it, or when the token no
        // longer leads to this operation. In the first case it still has to be closed, but by the
        // general call.
        const bool ours = c && c->in_use && c->role == TOVELSSH_CHANNEL_COMMAND && c->owner.command.operation == op;
        if (close && c && c->in_use && !c->closing) {
            if (ours)
                tovelsshpriv_channel_close_command(r, op->token, false);
            else
                tovelsshpriv_reactor_close_channel(r, op->token, false);
        }
        // Must come before the report is posted: the pool side then releases the input, and the
        // channel would go on reading memory that the caller may have freed.
        tovelsshpriv_channel_drop_command_input(r, op->token, op);
        if (ours) {
            // Later messages of the channel find no command any more.
            c = tovelsshpriv_reactor_channel(r, op->token);
            // Looked up again, because the close above may already have freed the channel.
            if (c && c->in_use && c->role == TOVELSSH_CHANNEL_COMMAND) {
                c->owner.command.operation = nullptr;
                // With its link cut, the channel will not report its end to this operation, so the
                // channel's reference has to be dropped below.
                op->channel_owned = false;
            }
        }
    }
    TovelSSHPoolCommand *command = op->command;
    command->outcome = outcome;
    command->output = op->output;
    command->output_length = op->output_length;
    command->output_capacity = op->output_capacity;
    command->error_output = op->error_output;
    command->error_length = op->error_length;
    command->error_capacity = op->error_capacity;
    command->exit_status = op->exit_status;
    command->reason = op->reason;
    // The buffers now belong to the command; without this, release would free them as well.
    op->output = op->error_output = nullptr;
    op->output_capacity = op->error_capacity = 0;
    // Once this is posted, the command belongs to the control queue and may be deleted there at
    // any moment.
    tovelsshpriv_queue_async(tovelsshpriv_session_pool_queue(command->pool), command, report_task);
    // The report's reference, and the channel's when no channel of ours
    // will say that it is gone.
    int count = 1;
    // After a refused open, for example, no channel will ever report back: the count goes from 2
    // to 0 and the operation is deleted here.
    if (!op->channel_owned && op->channel_reference) {
        op->channel_reference = false;
        count = 2;
    }
    release(op, count);
}

void time_limit_reached(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    // The context carries the channel's token, not the operation, which may be gone by now. The
    // operation is reached only through a live command channel that still points to it.
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(ctx->reactor, ctx->channel_token);
    if (!c || !c->in_use || c->role != TOVELSSH_CHANNEL_COMMAND || !c->owner.command.operation)
        return;
    TovelSSHCommandOperation *op = c->owner.command.operation;
    // The channel may lead to an operation with a different timer, or the timer may be out of
    // date; both must match before the command is ended.
    if (op->timer != ctx->source || op->timer_generation != ctx->timer_generation)
        return;
    finish(op, TOVELSSH_COMMAND_TIMED_OUT, LIBSSH2_ERROR_TIMEOUT, true);
}

// Appends with doubling growth from 4096. A first 5000 bytes get a capacity of 8192; 4000 more
// need 9000 and get 16384. When memory runs out, the old buffer and its counts stay as they were.
bool append(uint8_t **data, uint64_t *length, uint64_t *capacity, const unsigned char *bytes, size_t n) {
    const uint64_t need = *length + n;
    if (need > *capacity) {
        uint64_t grown = *capacity ? *capacity : 4096;
        // Near the top of the range doubling would overflow, so the exact need is taken instead.
        while (grown < need)
            grown = grown > UINT64_MAX / 2 ? need : grown * 2;
        auto *larger = static_cast<uint8_t *>(std::malloc(grown));
        if (!larger)
            return false;
        if (*length)
            std::memcpy(larger, *data, *length);
        // The old buffer is wiped before it is freed; realloc could leave a copy of the output
        // behind in memory.
        tovelsshpriv_wipe_free(*data, *capacity);
        *data = larger;
        *capacity = grown;
    }
    std::memcpy(*data + *length, bytes, n);
    *length = need;
    return true;
}

// First step on the reactor queue. It only begins the open; the answer comes through
// tovelsshpriv_command_open_completed, which goes on with the exec.
void run_task(void *context) {
    auto *op = static_cast<TovelSSHCommandOperation *>(context);
    SSHReactor *r = op->reactor;
    const bool usable = r && op->text && op->text_length != 0 && (op->input1 || !op->length1) &&
                        (op->input2 || !op->length2) && op->open_limit_ms >= 1 &&
                        op->open_limit_ms <= TOVELSSH_TIMEOUT_MS_MAX && op->time_limit_ms >= 1 &&
                        op->time_limit_ms <= TOVELSSH_TIMEOUT_MS_MAX;
    uint64_t token = 0;
    if (!usable || tovelsshpriv_channel_open_for_command(r, &token, op->open_limit_ms, op) != 0) {
        finish(op, TOVELSSH_COMMAND_NOT_OPENED, LIBSSH2_ERROR_INVAL, false);
        return;
    }
    op->token = token;
}

// ---- Pool side ----

void session_ready(void *user, const TovelSSHError *error);

// The single way out for a command that was allocated. The result and the error may point into the
// command's buffers, so these are wiped and freed only after the completion has returned. The pool
// goes last, as the command's hold may be what keeps it.
void complete(TovelSSHPoolCommand *command, const TovelSSHCommandResult *result, const TovelSSHError *error) {
    TovelSSHSessionPool *pool = command->pool;
    if (command->counted) {
        pool->commands_in_progress -= 1;
        if (pool->command_with_input == command)
            pool->command_with_input = nullptr;
        // The next ones in arrival order, as far as the order allows.
        while (pool->queued_commands && !pool->command_with_input) {
            TovelSSHPoolCommand *head = pool->queued_commands;
            // A command with input starts only when nothing else runs, and nobody overtakes it.
            // With A, B (input) and C queued on an idle pool, A starts and B stops the loop; C
            // waits behind B although it has no input. B starts when A is done, and C when B is
            // done.
            if (has_input(head->request) && pool->commands_in_progress > 0)
                break;
            pool->queued_commands = head->next;
            if (!pool->queued_commands)
                pool->queued_commands_tail = nullptr;
            head->next = nullptr;
            // Counted before it acquires a session, so that session_ready neither queues it again
            // nor counts it twice.
            head->counted = true;
            pool->commands_in_progress += 1;
            if (has_input(head->request))
                pool->command_with_input = head;
            tovelsshpriv_session_pool_acquire(pool, &head->waiter, session_ready, head);
        }
    }
    // Released before the completion, so the caller may already reuse or free its text and input
    // there.
    release_request(command->request);
    command->completion(command->user, result, error);
    free_outputs(command);
    delete command;
    tovelsshpriv_session_pool_release(pool);
}

// Turns the reactor's outcome into a result or an error. A command that ran is a result whatever
// its exit status; for the other outcomes collected output is dropped.
void complete_with_outcome(TovelSSHPoolCommand *command) {
    TovelSSHError error{};
    void *storage = nullptr;
    const TovelSSHCommandRequest &request = command->request;
    // The cast cannot cut anything off, as tovelsshpriv_session_pool_run_command refuses longer
    // text.
    const int text_length = static_cast<int>(request.command_length);
    switch (command->outcome) {
    case TOVELSSH_COMMAND_RAN: {
        TovelSSHCommandResult result{};
        result.output = command->output;
        result.output_length = command->output_length;
        result.error_output = command->error_output;
        result.error_output_length = command->error_length;
        result.exit_status = command->exit_status;
        complete(command, &result, nullptr);
        return;
    }
    case TOVELSSH_COMMAND_REJECTED:
        tovelsshpriv_error_ssh_format(&error, &storage, TOVELSSH_SSH_CHANNEL_REJECTED,
                                      "The SSH server refused the channel: %s.",
                                      tovelsshpriv_channel_refusal_words(command->reason));
        error.channel_reason = command->reason;
        break;
    case TOVELSSH_COMMAND_OPEN_TIMED_OUT:
        TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_TIMEOUT, "The remote server took too long to open the channel.");
        break;
    // Both read the same to the caller. They differ in report_task, which retries only when the
    // session ended during the open.
    case TOVELSSH_COMMAND_SESSION_ENDED_OPENING:
    case TOVELSSH_COMMAND_SESSION_GONE:
        TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_NO_SESSION, "The SSH session is no longer available.");
        break;
    case TOVELSSH_COMMAND_DENIED:
    case TOVELSSH_COMMAND_NOT_STARTED:
        tovelsshpriv_error_ssh_format(&error, &storage, TOVELSSH_SSH_COMMAND_REFUSED,
                                      "The SSH server denied request for command '%.*s'.", text_length,
                                      request.command);
        break;
    case TOVELSSH_COMMAND_NOT_OPENED:
        TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_NOT_STARTED, "Failed to start opening an SSH channel.");
        break;
    case TOVELSSH_COMMAND_OUTPUT_LIMIT_EXCEEDED:
        TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_OUTPUT_LIMIT,
                           "The SSH command produced more output than the allowed limit.");
        break;
    case TOVELSSH_COMMAND_NO_MEMORY:
        TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_OUTPUT_MEMORY, "Failed to allocate memory for SSH command output.");
        break;
    default:
        TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_COMMAND_TIMEOUT, "The SSH command timed out.");
        break;
    }
    complete(command, nullptr, &error);
    // The error's text may be in this storage, so it has to outlast complete.
    std::free(storage);
}

// Back on the control queue. Only outcomes from before the exec was sent are retried, so a command
// never runs twice on the server. A refused channel is an answer from the server and is not
// retried.
void report_task(void *context) {
    auto *command = static_cast<TovelSSHPoolCommand *>(context);
    const int32_t outcome = command->outcome;
    const bool retriable = outcome == TOVELSSH_COMMAND_OPEN_TIMED_OUT ||
                           outcome == TOVELSSH_COMMAND_SESSION_ENDED_OPENING ||
                           outcome == TOVELSSH_COMMAND_NOT_OPENED;
    if (retriable && command->retry_allowed) {
        // That session could not give a channel: try once more on another.
        tovelsshpriv_session_pool_close_session(command->pool, &command->session);
        // Cleared before the second attempt, whose failure is then reported whatever it is.
        command->retry_allowed = false;
        free_outputs(command);
        command->exit_status = -1;
        command->reason = 0;
        // The request has not been released, so its text and input are still there. A counted
        // command stays counted and keeps its turn on a Windows server during the retry.
        tovelsshpriv_session_pool_acquire(command->pool, &command->waiter, session_ready, command);
        return;
    }
    complete_with_outcome(command);
}

// Reached after each acquire: for a new command, one taken from the queue, or a retry. An error
// ends the command through complete, which also hands on its turn if it had one.
void session_ready(void *user, const TovelSSHError *error) {
    auto *command = static_cast<TovelSSHPoolCommand *>(user);
    TovelSSHSessionPool *pool = command->pool;
    if (error && error->domain != TOVELSSH_ERROR_DOMAIN_NONE) {
        complete(command, nullptr, error);
        return;
    }
    if (!command->counted && pool->remote_platform.load() == 2) {
        const bool input = has_input(command->request);
        // Wait if others already do, which keeps the order of arrival; if a command with input is
        // running; or if this one has input while any other runs. Commands without input may run
        // side by side.
        if (pool->queued_commands || pool->command_with_input || (input && pool->commands_in_progress > 0)) {
            if (pool->queued_commands_tail)
                pool->queued_commands_tail->next = command;
            else
                pool->queued_commands = command;
            pool->queued_commands_tail = command;
            // A queued command keeps no session; complete acquires one for it when its turn comes.
            return;
        }
        command->counted = true;
        pool->commands_in_progress += 1;
        if (input)
            pool->command_with_input = command;
    }
    TovelSSHError none{};
    SSHReactor *reactor = tovelsshpriv_session_pool_live_session(pool, &command->session, &none);
    if (!reactor) {
        complete(command, nullptr, &none);
        return;
    }
    auto *op = new (std::nothrow) TovelSSHCommandOperation;
    if (!op) {
        TovelSSHError failure;
        complete(command, nullptr,
                 TOVELSSH_ERROR_ENGINE(&failure, TOVELSSH_ENGINE_ALLOCATION,
                                       "Failed to allocate an SSH command context.", 12));
        return;
    }
    // Everything taken from the request is borrowed. It stays valid because the command completes
    // only after the operation has reported.
    const TovelSSHCommandRequest &request = command->request;
    op->reactor = reactor;
    op->command = command;
    op->text = request.command;
    op->text_length = request.command_length;
    op->input1 = request.input1;
    op->length1 = request.input1_length;
    op->input2 = request.input2;
    op->length2 = request.input2_length;
    op->open_limit_ms = TOVELSSH_COMMAND_OPEN_LIMIT_MS;
    op->time_limit_ms = request.time_limit_ms ? request.time_limit_ms : TOVELSSH_COMMAND_DEFAULT_LIMIT_MS;
    // From here on the operation belongs to the reactor queue and is not touched on this one.
    tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), op, run_task);
}

} // namespace

extern "C" {

void tovelsshpriv_command_open_completed(SSHReactor *r, TovelSSHCommandOperation *op, uint64_t token,
                                         int32_t outcome, uint32_t reason) {
    if (op->finished)
        return;
    switch (outcome) {
    // The channel is there. The order matters: finish must know that it exists before the exec can
    // fail, and that the operation owns it before the timer can fail.
    case TOVELSSH_OPEN_OPENED: {
        op->token = token;
        op->channel_exists = true;
        int rc = tovelsshpriv_channel_exec_command(r, token, op->text, op->text_length, op->input1, op->length1,
                                                   op->input2, op->length2, 1, op);
        if (rc != 0) {
            // The channel was not taken over as ours, so finish closes it by the general call and
            // drops both references.
            finish(op, TOVELSSH_COMMAND_NOT_STARTED, rc, true);
            return;
        }
        op->channel_owned = true;
        op->state = kExecSent;
        TovelSSHSourceContext *ctx = nullptr;
        // Milliseconds become nanoseconds: the default of 300000 gives 300000000000. The clock
        // starts only now, so the time spent opening the channel does not count.
        op->timer = tovelsshpriv_reactor_timer(r, tovelsshpriv_time(0, int64_t(op->time_limit_ms * 1000000)),
                                               time_limit_reached, &ctx);
        if (!op->timer) {
            finish(op, TOVELSSH_COMMAND_NOT_STARTED, LIBSSH2_ERROR_ALLOC, true);
            return;
        }
        // These are the two values by which time_limit_reached finds the operation and checks that
        // the timer is current.
        ctx->channel_token = token;
        ctx->timer_generation = op->timer_generation;
        return;
    }
    case TOVELSSH_OPEN_REFUSED:
        // Set first, because finish copies it into the command for the error message.
        op->reason = reason;
        finish(op, TOVELSSH_COMMAND_REJECTED, LIBSSH2_ERROR_CHANNEL_FAILURE, false);
        return;
    case TOVELSSH_OPEN_TIMED_OUT:
        finish(op, TOVELSSH_COMMAND_OPEN_TIMED_OUT, LIBSSH2_ERROR_TIMEOUT, false);
        return;
    default:
        finish(op, TOVELSSH_COMMAND_SESSION_ENDED_OPENING, LIBSSH2_ERROR_SOCKET_DISCONNECT, false);
        return;
    }
}

// Only this mark lets the end of the channel count as a command that ran; without it the end
// counts as a denial.
void tovelsshpriv_command_exec_started(SSHReactor *, TovelSSHCommandOperation *op) { op->started = true; }

void tovelsshpriv_command_exec_failed(SSHReactor *, TovelSSHCommandOperation *op, int32_t code) {
    op->failure_recorded = true;
    finish(op, TOVELSSH_COMMAND_DENIED, code, true);
}

void tovelsshpriv_command_output(SSHReactor *, TovelSSHCommandOperation *op, bool error_stream,
                                 const unsigned char *bytes, size_t length) {
    if (op->finished)
        return;
    // The first test keeps a huge length from wrapping the sum. Exactly 16777216 bytes in all are
    // accepted; the piece that would go above is not stored and ends the command.
    if (length > TOVELSSH_COMMAND_OUTPUT_LIMIT || op->total + length > TOVELSSH_COMMAND_OUTPUT_LIMIT) {
        op->state = kClosing;
        finish(op, TOVELSSH_COMMAND_OUTPUT_LIMIT_EXCEEDED, LIBSSH2_ERROR_OUT_OF_BOUNDARY, true);
        return;
    }
    const bool stored = error_stream
                            ? append(&op->error_output, &op->error_length, &op->error_capacity, bytes, length)
                            : append(&op->output, &op->output_length, &op->output_capacity, bytes, length);
    if (!stored) {
        op->state = kClosing;
        finish(op, TOVELSSH_COMMAND_NO_MEMORY, LIBSSH2_ERROR_ALLOC, true);
        return;
    }
    // Counted only once the bytes are stored.
    op->total += length;
}

// Only noted here: output may still follow, so the command ends when its channel is gone. Values
// above 2147483647 turn negative, and 4294967295 becomes -1, the same as no status.
void tovelsshpriv_command_exit_status(SSHReactor *, TovelSSHCommandOperation *op, uint32_t status) {
    op->exit_status = static_cast<int32_t>(status);
}

// The normal end of a command. The flags are cleared first, so that finish leaves the freed
// channel alone and gives up its reference too. If the operation had finished before, as after a
// time limit, only the channel's reference is left and dropping it deletes the operation.
void tovelsshpriv_command_channel_gone(SSHReactor *, TovelSSHCommandOperation *op) {
    op->channel_owned = false;
    op->channel_exists = false;
    if (op->finished) {
        drop_channel_reference(op);
        return;
    }
    if (op->failure_recorded)
        finish(op, op->outcome, op->code, false);
    else
        finish(op, op->started ? TOVELSSH_COMMAND_RAN : TOVELSSH_COMMAND_DENIED, op->code, false);
}

// As above, but the end is reported as a lost session. That outcome is not retried, since the
// server may already have carried out part of the command.
void tovelsshpriv_command_session_gone(SSHReactor *, TovelSSHCommandOperation *op) {
    op->channel_owned = false;
    op->channel_exists = false;
    if (op->finished) {
        drop_channel_reference(op);
        return;
    }
    finish(op, op->failure_recorded ? op->outcome : TOVELSSH_COMMAND_SESSION_GONE, op->code, false);
}

// The hold taken here lasts until the command completes. The completion can be called before this
// returns, as it is for invalid input, so the caller must have its state ready.
void tovelsshpriv_session_pool_run_command(TovelSSHSessionPool *pool, const TovelSSHCommandRequest *request,
                                           TovelSSHCommandCompletion completion, void *user) {
    tovelsshpriv_session_pool_hold(pool);
    TovelSSHError error;
    // The length must fit an int, because the text is printed by length in error messages. An
    // input pointer may be null only if its length is 0.
    const bool valid = request->command && request->command_length <= 0x7fffffffu &&
                       (request->input1 || request->input1_length == 0) &&
                       (request->input2 || request->input2_length == 0);
    if (!valid) {
        release_request(*request);
        completion(user, nullptr, TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_COMMAND_REFUSED, "Invalid SSH command input."));
        tovelsshpriv_session_pool_release(pool);
        return;
    }
    auto *command = new (std::nothrow) TovelSSHPoolCommand;
    if (!command) {
        release_request(*request);
        completion(user, nullptr,
                   TOVELSSH_ERROR_ENGINE(&error, TOVELSSH_ENGINE_ALLOCATION, "Failed to allocate an SSH command context.",
                                         12));
        tovelsshpriv_session_pool_release(pool);
        return;
    }
    command->pool = pool;
    // The structure is copied, so the caller may keep it on its stack; what it points to must stay
    // until the release callbacks.
    command->request = *request;
    command->completion = completion;
    command->user = user;
    // A closing pool takes only the commands that are marked for it. Others complete here without
    // having waited for a session or a turn.
    if (pool->close_begun && !request->allowed_while_closing) {
        complete(command, nullptr, tovelsshpriv_error_closing(&error));
        return;
    }
    tovelsshpriv_session_pool_acquire(pool, &command->waiter, session_ready, command);
}

} // extern "C"
