// The key-exchange operation on a reactor: it takes over the socket sources
// from the phase it interrupts, moves the exchange on as packets arrive and
// output drains, limits a re-exchange to 60 seconds, and hands the sources
// back when the exchange completes.
#include "packet.h"

#include "kex.h"
#include "reactor_calls.h"
#include "runtime/log.h"
#include "runtime/queue.h"
#include "tovelssh/ssh_errors.h"
#include "transport.h"

#include <cstdlib>

namespace {

// Runs a key exchange as a small state machine whose position is kex.step. Starting an exchange
// puts kex_readable and kex_writable on the reactor's two sources, and
// tovelsshpriv_reactor_drive_kex then arms the one source that the step reached is waiting for.
// Packets come in through tovelsshpriv_reactor_kex_packet, while kex_writable flushes output and
// drives the next step. If another packet was half sent when the exchange began,
// kex_output_pending holds the exchange back until that packet has gone out. Both handlers look
// for the done step and call tovelsshpriv_reactor_kex_complete, which resumes the phase that was
// interrupted.
struct TimerContext {
    SSHReactor *reactor;
    TovelSSHSource *source;
};

// Tested again after calls that can fail or close the reactor, not only when a handler starts.
bool usable(SSHReactor *r) { return r->engaged && tovelsshpriv_reactor_is_open(r); }

// An expiry can already be queued when the timer is cancelled. Cancelling clears kex_timer, so the
// comparison with ctx->source drops such a late event, even if a newer timer has been set since.
void timer_fired(void *context) {
    auto *ctx = static_cast<TimerContext *>(context);
    SSHReactor *r = ctx->reactor;
    if (r->kex_timer != ctx->source || r->state != TOVELSSH_REACTOR_OPEN)
        return;
    tovelsshpriv_reactor_cancel_kex_timer(r);
    tovelsshpriv_log(0, TOVELSSH_LOG_FAILURE, "SSH key re-exchange timed out");
    tovelsshpriv_reactor_fail(r, 0, LIBSSH2_ERROR_TIMEOUT);
}

// The one place an installed context is freed, so timer_fired can rely on it until cancellation.
// It also balances the tovelsshpriv_reactor_source_added call in create_timer.
void timer_cancelled(void *context) {
    auto *ctx = static_cast<TimerContext *>(context);
    SSHReactor *r = ctx->reactor;
    std::free(ctx);
    tovelsshpriv_reactor_source_removed(r);
}

int create_timer(SSHReactor *r) {
    auto *ctx = static_cast<TimerContext *>(std::calloc(1, sizeof(TimerContext)));
    if (!ctx)
        return LIBSSH2_ERROR_ALLOC;
    TovelSSHSource *timer = tovelsshpriv_source_create(TOVELSSH_SOURCE_TIMER, -1, r->queue);
    if (!timer) {
        std::free(ctx);
        return LIBSSH2_ERROR_ALLOC;
    }
    ctx->reactor = r;
    ctx->source = timer;
    tovelsshpriv_source_set_context(timer, ctx);
    tovelsshpriv_source_set_event_handler(timer, timer_fired);
    tovelsshpriv_source_set_cancel_handler(timer, timer_cancelled);
    // Fires once, as the repeat interval is forever. The cast matters: 60 * 1000000000 is
    // 60,000,000,000 nanoseconds, which does not fit a 32-bit int.
    tovelsshpriv_source_set_timer(timer,
                                  tovelsshpriv_time(0, int64_t(TOVELSSH_KEX_TIME_LIMIT_SECONDS) * 1000000000),
                                  TOVELSSH_FOREVER, 0);
    tovelsshpriv_reactor_source_added(r);
    r->kex_timer = timer;
    tovelsshpriv_source_activate(timer);
    return 0;
}

void kex_readable(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    if (!usable(r) || !r->readable_active)
        return;
    tovelsshpriv_reactor_read(r);
    // The read may have closed the reactor or ended the exchange, so both are checked before
    // completing it.
    if (usable(r) && r->kex_active && r->kex.step == TOVELSSH_KEX_DONE)
        tovelsshpriv_reactor_kex_complete(r);
}

void kex_writable(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    if (!usable(r) || !r->writable_active)
        return;
    // Disarmed first and armed again only on paths that still have output; otherwise a socket with
    // room to write would keep calling this handler for nothing.
    tovelsshpriv_reactor_set_writable(r, false);
    if (r->kex_output_pending) {
        // A half-sent authentication request is finished by the authentication code, and other
        // output by the reactor's flush. Leaving early keeps kex_output_pending set, so the next
        // writable event comes back here before any exchange packet is sent.
        if (r->phase == TOVELSSH_PHASE_AUTHENTICATION && tovelsshpriv_userauth_request_half_sent(r)) {
            int rc = tovelsshpriv_userauth_send_pending(r);
            if (rc == LIBSSH2_ERROR_EAGAIN) {
                tovelsshpriv_reactor_set_writable(r, true);
                return;
            }
            if (rc != 0) {
                tovelsshpriv_reactor_fail(r, 1, rc);
                return;
            }
        } else if (!tovelsshpriv_reactor_flush(r)) {
            return;
        }
        r->kex_output_pending = false;
        // The first step of the exchange, which tovelsshpriv_reactor_start_kex skipped when it set
        // kex_output_pending.
        int rc = tovelsshpriv_reactor_drive_kex(r);
        if (rc != 0) {
            tovelsshpriv_reactor_fail(r, 1, rc);
            return;
        }
    }
    // Consecutive writes go out in one call for as long as the socket accepts them. Once a step
    // waits for input, the loop ends and the readable source takes over.
    while (usable(r) && r->kex_active && r->kex.step == TOVELSSH_KEX_WRITE) {
        int rc = tovelsshpriv_kex_flush(r->session, &r->kex);
        if (rc == LIBSSH2_ERROR_EAGAIN) {
            tovelsshpriv_reactor_set_writable(r, true);
            return;
        }
        if (rc != 0) {
            tovelsshpriv_reactor_fail(r, 1, rc);
            return;
        }
        rc = tovelsshpriv_reactor_drive_kex(r);
        if (rc != 0) {
            tovelsshpriv_reactor_fail(r, 1, rc);
            return;
        }
        // Input the transport already holds may not make the socket readable again, so it is read
        // here instead of waiting for an event.
        if (r->readable_active && tovelsshpriv_transport_has_input(r->session))
            tovelsshpriv_reactor_read(r);
    }
    if (usable(r) && r->kex_active && r->kex.step == TOVELSSH_KEX_DONE)
        tovelsshpriv_reactor_kex_complete(r);
}

void set_handlers(SSHReactor *r) {
    if (r->readable)
        tovelsshpriv_source_set_event_handler(r->readable, kex_readable);
    if (r->writable)
        tovelsshpriv_source_set_event_handler(r->writable, kex_writable);
}

} // namespace

extern "C" {

// Asks the exchange itself instead of kex_active, which stays set until
// tovelsshpriv_reactor_kex_complete is nearly done.
bool tovelsshpriv_reactor_kex_in_progress(const SSHReactor *r) { return tovelsshpriv_kex_running(&r->kex); }

void tovelsshpriv_reactor_cancel_kex_timer(SSHReactor *r) {
    TovelSSHSource *timer = r->kex_timer;
    if (!timer)
        return;
    // Cleared before cancelling so that a queued expiry no longer matches, and a second call finds
    // nothing to do.
    r->kex_timer = nullptr;
    tovelsshpriv_source_cancel(timer);
    tovelsshpriv_source_release(timer);
}

int tovelsshpriv_reactor_start_kex(SSHReactor *r) {
    if (!tovelsshpriv_reactor_is_open(r))
        return LIBSSH2_ERROR_INVAL;
    r->kex_active = true;
    set_handlers(r);
    // The first exchange gets no timer here. In a re-exchange a timer already running is kept, so
    // the limit is not extended. The keepalive validation timer stops meanwhile;
    // tovelsshpriv_reactor_kex_complete arms it again if a validation is still pending.
    if (r->phase != TOVELSSH_PHASE_HANDSHAKE) {
        if (!r->kex_timer) {
            int rc = create_timer(r);
            if (rc != 0)
                return rc;
        }
        tovelsshpriv_keepalive_cancel_validation_timer(r);
        tovelsshpriv_log(0, TOVELSSH_LOG_DETAIL, "Starting SSH key re-exchange");
    }
    TovelSSHChannelAction *head = tovelsshpriv_actions_get(r, 0);
    if ((head && head->in_flight) ||
        (r->phase == TOVELSSH_PHASE_AUTHENTICATION && tovelsshpriv_userauth_request_half_sent(r))) {
        // What is half sent goes out first; no other packet may sit between.
        r->kex_output_pending = true;
        tovelsshpriv_reactor_set_readable(r, false);
        tovelsshpriv_reactor_set_writable(r, true);
        return 0;
    }
    return tovelsshpriv_reactor_drive_kex(r);
}

// Arms one source for a read or write step and neither when done. It does not complete the
// exchange itself; the source handlers and tovelsshpriv_reactor_install_kex do that after seeing
// the done step.
int tovelsshpriv_reactor_drive_kex(SSHReactor *r) {
    switch (tovelsshpriv_kex_step(r->session, &r->kex)) {
    case TOVELSSH_KEX_READ:
        tovelsshpriv_reactor_set_readable(r, true);
        tovelsshpriv_reactor_set_writable(r, false);
        return 0;
    case TOVELSSH_KEX_WRITE:
        tovelsshpriv_reactor_set_readable(r, false);
        tovelsshpriv_reactor_set_writable(r, true);
        return 0;
    case TOVELSSH_KEX_DONE:
        tovelsshpriv_reactor_set_readable(r, false);
        tovelsshpriv_reactor_set_writable(r, false);
        return 0;
    case TOVELSSH_KEX_FAILED:
        tovelsshpriv_reactor_cancel_kex_timer(r);
        // The fallback keeps a failed step from returning 0, which callers take as success.
        return r->kex.error ? r->kex.error : LIBSSH2_ERROR_KEX_FAILURE;
    default:
        return 0;
    }
}

void tovelsshpriv_reactor_install_kex(SSHReactor *r) {
    set_handlers(r);
    if (r->kex_output_pending) {
        tovelsshpriv_reactor_set_writable(r, true);
        return;
    }
    // Arms by the step already reached without advancing the exchange. Reading at once picks up
    // input that arrived before these handlers were installed, and that read may finish the
    // exchange.
    if (r->kex.step == TOVELSSH_KEX_READ) {
        tovelsshpriv_reactor_set_readable(r, true);
        if (usable(r)) {
            tovelsshpriv_reactor_read(r);
            if (usable(r) && r->kex.step == TOVELSSH_KEX_DONE)
                tovelsshpriv_reactor_kex_complete(r);
        }
    } else if (r->kex.step == TOVELSSH_KEX_WRITE) {
        tovelsshpriv_reactor_set_writable(r, true);
    }
}

void tovelsshpriv_reactor_kex_complete(SSHReactor *r) {
    tovelsshpriv_reactor_cancel_kex_timer(r);
    tovelsshpriv_kex_end(r->session, &r->kex);
    // Time spent on the exchange does not count as inactivity.
    r->last_activity = tovelsshpriv_clock();
    tovelsshpriv_log(0, TOVELSSH_LOG_DETAIL, "SSH key exchange complete");
    // A validation waits on (its ping written or not): its limit starts again.
    if (r->validation_pending) {
        int rc = tovelsshpriv_keepalive_arm_validation_timer(r);
        if (rc != 0) {
            tovelsshpriv_reactor_fail(r, 1, rc);
            return;
        }
    }
    // Cleared before the phase resumes, so the resumed code does not find an exchange still
    // active.
    r->kex_active = false;
    switch (r->phase) {
    case TOVELSSH_PHASE_HANDSHAKE:
        tovelsshpriv_handshake_resume(r);
        break;
    case TOVELSSH_PHASE_AUTHENTICATION:
        tovelsshpriv_userauth_resume(r);
        break;
    default:
        tovelsshpriv_reactor_enter_running(r);
        break;
    }
}

void tovelsshpriv_reactor_kex_packet(SSHReactor *r, unsigned char *packet, size_t length) {
    // Sampled before the packet is handed over, because receiving it can change the exchange's
    // state. With an exchange already running, the packet is only passed on; starting again would
    // repeat the setup.
    const bool was_idle = !tovelsshpriv_kex_running(&r->kex);
    int rc = tovelsshpriv_kex_receive(r->session, &r->kex, packet, length);
    if (rc != 0) {
        tovelsshpriv_reactor_fail(r, 0, rc);
        return;
    }
    if (was_idle) {
        rc = tovelsshpriv_reactor_start_kex(r);
        if (rc != 0)
            tovelsshpriv_reactor_fail(r, 0, rc);
    }
}

} // extern "C"
