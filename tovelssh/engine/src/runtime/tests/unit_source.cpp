// Socket and timer sources on real socket pairs and the real clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine_testing.hpp"
#include "runtime/queue.h"

namespace {

using engine_testing::drain;
using engine_testing::run_on;
using engine_testing::wait_until;

struct Pair {
  int a = -1;
  int b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    close(a);
    close(b);
  }
};

// What a source's handlers saw.
struct Observed {
  TovelSSHQueue* queue = nullptr;
  TovelSSHSource* source = nullptr;
  std::atomic<int> events{0};
  std::atomic<int> cancels{0};
  std::atomic<bool> off_queue{false};
  std::function<void(Observed&)> on_event;
};

void on_event(void* context) {
  auto* observed = static_cast<Observed*>(context);
  if (tovelsshpriv_queue_get_specific(observed) != observed) observed->off_queue = true;
  observed->events.fetch_add(1);
  if (observed->on_event) observed->on_event(*observed);
}

void on_cancel(void* context) {
  auto* observed = static_cast<Observed*>(context);
  if (tovelsshpriv_queue_get_specific(observed) != observed) observed->off_queue = true;
  observed->cancels.fetch_add(1);
}

// A queue and a source whose handlers count into an Observed record.
class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override { queue_ = tovelsshpriv_queue_create(nullptr, "source-test"); }
  // Sources still alive here watch no socket (tests cancel socket sources
  // before their sockets close).
  void TearDown() override {
    for (auto& observed : observed_) {
      if (observed->source != nullptr) {
        tovelsshpriv_source_cancel(observed->source);
        EXPECT_TRUE(wait_until([&] { return observed->cancels.load() == 1; }));
        tovelsshpriv_source_release(observed->source);
      }
      EXPECT_FALSE(observed->off_queue);
    }
    drain(queue_);
    tovelsshpriv_queue_release(queue_);
  }

  Observed& make(int32_t type, int socket) {
    observed_.push_back(std::make_unique<Observed>());
    Observed& observed = *observed_.back();
    observed.queue = queue_;
    tovelsshpriv_queue_set_specific(queue_, &observed, &observed);
    observed.source = tovelsshpriv_source_create(type, socket, queue_);
    EXPECT_NE(observed.source, nullptr);
    tovelsshpriv_source_set_context(observed.source, &observed);
    tovelsshpriv_source_set_event_handler(observed.source, on_event);
    tovelsshpriv_source_set_cancel_handler(observed.source, on_cancel);
    return observed;
  }

  // Cancels now and checks that the cancel handler ran exactly once.
  void cancel(Observed& observed) {
    tovelsshpriv_source_cancel(observed.source);
    tovelsshpriv_source_cancel(observed.source);  // a second cancel does nothing
    EXPECT_TRUE(wait_until([&] { return observed.cancels.load() == 1; }));
    drain(queue_);
    EXPECT_EQ(observed.cancels.load(), 1);
    tovelsshpriv_source_release(observed.source);
    observed.source = nullptr;
  }

  TovelSSHQueue* queue_ = nullptr;
  std::vector<std::unique_ptr<Observed>> observed_;
};

TEST_F(SourceTest, ReadableSourceIsLevelTriggered) {
  Pair pair;
  Observed& reader = make(TOVELSSH_SOURCE_READABLE, pair.a);
  std::atomic<int> bytes{0};
  // The handler leaves the byte in place twice; the source must keep firing
  // although the kernel reported the arrival only once.
  reader.on_event = [&](Observed& o) {
    if (o.events.load() < 3) return;
    char buffer[16];
    ssize_t got;
    while ((got = read(pair.a, buffer, sizeof buffer)) > 0) bytes += static_cast<int>(got);
  };
  tovelsshpriv_source_activate(reader.source);
  ASSERT_EQ(write(pair.b, "x", 1), 1);
  EXPECT_TRUE(wait_until([&] { return bytes.load() == 1; }));
  EXPECT_GE(reader.events.load(), 3);
  ASSERT_EQ(write(pair.b, "yz", 2), 2);
  EXPECT_TRUE(wait_until([&] { return bytes.load() == 3; }));
  cancel(reader);  // before the socket closes
}

// A handler that read everything says its socket is drained, which spares
// the readiness test after it; bytes that arrive while it still runs, or
// after, must be heard all the same.
TEST_F(SourceTest, ADrainedSourceStillHearsWhatArrivesWhileAndAfterItsHandlerRuns) {
  Pair pair;
  Observed& reader = make(TOVELSSH_SOURCE_READABLE, pair.a);
  std::atomic<int> bytes{0};
  std::atomic<bool> in_first{false};
  std::atomic<bool> release_first{false};
  reader.on_event = [&](Observed& o) {
    char buffer[16];
    ssize_t got;
    while ((got = read(pair.a, buffer, sizeof buffer)) > 0) bytes += static_cast<int>(got);
    tovelsshpriv_source_drained(o.source);
    if (o.events.load() == 1) {
      in_first = true;
      wait_until([&] { return release_first.load(); });
    }
  };
  tovelsshpriv_source_activate(reader.source);
  ASSERT_EQ(write(pair.b, "x", 1), 1);
  ASSERT_TRUE(wait_until([&] { return in_first.load(); }));
  ASSERT_EQ(write(pair.b, "yz", 2), 2);  // after the handler's last read
  release_first = true;
  EXPECT_TRUE(wait_until([&] { return bytes.load() == 3; }));
  // Suspended and resumed with nothing new: no further run is needed, and
  // what comes after the resume is heard.
  const int runs = reader.events.load();
  tovelsshpriv_source_suspend(reader.source);
  tovelsshpriv_source_resume(reader.source);
  ASSERT_EQ(write(pair.b, "w", 1), 1);
  EXPECT_TRUE(wait_until([&] { return bytes.load() == 4; }));
  EXPECT_GE(reader.events.load(), runs + 1);
  cancel(reader);
}

TEST_F(SourceTest, SourcesOfOneSocketShareOneWatch) {
  Pair pair;
  Observed& reader = make(TOVELSSH_SOURCE_READABLE, pair.a);
  Observed& writer = make(TOVELSSH_SOURCE_WRITABLE, pair.a);
  EXPECT_EQ(tovelsshpriv_socket_watch_sources(pair.a), 2u);
  writer.on_event = [](Observed& o) { tovelsshpriv_source_suspend(o.source); };
  tovelsshpriv_source_activate(writer.source);
  EXPECT_TRUE(wait_until([&] { return writer.events.load() == 1; }));
  cancel(writer);
  EXPECT_EQ(tovelsshpriv_socket_watch_sources(pair.a), 1u);

  // The remaining source still works.
  reader.on_event = [&](Observed&) {
    char buffer[8];
    while (read(pair.a, buffer, sizeof buffer) > 0) {
    }
  };
  tovelsshpriv_source_activate(reader.source);
  ASSERT_EQ(write(pair.b, "x", 1), 1);
  EXPECT_TRUE(wait_until([&] { return reader.events.load() >= 1; }));
  cancel(reader);
  EXPECT_EQ(tovelsshpriv_socket_watch_sources(pair.a), 0u);
}

TEST_F(SourceTest, AnEventWhileSuspendedIsDeliveredOnceAfterTheLastResume) {
  Observed& timer = make(TOVELSSH_SOURCE_TIMER, -1);
  tovelsshpriv_source_activate(timer.source);
  for (int i = 0; i < 3; ++i) tovelsshpriv_source_suspend(timer.source);
  tovelsshpriv_source_set_timer(timer.source, 0, TOVELSSH_FOREVER, 0);
  EXPECT_TRUE(wait_until([&] { return tovelsshpriv_source_state(timer.source).pending; }));
  for (int i = 0; i < 2; ++i) {
    tovelsshpriv_source_resume(timer.source);
    drain(queue_);
    EXPECT_EQ(timer.events.load(), 0) << "delivered after resume " << i + 1;
  }
  tovelsshpriv_source_resume(timer.source);
  drain(queue_);
  EXPECT_EQ(timer.events.load(), 1);
  drain(queue_);
  EXPECT_EQ(timer.events.load(), 1);
}

TEST_F(SourceTest, ResumeOfAnInactiveSourceActivatesIt) {
  Observed& timer = make(TOVELSSH_SOURCE_TIMER, -1);
  tovelsshpriv_source_set_timer(timer.source, 0, TOVELSSH_FOREVER, 0);
  tovelsshpriv_source_resume(timer.source);
  EXPECT_TRUE(wait_until([&] { return timer.events.load() == 1; }));
  EXPECT_TRUE(tovelsshpriv_source_state(timer.source).active);
}

TEST_F(SourceTest, AWritableSourceThatFiredFiresAtOnceWhenResumed) {
  Pair pair;
  Observed& writer = make(TOVELSSH_SOURCE_WRITABLE, pair.a);
  writer.on_event = [](Observed& o) { tovelsshpriv_source_suspend(o.source); };
  tovelsshpriv_source_activate(writer.source);
  EXPECT_TRUE(wait_until([&] { return writer.events.load() == 1; }));
  drain(queue_);
  // Fill the socket: it is no longer writable, yet a source that has fired
  // takes the resume as readiness without asking the kernel.
  std::vector<char> block(65536, 'x');
  while (write(pair.a, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  tovelsshpriv_source_resume(writer.source);
  EXPECT_TRUE(wait_until([&] { return writer.events.load() == 2; }));
  cancel(writer);
}

TEST_F(SourceTest, NoEventHandlerStartsAfterCancelEvenWhenAlreadyQueued) {
  Observed& timer = make(TOVELSSH_SOURCE_TIMER, -1);
  {
    engine_testing::Gate gate(queue_);
    tovelsshpriv_source_set_timer(timer.source, 0, TOVELSSH_FOREVER, 0);
    tovelsshpriv_source_activate(timer.source);
    EXPECT_TRUE(wait_until([&] { return tovelsshpriv_source_state(timer.source).handler_queued; }));
    tovelsshpriv_source_cancel(timer.source);
  }
  EXPECT_TRUE(wait_until([&] { return timer.cancels.load() == 1; }));
  drain(queue_);
  EXPECT_EQ(timer.events.load(), 0);
  EXPECT_EQ(timer.cancels.load(), 1);
  tovelsshpriv_source_release(timer.source);
  timer.source = nullptr;
}

TEST_F(SourceTest, OneShotTimerFiresOnce) {
  Observed& timer = make(TOVELSSH_SOURCE_TIMER, -1);
  tovelsshpriv_source_set_timer(timer.source, tovelsshpriv_time(0, 2000000), TOVELSSH_FOREVER, 0);
  tovelsshpriv_source_activate(timer.source);
  EXPECT_TRUE(wait_until([&] { return timer.events.load() == 1; }));
  EXPECT_EQ(tovelsshpriv_source_state(timer.source).deadline, TOVELSSH_FOREVER);
}

TEST_F(SourceTest, PeriodicTimerKeepsFiring) {
  Observed& timer = make(TOVELSSH_SOURCE_TIMER, -1);
  tovelsshpriv_source_set_timer(timer.source, 0, 1000000, 0);
  tovelsshpriv_source_activate(timer.source);
  EXPECT_TRUE(wait_until([&] { return timer.events.load() >= 3; }));
}

TEST_F(SourceTest, APeriodicTimerLateByTwoAndAHalfIntervalsFiresOnceOnItsGrid) {
  Observed& timer = make(TOVELSSH_SOURCE_TIMER, -1);
  const uint64_t interval = 1000000000;  // far enough ahead that the poller stays out
  uint64_t first = tovelsshpriv_time(0, 3600LL * 1000000000);
  tovelsshpriv_source_set_timer(timer.source, first, interval, 0);
  tovelsshpriv_source_activate(timer.source);
  tovelsshpriv_timer_fired(timer.source, first + 2 * interval + interval / 2);
  drain(queue_);
  EXPECT_EQ(timer.events.load(), 1);
  EXPECT_EQ(tovelsshpriv_source_state(timer.source).deadline, first + 3 * interval);
  // A callback that comes early only re-arms.
  tovelsshpriv_timer_fired(timer.source, first + 3 * interval - 1);
  drain(queue_);
  EXPECT_EQ(timer.events.load(), 1);
  EXPECT_EQ(tovelsshpriv_source_state(timer.source).deadline, first + 3 * interval);
}

// Pushing a deadline back need not reset the system timer at once; the
// timer must still not fire at its old deadline, and a sooner timer set
// meanwhile fires on time.
TEST_F(SourceTest, ATimerMovedLaterDoesNotFireAtItsOldDeadline) {
  Observed& moved = make(TOVELSSH_SOURCE_TIMER, -1);
  Observed& sooner = make(TOVELSSH_SOURCE_TIMER, -1);
  tovelsshpriv_source_set_timer(moved.source, tovelsshpriv_time(0, 20 * 1000000), TOVELSSH_FOREVER, 0);
  tovelsshpriv_source_activate(moved.source);
  tovelsshpriv_source_set_timer(moved.source, tovelsshpriv_time(0, 3600LL * 1000000000), TOVELSSH_FOREVER, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tovelsshpriv_source_set_timer(sooner.source, tovelsshpriv_time(0, 10 * 1000000), TOVELSSH_FOREVER, 0);
  tovelsshpriv_source_activate(sooner.source);
  EXPECT_TRUE(wait_until([&] { return sooner.events.load() == 1; }));
  drain(queue_);
  EXPECT_EQ(moved.events.load(), 0);
}

TEST_F(SourceTest, ADisarmedTimerDoesNotFire) {
  Observed& timer = make(TOVELSSH_SOURCE_TIMER, -1);
  tovelsshpriv_source_set_timer(timer.source, TOVELSSH_FOREVER, 1000, 0);
  tovelsshpriv_source_activate(timer.source);
  tovelsshpriv_timer_fired(timer.source, TOVELSSH_FOREVER - 1);
  drain(queue_);
  EXPECT_EQ(timer.events.load(), 0);
  EXPECT_FALSE(tovelsshpriv_source_state(timer.source).pending);
}

// The thread that waits for socket events runs the queue they make ready
// itself. While one task of that queue goes on, events of other queues must
// still be noticed: here the first handler, once told to, waits for the
// second. Before that, the first queue may run short tasks for a while, as a
// stream of small requests does, so that the seat is left and taken again
// many times before the long task.
void expect_events_noticed_during_a_long_handler(std::chrono::milliseconds short_runs_for) {
  Pair first_pair;
  Pair second_pair;
  TovelSSHQueue* first_queue = tovelsshpriv_queue_create(nullptr, "long-handler");
  TovelSSHQueue* second_queue = tovelsshpriv_queue_create(nullptr, "other-handler");
  struct Shared {
    int first_socket;
    int second_writer;
    int second_socket;
    std::atomic<int> short_runs{0};
    std::atomic<bool> run_long{false};
    std::atomic<bool> second_ran{false};
    std::atomic<bool> ran_while_first_waited{false};
    std::atomic<int> cancels{0};
  } shared{first_pair.a, second_pair.b, second_pair.a};
  auto make_source = [&](int socket, TovelSSHQueue* queue, TovelSSHFunction handler) {
    TovelSSHSource* source = tovelsshpriv_source_create(TOVELSSH_SOURCE_READABLE, socket, queue);
    EXPECT_NE(source, nullptr);
    tovelsshpriv_source_set_context(source, &shared);
    tovelsshpriv_source_set_event_handler(source, handler);
    tovelsshpriv_source_set_cancel_handler(source, [](void* context) {
      static_cast<Shared*>(context)->cancels.fetch_add(1);
    });
    tovelsshpriv_source_activate(source);
    return source;
  };
  TovelSSHSource* second = make_source(second_pair.a, second_queue, [](void* context) {
    auto* s = static_cast<Shared*>(context);
    char byte;
    while (read(s->second_socket, &byte, 1) > 0) {
    }
    s->second_ran = true;
  });
  TovelSSHSource* first = make_source(first_pair.a, first_queue, [](void* context) {
    auto* s = static_cast<Shared*>(context);
    char byte;
    while (read(s->first_socket, &byte, 1) > 0) {
    }
    if (!s->run_long) {
      s->short_runs.fetch_add(1);
      return;
    }
    if (write(s->second_writer, "y", 1) != 1) return;
    s->ran_while_first_waited = wait_until([&] { return s->second_ran.load(); });
  });
  const auto stream_end = std::chrono::steady_clock::now() + short_runs_for;
  for (int sent = 1; std::chrono::steady_clock::now() < stream_end; ++sent) {
    ASSERT_EQ(write(first_pair.b, "s", 1), 1);
    ASSERT_TRUE(wait_until([&] { return shared.short_runs.load() == sent; }));
  }
  shared.run_long = true;
  ASSERT_EQ(write(first_pair.b, "x", 1), 1);
  EXPECT_TRUE(wait_until([&] { return shared.second_ran.load(); }));
  tovelsshpriv_source_cancel(first);
  tovelsshpriv_source_cancel(second);
  EXPECT_TRUE(wait_until([&] { return shared.cancels.load() == 2; }));
  EXPECT_TRUE(shared.ran_while_first_waited);
  tovelsshpriv_source_release(first);
  tovelsshpriv_source_release(second);
  drain(first_queue);
  drain(second_queue);
  tovelsshpriv_queue_release(first_queue);
  tovelsshpriv_queue_release(second_queue);
}

TEST(SourceSeat, EventsAreNoticedWhileOneHandlerRunsLong) {
  expect_events_noticed_during_a_long_handler(std::chrono::milliseconds(0));
}

// Many times the watch interval of short runs first: the watch over the
// seat is then one that was kept armed across them.
TEST(SourceSeat, EventsAreNoticedWhenALongHandlerFollowsAStreamOfShortOnes) {
  expect_events_noticed_during_a_long_handler(std::chrono::milliseconds(200));
}

TEST(SourceCreation, RefusesWhatCannotBeWatched) {
  TovelSSHQueue* queue = tovelsshpriv_queue_create(nullptr, "refusals");
  EXPECT_EQ(tovelsshpriv_source_create(TOVELSSH_SOURCE_READABLE, -1, queue), nullptr);
  EXPECT_EQ(tovelsshpriv_source_create(TOVELSSH_SOURCE_TIMER, -1, nullptr), nullptr);
  EXPECT_EQ(tovelsshpriv_socket_watch_sources(-1), 0u);
  tovelsshpriv_queue_release(queue);
}

TEST(SourceDeathTest, ProgrammingErrorsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TovelSSHQueue* queue = tovelsshpriv_queue_create(nullptr, "deaths");
  EXPECT_DEATH(
      {
        TovelSSHSource* timer = tovelsshpriv_source_create(TOVELSSH_SOURCE_TIMER, -1, queue);
        tovelsshpriv_source_activate(timer);
        tovelsshpriv_source_resume(timer);
      },
      "not suspended");
  EXPECT_DEATH(
      {
        TovelSSHSource* timer = tovelsshpriv_source_create(TOVELSSH_SOURCE_TIMER, -1, queue);
        tovelsshpriv_source_set_timer(timer, 0, 0, 0);
      },
      "interval of 0");
  EXPECT_DEATH(
      {
        Pair pair;
        TovelSSHSource* reader = tovelsshpriv_source_create(TOVELSSH_SOURCE_READABLE, pair.a, queue);
        tovelsshpriv_source_set_timer(reader, 0, TOVELSSH_FOREVER, 0);
      },
      "not a timer");
  tovelsshpriv_queue_release(queue);
}

struct TimeCase {
  uint64_t base;
  int64_t delta;
  uint64_t expected;
};

TEST(EngineClock, TimeArithmeticSaturates) {
  const TimeCase cases[] = {
      {TOVELSSH_FOREVER, -5, TOVELSSH_FOREVER},
      {10, -20, 1},
      {10, -10, 1},
      {10, -9, 1},
      {10, -8, 2},
      {UINT64_MAX - 1, 5, TOVELSSH_FOREVER},
      {100, 5, 105},
      {100, INT64_MIN, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tovelsshpriv_time(c.base, c.delta), c.expected) << c.base << " " << c.delta;
  }
  uint64_t now = tovelsshpriv_clock();
  EXPECT_NE(now, 0u);
  EXPECT_GE(tovelsshpriv_time(0, 0), now);
}

TEST(EngineClock, PeriodicDeadlinesStayOnTheirGrid) {
  struct Case {
    uint64_t deadline, interval, now, expected;
  };
  const Case cases[] = {
      {1000, 100, 1000, 1100},   // on time
      {1000, 100, 1250, 1300},   // 2.5 intervals late: skips the missed ticks
      {1000, 100, 1300, 1400},   // exactly on a later tick
      {1000, TOVELSSH_FOREVER, 5000, TOVELSSH_FOREVER},  // one-shot
      {UINT64_MAX - 10, 100, UINT64_MAX - 5, TOVELSSH_FOREVER},  // overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tovelsshpriv_timer_next_deadline(c.deadline, c.interval, c.now), c.expected)
        << c.deadline << " " << c.interval << " " << c.now;
  }
}

}  // namespace
