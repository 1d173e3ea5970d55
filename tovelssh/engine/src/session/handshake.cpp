// The handshake of a new connection, as a phase of its reactor: identification
// lines both ways (RFC 4253 section 4.2), the first key exchange, and the
// "ssh-userauth" service request (RFC 4253 section 10), under one time limit.
#include "handshake.h"

#include "operations.h"
#include "reactor.h"
#include "runtime/log.h"
#include "tovelssh/step_times.h"
#include "tovelssh/ssh_errors.h"
#include "transport/packet.h"
#include "transport/transport.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Takes a connected socket to the point where the server accepts the user authentication service,
// using its own handlers on the reactor's two sources. Writing comes first: on_writable sends our
// line, then on_readable collects the server's and starts the key exchange. After the exchange
// tovelsshpriv_handshake_after_kex puts the handlers back and sends the service request, and the
// matching accept ends the phase. Progress is kept in the reactor's TovelSSHHandshake record, so
// each step can stop when the socket would block and go on later. Every ending passes through end,
// which queues the completion once.
std::atomic<uint64_t> time_limit_ms{60000};

constexpr char SERVICE[] = "ssh-userauth";
// 1 type byte, 4 length bytes and the 12 characters of the name.
constexpr size_t SERVICE_MESSAGE_LENGTH = 17;
constexpr char WINDOWS_PREFIX[] = "SSH-2.0-OpenSSH_for_Windows_";

TovelSSHHandshake *operation(SSHReactor *r) { return &tovelsshpriv_reactor_operations(r)->handshake; }

// False once end has cleared engaged, so events that were already queued do nothing.
bool usable(SSHReactor *r) { return r->engaged && tovelsshpriv_reactor_is_open(r); }

bool starts_with(const char *text, size_t length, const char *prefix) {
    size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(text, prefix, n) == 0;
}

// Request and accept differ only in the type byte: type, 00 00 00 0c, then the name without its
// terminator. One builder therefore serves both sending and checking.
void service_message(unsigned char (&out)[SERVICE_MESSAGE_LENGTH], uint8_t type) {
    out[0] = type;
    tovelsshpriv_store_u32(out + 1, sizeof SERVICE - 1);
    std::memcpy(out + 5, SERVICE, sizeof SERVICE - 1);
}

// Runs as a task of its own, so the callback is not called from inside a socket handler. It reads
// the result from the record, which must not be reset before this has run.
void completion_task(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    TovelSSHHandshake *h = operation(r);
    h->completion(h->user, h->result);
}

void end(SSHReactor *r, int32_t result) {
    TovelSSHHandshake *h = operation(r);
    // The first result stands; later calls change nothing and queue no second completion.
    if (!h->running)
        return;
    h->running = false;
    h->result = result;
    tovelsshpriv_source_dispose(h->timer);
    h->timer = nullptr;
    tovelsshpriv_reactor_set_readable(r, false);
    tovelsshpriv_reactor_set_writable(r, false);
    r->engaged = false;
    r->phase = 0;
    tovelsshpriv_queue_async(r->queue, r, completion_task);
}

void timer_fired(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    SSHReactor *r = ctx->reactor;
    // A firing that was queued before end disposed of the timer no longer matches, since the
    // record's timer is null by then.
    if (operation(r)->timer != ctx->source || r->phase != TOVELSSH_PHASE_HANDSHAKE ||
        r->state != TOVELSSH_REACTOR_OPEN)
        return;
    tovelsshpriv_log(0, TOVELSSH_LOG_PROGRESS, "SSH handshake timed out");
    tovelsshpriv_reactor_fail(r, 0, LIBSSH2_ERROR_TIMEOUT);
}

void send_service_request(SSHReactor *r);

// Has two jobs, told apart by banner_sent: first the rest of our line, later the part of the
// service request that the transport still holds.
void on_writable(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    TovelSSHHandshake *h = operation(r);
    if (!usable(r) || !r->writable_active)
        return;
    if (h->banner_sent < TOVELSSH_CLIENT_BANNER_LENGTH) {
        int rc = tovelsshpriv_banner_send(r->session, &h->banner_sent);
        // Writable stays on and banner_sent keeps the position: after 10 of 28 bytes the next
        // event goes on at byte 10.
        if (rc == LIBSSH2_ERROR_EAGAIN)
            return;
        if (rc != 0) {
            tovelsshpriv_reactor_fail(r, 1, rc);
            return;
        }
        tovelsshpriv_reactor_set_writable(r, false);
        tovelsshpriv_reactor_set_readable(r, true);
        return;
    }
    // Switched off first and on again only if the flush blocks; a socket with room would otherwise
    // keep reporting writable with nothing to send.
    tovelsshpriv_reactor_set_writable(r, false);
    if (h->service_state != TOVELSSH_SERVICE_SENDING)
        return;
    int rc = tovelsshpriv_transport_flush(r->session);
    if (rc == LIBSSH2_ERROR_EAGAIN) {
        tovelsshpriv_reactor_set_writable(r, true);
        return;
    }
    if (rc != 0) {
        tovelsshpriv_reactor_fail(r, 1, rc);
        return;
    }
    h->service_state = TOVELSSH_SERVICE_SENT;
}

void on_readable(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    TovelSSHHandshake *h = operation(r);
    if (!usable(r) || !r->readable_active)
        return;
    // After the server's line the stream consists of packets, which the reactor reads.
    if (h->banner_received) {
        tovelsshpriv_reactor_read(r);
        return;
    }
    int rc = tovelsshpriv_banner_receive(r->session, h->server_banner, sizeof h->server_banner,
                                         &h->server_banner_length);
    // The part read so far stays in the record for the next event.
    if (rc == LIBSSH2_ERROR_EAGAIN)
        return;
    if (rc != 0) {
        tovelsshpriv_reactor_fail(r, 0, rc);
        return;
    }
    h->banner_received = true;
    tovelssh_step_mark("engine: server banner");
    const TovelSSHSession *s = r->session;
    // 28 is the length of the prefix.
    r->windows_server = s->remote_banner_length >= 28 &&
                        starts_with(s->remote_banner, s->remote_banner_length, WINDOWS_PREFIX);
    rc = tovelsshpriv_reactor_start_kex(r);
    if (rc != 0)
        tovelsshpriv_reactor_fail(r, 0, rc);
}

// Needed again after every key exchange, not only at the start, so that events reach this phase's
// handlers. A reactor may lack either source.
void install(SSHReactor *r) {
    if (r->readable)
        tovelsshpriv_source_set_event_handler(r->readable, on_readable);
    if (r->writable)
        tovelsshpriv_source_set_event_handler(r->writable, on_writable);
}

void send_service_request(SSHReactor *r) {
    TovelSSHHandshake *h = operation(r);
    unsigned char request[SERVICE_MESSAGE_LENGTH];
    service_message(request, SSH_MSG_SERVICE_REQUEST);
    int rc = tovelsshpriv_transport_send(r->session, request, sizeof request, nullptr, 0);
    // Would block is no failure here: the transport keeps the rest, and on_writable flushes it
    // while the state is SENDING.
    if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN) {
        tovelsshpriv_reactor_fail(r, 1, rc);
        return;
    }
    h->service_state = rc == 0 ? TOVELSSH_SERVICE_SENT : TOVELSSH_SERVICE_SENDING;
    tovelsshpriv_reactor_set_writable(r, rc == LIBSSH2_ERROR_EAGAIN);
    tovelsshpriv_reactor_set_readable(r, true);
    // The packets that came with the last ones of the exchange may already
    // wait in the receive buffer, where the socket source cannot see them.
    if (usable(r) && tovelsshpriv_transport_has_input(r->session))
        tovelsshpriv_reactor_read(r);
}

} // namespace

extern "C" {

// Read when a handshake starts; one already running keeps its timer.
void tovelsshpriv_handshake_set_time_limit(uint64_t milliseconds) { time_limit_ms = milliseconds; }

int tovelsshpriv_banner_send(TovelSSHSession *session, size_t *progress) {
    static const char banner[] = TOVELSSH_CLIENT_BANNER;
    while (*progress < TOVELSSH_CLIENT_BANNER_LENGTH) {
        ssize_t n = session->send(session->socket, banner + *progress, TOVELSSH_CLIENT_BANNER_LENGTH - *progress, 0,
                                  &session->abstract);
        // The send callback returns a negative errno value instead of setting errno.
        if (n == -EINTR)
            continue;
        if (n == -EAGAIN || n == -EWOULDBLOCK)
            return LIBSSH2_ERROR_EAGAIN;
        // 0 counts as a failure too, as it would make no progress and the loop would not end.
        if (n <= 0)
            return tovelsshpriv_session_error(session, LIBSSH2_ERROR_BANNER_SEND, "Failed sending SSH banner");
        *progress += static_cast<size_t>(n);
    }
    return 0;
}

int tovelsshpriv_banner_receive(TovelSSHSession *session, char *buffer, size_t capacity, size_t *length) {
    for (;;) {
        char c = 0;
        // One byte at a time, so that nothing after the line end is taken from the socket: the
        // server's first packet may follow directly and belongs to the transport.
        ssize_t n = session->recv(session->socket, &c, 1, 0, &session->abstract);
        if (n == -EINTR)
            continue;
        if (n == -EAGAIN || n == -EWOULDBLOCK)
            return LIBSSH2_ERROR_EAGAIN;
        if (n <= 0)
            return tovelsshpriv_session_error(session, LIBSSH2_ERROR_SOCKET_DISCONNECT,
                                              "Connection closed while reading SSH banner");
        if (c == '\0')
            return tovelsshpriv_session_error(session, LIBSSH2_ERROR_BANNER_RECV, "Invalid or oversized SSH banner");
        buffer[(*length)++] = c;
        // The limit is checked after storing. With a capacity of 255, a line end as byte 255 is
        // accepted, while another character there fails. So there is room for one more byte at
        // each read. Skipped text lines reset the length, and the limit holds for each line
        // separately.
        if (c != '\n') {
            if (*length >= capacity)
                return tovelsshpriv_session_error(session, LIBSSH2_ERROR_BANNER_RECV,
                                                  "Invalid or oversized SSH banner");
            continue;
        }
        size_t line = *length;
        if (!starts_with(buffer, line, "SSH-")) {
            *length = 0; // servers may send text lines first
            continue;
        }
        // 1.99 is how a server says that it speaks version 2 as well as older ones.
        if (!starts_with(buffer, line, "SSH-2.0-") && !starts_with(buffer, line, "SSH-1.99-"))
            return tovelsshpriv_session_error(session, LIBSSH2_ERROR_BANNER_RECV, "Server does not support SSH 2");
        // The line end is not part of the identification string. A bare LF is accepted as well as
        // CR LF.
        while (line && (buffer[line - 1] == '\r' || buffer[line - 1] == '\n'))
            --line;
        auto *copy = static_cast<char *>(std::malloc(line + 1));
        if (!copy)
            return tovelsshpriv_session_error(session, LIBSSH2_ERROR_ALLOC, "Failed allocating SSH banner");
        std::memcpy(copy, buffer, line);
        copy[line] = '\0';
        // Replaced only once the copy exists, so a failed allocation leaves the old value in
        // place.
        std::free(session->remote_banner);
        session->remote_banner = copy;
        session->remote_banner_length = line;
        return 0;
    }
}

// Clears the whole record, so the completion of an earlier handshake on this reactor must have run
// already. Only writing is switched on at the end; reading follows when our line is out.
void tovelsshpriv_handshake_start(SSHReactor *r, TovelSSHHandshakeCompletion completion, void *user) {
    tovelsshpriv_reactor_assert_queue(r);
    TovelSSHHandshake *h = operation(r);
    *h = TovelSSHHandshake{};
    h->completion = completion;
    h->user = user;
    h->running = true;
    h->on_readable = on_readable;
    h->on_writable = on_writable;
    r->phase = TOVELSSH_PHASE_HANDSHAKE;
    install(r);
    r->engaged = true;
    // Even on a closed reactor the completion comes later from the queue, not during this call.
    if (!tovelsshpriv_reactor_is_open(r)) {
        end(r, LIBSSH2_ERROR_SOCKET_DISCONNECT);
        return;
    }
    TovelSSHSession *s = r->session;
    std::free(s->local_banner);
    // 26 characters and the terminator. The length stays 0 until the text is copied in.
    s->local_banner = static_cast<char *>(std::malloc(TOVELSSH_CLIENT_BANNER_LENGTH - 1));
    s->local_banner_length = 0;
    const uint64_t limit_ns = time_limit_ms.load() * 1000000u;
    // Without the banner buffer no timer is made, so the single check below covers both
    // allocations. 60000 ms become 60000000000 ns.
    h->timer = s->local_banner ? tovelsshpriv_reactor_timer(r, tovelsshpriv_time(0, static_cast<int64_t>(limit_ns)),
                                                            timer_fired, nullptr)
                               : nullptr;
    if (!h->timer) {
        tovelsshpriv_reactor_fail(r, 0, LIBSSH2_ERROR_ALLOC);
        return;
    }
    // V_C for the exchange hash: the line without CR LF.
    std::memcpy(s->local_banner, TOVELSSH_CLIENT_BANNER, TOVELSSH_CLIENT_BANNER_LENGTH - 2);
    s->local_banner[TOVELSSH_CLIENT_BANNER_LENGTH - 2] = '\0';
    s->local_banner_length = TOVELSSH_CLIENT_BANNER_LENGTH - 2;
    tovelsshpriv_reactor_set_writable(r, true);
}

// The handlers go back in before the request is sent, since the send may already have to wait for
// a writable event.
void tovelsshpriv_handshake_after_kex(SSHReactor *r) {
    tovelssh_step_mark("engine: key exchange done");
    install(r);
    send_service_request(r);
}

// Picks up after a key exchange according to how far the service request got: not sent, it goes
// out now; partly sent, writing is switched on again; sent, only the answer is awaited. Once the
// handshake has ended this does nothing.
void tovelsshpriv_handshake_resume(SSHReactor *r) {
    TovelSSHHandshake *h = operation(r);
    if (!h->running)
        return;
    if (h->service_state == TOVELSSH_SERVICE_NOT_SENT) {
        tovelsshpriv_handshake_after_kex(r);
        return;
    }
    // A repeated exchange before the service was accepted.
    install(r);
    tovelsshpriv_reactor_set_writable(r, h->service_state == TOVELSSH_SERVICE_SENDING);
    tovelsshpriv_reactor_set_readable(r, true);
    if (usable(r) && tovelsshpriv_transport_has_input(r->session))
        tovelsshpriv_reactor_read(r);
}

void tovelsshpriv_handshake_service_accept(SSHReactor *r, const unsigned char *payload, size_t length) {
    TovelSSHHandshake *h = operation(r);
    unsigned char expected[SERVICE_MESSAGE_LENGTH];
    service_message(expected, SSH_MSG_SERVICE_ACCEPT);
    // The answer must equal the expected 17 bytes exactly and come after the request was begun.
    // The state may still be SENDING, as on_writable may not yet have noted the end of the flush.
    if (r->phase != TOVELSSH_PHASE_HANDSHAKE || !h->running || h->service_state == TOVELSSH_SERVICE_NOT_SENT ||
        length != sizeof expected || std::memcmp(payload, expected, sizeof expected) != 0) {
        tovelsshpriv_reactor_fail(r, 0, LIBSSH2_ERROR_PROTO);
        return;
    }
    h->service_state = TOVELSSH_SERVICE_SENT;
    end(r, 0);
}

// Has no effect if the handshake has already ended, so a later failure cannot replace its result.
void tovelsshpriv_handshake_finish(SSHReactor *r, int32_t result) { end(r, result); }

} // extern "C"
