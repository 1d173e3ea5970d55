// The two ends of a local pair share one record. Each direction is a byte
// buffer with its own lock-free counters, so that the readiness tests of the
// ends' sources (which run under the runtime's source lock) read them
// without taking the pair's lock; the pair's lock is taken first and the
// source lock inside it (when a source is signalled), never the other way.
#include "local_pair.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr size_t kMaxSources = 16;  // per end; a relay that moves adds two

// A ring of TOVELSSH_LOCAL_PAIR_CAPACITY bytes, made on the first write and
// kept until nobody reads it any more (a ring made and freed at every drain
// costs more than the copies). The reader is signalled when bytes arrive in
// an empty ring and the writer only when it was held back: the sources'
// readiness tests cover whatever is left after a handler.
struct Direction {
  char* ring = nullptr;
  size_t start = 0;
  std::atomic<size_t> count{0};  // written, not yet read
  std::atomic<bool> shut{false};
  bool writer_waiting = false;  // a write found no room for all it had
};

constexpr size_t kCapacity = TOVELSSH_LOCAL_PAIR_CAPACITY;

void drop_ring(Direction& d) {
  std::free(d.ring);
  d.ring = nullptr;
  d.start = 0;
  d.count.store(0, std::memory_order_release);
}

struct Watch {
  TovelSSHSource* source;
  int32_t type;
};

}  // namespace

struct TovelSSHLocalPair;

struct TovelSSHLocalEnd {
  TovelSSHLocalPair* pair;
  int index;
};

struct TovelSSHLocalPair {
  std::mutex lock;
  Direction from[2];  // from[i]: written by end i
  std::atomic<bool> closed[2] = {false, false};
  Watch watches[2][kMaxSources] = {};
  size_t watch_count[2] = {0, 0};
  TovelSSHLocalEnd ends[2];
};

namespace {

// Under the pair's lock: the sources of that end waiting for that type.
void signal_locked(TovelSSHLocalPair* pair, int index, int32_t type) {
  for (size_t i = 0; i < pair->watch_count[index]; ++i) {
    if (pair->watches[index][i].type == type) tovelsshpriv_source_signal(pair->watches[index][i].source);
  }
}

bool readable_now(void* context) {
  auto* end = static_cast<TovelSSHLocalEnd*>(context);
  TovelSSHLocalPair* pair = end->pair;
  const int other = 1 - end->index;
  return pair->from[other].count.load(std::memory_order_acquire) != 0 ||
         pair->from[other].shut.load(std::memory_order_acquire) ||
         pair->closed[other].load(std::memory_order_acquire);
}

bool writable_now(void* context) {
  auto* end = static_cast<TovelSSHLocalEnd*>(context);
  TovelSSHLocalPair* pair = end->pair;
  return pair->from[end->index].count.load(std::memory_order_acquire) < TOVELSSH_LOCAL_PAIR_CAPACITY ||
         pair->closed[1 - end->index].load(std::memory_order_acquire);
}

}  // namespace

bool tovelsshpriv_local_pair(TovelSSHLocalEnd* ends[2]) {
  auto* pair = new (std::nothrow) TovelSSHLocalPair;
  if (pair == nullptr) return false;
  for (int i = 0; i < 2; ++i) {
    pair->ends[i].pair = pair;
    pair->ends[i].index = i;
    ends[i] = &pair->ends[i];
  }
  return true;
}

namespace {

// Under the pair's lock: the reader took n of the bytes available.
void consume_locked(TovelSSHLocalPair* pair, int other, size_t n) {
  Direction& d = pair->from[other];
  const size_t available = d.count.load(std::memory_order_relaxed);
  d.start = n == available ? 0 : (d.start + n) % kCapacity;
  d.count.store(available - n, std::memory_order_release);
  if (d.writer_waiting) {
    d.writer_waiting = false;
    signal_locked(pair, other, TOVELSSH_SOURCE_WRITABLE);
  }
}

}  // namespace

ssize_t tovelsshpriv_local_read(TovelSSHLocalEnd* end, void* buffer, size_t length) {
  TovelSSHLocalPair* pair = end->pair;
  const int other = 1 - end->index;
  std::lock_guard<std::mutex> guard(pair->lock);
  Direction& d = pair->from[other];
  const size_t available = d.count.load(std::memory_order_relaxed);
  if (available == 0) {
    if (d.shut.load(std::memory_order_relaxed) || pair->closed[other].load(std::memory_order_relaxed)) return 0;
    errno = EAGAIN;
    return -1;
  }
  const size_t n = length < available ? length : available;
  const size_t first = n < kCapacity - d.start ? n : kCapacity - d.start;
  std::memcpy(buffer, d.ring + d.start, first);
  std::memcpy(static_cast<char*>(buffer) + first, d.ring, n - first);
  consume_locked(pair, other, n);
  return static_cast<ssize_t>(n);
}

const char* tovelsshpriv_local_peek(TovelSSHLocalEnd* end, size_t* length) {
  TovelSSHLocalPair* pair = end->pair;
  std::lock_guard<std::mutex> guard(pair->lock);
  const Direction& d = pair->from[1 - end->index];
  const size_t available = d.count.load(std::memory_order_relaxed);
  *length = available < kCapacity - d.start ? available : kCapacity - d.start;
  return available == 0 ? nullptr : d.ring + d.start;
}

void tovelsshpriv_local_consume(TovelSSHLocalEnd* end, size_t length) {
  TovelSSHLocalPair* pair = end->pair;
  const int other = 1 - end->index;
  std::lock_guard<std::mutex> guard(pair->lock);
  const size_t available = pair->from[other].count.load(std::memory_order_relaxed);
  consume_locked(pair, other, length < available ? length : available);
}

size_t tovelsshpriv_local_pending(TovelSSHLocalEnd* end) {
  return end->pair->from[1 - end->index].count.load(std::memory_order_acquire);
}

ssize_t tovelsshpriv_local_write(TovelSSHLocalEnd* end, const void* bytes, size_t length) {
  TovelSSHLocalPair* pair = end->pair;
  const int self = end->index;
  std::lock_guard<std::mutex> guard(pair->lock);
  Direction& d = pair->from[self];
  if (pair->closed[1 - self].load(std::memory_order_relaxed) || d.shut.load(std::memory_order_relaxed)) {
    errno = EPIPE;
    return -1;
  }
  const size_t held = d.count.load(std::memory_order_relaxed);
  const size_t room = kCapacity - held;
  if (room == 0 || length == 0) {
    if (length == 0) return 0;
    d.writer_waiting = true;
    errno = EAGAIN;
    return -1;
  }
  if (d.ring == nullptr) {
    d.ring = static_cast<char*>(std::malloc(kCapacity));
    if (d.ring == nullptr) {
      errno = ENOMEM;
      return -1;
    }
  }
  const size_t n = length < room ? length : room;
  if (n < length) d.writer_waiting = true;
  const size_t at = (d.start + held) % kCapacity;
  const size_t first = n < kCapacity - at ? n : kCapacity - at;
  std::memcpy(d.ring + at, bytes, first);
  std::memcpy(d.ring, static_cast<const char*>(bytes) + first, n - first);
  d.count.store(held + n, std::memory_order_release);
  if (held == 0) signal_locked(pair, 1 - self, TOVELSSH_SOURCE_READABLE);
  return static_cast<ssize_t>(n);
}

void tovelsshpriv_local_shutdown(TovelSSHLocalEnd* end) {
  TovelSSHLocalPair* pair = end->pair;
  std::lock_guard<std::mutex> guard(pair->lock);
  pair->from[end->index].shut.store(true, std::memory_order_release);
  signal_locked(pair, 1 - end->index, TOVELSSH_SOURCE_READABLE);
}

void tovelsshpriv_local_close(TovelSSHLocalEnd* end) {
  TovelSSHLocalPair* pair = end->pair;
  const int self = end->index;
  bool last = false;
  Watch mine[kMaxSources];
  size_t count = 0;
  {
    std::lock_guard<std::mutex> guard(pair->lock);
    pair->closed[self].store(true, std::memory_order_release);
    // What nobody will read any more goes now.
    drop_ring(pair->from[1 - self]);
    count = pair->watch_count[self];
    std::memcpy(mine, pair->watches[self], count * sizeof(Watch));
    pair->watch_count[self] = 0;
    signal_locked(pair, 1 - self, TOVELSSH_SOURCE_READABLE);
    signal_locked(pair, 1 - self, TOVELSSH_SOURCE_WRITABLE);
    last = pair->closed[1 - self].load(std::memory_order_relaxed);
  }
  for (size_t i = 0; i < count; ++i) tovelsshpriv_source_release(mine[i].source);
  if (last) {
    drop_ring(pair->from[self]);
    delete pair;
  }
}

TovelSSHSource* tovelsshpriv_local_source(TovelSSHLocalEnd* end, int32_t type, TovelSSHQueue* target) {
  if (type != TOVELSSH_SOURCE_READABLE && type != TOVELSSH_SOURCE_WRITABLE) return nullptr;
  TovelSSHLocalPair* pair = end->pair;
  TovelSSHSource* source = tovelsshpriv_source_create_signal(
      target, type == TOVELSSH_SOURCE_READABLE ? readable_now : writable_now, end);
  if (source == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> guard(pair->lock);
    if (pair->watch_count[end->index] < kMaxSources) {
      // The pair keeps a reference of its own until the end is closed.
      tovelsshpriv_source_retain(source);
      pair->watches[end->index][pair->watch_count[end->index]++] = Watch{source, type};
      return source;
    }
  }
  tovelsshpriv_source_cancel(source);  // its cancel task drops the second reference
  tovelsshpriv_source_release(source);
  return nullptr;
}
