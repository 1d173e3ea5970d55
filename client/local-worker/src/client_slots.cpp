/*
 * Bounds the connections served at once: a new client waits in an arrival list, then takes a slot,
 * and the oldest arrival or a slot holder is ended when room is needed. A client goes through
 * arrive, take, perhaps admit, and release, which is due even when take returned false, since only
 * release closes the socket. Ending a client merely shuts its socket down and marks its stage. One
 * mutex guards the list, the slots and the stages.
 */
#include "tc/client_slots.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tc {
namespace {

std::uint64_t now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// An arrival limit of 0 is raised to 1: with 0, the loop in arrive would call front() on an empty
// list.
ClientSlots::ClientSlots(std::size_t limit, std::size_t waiting_limit, std::size_t arrival_limit,
                         std::chrono::nanoseconds first_head_limit)
    : arrival_limit_(std::max<std::size_t>(arrival_limit, 1)) {
  tovelssh_http_slots_init(&slots_, limit, waiting_limit);
  slots_.first_head_limit = static_cast<std::uint64_t>(first_head_limit.count());
}

std::unique_ptr<ClientSlots::Client> ClientSlots::arrive(UniqueFd socket) {
  auto client = std::make_unique<Client>();
  std::lock_guard lock(mutex_);
  while (arrivals_.size() >= arrival_limit_) end_arrival(*arrivals_.front());
  client->socket = socket.release();
  // Stamped under the lock, so the list stays in order of accept time and its front is the first
  // to fall due.
  client->accepted = now();
  arrivals_.push_back(client.get());
  return client;
}

bool ClientSlots::take(Client& client) {
  std::lock_guard lock(mutex_);
  // The client may have been ended while it was still arriving.
  if (client.stage != Client::Stage::arriving) return false;
  std::erase(arrivals_, &client);
  while (TovelSSHHTTPSlot* slot = tovelssh_http_slots_to_end(&slots_)) {
    // A client whose request has arrived, and that its thread has not read
    // yet, goes after every silent one.
    char byte = 0;
    const int waiting = static_cast<Client*>(slot->client)->socket;
    // The peek leaves the byte for the client's own thread; a closed or failed connection gives 0
    // or -1 and counts as silent.
    if (!slot->heard && ::recv(waiting, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
      tovelssh_http_slots_heard(&slots_, slot);
      continue;
    }
    end(*slot);
  }
  // Its time runs from its accept, not from its first bytes.
  if (!tovelssh_http_slots_take(&slots_, &client.slot, &client, client.accepted)) {
    client.stage = Client::Stage::ended;
    return false;
  }
  tovelssh_http_slots_heard(&slots_, &client.slot);
  client.stage = Client::Stage::slotted;
  return true;
}

void ClientSlots::admit(Client& client) {
  std::lock_guard lock(mutex_);
  tovelssh_http_slots_admit(&slots_, &client.slot);
}

void ClientSlots::release(Client& client) {
  {
    std::lock_guard lock(mutex_);
    std::erase(arrivals_, &client);
    // A client that end() took out earlier comes through here a second time.
    tovelssh_http_slots_give_back(&slots_, &client.slot);
    client.stage = Client::Stage::ended;
  }
  // Out of the slots, nothing else touches the socket: it may be closed.
  if (client.socket >= 0) ::close(client.socket);
  client.socket = -1;
}

// Returns how long the caller may wait before the next call, in milliseconds, or -1 when no
// deadline is pending.
int ClientSlots::end_overdue() {
  std::lock_guard lock(mutex_);
  const std::uint64_t at = now();
  while (TovelSSHHTTPSlot* slot = tovelssh_http_slots_overdue(&slots_, at)) end(*slot);
  const auto deadline = [this](const Client& client) { return client.accepted + slots_.first_head_limit; };
  while (!arrivals_.empty() && deadline(*arrivals_.front()) <= at) end_arrival(*arrivals_.front());
  std::uint64_t next = tovelssh_http_slots_next_deadline(&slots_);
  if (!arrivals_.empty()) next = std::min(next, deadline(*arrivals_.front()));
  if (next == UINT64_MAX) return -1;
  // Rounded up, so that a wait does not finish just before the deadline: 1500000 ns left gives 2
  // ms, and 1 ns gives 1, not 0.
  const std::uint64_t milliseconds = (next - at + 999999) / 1000000;
  return milliseconds > 60000 ? 60000 : static_cast<int>(milliseconds);
}

std::size_t ClientSlots::held() const {
  std::lock_guard lock(mutex_);
  return slots_.held;
}

std::size_t ClientSlots::arriving() const {
  std::lock_guard lock(mutex_);
  return arrivals_.size();
}

void ClientSlots::end(TovelSSHHTTPSlot& slot) {
  // Its thread reads the end of the connection and stops; the socket stays
  // its own to close.
  auto* client = static_cast<Client*>(slot.client);
  ::shutdown(client->socket, SHUT_RDWR);
  tovelssh_http_slots_give_back(&slots_, &slot);
  client->stage = Client::Stage::ended;
}

// Called with the mutex held; the erase is what lets the callers' loops over the front finish.
void ClientSlots::end_arrival(Client& client) {
  ::shutdown(client.socket, SHUT_RDWR);
  std::erase(arrivals_, &client);
  client.stage = Client::Stage::ended;
}

}  // namespace tc
