// Keepalive: a global request with want-reply that proves the server still
// answers. The pump sends one before new channel activity after a long
// silence; the application asks for one with a poke; and while the session
// runs, a server silent for a whole interval is asked too, so that requests
// waiting on a dead server end instead of waiting for ever. While it waits
// for its reply, new opens, execs and first traffic of fresh channels wait
// too; no reply in time fails the session.
#include "channels/channel.h"
#include "crypto/crypto_util.h"
#include "reactor.h"
#include "runtime/log.h"
#include "tovelssh/ssh_errors.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t MSG_GLOBAL_REQUEST = 80;
constexpr char kRequestName[] = "keepalive@tovelssh.dev";
static_assert(sizeof kRequestName - 1 == 22, "the request name is keepalive@ and a 12-character domain");
constexpr uint64_t kDefaultTimeoutMs = 5000;
constexpr char kAutomatic[] = "automatic SSH validation";
constexpr char kIdle[] = "a silent server";
// The same silence that makes the pump ask before new channel activity.
std::atomic<uint64_t> idle_interval_ms{60000};
// How often a running session looks at its silence: the server is asked at
// most this long after the interval ran out.
constexpr uint64_t kIdleCheckMs = 5000;

const char *reason_text(const SSHReactor *r) { return r->validation_reason ? r->validation_reason : kAutomatic; }

char *copy_text(const char *text, size_t length) {
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

void validation_timed_out(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    SSHReactor *r = ctx->reactor;
    if (ctx->timer_generation != r->timer_generation || r->validation_timer != ctx->source || !r->validation_pending ||
        r->state > TOVELSSH_REACTOR_FAILED)
        return;
    tovelsshpriv_source_dispose(r->validation_timer);
    r->validation_timer = nullptr;
    r->validation_pending = false;
    r->timer_generation += 1;
    tovelsshpriv_log(4, TOVELSSH_LOG_FAILURE, "SSH global request timed out for %{public}s", reason_text(r));
    tovelsshpriv_reactor_fail(r, 2, LIBSSH2_ERROR_TIMEOUT);
}

// A validation starts: its reason (a copy of the text, or the automatic
// one) and its limit, which runs from now. A ping that the socket cannot
// take (a server that stopped reading) thus fails the session in time too;
// once written, the ping's reply gets the whole limit again.
int begin_validation(SSHReactor *r, const char *reason, size_t length, uint64_t timeout_ms) {
    if (!reason || length == 0) {
        reason = kAutomatic;
        length = sizeof kAutomatic - 1;
    }
    char *copy = copy_text(reason, length);
    if (!copy)
        return LIBSSH2_ERROR_ALLOC;
    std::free(r->validation_reason);
    r->validation_reason = copy;
    r->validation_reason_length = length;
    r->validation_timeout_ms = timeout_ms;
    r->validation_pending = true;
    return tovelsshpriv_keepalive_arm_validation_timer(r);
}

void idle_check(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    SSHReactor *r = ctx->reactor;
    if (r->idle_timer != ctx->source || !tovelsshpriv_reactor_is_open(r) || !r->engaged || r->validation_pending ||
        r->ping_outstanding)
        return;
    if (tovelsshpriv_clock() - r->last_activity <= idle_interval_ms.load() * 1000000u)
        return;
    int rc = tovelsshpriv_reactor_poke(r, kIdle, sizeof kIdle - 1, kDefaultTimeoutMs);
    if (rc != 0)
        tovelsshpriv_reactor_fail(r, 2, rc);
}

} // namespace

extern "C" {

void tovelsshpriv_keepalive_start_idle_check(SSHReactor *r) {
    if (r->idle_timer)
        return;
    const uint64_t period = std::min<uint64_t>(kIdleCheckMs, idle_interval_ms.load());
    const int64_t period_ns = static_cast<int64_t>(period * 1000000u);
    // A session without the check still works; it only finds a silent
    // server when it next sends something.
    r->idle_timer = tovelsshpriv_reactor_repeating_timer(r, tovelsshpriv_time(0, period_ns),
                                                         static_cast<uint64_t>(period_ns), period_ns / 10,
                                                         idle_check, nullptr);
}

void tovelsshpriv_keepalive_stop_idle_check(SSHReactor *r) {
    tovelsshpriv_source_dispose(r->idle_timer);
    r->idle_timer = nullptr;
}

uint64_t tovelsshpriv_keepalive_set_idle_interval(uint64_t milliseconds) {
    return idle_interval_ms.exchange(milliseconds);
}

int tovelsshpriv_keepalive_queue_ping(SSHReactor *r) {
    if (r->ping_outstanding)
        return 0;
    const TovelSSHChannelAction *head = tovelsshpriv_actions_get(r, 0);
    const bool head_half_sent = head && head->in_flight;
    for (uint64_t i = 0; i < r->actions_count; ++i) {
        if (tovelsshpriv_actions_get(r, i)->kind != TOVELSSH_ACTION_PING)
            continue;
        if (i != 0 && !head_half_sent)
            tovelsshpriv_actions_move_to_front(r, i);
        return 0;
    }
    const size_t name_length = sizeof kRequestName - 1;
    const size_t length = 1 + 4 + name_length + 1;
    auto *message = static_cast<unsigned char *>(std::malloc(length));
    if (!message)
        return LIBSSH2_ERROR_ALLOC;
    message[0] = MSG_GLOBAL_REQUEST;
    tovelsshpriv_store_u32(message + 1, static_cast<uint32_t>(name_length));
    std::memcpy(message + 5, kRequestName, name_length);
    message[5 + name_length] = 1; // want reply
    TovelSSHChannelAction a{};
    a.kind = TOVELSSH_ACTION_PING;
    a.data = message;
    a.length = length;
    int rc = tovelsshpriv_actions_push(r, &a, !head_half_sent);
    if (rc != 0)
        std::free(message);
    return rc;
}

bool tovelsshpriv_keepalive_ping_written(SSHReactor *r, TovelSSHChannelAction *, int32_t result) {
    if (result < 0) {
        tovelsshpriv_reactor_fail(r, 1, result);
        return false;
    }
    tovelsshpriv_actions_pop(r);
    tovelsshpriv_log(4, TOVELSSH_LOG_NOTABLE, "Sent SSH global request ping");
    r->ping_outstanding = true;
    int rc = r->validation_pending ? 0 : begin_validation(r, nullptr, 0, kDefaultTimeoutMs);
    // The reply gets its whole time from now, whichever path wrote the ping
    // (the pump, or the flush of a ping the socket took only in part).
    if (rc == 0)
        rc = tovelsshpriv_keepalive_arm_validation_timer(r);
    if (rc != 0) {
        tovelsshpriv_reactor_fail(r, 2, rc);
        return false;
    }
    return true;
}

int tovelsshpriv_keepalive_queue_automatic(SSHReactor *r) {
    int rc = tovelsshpriv_keepalive_queue_ping(r);
    if (rc == 0 && !r->validation_pending)
        rc = begin_validation(r, nullptr, 0, kDefaultTimeoutMs);
    return rc;
}

int tovelsshpriv_keepalive_arm_validation_timer(SSHReactor *r) {
    r->timer_generation += 1;
    tovelsshpriv_source_dispose(r->validation_timer);
    r->validation_timer = nullptr;
    const uint64_t timeout = r->validation_timeout_ms ? r->validation_timeout_ms : kDefaultTimeoutMs;
    if (timeout > TOVELSSH_TIMEOUT_MS_MAX)
        return LIBSSH2_ERROR_INVAL;
    TovelSSHSourceContext *ctx = nullptr;
    r->validation_timer =
        tovelsshpriv_reactor_timer(r, tovelsshpriv_time(0, int64_t(timeout * 1000000)), validation_timed_out, &ctx);
    if (!r->validation_timer)
        return LIBSSH2_ERROR_ALLOC;
    ctx->timer_generation = r->timer_generation;
    return 0;
}

void tovelsshpriv_keepalive_cancel_validation_timer(SSHReactor *r) {
    r->timer_generation += 1;
    tovelsshpriv_source_dispose(r->validation_timer);
    r->validation_timer = nullptr;
}

void tovelsshpriv_keepalive_reply(SSHReactor *r, bool success) {
    r->last_activity = tovelsshpriv_clock();
    tovelsshpriv_log(4, TOVELSSH_LOG_DETAIL, "Received global request response success=%{public}s",
                     success ? "true" : "false");
    r->ping_outstanding = false;
    tovelsshpriv_log(4, TOVELSSH_LOG_DETAIL, "SSH validation succeeded for %{public}s", reason_text(r));
    r->validation_pending = false;
    tovelsshpriv_keepalive_cancel_validation_timer(r);
    std::free(r->validation_reason);
    r->validation_reason = nullptr;
    r->validation_reason_length = 0;
}

int tovelsshpriv_reactor_poke(SSHReactor *r, const char *reason, size_t length, uint64_t timeout_ms) {
    tovelsshpriv_reactor_assert_queue(r);
    if (!tovelsshpriv_reactor_is_open(r) || timeout_ms == 0)
        return LIBSSH2_ERROR_INVAL;
    if (r->validation_pending)
        return 0;
    if (length > INT_MAX)
        return LIBSSH2_ERROR_INVAL;
    if (!reason || length == 0) {
        reason = kAutomatic;
        length = sizeof kAutomatic - 1;
    }
    tovelsshpriv_log(4, TOVELSSH_LOG_NOTABLE, "Poking SSH session for %{public}.*s", static_cast<int>(length), reason);
    int rc = tovelsshpriv_keepalive_queue_ping(r);
    if (rc != 0) {
        tovelsshpriv_log(4, TOVELSSH_LOG_FAILURE,
                         "Failed to queue SSH global request ping for %{public}.*s code=%{public}d",
                         static_cast<int>(length), reason, rc);
        return rc;
    }
    rc = begin_validation(r, reason, length, timeout_ms);
    if (rc != 0)
        return rc;
    tovelsshpriv_reactor_update_writable(r);
    return 0;
}

} // extern "C"
