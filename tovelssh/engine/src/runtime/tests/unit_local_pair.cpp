// Local pairs: bytes in order, a bounded buffer that holds a fast writer
// back, ends of input and closed peers, and sources that fire like those of
// a socket pair.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "engine_testing.hpp"
#include "runtime/local_pair.h"

namespace {

using engine_testing::drain;
using engine_testing::wait_until;

struct Counter {
  std::atomic<int> events{0};
  std::atomic<int> cancels{0};
};

void count_event(void* context) { static_cast<Counter*>(context)->events.fetch_add(1); }
void count_cancel(void* context) { static_cast<Counter*>(context)->cancels.fetch_add(1); }

class LocalPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = tovelsshpriv_queue_create(nullptr, "local-pair-test");
    ASSERT_TRUE(tovelsshpriv_local_pair(ends_));
  }
  void TearDown() override {
    for (size_t i = 0; i < sources_.size(); ++i) {
      tovelsshpriv_source_cancel(sources_[i]);
      EXPECT_TRUE(wait_until([&] { return counters_[i]->cancels.load() == 1; }));
      tovelsshpriv_source_release(sources_[i]);
    }
    drain(queue_);
    for (TovelSSHLocalEnd* end : ends_) {
      if (end != nullptr) tovelsshpriv_local_close(end);
    }
    tovelsshpriv_queue_release(queue_);
  }
  // An active source of the end that counts its events.
  Counter& watch(int end, int32_t type) {
    counters_.push_back(std::make_unique<Counter>());
    TovelSSHSource* source = tovelsshpriv_local_source(ends_[end], type, queue_);
    EXPECT_NE(source, nullptr);
    tovelsshpriv_source_set_context(source, counters_.back().get());
    tovelsshpriv_source_set_event_handler(source, count_event);
    tovelsshpriv_source_set_cancel_handler(source, count_cancel);
    tovelsshpriv_source_activate(source);
    sources_.push_back(source);
    return *counters_.back();
  }
  std::string read_all(int end) {
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = tovelsshpriv_local_read(ends_[end], buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
    last_read_ = n;
    last_errno_ = n < 0 ? errno : 0;
    return out;
  }

  TovelSSHQueue* queue_ = nullptr;
  TovelSSHLocalEnd* ends_[2] = {nullptr, nullptr};
  std::vector<TovelSSHSource*> sources_;
  std::vector<std::unique_ptr<Counter>> counters_;
  ssize_t last_read_ = 0;
  int last_errno_ = 0;
};

TEST_F(LocalPairTest, AFullDirectionHoldsTheWriterBackUntilItsReaderTakesBytes) {
  Counter& readable = watch(1, TOVELSSH_SOURCE_READABLE);
  EXPECT_EQ(tovelsshpriv_local_read(ends_[1], nullptr, 0), -1);
  EXPECT_EQ(errno, EAGAIN);

  // Fill the direction in pieces that wrap around the ring.
  std::string sent;
  std::string piece(300000, '\0');
  for (int round = 0;; ++round) {
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = char('a' + (round + i) % 26);
    const ssize_t n = tovelsshpriv_local_write(ends_[0], piece.data(), piece.size());
    if (n < 0) {
      EXPECT_EQ(errno, EAGAIN);
      break;
    }
    sent.append(piece, 0, size_t(n));
  }
  EXPECT_EQ(sent.size(), TOVELSSH_LOCAL_PAIR_CAPACITY);
  EXPECT_TRUE(wait_until([&] { return readable.events.load() > 0; }));

  // The writer's writable source fires once the reader made room.
  Counter& writable = watch(0, TOVELSSH_SOURCE_WRITABLE);
  drain(queue_);
  const int before = writable.events.load();
  EXPECT_EQ(before, 0);
  std::string got(100000, '\0');
  ASSERT_EQ(tovelsshpriv_local_read(ends_[1], got.data(), got.size()), 100000);
  EXPECT_TRUE(wait_until([&] { return writable.events.load() > before; }));
  ASSERT_EQ(tovelsshpriv_local_write(ends_[0], "tail", 4), 4);
  sent += "tail";
  got += read_all(1);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(last_read_, -1);
  EXPECT_EQ(last_errno_, EAGAIN);

  // The end of input comes after every byte, and the readable source keeps
  // firing while it stands, like a socket's.
  tovelsshpriv_local_shutdown(ends_[0]);
  EXPECT_EQ(tovelsshpriv_local_write(ends_[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  const int seen = readable.events.load();
  EXPECT_TRUE(wait_until([&] { return readable.events.load() > seen + 2; }));
  EXPECT_EQ(read_all(1), "");
  EXPECT_EQ(last_read_, 0);
}

TEST_F(LocalPairTest, BytesOutliveTheirWriterAndAClosedReaderRefusesMore) {
  ASSERT_EQ(tovelsshpriv_local_write(ends_[0], "last words", 10), 10);
  ASSERT_EQ(tovelsshpriv_local_write(ends_[1], "unread", 6), 6);
  tovelsshpriv_local_close(ends_[0]);
  ends_[0] = nullptr;
  EXPECT_EQ(read_all(1), "last words");
  EXPECT_EQ(last_read_, 0);
  EXPECT_EQ(tovelsshpriv_local_write(ends_[1], "more", 4), -1);
  EXPECT_EQ(errno, EPIPE);
  // A source made after the close sees it at once.
  Counter& writable = watch(1, TOVELSSH_SOURCE_WRITABLE);
  EXPECT_TRUE(wait_until([&] { return writable.events.load() > 0; }));
}

// A reader that parses in place takes the bytes where they lie: in order,
// in at most two runs where they wrap around the ring, and taking them
// makes room for a writer that was held back, as a read does.
TEST_F(LocalPairTest, PeekedBytesAreTakenInPlaceInOrderAcrossTheWrap) {
  size_t length = 1;
  EXPECT_EQ(tovelsshpriv_local_peek(ends_[1], &length), nullptr);
  EXPECT_EQ(length, 0u);

  // Full, then 300000 bytes read the usual way and the room filled again:
  // the bytes now run to the ring's end and on from its start.
  std::string sent;
  auto fill = [&](int round) {
    std::string piece(200000, '\0');
    for (;; ++round) {
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = char('a' + (round * 7 + i) % 26);
      const ssize_t n = tovelsshpriv_local_write(ends_[0], piece.data(), piece.size());
      ASSERT_GT(n, 0);
      sent.append(piece, 0, size_t(n));
      if (size_t(n) < piece.size()) return;
    }
  };
  fill(0);
  std::string first(300000, '\0');
  ASSERT_EQ(tovelsshpriv_local_read(ends_[1], first.data(), first.size()), 300000);
  EXPECT_EQ(first, sent.substr(0, 300000));
  sent.erase(0, 300000);
  fill(5);
  ASSERT_EQ(sent.size(), TOVELSSH_LOCAL_PAIR_CAPACITY);
  Counter& writable = watch(0, TOVELSSH_SOURCE_WRITABLE);
  drain(queue_);
  const int before = writable.events.load();

  std::string got;
  int runs = 0;
  for (;;) {
    const char* data = tovelsshpriv_local_peek(ends_[1], &length);
    if (length == 0) break;
    ASSERT_NE(data, nullptr);
    ++runs;
    // Half of a run first: what is left of it is shown again.
    const size_t take = runs == 1 ? length / 2 : length;
    got.append(data, take);
    tovelsshpriv_local_consume(ends_[1], take);
  }
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(wait_until([&] { return writable.events.load() > before; }));
  EXPECT_EQ(tovelsshpriv_local_write(ends_[0], "more", 4), 4);
  EXPECT_EQ(read_all(1), "more");
}

}  // namespace
