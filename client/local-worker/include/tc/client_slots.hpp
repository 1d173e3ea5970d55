// The slots of This PC's browser connections, given out by the rule the
// engine's HTTP proxy keeps too (tovelssh/http_slots.h): a connection must
// send a request head with the session's credentials within a fixed time of
// its accept, and connections still without one hold at most some of the
// slots, the oldest that has sent nothing going for a new one.
//
// A connection takes its slot only once the first bytes of its request have
// come: until then it waits outside the slots, with its time running from
// its accept, among at most `arrival_limit` such connections, the oldest
// going for a new one. So a connection of the user's, whose request follows
// its connect at once, reaches its slot with its request on its way, and
// another account that opens connections as fast as it can and sends
// nothing on them pushes out only its own. Each connection is served on a
// thread of its own; every call here takes one lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "tc/unique_fd.hpp"
#include "tovelssh/http_slots.h"

namespace tc {

class ClientSlots {
 public:
  // One browser connection and its slot. Its thread owns it; the socket is
  // closed by release.
  struct Client {
    int socket = -1;
    TovelSSHHTTPSlot slot{};
    std::uint64_t accepted = 0;
    enum class Stage { arriving, slotted, ended } stage = Stage::arriving;
  };

  ClientSlots(std::size_t limit, std::size_t waiting_limit, std::size_t arrival_limit,
              std::chrono::nanoseconds first_head_limit = std::chrono::nanoseconds(TOVELSSH_HTTP_FIRST_HEAD_LIMIT));
  ClientSlots(const ClientSlots&) = delete;
  ClientSlots& operator=(const ClientSlots&) = delete;

  // An accepted connection, waiting for the first bytes of its request
  // outside the slots; the oldest such connection is ended for it when
  // `arrival_limit` wait so.
  std::unique_ptr<Client> arrive(UniqueFd socket);
  // The first bytes of the client's request have come: it takes a slot,
  // once the clients the rule lets go for it are ended. False (the client
  // is done) when it was ended meanwhile, or admitted clients hold every
  // slot.
  bool take(Client& client);
  // The client sent the session's credentials.
  void admit(Client& client);
  // Gives the client's slot back (or its place among the arrivals) and
  // closes its socket: the last thing its thread does with it.
  void release(Client& client);
  // Ends every client, arriving or waiting, whose time is up; the
  // milliseconds until the next one's is (rounded up), or -1 when none
  // waits: a poll's time-out.
  int end_overdue();
  std::size_t held() const;
  std::size_t arriving() const;

 private:
  // Shuts the client's connection (its thread then finds it ended) and
  // gives its slot back. With the lock held.
  void end(TovelSSHHTTPSlot& slot);
  void end_arrival(Client& client);

  mutable std::mutex mutex_;
  TovelSSHHTTPSlots slots_{};
  std::size_t arrival_limit_;
  std::deque<Client*> arrivals_;  // in the order of their accepts
};

}  // namespace tc
