// A TCP relay on 127.0.0.1 that brings a bad network between a client and
// its server in system tests: latency, a trickle of bandwidth, a stall that
// holds every byte, a cut (both sides reset), a silence that keeps the
// sockets open and drops everything, and a side that stops being read.
// Faults apply to the connections open when they are set, and latency and
// bandwidth to later ones as well; connections made after a cut, a silence
// or a stall flow normally, as a network that came back would let them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tc::test {

class FaultRelay {
 public:
  // The two directions: what the client sends on to the target, and back.
  enum class Side { client, target };

  // Listens on 127.0.0.1 (a free port) and connects each client to the
  // target port on 127.0.0.1.
  explicit FaultRelay(int target_port);
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;
  ~FaultRelay();

  int port() const;

  // Every byte waits this long in the relay, each way.
  void set_latency(std::chrono::milliseconds one_way);
  // At most this many bytes a second each way (0: no limit).
  void set_bandwidth(std::size_t bytes_per_second);
  // Nothing is read or written on the open connections until resumed: the
  // bytes wait in the relay and in the senders' buffers.
  void stall();
  void resume();
  // Resets both sides of every open connection.
  void cut();
  // The open connections stay open, but everything either side sends is read
  // and dropped; nothing reaches the other side, not even a close.
  void go_silent();
  // Stops (or starts again) reading what that side sends, on the open
  // connections and on later ones: its bytes pile up in its own buffers.
  void stop_reading(Side side, bool stopped = true);

  // Connections accepted so far, and those open now.
  std::size_t accepted() const;
  std::size_t open() const;
  // Bytes that reached the other side, coming from that side.
  std::uint64_t forwarded(Side from) const;
  // Bytes that side sent that wait unread in the relay's receive queues.
  std::size_t waiting(Side from) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tc::test
