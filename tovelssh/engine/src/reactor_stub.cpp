// Stand-ins for the reactor, channels, relays, keepalive, user
// authentication and handshake that the transport layer calls
// (reactor_calls.h), until those modules exist and replace this file. The
// reactor's source switching, read loop, failure and flush are already the
// real rules in their simplest form; no channel, relay, ping, authentication
// or handshake operation can exist yet, so messages for them are handled as
// messages for something unknown.
#include "channel_action.h"
#include "log.h"
#include "packet.h"
#include "queue.h"
#include "reactor_calls.h"
#include "tovelssh/ssh_errors.h"
#include "transport.h"

namespace {

void switch_source(SSHReactor *r, TovelSSHSource *source, bool want, bool &active) {
    if (!r->engaged || r->state > TOVELSSH_REACTOR_FAILED)
        return;
    want = want && tovelsshpriv_reactor_is_open(r);
    if (want == active)
        return;
    if (source) {
        if (want)
            tovelsshpriv_source_resume(source);
        else
            tovelsshpriv_source_suspend(source);
    }
    active = want;
}

void unknown_channel(SSHReactor *r, uint32_t recipient) {
    tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "Received packet for unknown channel token=%u", recipient);
    tovelsshpriv_reactor_fail(r, 0, LIBSSH2_ERROR_PROTO);
}

} // namespace

extern "C" {

bool tovelsshpriv_reactor_is_open(SSHReactor *r) { return r && r->state == TOVELSSH_REACTOR_OPEN && r->session; }

void tovelsshpriv_reactor_set_readable(SSHReactor *r, bool want) {
    switch_source(r, r->readable, want, r->readable_active);
}

void tovelsshpriv_reactor_set_writable(SSHReactor *r, bool want) {
    switch_source(r, r->writable, want, r->writable_active);
}

void tovelsshpriv_reactor_update_writable(SSHReactor *r) {
    if (r->kex_active || r->state > TOVELSSH_REACTOR_FAILED)
        return;
    const bool work = r->ping_outstanding ? tovelsshpriv_actions_first_sendable(r) < r->actions_count
                                          : r->actions_count > 0;
    tovelsshpriv_reactor_set_writable(r, work);
}

void tovelsshpriv_reactor_read(SSHReactor *r) {
    while (r->engaged && r->state == TOVELSSH_REACTOR_OPEN && r->session && r->readable_active) {
        int rc = tovelsshpriv_packet_read(r->session, r);
        if (r->state != TOVELSSH_REACTOR_OPEN || !r->session || !r->engaged)
            return;
        if (rc < 0 && rc != LIBSSH2_ERROR_EAGAIN) {
            tovelsshpriv_log(0, TOVELSSH_LOG_FAILURE, "SSH transport read failed with code %{public}d", rc);
            tovelsshpriv_reactor_fail(r, 0, rc);
            return;
        }
        if (rc >= 0 && tovelsshpriv_reactor_kex_in_progress(r)) {
            int kex = tovelsshpriv_reactor_drive_kex(r);
            if (kex != 0) {
                tovelsshpriv_reactor_fail(r, 0, kex);
                return;
            }
        }
        if (rc == LIBSSH2_ERROR_EAGAIN)
            return;
    }
}

int32_t tovelsshpriv_reactor_fail(SSHReactor *r, int32_t operation, int32_t error) {
    r->failed_flag = true;
    r->state = TOVELSSH_REACTOR_FAILED;
    r->validation_pending = false;
    tovelsshpriv_log(0, TOVELSSH_LOG_FAILURE,
                     "Failing SSH session operation=%{public}d error=%{public}d reason=%{public}s", operation, error,
                     "none");
    r->timer_generation += 1;
    tovelsshpriv_reactor_cancel_kex_timer(r);
    if (r->readable_active && r->readable)
        tovelsshpriv_source_suspend(r->readable);
    if (r->writable_active && r->writable)
        tovelsshpriv_source_suspend(r->writable);
    r->readable_active = false;
    r->writable_active = false;
    return r->phase;
}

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

void tovelsshpriv_reactor_enter_running(SSHReactor *r) {
    tovelsshpriv_reactor_set_readable(r, true);
    tovelsshpriv_reactor_update_writable(r);
}

void tovelsshpriv_reactor_source_added(SSHReactor *r) { r->live_sources += 1; }

void tovelsshpriv_reactor_source_removed(SSHReactor *r) {
    if (r->live_sources)
        r->live_sources -= 1;
}

void tovelsshpriv_channel_open_confirmed(SSHReactor *r, uint32_t recipient, uint32_t, uint32_t, uint32_t) {
    unknown_channel(r, recipient);
}
void tovelsshpriv_channel_open_failed(SSHReactor *r, uint32_t recipient, uint32_t) { unknown_channel(r, recipient); }
void tovelsshpriv_channel_window_adjusted(SSHReactor *, uint32_t, uint32_t) {}
void tovelsshpriv_channel_receive_data(SSHReactor *r, uint32_t, uint32_t, const unsigned char *, size_t) {
    r->last_activity = tovelsshpriv_clock();
}
void tovelsshpriv_channel_received_eof(SSHReactor *, uint32_t) {}
void tovelsshpriv_channel_received_close(SSHReactor *, uint32_t) {}
void tovelsshpriv_channel_exit_status(SSHReactor *, uint32_t, uint32_t) {}
bool tovelsshpriv_channel_send_failure(SSHReactor *, uint32_t) { return true; }
void tovelsshpriv_channel_request_succeeded(SSHReactor *r, uint32_t recipient) { unknown_channel(r, recipient); }
void tovelsshpriv_channel_request_failed(SSHReactor *r, uint32_t recipient) { unknown_channel(r, recipient); }

bool tovelsshpriv_channel_action_written(SSHReactor *r, TovelSSHChannelAction *, int32_t result) {
    tovelsshpriv_reactor_fail(r, 1, result < 0 ? result : LIBSSH2_ERROR_PROTO);
    return false;
}

bool tovelsshpriv_channel_pristine(const TovelSSHChannel *c) {
    return c->in_use && !c->closing && !c->transmitted && c->consumed == 0 && !c->eof_sent && !c->eof_received &&
           !c->close_sent && !c->remote_closed;
}

uint64_t tovelsshpriv_relay_stream_pending(TovelSSHRelayStream *, const char **data) {
    *data = nullptr;
    return 0;
}

int tovelsshpriv_keepalive_queue_ping(SSHReactor *r) {
    r->last_activity = tovelsshpriv_clock(); // no keepalive yet: nothing to ask
    return 0;
}

bool tovelsshpriv_keepalive_ping_written(SSHReactor *r, TovelSSHChannelAction *, int32_t result) {
    if (result < 0) {
        tovelsshpriv_reactor_fail(r, 1, result);
        return false;
    }
    tovelsshpriv_actions_pop(r);
    return true;
}

int tovelsshpriv_keepalive_arm_validation_timer(SSHReactor *) { return 0; }
void tovelsshpriv_keepalive_cancel_validation_timer(SSHReactor *r) { r->timer_generation += 1; }
void tovelsshpriv_keepalive_reply(SSHReactor *r, bool) { r->last_activity = tovelsshpriv_clock(); }

void tovelsshpriv_userauth_receive(SSHReactor *, uint8_t, const unsigned char *, size_t) {}
bool tovelsshpriv_userauth_request_half_sent(SSHReactor *) { return false; }
int tovelsshpriv_userauth_send_pending(SSHReactor *) { return 0; }
void tovelsshpriv_userauth_resume(SSHReactor *r) { tovelsshpriv_reactor_enter_running(r); }

void tovelsshpriv_handshake_service_accept(SSHReactor *, const unsigned char *, size_t) {}
void tovelsshpriv_handshake_resume(SSHReactor *r) { tovelsshpriv_reactor_enter_running(r); }

} // extern "C"
