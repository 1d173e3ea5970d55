// Stand-ins for the channels, relays, relay recovery and keepalive that the
// reactor and the transport layer call (reactor_calls.h, session_hooks.h),
// until those modules exist and replace this file. No channel or relay can be
// opened yet, so messages for them are handled as messages for something
// unknown; a failed session is simply closed in its pool, and a poke asks
// nothing of the server.
#include "channel_action.h"
#include "log.h"
#include "pool.h"
#include "packet.h"
#include "queue.h"
#include "reactor_calls.h"
#include "tovelssh/ssh_errors.h"
#include "transport.h"

#include <new>

namespace {

struct SessionClose {
    TovelSSHSessionPool *pool;
    TovelSSHHandle handle;
};

void unknown_channel(SSHReactor *r, uint32_t recipient) {
    tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "Received packet for unknown channel token=%u", recipient);
    tovelsshpriv_reactor_fail(r, 0, LIBSSH2_ERROR_PROTO);
}

} // namespace

extern "C" {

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

void tovelsshpriv_channel_free_slot(SSHReactor *r, uint64_t token) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    if (!c || !c->in_use)
        return;
    if (!c->output_borrowed)
        tovelsshpriv_buffer_free(&c->output);
    tovelsshpriv_buffer_free(&c->early_input);
    *c = TovelSSHChannel{};
    r->channels_freed += 1;
}

void tovelsshpriv_reactor_shutdown_channels(SSHReactor *) {}

void tovelsshpriv_reactor_suspend_relays(SSHReactor *) {}

void tovelsshpriv_relay_recovery_start(TovelSSHSessionPool *pool, const TovelSSHHandle *session, SSHReactor *) {
    // No relay to move: only the failed session is closed in the pool.
    auto *close = new (std::nothrow) SessionClose{pool, *session};
    if (!close)
        return; // it stays in its slot, failed, until the pool closes
    tovelsshpriv_queue_async(tovelsshpriv_session_pool_queue(pool), close, [](void *context) {
        auto *task = static_cast<SessionClose *>(context);
        tovelsshpriv_session_pool_close_session(task->pool, &task->handle);
        delete task;
    });
}

int tovelsshpriv_reactor_poke(SSHReactor *, const char *, size_t, uint64_t) { return 0; }

void tovelsshpriv_reactor_drop_route(SSHReactor *, uint64_t) {}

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

} // extern "C"
