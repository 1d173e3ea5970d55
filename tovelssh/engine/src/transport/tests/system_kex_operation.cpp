// The key-exchange operation on a reactor's real socket sources and queue,
// against sshd: the first exchange driven by readiness events, and a
// re-exchange that the server starts in the running phase, under its timer.
#include "runtime/queue.h"
#include "session/operations.h"
#include "session/reactor_record.h"
#include "sshd_peers.hpp"
#include "tc/test/sshd.hpp"
#include "transport/channel_action.h"
#include "transport/packet.h"
#include "transport/reactor_calls.h"
#include "transport_driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace {

using tovelssh_test::Bytes;
using tovelssh_test::TransportDriver;

// The queue takes a plain function and a context pointer, so the callable travels on the heap as
// the context. It is deleted here after its single run.
void trampoline(void *context) {
    auto *task = static_cast<std::function<void()> *>(context);
    (*task)();
    delete task;
}

// Runs fn on the queue and waits for it.
void run_on(TovelSSHQueue *queue, std::function<void()> fn) {
    std::promise<void> done;
    // Capturing by reference works because run_on does not return before the promise is set, so fn
    // and done are still alive when the task runs.
    auto *task = new std::function<void()>([&] {
        fn();
        done.set_value();
    });
    tovelsshpriv_queue_async(queue, task, trampoline);
    done.get_future().wait();
}

// Waits (polling on the queue) until the condition holds; false after 30 s.
bool wait_on(TovelSSHQueue *queue, const std::function<bool()> &condition) {
    // 3000 rounds with a 10 ms pause make up the 30 s. The condition is evaluated on the queue, so
    // it can read reactor fields without racing the handlers that change them.
    for (int i = 0; i < 3000; ++i) {
        bool met = false;
        run_on(queue, [&] { met = condition(); });
        if (met)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Written by the read handler on the queue and read by the test's own thread in its sending loop,
// hence atomic.
std::atomic<bool> saw_rekey{false};

void running_readable(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    if (!r->engaged || !r->readable_active)
        return;
    // The read may take in the server's KEXINIT, so the flag is checked after it. Either an active
    // exchange or an armed timer counts as a re-exchange.
    tovelsshpriv_reactor_read(r);
    if (r->kex_active || r->kex_timer)
        saw_rekey = true;
}

void running_writable(void *context) {
    auto *r = static_cast<SSHReactor *>(context);
    // Ordinary packets are not pumped while an exchange is active.
    if (!r->engaged || !r->writable_active || r->kex_active)
        return;
    // The source is switched off before pumping and is considered again only if the pump returns
    // true. A writable socket would otherwise keep firing with nothing to send.
    tovelsshpriv_reactor_set_writable(r, false);
    if (tovelsshpriv_reactor_pump(r))
        tovelsshpriv_reactor_update_writable(r);
}

// A reactor record on its own queue around a connected driver's session.
class ReactorHarness {
  public:
    // The harness borrows the driver's session and socket, so the driver must be declared first
    // and thus outlive it. The record is filled in on the queue, where the handlers later use it.
    explicit ReactorHarness(TransportDriver &driver) : driver_(driver) {
        queue_ = tovelsshpriv_queue_create(nullptr, "reactor");
        run_on(queue_, [&] {
            r_.session = driver.session();
            r_.queue = queue_;
            // The phases keep their state here; none of them runs in these tests.
            r_.operation = std::calloc(1, sizeof(TovelSSHOperations));
            r_.socket = driver.session()->socket;
            r_.last_activity = tovelsshpriv_clock();
            r_.readable = make_source(TOVELSSH_SOURCE_READABLE, running_readable);
            r_.writable = make_source(TOVELSSH_SOURCE_WRITABLE, running_writable);
        });
    }
    ~ReactorHarness() {
        run_on(queue_, [&] {
            // The timer, the exchange and the queued actions are ended before the sources go, all
            // in one task on the queue.
            tovelsshpriv_reactor_cancel_kex_timer(&r_);
            tovelsshpriv_kex_end(r_.session, &r_.kex);
            tovelsshpriv_actions_drain(&r_);
            for (TovelSSHSource *s : {r_.readable, r_.writable}) {
                tovelsshpriv_source_cancel(s);
                tovelsshpriv_source_release(s);
            }
        });
        // The queue is released only once live_sources is down to zero, and r_, which the handlers
        // have as their context, stays alive until after that.
        wait_on(queue_, [&] { return r_.live_sources == 0; });
        tovelsshpriv_queue_release(queue_);
        std::free(r_.operation);
    }
    SSHReactor &reactor() { return r_; }
    TovelSSHQueue *queue() { return queue_; }

  private:
    TovelSSHSource *make_source(int32_t type, TovelSSHFunction handler) {
        TovelSSHSource *s = tovelsshpriv_source_create(type, driver_.session()->socket, queue_);
        // Context and handler are both in place before the source is activated, so no event can
        // arrive without a reactor to work on.
        tovelsshpriv_source_set_context(s, &r_);
        tovelsshpriv_source_set_event_handler(s, handler);
        tovelsshpriv_source_activate(s);
        tovelsshpriv_source_suspend(s); // sources start suspended
        return s;
    }

    TransportDriver &driver_;
    TovelSSHQueue *queue_;
    SSHReactor r_{};
};

class KexOperation : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override { TC_REQUIRE_PEER(GetParam()); }
};

// The driver connects and exchanges the banners itself; then the reactor takes over the same
// session for the key exchange, and the driver gets it back for the service request.
TEST_P(KexOperation, FirstExchangeRunsOnTheSocketSources) {
    tc::test::SshServer server(sshd_peers::options(GetParam()));
    TransportDriver driver;
    ASSERT_TRUE(driver.connect_to(server.port()));
    ASSERT_TRUE(driver.exchange_banners());
    ReactorHarness harness(driver);
    SSHReactor &r = harness.reactor();
    int started = -1;
    run_on(harness.queue(), [&] {
        r.phase = TOVELSSH_PHASE_HANDSHAKE;
        r.engaged = true;
        started = tovelsshpriv_reactor_start_kex(&r);
        EXPECT_EQ(r.kex_timer, nullptr); // the handshake has a limit of its own
    });
    ASSERT_EQ(started, 0);
    // Leaving the open state also ends the wait, so a failed exchange is noticed at once and not
    // after 30 s. Which of the two happened is read into open below.
    ASSERT_TRUE(wait_on(harness.queue(), [&] { return !r.kex_active || r.state != TOVELSSH_REACTOR_OPEN; }));
    bool open = false;
    run_on(harness.queue(), [&] {
        open = r.state == TOVELSSH_REACTOR_OPEN;
        // Both methods that can be agreed on here hash with SHA-256, so the session identifier has
        // 32 bytes.
        EXPECT_EQ(r.session->session_id_length, 32u);
        EXPECT_TRUE(r.session->kex_strict);
        EXPECT_STREQ(static_cast<const TovelSSHKexMethod *>(r.session->kex)->name,
                     sshd_peers::newer(GetParam()) ? "mlkem768x25519-sha256" : "curve25519-sha256");
        EXPECT_EQ(r.kex.step, TOVELSSH_KEX_IDLE);
        // Hand the connection back to the test's own driver.
        tovelsshpriv_reactor_set_readable(&r, false);
        tovelsshpriv_reactor_set_writable(&r, false);
        r.engaged = false;
    });
    ASSERT_TRUE(open) << driver.error();
    // The service request travels under the new keys, so a good reply shows that both ends derived
    // the same ones.
    EXPECT_EQ(driver.request_userauth(), 0) << driver.error();
}

TEST_P(KexOperation, ServerStartedReExchangeCompletesUnderItsTimer) {
    tc::test::SshServerOptions options = sshd_peers::options(GetParam());
    // With 8 KiB in every ignore packet, about eight rounds of the loop below reach this limit.
    options.config = {"RekeyLimit 64K"};
    tc::test::SshServer server(options);
    TransportDriver driver;
    ASSERT_TRUE(driver.connect_to(server.port()));
    ASSERT_TRUE(driver.exchange_banners());
    ASSERT_EQ(driver.run_kex(), 0);
    ASSERT_EQ(driver.request_userauth(), 0);
    std::ifstream key_file(server.client_key(), std::ios::binary);
    std::ostringstream key_text;
    key_text << key_file.rdbuf();
    ASSERT_EQ(driver.authenticate("root", key_text.str()), 0) << driver.error();
    // Copied before the re-exchange, because the identifier must stay that of the first exchange
    // however often the keys change.
    const Bytes session_id(driver.session()->session_id,
                           driver.session()->session_id + driver.session()->session_id_length);

    // The flag is global and still true from an earlier peer's run, which would end the sending
    // loop before its first round.
    saw_rekey = false;
    ReactorHarness harness(driver);
    SSHReactor &r = harness.reactor();
    run_on(harness.queue(), [&] {
        r.phase = TOVELSSH_PHASE_RUNNING;
        r.engaged = true;
        tovelsshpriv_reactor_enter_running(&r);
        // The test's own running handlers, which notice the re-exchange.
        tovelsshpriv_source_set_event_handler(r.readable, running_readable);
        tovelsshpriv_source_set_event_handler(r.writable, running_writable);
    });
    Bytes ignore(8 * 1024 + 5, 0x5a);
    ignore[0] = SSH_MSG_IGNORE;
    // The packet is one type byte, a four-byte length and 8192 bytes of data: 8197 in all.
    tovelsshpriv_store_u32(ignore.data() + 1, 8 * 1024);
    const Bytes request{80, 0, 0, 0, 4, 'n', 'o', 'n', 'e', 1};
    for (int round = 0; round < 200 && !saw_rekey; ++round) {
        run_on(harness.queue(), [&] {
            // A round adds nothing during an exchange, after the reactor has left the open state,
            // or while more than four actions are waiting, so the backlog stays small.
            if (r.kex_active || r.state != TOVELSSH_REACTOR_OPEN || r.actions_count > 4)
                return;
            tovelsshpriv_reactor_queue_packet(&r, ignore.data(), ignore.size());
            tovelsshpriv_reactor_queue_packet(&r, request.data(), request.size());
            tovelsshpriv_reactor_update_writable(&r);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(saw_rekey);
    // The exchange counts as finished only when its timer is gone too and live_sources is back to
    // zero. A timer left armed would keep this waiting until it fails.
    ASSERT_TRUE(wait_on(harness.queue(), [&] {
        return (!r.kex_active && r.kex_timer == nullptr && r.live_sources == 0) || r.state != TOVELSSH_REACTOR_OPEN;
    }));
    run_on(harness.queue(), [&] {
        EXPECT_EQ(r.state, TOVELSSH_REACTOR_OPEN);
        EXPECT_EQ(Bytes(r.session->session_id, r.session->session_id + r.session->session_id_length), session_id);
        tovelsshpriv_reactor_set_readable(&r, false);
        tovelsshpriv_reactor_set_writable(&r, false);
        r.engaged = false;
    });
    // The connection goes on under the new keys: a channel opens.
    const Bytes open{90, 0, 0, 0, 7, 's', 'e', 's', 's', 'i', 'o', 'n', 0, 0, 0, 77, 0, 0x20, 0, 0, 0, 0, 0x80, 0};
    // The packet opens a "session" channel with number 77 on this side, a window of 0x200000 bytes
    // (2 MiB) and packets of up to 0x8000 bytes (32 KiB).
    ASSERT_EQ(driver.send(open), 0) << driver.error();
    tovelssh_test::Packet reply;
    do
        reply = driver.read();
    while (reply.type == 80 || reply.type == 82); // replies to earlier requests
    // 91 is SSH_MSG_CHANNEL_OPEN_CONFIRMATION. Its first field names the recipient's channel, so
    // the 77 sent above must come back.
    ASSERT_EQ(reply.type, 91) << driver.error();
    EXPECT_EQ(tovelsshpriv_load_u32(reply.payload.data() + 1), 77u);
}

TC_INSTANTIATE_FOR_PEERS(KexOperation);

} // namespace
