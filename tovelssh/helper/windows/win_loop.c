/*
 * The frame loops of the Windows helper. One thread reads standard input
 * into a bounded queue; the main loop decodes frames from it, probes pipe
 * watches and answers; in bridge mode each stream has a thread that reads
 * its pipe into frames, and in service mode one thread pushes the endpoint
 * registrations on every change. Every frame goes out under the output lock.
 *
 * Where the POSIX loops go on, this one stops with a sentence on standard
 * error: a malformed or truncated frame, too much unread input, and frames a
 * bridge cannot take.
 */
#include "win_helper.h"

#include "tovelssh/endpoint_records.h"
#include "tovelssh/trb1.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs both long-lived modes of the helper, service and bridge, on one shared loop.
   service_command and bridge_command send the hello frame, start their threads and hand a zeroed
   struct loop to run_loop, which feeds input chunks to the frame reader and passes complete frames
   through handle_frame to the handler of the mode. A handler returns NULL to go on, or the
   sentence that ends the process. The stream and watch tables belong to the main loop thread;
   other threads meet it through the input lock, cancel events and the done flag of a stream. A
   stream or the registration watch is cancelled first, then joined, then freed. */
#define INPUT_CHUNK_MAX 32768u
/* Room for 128 full chunks. The limit has to stay at least one chunk large, or the reader would
   wait for room in an empty queue forever. */
#define INPUT_QUEUE_MAX 4194304u
/* Measured from the last chunk of client input. Output does not count, so a client that only
   listens has to send something, a ping for example, within two minutes. */
#define IDLE_LIMIT_MS 120000u
/* Also the pace of the main loop: without input, finished streams are reaped and watches probed
   about once a second. */
#define INPUT_WAIT_MS 1000u
/* Writes to a bridged pipe run on the main loop, so a server that stops reading can hold up all
   client input for this long before its stream is closed. */
#define PIPE_WRITE_LIMIT_MS 30000u
#define STREAMS_MAX 64
#define WATCHES_MAX 64
/* Placeholder held by a new watch until its first probe, so that the first state found differs
   from it and is sent. */
#define WATCH_STATE_NONE 255
/* 100 tries of 20 ms give a blocked reader about two seconds to end. */
#define READER_STOP_TRIES 100
#define READER_STOP_WAIT_MS 20

static const char unsupported[] = "The TovelSSH helper does not support this request.";
static const char output_closed[] = "SSH output closed.";
static const char invalid_request[] = "Invalid forwarding request.";

/* ---- the input queue ------------------------------------------------------------------------- */

struct input_chunk {
    struct input_chunk *next;
    size_t size;
    uint8_t data[INPUT_CHUNK_MAX];
};

/* Shared by the reader thread and the main loop. Every field except thread is used under the lock;
   thread is touched by the main loop alone. One condition serves both directions: data has
   arrived, and room has been made. */
static struct {
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    struct input_chunk *first, *last;
    /* Sum of the size fields of the listed chunks, which is what the queue limit is tested
       against. */
    size_t queued;
    bool reader_finished;
    bool stop;
    HANDLE thread;
} input = {SRWLOCK_INIT, CONDITION_VARIABLE_INIT, NULL, NULL, 0, false, false, NULL};

/* Moves standard input into the queue one read at a time. End of input, a read error and a failed
   allocation end the thread in the same way, after the chunks read so far have been queued. */
static DWORD WINAPI input_reader_thread(void *unused)
{
    (void)unused;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        /* Allocation and read happen outside the lock, so the main loop can take chunks while a
           read blocks. */
        struct input_chunk *chunk = malloc(sizeof *chunk);
        DWORD got = 0;
        if (chunk == NULL || !ReadFile(in, chunk->data, INPUT_CHUNK_MAX, &got, NULL) || got == 0) {
            free(chunk);
            break;
        }
        chunk->next = NULL;
        chunk->size = got;
        AcquireSRWLockExclusive(&input.lock);
        /* The client may not run more than 4 MiB ahead of the loop. */
        while (!input.stop && input.queued + got > INPUT_QUEUE_MAX)
            SleepConditionVariableSRW(&input.changed, &input.lock, INFINITE, 0);
        /* The stop flag may have been set during the wait. This chunk is not on the list yet, so
           input_stop would not free it. */
        if (input.stop) {
            ReleaseSRWLockExclusive(&input.lock);
            free(chunk);
            break;
        }
        if (input.last != NULL)
            input.last->next = chunk;
        else
            input.first = chunk;
        input.last = chunk;
        input.queued += got;
        WakeAllConditionVariable(&input.changed);
        ReleaseSRWLockExclusive(&input.lock);
    }
    /* Every way out of the loop passes here: input_take reports the end of input from this flag,
       and input_stop looks for it before joining. */
    AcquireSRWLockExclusive(&input.lock);
    input.reader_finished = true;
    WakeAllConditionVariable(&input.changed);
    ReleaseSRWLockExclusive(&input.lock);
    return 0;
}

static bool input_start(void)
{
    input.thread = CreateThread(NULL, 0, input_reader_thread, NULL, 0, NULL);
    return input.thread != NULL;
}

/* The next chunk, waiting up to a second; NULL with *finished when input ended. */
static struct input_chunk *input_take(bool *finished)
{
    AcquireSRWLockExclusive(&input.lock);
    /* A single wait, not a loop: a timeout or a stray wakeup gives NULL with *finished false, and
       run_loop simply goes round again. */
    if (input.first == NULL && !input.reader_finished)
        SleepConditionVariableSRW(&input.changed, &input.lock, INPUT_WAIT_MS, 0);
    /* Chunks queued before the end are still handed out; *finished turns true only once the list
       is empty. */
    struct input_chunk *chunk = input.first;
    if (chunk != NULL) {
        input.first = chunk->next;
        if (input.first == NULL)
            input.last = NULL;
        input.queued -= chunk->size;
        /* There is more room now, and the reader may be waiting to queue a chunk it has already
           read. */
        WakeAllConditionVariable(&input.changed);
    }
    *finished = chunk == NULL && input.reader_finished;
    ReleaseSRWLockExclusive(&input.lock);
    return chunk;
}

/* Ends the reader and empties the queue. The stop flag with the wakeup releases a reader that
   waits for room; one inside ReadFile needs the cancel below. */
static void input_stop(void)
{
    AcquireSRWLockExclusive(&input.lock);
    input.stop = true;
    WakeAllConditionVariable(&input.changed);
    ReleaseSRWLockExclusive(&input.lock);
    if (input.thread == NULL)
        return;
    /* A reader blocked in a read of standard input is cancelled; where the
     * system cannot cancel it, the process ends around it. */
    for (int tries = 0; tries < READER_STOP_TRIES; ++tries) {
        AcquireSRWLockShared(&input.lock);
        const bool finished = input.reader_finished;
        ReleaseSRWLockShared(&input.lock);
        if (finished) {
            WaitForSingleObject(input.thread, INFINITE);
            break;
        }
        /* Repeated on each try, since a cancel that arrives between two reads does nothing to the
           read that starts next. */
        CancelSynchronousIo(input.thread);
        WaitForSingleObject(input.thread, READER_STOP_WAIT_MS);
    }
    CloseHandle(input.thread);
    input.thread = NULL;
    /* The lock is still needed: after the last try the reader may be running. */
    AcquireSRWLockExclusive(&input.lock);
    while (input.first != NULL) {
        struct input_chunk *next = input.first->next;
        free(input.first);
        input.first = next;
    }
    input.last = NULL;
    input.queued = 0;
    ReleaseSRWLockExclusive(&input.lock);
}

/* ---- pipe I/O ---------------------------------------------------------------------------------- */

/* One overlapped read or write. A read of a pipe whose server went away is
 * the end of the stream (0 bytes), not a failure. */
static bool pipe_transfer(HANDLE pipe, HANDLE cancel, void *buffer, DWORD length, bool write,
                          DWORD *transferred, char *message)
{
    *transferred = 0;
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof overlapped);
    /* A new manual-reset event for each call, so that the stream's reader and a write from the
       main loop can use one pipe at the same time without waking each other. */
    overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (overlapped.hEvent == NULL) {
        pipe_message(message, "Could not create I/O event.");
        return false;
    }
    BOOL done = write ? WriteFile(pipe, buffer, length, NULL, &overlapped)
                      : ReadFile(pipe, buffer, length, NULL, &overlapped);
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (!done && error == ERROR_IO_PENDING) {
        /* The I/O event comes first because the lowest signalled index is returned: a transfer
           that completed just as cancel was set still counts as done. */
        HANDLE waits[2] = {overlapped.hEvent, cancel};
        const DWORD waited = WaitForMultipleObjects(cancel ? 2 : 1, waits, FALSE,
                                                    write ? PIPE_WRITE_LIMIT_MS : INFINITE);
        if (waited != WAIT_OBJECT_0) {
            DWORD ignored = 0;
            CancelIoEx(pipe, &overlapped);
            /* Cancelling is only a request. This waits until the system has let go of the
               OVERLAPPED on this stack and of the caller's buffer. */
            GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
            CloseHandle(overlapped.hEvent);
            pipe_message(message, "Pipe operation cancelled or timed out.");
            return false;
        }
        /* The event has fired, so the outcome, good or bad, is fetched below just as for a call
           that finished at once. */
        done = TRUE;
    }
    if (done) {
        error = GetOverlappedResult(pipe, &overlapped, transferred, FALSE) ? ERROR_SUCCESS
                                                                           : GetLastError();
    }
    CloseHandle(overlapped.hEvent);
    if (error == ERROR_SUCCESS || (!write && error == ERROR_MORE_DATA))
        return true;
    /* Only a read turns a vanished peer into success. A write goes on to the failure message, and
       bridge_frame then closes the stream. */
    if (!write && (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)) {
        *transferred = 0;
        return true;
    }
    char text[PIPE_MESSAGE_SIZE];
    snprintf(text, sizeof text, "Pipe I/O failed (Windows error %lu).", (unsigned long)error);
    pipe_message(message, text);
    return false;
}

/* ---- bridge streams --------------------------------------------------------------------------- */

struct helper_stream {
    uint32_t id;
    HANDLE pipe;
    /* Set in close_stream and never reset. It ends the reader's pipe reads as well as its waits
       for the output lock. */
    HANDLE cancel;
    /* Stays NULL until the opened frame has been sent; close_stream then has nothing to join. */
    HANDLE thread;
    /* Set by the reader as its last use of this struct. From then on find_stream skips the stream,
       and reap_streams may free it. */
    volatile LONG done;
    /* Used by the main loop alone, so it needs no interlocked access. */
    bool client_eof;
};

/* Copies pipe output into data frames. When the pipe ends, the client gets an end frame and then a
   close frame; after a failed transfer or a failed allocation it gets the close frame alone. Once
   cancel is set, write_frame_locked refuses both, so the reader of a removed stream adds nothing
   more. */
static DWORD WINAPI stream_reader_thread(void *argument)
{
    struct helper_stream *stream = argument;
    uint8_t *block = malloc(INPUT_CHUNK_MAX);
    char message[PIPE_MESSAGE_SIZE];
    bool ended = false;
    while (block != NULL) {
        DWORD got = 0;
        if (!pipe_transfer(stream->pipe, stream->cancel, block, INPUT_CHUNK_MAX, false, &got,
                           message))
            break;
        if (got == 0) {
            ended = true;
            break;
        }
        if (!write_frame_locked(TOVELSSH_FRAME_DATA, stream->id, block, got, stream->cancel))
            break;
    }
    free(block);
    if (ended)
        write_frame_locked(TOVELSSH_FRAME_EOF, stream->id, NULL, 0, stream->cancel);
    write_frame_locked(TOVELSSH_FRAME_CLOSE, stream->id, NULL, 0, stream->cancel);
    InterlockedExchange(&stream->done, 1);
    return 0;
}

/* The order matters: signal, join, then close and free, because the reader uses the handles and
   the struct until it sets done. A stream whose thread never started goes straight to the closing. */
static void close_stream(struct helper_stream *stream)
{
    SetEvent(stream->cancel);
    CancelIoEx(stream->pipe, NULL);
    if (stream->thread != NULL) {
        /* The reader may be blocked in a write to standard output, which neither the event nor the
           cancel on the pipe can end. Its synchronous I/O is therefore cancelled again and again
           until done is set. */
        while (InterlockedCompareExchange(&stream->done, 0, 0) == 0) {
            CancelSynchronousIo(stream->thread);
            Sleep(20);
        }
        WaitForSingleObject(stream->thread, INFINITE);
        CloseHandle(stream->thread);
    }
    CloseHandle(stream->cancel);
    CloseHandle(stream->pipe);
    free(stream);
}

/* ---- the loop's state --------------------------------------------------------------------------- */

struct pipe_watch {
    uint32_t id;
    char pipe[PIPE_PATH_MAX + 1];
    /* The last state found by a probe; a frame goes out only when a new probe differs from it. */
    uint8_t state;
};

struct loop {
    bool bridge;
    const char *pipe; /* bridge mode: the canonical pipe */
    /* Packed: the first stream_count entries are in use, in no lasting order, since a removal
       moves the last one into the gap. The watches are kept in the same way. */
    struct helper_stream *streams[STREAMS_MAX];
    size_t stream_count;
    struct pipe_watch watches[WATCHES_MAX];
    size_t watch_count;
    /* service mode: the registration watch */
    struct endpoint_names_watch names;
    HANDLE names_cancel;
    HANDLE names_thread;
};

/* The terminating NUL is not part of the payload. */
static bool send_text(uint32_t type, uint32_t id, const char *text)
{
    return write_frame_locked(type, id, text, strlen(text), NULL);
}

/* ID 0 marks a push from the watch thread, any other ID the answer to a request. If no snapshot
   can be read, a request gets the reason as text and a push becomes the empty unavailable frame.
   The return value tells only whether the frame was written. */
static bool send_snapshot(uint32_t id, HANDLE cancel)
{
    uint8_t *snapshot = NULL;
    size_t length = 0;
    char message[PIPE_MESSAGE_SIZE];
    bool ok;
    if (tovelsshpriv_endpoint_names_read_snapshot(&snapshot, &length, message))
        ok = write_frame_locked(TOVELSSH_FRAME_SNAPSHOT, id, snapshot, length, cancel);
    else if (id != 0)
        ok = write_frame_locked(TOVELSSH_FRAME_RESULT, id, message, strlen(message), cancel);
    else
        ok = write_frame_locked(TOVELSSH_FRAME_SNAPSHOT_UNAVAILABLE, 0, NULL, 0, cancel);
    free(snapshot);
    return ok;
}

/* Sends one snapshot at the start and one after each change until cancelled. The main loop does
   not look at this thread, so a failure here ends the whole process; a plain return would leave a
   helper that no longer reports changes. */
static DWORD WINAPI registration_watch_thread(void *argument)
{
    struct loop *loop = argument;
    char message[PIPE_MESSAGE_SIZE];
    const char *failure = output_closed;
    if (send_snapshot(0, loop->names_cancel)) {
        for (;;) {
            HANDLE waits[1 + ENDPOINT_WATCH_HANDLES_MAX];
            /* At index 0 the cancel wins over changes that are signalled at the same moment. */
            waits[0] = loop->names_cancel;
            for (DWORD i = 0; i < loop->names.count; ++i)
                waits[1 + i] = loop->names.handles[i];
            const DWORD waited =
                WaitForMultipleObjects(1 + loop->names.count, waits, FALSE, INFINITE);
            if (waited == WAIT_OBJECT_0)
                return 0;
            /* With 3 handles, results 1 to 3 are changes, and anything above 3, WAIT_FAILED
               included, is an error. */
            if (waited > WAIT_OBJECT_0 + loop->names.count) {
                failure = "Endpoint registration watch failed.";
                break;
            }
            /* Any change: the whole set again, then the whole snapshot again. */
            if (!endpoint_names_watch_open(&loop->names, message)) {
                failure = message;
                break;
            }
            /* The snapshot is read after the watch was opened again, so a change that falls
               between the two is caught by the new handles. */
            if (!send_snapshot(0, loop->names_cancel)) {
                failure = output_closed;
                break;
            }
        }
    }
    /* A write refused because of the cancel also ends up here, and during shutdown that is no
       failure. */
    if (WaitForSingleObject(loop->names_cancel, 0) != WAIT_OBJECT_0) {
        helper_error_line(failure);
        ExitProcess(1);
    }
    return 0;
}

/* Returns NULL, or the sentence to report. After a failure the caller still runs
   stop_registration_watch, which skips the event and the thread if they were not created. */
static const char *start_registration_watch(struct loop *loop)
{
    char message[PIPE_MESSAGE_SIZE];
    /* Static because the returned sentence has to outlive this call, which message does not. */
    static char failure[PIPE_MESSAGE_SIZE];
    loop->names_cancel = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (loop->names_cancel == NULL)
        return "Could not create endpoint watch cancellation event.";
    /* Opened before the thread starts, so that changes during the first snapshot are already being
       watched. */
    if (!endpoint_names_watch_open(&loop->names, message)) {
        snprintf(failure, sizeof failure, "%s", message);
        return failure;
    }
    loop->names_thread = CreateThread(NULL, 0, registration_watch_thread, loop, 0, NULL);
    if (loop->names_thread == NULL)
        return "Could not start the endpoint registration watch.";
    return NULL;
}

/* The thread is joined before the watch is closed, since it waits on those handles and opens them
   again after each change. */
static void stop_registration_watch(struct loop *loop)
{
    if (loop->names_cancel != NULL)
        SetEvent(loop->names_cancel);
    if (loop->names_thread != NULL) {
        WaitForSingleObject(loop->names_thread, INFINITE);
        CloseHandle(loop->names_thread);
    }
    endpoint_names_watch_close(&loop->names);
    if (loop->names_cancel != NULL)
        CloseHandle(loop->names_cancel);
}

/* ---- service frames ----------------------------------------------------------------------------- */

static uint8_t probe_pipe(const char *pipe)
{
    wchar_t name[PIPE_PATH_MAX + 1];
    char message[PIPE_MESSAGE_SIZE];
    if (!utf8_to_wide(pipe, strlen(pipe), name, PIPE_PATH_MAX + 1))
        return TOVELSSH_WATCH_NOT_ALLOWED;
    /* Waits 1 ms for a free instance without opening the pipe, which keeps a pass over 64 watches
       short. A value of 0 would mean the server's default timeout instead. */
    if (!WaitNamedPipeW(name, 1)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return TOVELSSH_WATCH_ABSENT;
        /* A timeout or a busy error means that the pipe exists with all its instances taken, so
           the allowlist still decides. */
        if (error != ERROR_SEM_TIMEOUT && error != ERROR_PIPE_BUSY)
            return TOVELSSH_WATCH_NOT_ALLOWED;
    }
    return pipe_is_allowlisted(pipe, helper_allowlist_path, message) ? TOVELSSH_WATCH_PRESENT
                                                                    : TOVELSSH_WATCH_NOT_ALLOWED;
}

/* Runs once per pass of the main loop. False means that a state frame could not be written. */
static bool probe_watches(struct loop *loop)
{
    for (size_t i = 0; i < loop->watch_count; ++i) {
        struct pipe_watch *watch = &loop->watches[i];
        const uint8_t state = probe_pipe(watch->pipe);
        if (state == watch->state)
            continue;
        watch->state = state;
        if (!write_frame_locked(TOVELSSH_FRAME_WATCH_STATE, watch->id, &state, 1, NULL))
            return false;
    }
    return true;
}

/* A store payload is the endpoint record, a NUL and the image bytes; a read payload is the record
   alone, so a NUL in it is refused. A bad request is answered with result text and the helper goes
   on; false means that the output failed. */
static bool handle_icon(const TovelSSHFrame *frame)
{
    /* A static buffer, so this function has to stay on the main loop thread. */
    static char line[TOVELSSH_ENDPOINT_LINE_MAX + 1];
    char message[PIPE_MESSAGE_SIZE];
    char *kind = NULL, *address = NULL;
    uint16_t port = 0;
    const uint8_t *nul = memchr(frame->payload, '\0', (size_t)frame->length);
    if (frame->type == TOVELSSH_FRAME_ICON_STORE) {
        if (nul == NULL ||
            !tovelsshpriv_endpoint_record_parse_bytes(frame->payload,
                                                      (size_t)(nul - frame->payload), line, &kind,
                                                      &address, &port))
            return send_text(TOVELSSH_FRAME_RESULT, frame->id, "Invalid endpoint.");
        const uint8_t *png = nul + 1;
        /* With a 20-byte record in a 120-byte payload, the NUL is at offset 20, the image starts
           at 21 and png_length is 99. */
        const size_t png_length = (size_t)frame->length - (size_t)(png - frame->payload);
        if (!tovelssh_endpoint_icon_store_local(kind, address, strlen(address), port, png,
                                                png_length, message))
            return send_text(TOVELSSH_FRAME_RESULT, frame->id, message);
        return write_frame_locked(TOVELSSH_FRAME_RESULT, frame->id, NULL, 0, NULL);
    }
    if (nul != NULL || !tovelsshpriv_endpoint_record_parse_bytes(
                           frame->payload, (size_t)frame->length, line, &kind, &address, &port))
        return send_text(TOVELSSH_FRAME_RESULT, frame->id, "Invalid endpoint.");
    uint8_t *icon = NULL;
    size_t icon_length = 0;
    if (!tovelssh_endpoint_icon_read_local(kind, address, strlen(address), port, &icon,
                                           &icon_length, message))
        return send_text(TOVELSSH_FRAME_RESULT, frame->id, message);
    const bool ok = write_frame_locked(TOVELSSH_FRAME_ICON_DATA, frame->id, icon, icon_length, NULL);
    free(icon);
    return ok;
}

/* Both questions need a path that normalizes and is on the allowlist; message comes from the check
   that failed. The caller has already limited the payload to 1 to PIPE_PATH_MAX bytes. */
static bool handle_pipe_question(struct loop *loop, const TovelSSHFrame *frame)
{
    char canonical[PIPE_PATH_MAX + 1];
    char message[PIPE_MESSAGE_SIZE];
    if (!normalize_pipe_path((const char *)frame->payload, (size_t)frame->length, canonical,
                             message) ||
        !pipe_is_allowlisted(canonical, helper_allowlist_path, message))
        return send_text(TOVELSSH_FRAME_RESULT, frame->id, message);
    if (frame->type == TOVELSSH_FRAME_AUTHORIZE) {
        const uint8_t direct = 1;
        return write_frame_locked(TOVELSSH_FRAME_AUTHORIZATION, frame->id, &direct, 1, NULL);
    }
    bool duplicate = false;
    for (size_t i = 0; i < loop->watch_count; ++i)
        duplicate = duplicate || loop->watches[i].id == frame->id;
    if (duplicate || loop->watch_count >= WATCHES_MAX)
        return send_text(TOVELSSH_FRAME_RESULT, frame->id, "Watch limit or duplicate watch ID.");
    struct pipe_watch *watch = &loop->watches[loop->watch_count++];
    watch->id = frame->id;
    memcpy(watch->pipe, canonical, sizeof canonical);
    /* No state is sent here. The next pass of run_loop probes the new watch, so the client gets
       this result before the first state frame. */
    watch->state = WATCH_STATE_NONE;
    return write_frame_locked(TOVELSSH_FRAME_RESULT, frame->id, NULL, 0, NULL);
}

static bool handle_app_request(const TovelSSHFrame *frame, const char **failure)
{
    char message[HELPER_REQUEST_MESSAGE_SIZE];
    /* Stands as the answer if handle_request fails without putting a message of its own there. */
    snprintf(message, sizeof message, "%s", unsupported);
    uint8_t *reply = NULL;
    size_t reply_length = 0;
    bool ok;
    if (handle_request(frame->payload, (size_t)frame->length, &reply, &reply_length, message,
                       sizeof message)) {
        ok = reply_length <= TOVELSSH_FRAME_PAYLOAD_MAX &&
             write_frame_locked(TOVELSSH_FRAME_APP_REPLY, frame->id, reply, reply_length, NULL);
    } else {
        ok = send_text(TOVELSSH_FRAME_RESULT, frame->id, message);
    }
    free(reply);
    if (!ok)
        *failure = output_closed;
    return ok;
}

/* NULL, or the sentence that ends the helper. */
static const char *service_frame(struct loop *loop, const TovelSSHFrame *frame)
{
    const size_t n = (size_t)frame->length;
    bool ok = true;
    /* A wrong payload length is treated like an unknown type: the client gets a result with the
       unsupported text and the helper goes on, whereas bridge_frame ends it. */
    bool handled = true;
    switch (frame->type) {
    case TOVELSSH_FRAME_AUTHORIZE:
    case TOVELSSH_FRAME_WATCH:
        if (n >= 1 && n <= PIPE_PATH_MAX)
            ok = handle_pipe_question(loop, frame);
        else
            handled = false;
        break;
    case TOVELSSH_FRAME_UNWATCH:
        if (n != 0) {
            handled = false;
            break;
        }
        for (size_t i = 0; i < loop->watch_count; ++i) {
            if (loop->watches[i].id == frame->id) {
                /* The last watch fills the gap: with 5 watches, removing index 1 copies index 4
                   there and leaves 4. Neither a removal nor an unknown ID is answered. */
                loop->watches[i] = loop->watches[--loop->watch_count];
                break;
            }
        }
        break;
    case TOVELSSH_FRAME_SNAPSHOT_REQUEST:
        if (n == 0)
            ok = send_snapshot(frame->id, NULL);
        else
            handled = false;
        break;
    case TOVELSSH_FRAME_ICON_STORE:
    case TOVELSSH_FRAME_ICON_READ:
        if (n > 0)
            ok = handle_icon(frame);
        else
            handled = false;
        break;
    case TOVELSSH_FRAME_APP_REQUEST: {
        const char *failure = NULL;
        handle_app_request(frame, &failure);
        return failure;
    }
    default:
        handled = false;
        break;
    }
    if (!handled)
        ok = write_frame_locked(TOVELSSH_FRAME_RESULT, frame->id, unsupported,
                                sizeof unsupported - 1, NULL);
    return ok ? NULL : output_closed;
}

/* ---- bridge frames ------------------------------------------------------------------------------ */

static struct helper_stream *find_stream(struct loop *loop, uint32_t id, size_t *index)
{
    /* *index is set only on a match and holds until the next removal, which may put another stream
       in that place. */
    for (size_t i = 0; i < loop->stream_count; ++i) {
        struct helper_stream *stream = loop->streams[i];
        /* A stream whose pipe ended is gone for the client already. */
        if (stream->id == id && InterlockedCompareExchange(&stream->done, 0, 0) == 0) {
            *index = i;
            return stream;
        }
    }
    return NULL;
}

/* Blocks until the stream's reader has ended. With 4 streams, removing index 1 moves the one at
   index 3 there. */
static void remove_stream(struct loop *loop, size_t index)
{
    close_stream(loop->streams[index]);
    loop->streams[index] = loop->streams[--loop->stream_count];
}

/* A refusal goes to the client as an open-failed frame and the bridge goes on; only a failed write
   returns a sentence that ends the helper. */
static const char *open_stream(struct loop *loop, uint32_t id)
{
    char message[PIPE_MESSAGE_SIZE];
    const char *refusal = NULL;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    struct helper_stream *stream = NULL;
    if (loop->stream_count >= STREAMS_MAX) {
        refusal = "Stream limit exceeded.";
    } else if ((pipe = connect_allowed_pipe(loop->pipe, helper_allowlist_path, message)) ==
               INVALID_HANDLE_VALUE) {
        refusal = message;
    } else if ((stream = calloc(1, sizeof *stream)) == NULL ||
               (stream->cancel = CreateEventW(NULL, TRUE, FALSE, NULL)) == NULL) {
        /* NULL if the allocation failed, which free accepts, so both failures can share this
           branch. */
        free(stream);
        CloseHandle(pipe);
        refusal = "Could not create cancellation event.";
    }
    if (refusal != NULL)
        return send_text(TOVELSSH_FRAME_OPEN_FAILED, id, refusal) ? NULL : output_closed;
    stream->id = id;
    stream->pipe = pipe;
    /* Listed before the opened frame is sent: if that write fails, the cleanup in run_loop finds
       the stream and closes it. */
    loop->streams[loop->stream_count++] = stream;
    /* Sent before the reader starts, so that no data frame can overtake it. */
    if (!write_frame_locked(TOVELSSH_FRAME_OPENED, id, NULL, 0, NULL))
        return output_closed;
    stream->thread = CreateThread(NULL, 0, stream_reader_thread, stream, 0, NULL);
    if (stream->thread == NULL) {
        remove_stream(loop, loop->stream_count - 1);
        return write_frame_locked(TOVELSSH_FRAME_CLOSE, id, NULL, 0, NULL) ? NULL : output_closed;
    }
    return NULL;
}

static const char *bridge_frame(struct loop *loop, const TovelSSHFrame *frame)
{
    const uint32_t id = frame->id;
    size_t index = 0;
    /* This test covers every listed stream, also one whose reader is done but which has not been
       reaped; find_stream passes over those. */
    bool duplicate = false;
    for (size_t i = 0; i < loop->stream_count; ++i)
        duplicate = duplicate || loop->streams[i]->id == id;
    struct helper_stream *stream = find_stream(loop, id, &index);
    switch (frame->type) {
    case TOVELSSH_FRAME_OPEN:
        if (frame->length != 0)
            return invalid_request;
        if (duplicate)
            return "Duplicate stream ID.";
        return open_stream(loop, id);
    case TOVELSSH_FRAME_DATA: {
        /* The pipe may have ended while this data was on its way, so data for an unknown stream is
           dropped without an answer. */
        if (stream == NULL || frame->length == 0)
            return NULL;
        char message[PIPE_MESSAGE_SIZE];
        DWORD written = 0;
        /* A pipe cannot be half-closed, so data after the client's end is
         * refused by closing the stream. */
        if (!stream->client_eof &&
            pipe_transfer(stream->pipe, stream->cancel, (void *)(uintptr_t)frame->payload,
                          (DWORD)frame->length, true, &written, message) &&
            written == frame->length)
            return NULL;
        /* Reached after a failed, timed out or short write too. The stream is freed here, so only
           id may be used afterwards. */
        remove_stream(loop, index);
        return write_frame_locked(TOVELSSH_FRAME_CLOSE, id, NULL, 0, NULL) ? NULL : output_closed;
    }
    case TOVELSSH_FRAME_EOF:
        if (frame->length != 0)
            return invalid_request;
        /* Only a mark: the pipe stays open and its output still goes to the client. */
        if (stream != NULL)
            stream->client_eof = true;
        return NULL;
    case TOVELSSH_FRAME_CLOSE:
        if (frame->length != 0)
            return invalid_request;
        if (stream != NULL)
            remove_stream(loop, index);
        return NULL;
    default:
        return invalid_request;
    }
}

/* ---- the main loop ------------------------------------------------------------------------------- */

static const char *handle_frame(struct loop *loop, const TovelSSHFrame *frame)
{
    /* Answered before the ID is checked, so a ping may carry ID 0 in both modes. The payload is
       sent back unchanged. */
    if (frame->type == TOVELSSH_FRAME_PING)
        return write_frame_locked(TOVELSSH_FRAME_PONG, frame->id, frame->payload,
                                  (size_t)frame->length, NULL)
                   ? NULL
                   : output_closed;
    /* Service mode passes over such a frame without an answer; ID 0 is what its own snapshot
       pushes carry. */
    if (frame->id == 0)
        return loop->bridge ? "Expected a nonzero stream ID." : NULL;
    return loop->bridge ? bridge_frame(loop, frame) : service_frame(loop, frame);
}

/* Joins and frees streams whose reader has finished. After a removal i stays where it is, because
   the former last stream now sits there and has not been checked. */
static void reap_streams(struct loop *loop)
{
    for (size_t i = 0; i < loop->stream_count;) {
        if (InterlockedCompareExchange(&loop->streams[i]->done, 0, 0) != 0)
            remove_stream(loop, i);
        else
            ++i;
    }
}

/* Also does the teardown: on return the streams and, in service mode, the registration watch are
   stopped, and any failure has been written. The result is 0 when input ends between frames or the
   idle limit passes, otherwise 1. */
static int run_loop(struct loop *loop)
{
    TovelSSHFrameReader reader;
    tovelsshpriv_frame_reader_init(&reader);
    ULONGLONG last_input = GetTickCount64();
    const char *failure = NULL;
    for (;;) {
        reap_streams(loop);
        if (!loop->bridge && !probe_watches(loop)) {
            failure = output_closed;
            break;
        }
        if (GetTickCount64() - last_input > IDLE_LIMIT_MS)
            break;
        bool finished = false;
        struct input_chunk *chunk = input_take(&finished);
        if (chunk == NULL) {
            if (finished) {
                /* Bytes left in the reader mean that input ended inside a frame. */
                if (tovelsshpriv_frame_reader_length(&reader) != 0)
                    failure = "Truncated input frame.";
                break;
            }
            continue;
        }
        last_input = GetTickCount64();
        const bool appended = tovelsshpriv_frame_reader_append(&reader, chunk->data, chunk->size);
        free(chunk);
        if (!appended) {
            failure = "Input buffer exceeded.";
            break;
        }
        /* A chunk may hold several frames or just part of one; an incomplete tail waits in the
           reader for the next chunk. */
        for (;;) {
            TovelSSHFrame frame;
            const int status = tovelsshpriv_frame_reader_next(&reader, &frame, NULL);
            if (status == TOVELSSH_FRAME_NEED_MORE)
                break;
            if (status != TOVELSSH_FRAME_READY) {
                failure = "Invalid bridge frame.";
                break;
            }
            failure = handle_frame(loop, &frame);
            /* Comes after the handler has returned, since handlers work on frame.payload directly. */
            tovelsshpriv_frame_reader_consume(&reader);
            if (failure != NULL)
                break;
        }
        if (failure != NULL)
            break;
    }
    tovelsshpriv_frame_reader_free(&reader);
    while (loop->stream_count > 0)
        remove_stream(loop, loop->stream_count - 1);
    input_stop();
    if (!loop->bridge)
        stop_registration_watch(loop);
    if (failure != NULL) {
        helper_error_line(failure);
        return 1;
    }
    return 0;
}

/* The hello frame is written before the watch thread exists, so it is the first frame the client
   sees. run_loop stops the watch and reports its own failures; the earlier ways out do both here. */
int service_command(void)
{
    /* Zeroed, so that handles are NULL and counts 0, which stop_registration_watch relies on after
       a partial start. */
    struct loop *loop = calloc(1, sizeof *loop);
    if (loop == NULL) {
        helper_error_line("Out of memory.");
        return 1;
    }
    int result = 1;
    const char *failure = NULL;
    if (!write_frame_locked(TOVELSSH_FRAME_HELLO, 0, NULL, 0, NULL))
        failure = output_closed;
    else if ((failure = start_registration_watch(loop)) != NULL)
        stop_registration_watch(loop);
    else if (!input_start()) {
        stop_registration_watch(loop);
        failure = "Could not start the input reader.";
    } else
        result = run_loop(loop);
    if (failure != NULL)
        helper_error_line(failure);
    /* The watch thread reads this struct; by now it has been joined or was never started. */
    free(loop);
    return result;
}

/* The path is borrowed, not copied, and has to stay valid until this returns, because each open
   request connects to it. */
int bridge_command(const char *canonical_pipe)
{
    struct loop *loop = calloc(1, sizeof *loop);
    if (loop == NULL) {
        helper_error_line("Out of memory.");
        return 1;
    }
    loop->bridge = true;
    loop->pipe = canonical_pipe;
    int result = 1;
    if (!write_frame_locked(TOVELSSH_FRAME_HELLO, 0, NULL, 0, NULL))
        helper_error_line(output_closed);
    else if (!input_start())
        helper_error_line("Could not start the input reader.");
    else
        result = run_loop(loop);
    free(loop);
    return result;
}
