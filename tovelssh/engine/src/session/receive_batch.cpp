// Receive batching while the server streams. A reader that is quicker than
// the server empties the socket after every packet or two and sleeps until
// the next one comes; each of those wake-ups is paid by the server, whose
// send goes through the wake-up of our thread (on a virtual machine an
// interrupt sent to another processor), and the server is what limits a
// bulk transfer. So once a pass over the socket found a large backlog (the
// server is streaming), the socket's low-water mark is raised: the kernel
// then wakes the reader only when a full receive buffer's worth waits, and
// the server's sends in between cost it nothing more. The mark is raised
// only while every channel that carries data has window enough for the
// server to reach it; a stream that ends short of it is picked up by a timer
// that drops the mark once no pass has come for a little while (the kernel
// reports what waits below the old mark as soon as the mark drops), so the
// tail of a transfer and a small message right after it wait at most that
// long, and the mark goes back to the kernel's own as soon as a pass finds
// only a little.
#include "reactor.h"

#include "runtime/log.h"
#include "tovelssh/ssh_errors.h"
#include "transport/session_record.h"

#include <sys/socket.h>

namespace {

// One full receive buffer: what a pass takes in one receive call.
constexpr uint32_t kMark = TOVELSSH_RECEIVE_BUFFER;
// A pass that found at least this much means the server is streaming.
constexpr uint64_t kStreaming = kMark / 2;
// How long the mark stays up after the last pass: the most a message that
// ends short of the mark waits.
constexpr uint64_t kHoldNanoseconds = 2 * 1000 * 1000;

// The smallest window the server has left on a channel that carries data; 0
// when none does (then nothing streams that the mark could be sized by).
uint64_t smallest_data_window(const SSHReactor *r) {
    uint64_t smallest = UINT64_MAX;
    for (uint64_t token = 0; token < r->channel_capacity; ++token) {
        const TovelSSHChannel &c = r->channels[token];
        if (c.in_use && c.transmitted && !c.eof_received && !c.remote_closed && c.local_window < smallest)
            smallest = c.local_window;
    }
    return smallest == UINT64_MAX ? 0 : smallest;
}

bool set_mark(SSHReactor *r, uint32_t mark) {
    const int value = mark != 0 ? static_cast<int>(mark) : 1;
    if (::setsockopt(static_cast<int>(r->socket), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) != 0) {
        tovelsshpriv_log(0, TOVELSSH_LOG_DETAIL, "The SSH socket refused a low-water mark; receiving unbatched");
        r->low_water_refused = true;
        return false;
    }
    r->low_water = mark;
    return true;
}

void arm(SSHReactor *r, uint64_t deadline);

void hold_expired(void *context) {
    SSHReactor *r = static_cast<TovelSSHSourceContext *>(context)->reactor;
    r->low_water_armed = false;
    if (r->low_water == 0 || !tovelsshpriv_reactor_is_open(r))
        return;
    const uint64_t due = r->low_water_pass + kHoldNanoseconds;
    if (tovelsshpriv_clock() < due) {
        arm(r, due);
        return;
    }
    // The readable source fires for whatever waits below the old mark.
    if (!set_mark(r, 0))
        tovelsshpriv_reactor_fail(r, 0, LIBSSH2_ERROR_SOCKET_RECV);
}

void arm(SSHReactor *r, uint64_t deadline) {
    r->low_water_armed = true;
    if (r->low_water_timer) {
        tovelsshpriv_source_set_timer(r->low_water_timer, deadline, TOVELSSH_FOREVER, 0);
        return;
    }
    r->low_water_timer = tovelsshpriv_reactor_timer(r, deadline, hold_expired, nullptr);
    if (!r->low_water_timer) {
        // Without the timer nothing would take the mark back.
        r->low_water_armed = false;
        if (!set_mark(r, 0))
            tovelsshpriv_reactor_fail(r, 0, LIBSSH2_ERROR_SOCKET_RECV);
    }
}

} // namespace

extern "C" {

uint32_t tovelsshpriv_receive_low_water(uint64_t pass_bytes, uint64_t smallest_window) {
    // The window may include a packet that lies part-read in the receive
    // buffer, out of the kernel's count already: hence twice the mark.
    if (pass_bytes < kStreaming || smallest_window < 2 * uint64_t(kMark))
        return 0;
    return kMark;
}

void tovelsshpriv_reactor_receive_passed(SSHReactor *r, uint64_t pass_bytes) {
    if (!r->session || !r->session->tcp_socket || r->low_water_refused)
        return;
    const uint32_t mark =
        pass_bytes < kStreaming ? 0 : tovelsshpriv_receive_low_water(pass_bytes, smallest_data_window(r));
    if (mark != r->low_water && !set_mark(r, mark)) {
        if (r->low_water != 0)
            tovelsshpriv_reactor_fail(r, 0, LIBSSH2_ERROR_SOCKET_RECV);
        return;
    }
    if (mark == 0)
        return;
    r->low_water_pass = tovelsshpriv_clock();
    // Armed once per hold, not per pass: while passes come, the expiry
    // itself moves the deadline on.
    if (!r->low_water_armed)
        arm(r, r->low_water_pass + kHoldNanoseconds);
}

void tovelsshpriv_reactor_receive_batch_end(SSHReactor *r) {
    tovelsshpriv_source_dispose(r->low_water_timer);
    r->low_water_timer = nullptr;
    r->low_water_armed = false;
}

} // extern "C"
