// The slots of This PC's browser connections, given out by the rule the
// engine's HTTP proxy keeps too (tovelssh/http_slots.h): a connection must
// send a request head with the session's credentials within a fixed time of
// its accept, and connections still without one hold at most some of the
// slots, the oldest that has sent nothing yet going for a new one. Each
// connection is served on a thread of its own; every call here takes one
// lock.
#pragma once

#include <chrono>
#include <cstddef>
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
  };

  ClientSlots(std::size_t limit, std::size_t waiting_limit,
              std::chrono::nanoseconds first_head_limit = std::chrono::nanoseconds(TOVELSSH_HTTP_FIRST_HEAD_LIMIT));
  ClientSlots(const ClientSlots&) = delete;
  ClientSlots& operator=(const ClientSlots&) = delete;

  // A slot for an accepted connection, once the clients the rule lets go for
  // it are ended; null (the socket closed) when admitted clients hold every
  // slot.
  std::unique_ptr<Client> take(UniqueFd socket);
  // Bytes of the client have arrived (its thread read them): it goes after
  // every waiting client that has sent nothing.
  void heard(Client& client);
  // The client sent the session's credentials.
  void admit(Client& client);
  // Gives the client's slot back and closes its socket: the last thing its
  // thread does with it.
  void release(Client& client);
  // Ends every waiting client whose time is up; the milliseconds until the
  // next one's is (rounded up), or -1 when none waits: a poll's time-out.
  int end_overdue();
  std::size_t held() const;

 private:
  // Shuts the client's connection (its thread then finds it ended) and
  // gives its slot back. With the lock held.
  void end(TovelSSHHTTPSlot& slot);

  mutable std::mutex mutex_;
  TovelSSHHTTPSlots slots_{};
};

}  // namespace tc
