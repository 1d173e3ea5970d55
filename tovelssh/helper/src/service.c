/*
 * Service mode: one per SSH connection. Answers socket authorisations and
 * watches, pushes the endpoint registrations on every change, stores and
 * reads endpoint icons and passes app requests to the request handler.
 *
 * One thread, one poll loop over standard input and the registration watch;
 * at most one frame is read per pass, after the pass's other work.
 */
#include "helper.h"

#include "tovelssh/endpoint_records.h"
#include "tovelssh/trb1.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define SOCKET_WATCHES_MAX 1024
#define IDLE_LIMIT_MS 59999u
/* The longest the loop sleeps, so a quiet service still checks its watches and the idle limit
   about once a second. */
#define POLL_INTERVAL_MS 1000
#define ABSENCE_DEBOUNCE_MS 3000u
/* Each launchd probe goes through launchctl, so it is spaced wider than a file lookup. The gap
   exceeds the absence delay, so the second absent probe in a row gets reported. */
#define LAUNCHD_PROBE_INTERVAL_MS 5000u
/* Marks a watch that has reported nothing yet. It must differ from each TOVELSSH_WATCH_* state, or
   the first result would look unchanged and not be sent. */
#define WATCH_STATE_NONE 255

/* Longest socket path a client may ask about (bytes, without NUL). */
#if defined(__linux__)
#define SERVICE_PATH_MAX 4095u
#else
#define SERVICE_PATH_MAX 1023u
#endif

static const char unsupported[] = "The TovelSSH helper does not support this request.";

/* One watched path. Device, inode and change time belong to the socket last found and are kept
   while it is missing, so a successor can be told from it. */
struct socket_watch {
    uint32_t id;
    char *path;
    uint8_t state;
    uint64_t missing_since; /* 0: no absence pending */
    /* Used for launchd addresses only; probed tells a real time from the initial zero. */
    uint64_t last_probe;
    bool probed;
    dev_t device;
    ino_t inode;
    struct timespec changed;
};

/* The first watch_count entries are in use, without gaps, and each owns its path. message is
   scratch space shared by the loop and the frame handlers, so its text is short-lived. */
struct service_state {
    struct socket_watch watches[SOCKET_WATCHES_MAX];
    size_t watch_count;
    char message[HELPER_MESSAGE_SIZE];
    tovelssh_helper_request_handler request_handler; /* NULL: app requests are unsupported */
};

/* A RESULT with text reports a failure, an empty one success. The return value is that of the
   send, so refusing a request does not by itself end the service. */
static int send_result_text(uint32_t id, const char *text)
{
    return send_frame(TOVELSSH_FRAME_RESULT, id, text, strlen(text));
}

/* Id 0 marks a snapshot pushed without a request. Its failure has no request to answer and so has
   a frame type of its own, while a failed request gets a text under its id. */
static int send_snapshot(uint32_t id)
{
    uint8_t *snapshot = NULL;
    size_t length = 0;
    int status;
    if (tovelsshpriv_endpoint_names_read_snapshot(&snapshot, &length))
        status = send_frame(TOVELSSH_FRAME_SNAPSHOT, id, snapshot, length);
    else if (id == 0)
        status = send_frame(TOVELSSH_FRAME_SNAPSHOT_UNAVAILABLE, 0, NULL, 0);
    else
        status = send_result_text(id, "Could not read trusted endpoint registrations.");
    free(snapshot);
    return status;
}

/* ---- socket watches ---------------------------------------------------------------------- */

static uint8_t probe_watch(struct socket_watch *watch, bool *replaced, char *message)
{
    *replaced = false;
    /* Asked again at each probe, so a path that loses its authorisation while watched turns to
       NOT_ALLOWED. */
    if (authorize_path(watch->path, NULL, message) != 0)
        return TOVELSSH_WATCH_NOT_ALLOWED;
#if TOVELSSH_HELPER_LAUNCHD
    bool system = false;
    char label[LAUNCHD_LABEL_MAX + 1];
    if (strncmp(watch->path, LAUNCHD_PREFIX, strlen(LAUNCHD_PREFIX)) == 0) {
        if (!is_service_address(watch->path, &system, label))
            return TOVELSSH_WATCH_NOT_ALLOWED;
        char target[256];
        if (system)
            helper_format(target, sizeof target, "system/%s", label);
        else
            helper_format(target, sizeof target, "gui/%lu/%s", (unsigned long)getuid(), label);
        char *print[] = {"launchctl", "print", target, NULL};
        /* Launchd addresses have no inode to compare, so replaced stays false for them. */
        return tovel_launchd_run(print) == 0 ? TOVELSSH_WATCH_PRESENT : TOVELSSH_WATCH_ABSENT;
    }
#endif
    struct stat st;
    /* Only a missing file or folder counts as absence; other errors, such as EACCES, give
       NOT_ALLOWED. The lookup must therefore leave its errno intact. */
    if (lookup_socket_path(watch->path, &st) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? TOVELSSH_WATCH_ABSENT
                                                     : TOVELSSH_WATCH_NOT_ALLOWED;
    if (!S_ISSOCK(st.st_mode))
        return TOVELSSH_WATCH_ABSENT;
#if defined(__APPLE__)
    const struct timespec changed = st.st_ctimespec;
#else
    const struct timespec changed = st.st_ctim;
#endif
    /* Compared only with a socket already reported as present; otherwise the fields are zero or
       out of date, and the change of state is sent anyway. The change time catches a new socket
       that got the old inode number. */
    if (watch->state == TOVELSSH_WATCH_PRESENT &&
        (watch->device != st.st_dev || watch->inode != st.st_ino ||
         watch->changed.tv_sec != changed.tv_sec || watch->changed.tv_nsec != changed.tv_nsec))
        *replaced = true;
    watch->device = st.st_dev;
    watch->inode = st.st_ino;
    watch->changed = changed;
    return TOVELSSH_WATCH_PRESENT;
}

/* Sends a frame only for a changed state or a replaced socket. Returns -1 when that fails, which
   ends the service. */
static int poll_watches(struct service_state *state)
{
    for (size_t i = 0; i < state->watch_count; ++i) {
        struct socket_watch *watch = &state->watches[i];
        const uint64_t now = helper_now_ms();
#if TOVELSSH_HELPER_LAUNCHD
        if (strncmp(watch->path, LAUNCHD_PREFIX, strlen(LAUNCHD_PREFIX)) == 0) {
            if (watch->probed && now - watch->last_probe < LAUNCHD_PROBE_INTERVAL_MS)
                continue;
            watch->probed = true;
            watch->last_probe = now;
        }
#endif
        bool replaced = false;
        const uint8_t s = probe_watch(watch, &replaced, state->message);
        /* A socket that goes away is reported only after it stayed away a while:
         * apps that restart replace their socket. */
        if (s == TOVELSSH_WATCH_ABSENT && watch->state == TOVELSSH_WATCH_PRESENT) {
            if (watch->missing_since == 0) {
                /* Zero means that no absence is pending, so a clock reading of 0 is stored as 1. */
                watch->missing_since = now ? now : 1;
                continue;
            }
            /* If the first absent probe was at 10000 ms, one at 12999 still reports nothing and
               one at 13000 does. A new socket found before that differs from the kept identity, so
               PRESENT is sent again. */
            if (now - watch->missing_since < ABSENCE_DEBOUNCE_MS)
                continue;
        }
        /* Any result that is not held back cancels the pending absence, so the next one waits its
           full time. */
        watch->missing_since = 0;
        if (s != watch->state || replaced) {
            watch->state = s;
            if (send_frame(TOVELSSH_FRAME_WATCH_STATE, watch->id, &s, 1) != 0)
                return -1;
        }
    }
    return 0;
}

/* The last entry moves into the freed slot, which keeps the array dense but not in order: of 5
   watches, removing index 1 moves index 4 there and leaves 4. An unknown id changes nothing. */
static void remove_watch(struct service_state *state, uint32_t id)
{
    for (size_t i = 0; i < state->watch_count; ++i) {
        if (state->watches[i].id != id)
            continue;
        free(state->watches[i].path);
        state->watches[i] = state->watches[--state->watch_count];
        return;
    }
}

/* ---- frames ---------------------------------------------------------------------------------- */

/* The payload as a NUL-terminated path when it is 1..max bytes without NUL. */
static char *payload_path(const struct helper_frame *frame, size_t max)
{
    /* With a NUL inside, the C string would end early: "/a", NUL, "b" would be checked as "/a". */
    if (frame->length < 1 || frame->length > max ||
        memchr(frame->payload, '\0', frame->length) != NULL)
        return NULL;
    /* The copy belongs to the caller. NULL stands for a refused payload and for a failed
       allocation alike. */
    char *path = malloc(frame->length + 1);
    if (path != NULL) {
        memcpy(path, frame->payload, frame->length);
        path[frame->length] = '\0';
    }
    return path;
}

/* The payload is an endpoint record, a NUL and the PNG bytes. With 100 bytes and the NUL at index
   20, the record takes 20 bytes and the PNG the 79 from index 21. */
static int handle_icon_store(const struct helper_frame *frame, char *message)
{
    const uint8_t *nul = memchr(frame->payload, '\0', frame->length);
    char line[TOVELSSH_ENDPOINT_LINE_MAX + 1];
    char *kind = NULL, *address = NULL;
    uint16_t port = 0;
    if (nul == NULL ||
        !tovelsshpriv_endpoint_record_parse_bytes(frame->payload, (size_t)(nul - frame->payload),
                                                  line, &kind, &address, &port))
        return send_result_text(frame->id, "Invalid endpoint.");
    const uint8_t *png = nul + 1;
    const size_t png_length = frame->length - (size_t)(png - frame->payload);
    if (!tovelssh_endpoint_icon_store_local(kind, address, strlen(address), port, png, png_length,
                                            message))
        return send_result_text(frame->id, message);
    return send_frame(TOVELSSH_FRAME_RESULT, frame->id, NULL, 0);
}

/* Here the whole payload is the record, with no NUL to end it. */
static int handle_icon_read(const struct helper_frame *frame, char *message)
{
    char line[TOVELSSH_ENDPOINT_LINE_MAX + 1];
    char *kind = NULL, *address = NULL;
    uint16_t port = 0;
    if (!tovelsshpriv_endpoint_record_parse_bytes(frame->payload, frame->length, line, &kind,
                                                  &address, &port))
        return send_result_text(frame->id, "Invalid endpoint.");
    uint8_t *icon = NULL;
    size_t icon_length = 0;
    if (!tovelssh_endpoint_icon_read_local(kind, address, strlen(address), port, &icon,
                                           &icon_length, message))
        return send_result_text(frame->id, message);
    const int status = send_frame(TOVELSSH_FRAME_ICON_DATA, frame->id, icon, icon_length);
    free(icon);
    return status;
}

static int handle_authorize(const struct helper_frame *frame, char *path, char *message)
{
    int access_class = ACCESS_CLASS_DIRECT;
    if (authorize_path(path, &access_class, message) != 0)
        return send_result_text(frame->id, message);
    /* describe_owner() fills this and returns how much of it to send, at most 33 bytes. */
    uint8_t reply[1 + 32];
    const size_t length = describe_owner(path, access_class, reply);
    return send_frame(TOVELSSH_FRAME_AUTHORIZATION, frame->id, reply, length);
}

/* Only registers the path. The client first gets the empty RESULT, then the first state from a
   later poll_watches() pass, both under the request's id, which also names the watch in UNWATCH. */
static int handle_watch(struct service_state *state, const struct helper_frame *frame, char *path)
{
    if (authorize_path(path, NULL, state->message) != 0)
        return send_result_text(frame->id, state->message);
    if (state->watch_count >= SOCKET_WATCHES_MAX)
        return send_result_text(frame->id, "too many socket watches");
    /* dispatch() frees path after this call, so the watch needs its own copy. The count grows only
       once the copy exists. */
    char *copy = strdup(path);
    if (copy == NULL)
        return send_result_text(frame->id, "could not allocate socket watch");
    struct socket_watch *watch = &state->watches[state->watch_count++];
    /* The slot may still hold values of a watch removed earlier, such as a pending absence. */
    memset(watch, 0, sizeof *watch);
    watch->id = frame->id;
    watch->path = copy;
    watch->state = WATCH_STATE_NONE;
    return send_frame(TOVELSSH_FRAME_RESULT, frame->id, NULL, 0);
}

static int handle_app_request(const struct service_state *state, const struct helper_frame *frame,
                              char *message)
{
    /* Set beforehand, so that it answers both when there is no handler and when a handler fails
       without writing a text. */
    helper_format(message, HELPER_MESSAGE_SIZE, "%s", unsupported);
    uint8_t *reply = NULL;
    size_t reply_length = 0;
    int status;
    if (state->request_handler != NULL &&
        state->request_handler(frame->payload, frame->length, &reply, &reply_length, message,
                        HELPER_MESSAGE_SIZE)) {
        status = reply_length > TOVELSSH_FRAME_PAYLOAD_MAX
                     ? -1
                     : send_frame(TOVELSSH_FRAME_APP_REPLY, frame->id, reply, reply_length);
    } else {
        message[HELPER_MESSAGE_SIZE - 1] = '\0';
        status = send_result_text(frame->id, message);
    }
    /* Freed after success and failure alike, so a handler must leave reply as NULL or as memory
       from malloc(). */
    free(reply);
    return status;
}

/* Returns 0 to keep the service running and anything else to end it. Cases that cannot accept the
   frame break out to the common answer at the end. */
static int dispatch(struct service_state *state, const struct helper_frame *frame)
{
    char *message = state->message;
    const uint32_t id = frame->id;
    const size_t n = frame->length;
    switch (frame->type) {
    case TOVELSSH_FRAME_PING:
        return send_frame(TOVELSSH_FRAME_PONG, id, frame->payload, n);
    case TOVELSSH_FRAME_SNAPSHOT_REQUEST:
        if (id != 0 && n == 0)
            return send_snapshot(id);
        break;
    case TOVELSSH_FRAME_ICON_STORE:
        if (id != 0 && n > 0)
            return handle_icon_store(frame, message);
        break;
    case TOVELSSH_FRAME_ICON_READ:
        if (id != 0 && n > 0)
            return handle_icon_read(frame, message);
        break;
    case TOVELSSH_FRAME_AUTHORIZE:
    case TOVELSSH_FRAME_WATCH: {
        if (id == 0)
            break;
        char *path = payload_path(frame, SERVICE_PATH_MAX);
        if (path == NULL)
            break;
        const int status = frame->type == TOVELSSH_FRAME_AUTHORIZE
                               ? handle_authorize(frame, path, message)
                               : handle_watch(state, frame, path);
        free(path);
        return status;
    }
    case TOVELSSH_FRAME_UNWATCH:
        if (n == 0) {
            /* UNWATCH gets no answer, whether or not the id was known. */
            remove_watch(state, id);
            return 0;
        }
        break;
    case TOVELSSH_FRAME_APP_REQUEST:
        if (id != 0)
            return handle_app_request(state, frame, message);
        break;
    default:
        break;
    }
    /* An unhandled frame with id 0 is dropped; any other id gets an answer, so that a client
       waiting on it is not left without one. */
    if (id == 0)
        return 0;
    return send_frame(TOVELSSH_FRAME_RESULT, id, unsupported, sizeof unsupported - 1);
}

int service_command(tovelssh_helper_request_handler request_handler)
{
    struct service_state *state = calloc(1, sizeof *state);
    if (state == NULL)
        return HELPER_EXIT_FAILURE;
    state->request_handler = request_handler;
    /* Stays a failure unless the loop ends by the idle limit or by a zero result from
       read_frame(). */
    int result = HELPER_EXIT_FAILURE;
    uint64_t last = helper_now_ms();
    /* Opened before the first snapshot is read, so that a change made in between still raises an
       event and leads to another snapshot. */
    struct endpoint_names_watch *names = endpoint_names_watch_open();
    if (names == NULL)
        goto done;
    if (send_frame(TOVELSSH_FRAME_HELLO, 0, NULL, 0) != 0 || send_snapshot(0) != 0)
        goto done;
    for (;;) {
        /* Built anew on each pass, because reopening the names watch may change its descriptor. */
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0},
                                {endpoint_names_watch_descriptor(names), POLLIN, 0}};
        if (poll(fds, 2, POLL_INTERVAL_MS) < 0) {
            if (errno == EINTR)
                continue;
            goto done;
        }
        /* Only frames read from the client renew last. With last at 1000, a pass at 60999 goes on
           and one at 61000 ends the service normally. */
        if (helper_now_ms() - last > IDLE_LIMIT_MS) {
            result = HELPER_EXIT_OK;
            goto done;
        }
        if (poll_watches(state) != 0)
            goto done;
        if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
            endpoint_names_watch_drain(names)) {
            /* The new watch is again opened before the snapshot is read, for the same reason as at
               the start. */
            endpoint_names_watch_close(names);
            names = endpoint_names_watch_open();
            if (names == NULL || send_snapshot(0) != 0)
                goto done;
        }
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            struct helper_frame frame;
            const int got = read_frame(&frame);
            if (got <= 0) {
                result = got == 0 ? HELPER_EXIT_OK : HELPER_EXIT_FAILURE;
                goto done;
            }
            last = helper_now_ms();
            /* Removes text left by an earlier frame or by poll_watches(), so that it cannot go out
               as the answer to this one. */
            memset(state->message, 0, sizeof state->message);
            const int status = dispatch(state, &frame);
            free_frame(&frame);
            if (status != 0)
                goto done;
        }
    }
done:
    endpoint_names_watch_close(names);
    for (size_t i = 0; i < state->watch_count; ++i)
        free(state->watches[i].path);
    free(state);
    return result;
}
