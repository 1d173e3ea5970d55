// The key-exchange operation's time limit: a re-exchange arms a one-shot
// 60-second timer, which is fired here by hand at chosen clock readings.
#include "runtime/queue.h"
#include "session/reactor_record.h"
#include "tovelssh/ssh_errors.h"
#include "transport/channel_action.h"
#include "transport/packet.h"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

// Runs the heap-allocated function that run_on passes as the context, then frees it. The queue
// hands over a bare pointer, so ownership ends here and a task must not be run twice.
void trampoline(void *context) {
    auto *task = static_cast<std::function<void()> *>(context);
    (*task)();
    delete task;
}

// Blocks the caller until fn has run on the queue. The queued lambda captures by reference, which
// is why this frame must not return before the task has signalled done.
void run_on(TovelSSHQueue *queue, std::function<void()> fn) {
    std::promise<void> done;
    tovelsshpriv_queue_async(queue, new std::function<void()>([&] {
                                 fn();
                                 done.set_value();
                             }),
                             trampoline);
    done.get_future().wait();
}

// Tests the condition on the queue itself, so it reads the reactor where its handlers change it.
// With 3000 rounds and 10 ms between them, it gives up after about 30 seconds.
bool wait_on(TovelSSHQueue *queue, const std::function<bool()> &condition) {
    for (int i = 0; i < 3000; ++i) {
        bool met = false;
        run_on(queue, [&] { met = condition(); });
        if (met)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(KexOperationTimer, ReExchangeFailsTheSessionAfterSixtySeconds) {
    tovelssh_test::MemoryWire wire;
    auto session = tovelssh_test::memory_session(wire);
    session->state = 0; // the first exchange is over
    TovelSSHQueue *queue = tovelsshpriv_queue_create(nullptr, "reactor");
    SSHReactor r{};
    uint64_t deadline = 0, started = 0;
    run_on(queue, [&] {
        r.session = session.get();
        r.queue = queue;
        r.phase = TOVELSSH_PHASE_RUNNING;
        r.engaged = true;
        started = tovelsshpriv_clock();
        EXPECT_EQ(tovelsshpriv_reactor_start_kex(&r), 0);
        ASSERT_NE(r.kex_timer, nullptr);
        EXPECT_EQ(r.live_sources, 1u);
        EXPECT_TRUE(r.kex_active);
        deadline = tovelsshpriv_source_state(r.kex_timer).deadline;
    });
    // The clock was read before the timer was armed, so the difference cannot fall below 60
    // seconds. The upper bound leaves one second for the time between the two readings.
    EXPECT_GE(deadline - started, 60ull * 1000000000);
    EXPECT_LT(deadline - started, 61ull * 1000000000);

    TovelSSHSource *timer = nullptr;
    run_on(queue, [&] { timer = r.kex_timer; });
    // One nanosecond early must change nothing, while the next firing, exactly at the deadline,
    // must fail the session.
    tovelsshpriv_timer_fired(timer, deadline - 1);
    run_on(queue, [] {}); // a handler would have been queued before this
    run_on(queue, [&] { EXPECT_EQ(r.state, TOVELSSH_REACTOR_OPEN); });

    tovelsshpriv_timer_fired(timer, deadline);
    EXPECT_TRUE(wait_on(queue, [&] { return r.state == TOVELSSH_REACTOR_FAILED; }));
    EXPECT_TRUE(wait_on(queue, [&] { return r.kex_timer == nullptr && r.live_sources == 0; }));
    run_on(queue, [&] {
        EXPECT_TRUE(r.failed_flag);
        // The exchange state and the queued actions are released on the queue, before the queue
        // itself goes and r leaves scope.
        tovelsshpriv_kex_end(r.session, &r.kex);
        tovelsshpriv_actions_drain(&r);
    });
    tovelsshpriv_queue_release(queue);
}

} // namespace
