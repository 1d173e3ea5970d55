// Serial queues: order, exclusion, fairness, queue-specific values, run-once
// and blocking work.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "engine_testing.hpp"
#include "runtime/queue.h"

namespace {

using engine_testing::drain;
using engine_testing::run_on;
using engine_testing::wait_until;

struct QueueDeleter {
  void operator()(TovelSSHQueue* queue) const { tovelsshpriv_queue_release(queue); }
};
using QueuePtr = std::unique_ptr<TovelSSHQueue, QueueDeleter>;

QueuePtr make_queue() {
  QueuePtr queue(tovelsshpriv_queue_create(nullptr, "test"));
  EXPECT_NE(queue, nullptr);
  return queue;
}

// Each task checks that no other task of its queue runs, and records itself.
struct Recorder {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex mutex;
  std::vector<std::vector<int>> order;  // per producer, the values it saw run

  explicit Recorder(size_t producers) : order(producers) {}
};

struct Task {
  Recorder* recorder;
  int producer;
  int value;
};

void record(void* context) {
  auto* task = static_cast<Task*>(context);
  Recorder* recorder = task->recorder;
  if (recorder->inside.fetch_add(1) != 0) recorder->overlapped = true;
  std::this_thread::yield();
  {
    std::lock_guard<std::mutex> guard(recorder->mutex);
    recorder->order[static_cast<size_t>(task->producer)].push_back(task->value);
  }
  recorder->inside.fetch_sub(1);
  delete task;
}

TEST(SerialQueue, TasksFromManyThreadsRunInOrderAndNeverOverlap) {
  auto queue = make_queue();
  constexpr int kProducers = 8;
  constexpr int kTasks = 500;
  Recorder recorder(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        tovelsshpriv_queue_async(queue.get(), new Task{&recorder, p, i}, record);
      }
    });
  }
  for (auto& producer : producers) producer.join();
  drain(queue.get());
  EXPECT_FALSE(recorder.overlapped);
  for (int p = 0; p < kProducers; ++p) {
    const auto& seen = recorder.order[static_cast<size_t>(p)];
    ASSERT_EQ(seen.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
  }
}

TEST(SerialQueue, ABusyQueueGoesBackToThePoolEvery64Tasks) {
  auto queue = make_queue();
  struct Seen {
    TovelSSHQueue* queue;
    std::vector<uint64_t> runs;  // the queue's run number as each task ran
  } seen{queue.get(), {}};
  {
    // Queue everything while the queue is held, so that it all waits at once.
    engine_testing::Gate gate(queue.get());
    for (int i = 0; i < 200; ++i) {
      tovelsshpriv_queue_async(queue.get(), &seen, [](void* context) {
        auto* s = static_cast<Seen*>(context);
        s->runs.push_back(tovelsshpriv_queue_run_count(s->queue));
      });
    }
  }
  drain(queue.get());
  ASSERT_EQ(seen.runs.size(), 200u);
  // The run that held the gate takes 63 of them; the rest need three more.
  EXPECT_GE(seen.runs.back() - seen.runs.front(), 3u);
  std::map<uint64_t, int> per_run;
  for (uint64_t run : seen.runs) ++per_run[run];
  for (const auto& [run, count] : per_run) EXPECT_LE(count, 64) << "run " << run;
}

TEST(SerialQueue, DifferentQueuesRunInParallel) {
  auto first = make_queue();
  auto second = make_queue();
  std::promise<void> second_ran;
  auto ran = second_ran.get_future();
  // The first queue waits for work of the second: with serialisation across
  // queues this would never finish.
  run_on(first.get(), [&] {
    tovelsshpriv_queue_async(second.get(), &second_ran,
                             [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); });
    EXPECT_EQ(ran.wait_for(engine_testing::kPatience), std::future_status::ready);
  });
}

TEST(SerialQueue, SpecificValuesBelongToTheRunningQueue) {
  auto queue = make_queue();
  int a = 0, b = 0, c = 0;
  int value_a = 1, value_b = 2, value_c = 3, replaced = 4;
  EXPECT_EQ(tovelsshpriv_queue_get_specific(&a), nullptr);  // not on a queue
  tovelsshpriv_queue_set_specific(queue.get(), &a, &value_a);
  tovelsshpriv_queue_set_specific(queue.get(), &b, &value_b);
  tovelsshpriv_queue_set_specific(queue.get(), &c, &value_c);
  tovelsshpriv_queue_set_specific(queue.get(), &b, &replaced);
  tovelsshpriv_queue_set_specific(queue.get(), &a, nullptr);
  run_on(queue.get(), [&] {
    EXPECT_EQ(tovelsshpriv_queue_get_specific(&a), nullptr);
    EXPECT_EQ(tovelsshpriv_queue_get_specific(&b), &replaced);
    EXPECT_EQ(tovelsshpriv_queue_get_specific(&c), &value_c);
  });
  auto other = make_queue();
  run_on(other.get(), [&] { EXPECT_EQ(tovelsshpriv_queue_get_specific(&c), nullptr); });
  EXPECT_EQ(tovelsshpriv_queue_get_specific(&c), nullptr);
}

TEST(SerialQueue, AssertPassesOnItsQueue) {
  auto queue = make_queue();
  bool passed = false;
  run_on(queue.get(), [&] {
    tovelsshpriv_queue_assert(queue.get());
    passed = true;
  });
  EXPECT_TRUE(passed);
}

TEST(SerialQueueDeathTest, AssertAbortsOffItsQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = make_queue();
  auto other = make_queue();
  EXPECT_DEATH(tovelsshpriv_queue_assert(queue.get()), "outside its queue");
  EXPECT_DEATH(run_on(other.get(), [&] { tovelsshpriv_queue_assert(queue.get()); }),
               "outside its queue");
}

TEST(SerialQueue, LastReleaseFreesAfterQueuedTasksRan) {
  // Queued tasks keep the queue alive although its owner let go.
  TovelSSHQueue* queue = tovelsshpriv_queue_create(nullptr, "short-lived");
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    tovelsshpriv_queue_async(queue, &ran, [](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); });
  }
  tovelsshpriv_queue_release(queue);
  EXPECT_TRUE(wait_until([&] { return ran.load() == 100; }));
}

TEST(RunOnce, RunsOnceForAllThreads) {
  TovelSSHOnce once = TOVELSSH_ONCE_INIT;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      tovelsshpriv_run_once(&once, &calls, [](void* p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        static_cast<std::atomic<int>*>(p)->fetch_add(1);
      });
      // Later callers return only after the first call finished.
      EXPECT_EQ(calls.load(), 1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(GlobalAsync, BlockingWorkRunsOutsideQueuesAndDoesNotHoldThemUp) {
  auto queue = make_queue();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> blocked{0};
  // More blocking jobs than queue workers: queues must keep running anyway.
  for (int i = 0; i < 16; ++i) {
    auto* job = new std::pair<std::shared_future<void>, std::atomic<int>*>(released, &blocked);
    tovelsshpriv_global_async(job, [](void* p) {
      auto* j = static_cast<std::pair<std::shared_future<void>, std::atomic<int>*>*>(p);
      EXPECT_EQ(tovelsshpriv_queue_get_specific(j), nullptr);
      j->second->fetch_add(1);
      j->first.wait();
      delete j;
    });
  }
  EXPECT_TRUE(wait_until([&] { return blocked.load() == 16; }));
  drain(queue.get());  // a queue still runs while all of them block
  release.set_value();
}

}  // namespace
